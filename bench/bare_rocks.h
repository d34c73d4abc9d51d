// A chain store folder opened read-only with bare RocksDB, the baseline the
// chain store benchmarks measure their reads against.
#pragma once

#include <rocksdb/db.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::bench {

struct BareDb {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  explicit BareDb(const std::filesystem::path& p) {
    std::vector<std::string> names;
    rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), p.string(), &names);
    std::vector<rocksdb::ColumnFamilyDescriptor> d;
    for (auto& n : names) d.emplace_back(n, rocksdb::ColumnFamilyOptions());
    rocksdb::DB* raw = nullptr;
    // Read-only: no lock, so it can stand beside the chain's own handle.
    if (!rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), p.string(), d, &handles, &raw).ok()) std::abort();
    db.reset(raw);
    names_ = names;
  }
  rocksdb::ColumnFamilyHandle* family(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return handles[i];
    std::abort();
  }
  ~BareDb() {
    for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace tallwick::bench
