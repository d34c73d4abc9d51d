// Helpers of the miner's tests: a temporary folder tree and small files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tallwick::miner::testing {

struct TempTree {
  std::filesystem::path root;
  TempTree() {
    std::string t = (std::filesystem::temp_directory_path() / "tw-miner-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tallwick::miner::testing
