// Bare RocksDB baselines of the chain store benchmarks: a chain store folder
// opened read-only to measure reads against, and a fresh database with the
// same families to measure writes against.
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

// A new database in `p` with the families given, opened as the chain store
// opens its own: create-if-missing and otherwise default options.
struct BareWriter {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;  // in the order given
  BareWriter(const std::filesystem::path& p, const std::vector<std::string>& families) {
    rocksdb::DBOptions o;
    o.create_if_missing = true;
    o.create_missing_column_families = true;
    std::vector<rocksdb::ColumnFamilyDescriptor> d;
    d.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
    for (const auto& n : families) d.emplace_back(n, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> all;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(o, p.string(), d, &all, &raw).ok()) std::abort();
    db.reset(raw);
    default_ = all.front();
    handles.assign(all.begin() + 1, all.end());
  }
  ~BareWriter() {
    for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
    db->DestroyColumnFamilyHandle(default_);
  }

 private:
  rocksdb::ColumnFamilyHandle* default_ = nullptr;
};

}  // namespace tallwick::bench
