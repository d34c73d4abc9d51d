// Helpers of the miner's tests: a temporary folder tree, small files,
// bounded waits and the process's thread count.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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

// Polls the condition until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& ok,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The threads of this process now.
inline std::size_t process_threads() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace tallwick::miner::testing
