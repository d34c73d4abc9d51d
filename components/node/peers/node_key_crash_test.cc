// Kill test of the node key: a child creates keys in fresh folders one
// after another and is killed at random moments. Every folder then holds a
// whole 32-byte key or none, never a short one; every key the child
// reported is there; and the next start loads each folder, keeping the key
// that was published.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "components/common/testing/crash.h"
#include "components/node/peers/node_key.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

fs::path folder(const fs::path& base, uint32_t i) { return base / std::to_string(i); }

TEST(NodeKeyCrash, KilledCreatorsLeaveAWholeKeyOrNone) {
  chain::testing::TempDir t;
  // Kills land within what a few creations take here.
  const auto window = common::crash::time_of([&] {
    for (int i = 0; i < 4; ++i) {
      fs::create_directory(t / ("probe" + std::to_string(i)));
      ASSERT_TRUE(load_node_key(t / ("probe" + std::to_string(i))));
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(2026);
  const auto start = Clock::now();
  int kills = 0, published = 0, absent = 0;
  constexpr uint32_t kNone = UINT32_MAX;
  while (kills < 300 && (kills < 50 || Clock::now() - start < std::chrono::seconds(18))) {
    const fs::path base = t / ("round" + std::to_string(kills));
    fs::create_directory(base);
    const uint32_t last = common::crash::run_and_kill(rng, window, kNone, [&](auto report) {
      for (uint32_t i = 0;; ++i) {
        fs::create_directory(folder(base, i));
        if (!load_node_key(folder(base, i))) ::_exit(3);
        report(i);
      }
    });
    ++kills;
    const uint32_t reported = last == kNone ? 0 : last + 1;
    for (uint32_t i = 0;; ++i) {
      const fs::path dir = folder(base, i);
      if (!fs::exists(dir)) break;
      const fs::path key_path = dir / "node_key";
      const bool there = fs::exists(key_path);
      ASSERT_TRUE(there || i >= reported) << "a reported key is gone: " << key_path;
      Bytes before;
      if (there) {
        before = read_file(key_path);
        ASSERT_EQ(before.size(), 32u) << key_path;
        struct stat st {};
        ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ++published;
      } else {
        ++absent;
      }
      auto again = load_node_key(dir);
      ASSERT_TRUE(again) << key_path << ": " << again.error().text();
      if (there) {
        EXPECT_EQ(read_file(key_path), before) << key_path;
      }
    }
    fs::remove_all(base);
  }
  EXPECT_GE(kills, 50);
  RecordProperty("kills", kills);
  RecordProperty("published", published);
  RecordProperty("absent", absent);
}

}  // namespace
}  // namespace tallwick::node
