// Kill tests of the node's three small files: a child saves peers.dat,
// anchors.dat or stats-day.dat in a loop, each save a new version, and is
// killed at random moments. The file read back must be the last version the
// child reported or the one it was writing: never empty, torn or missing.
#include <gtest/gtest.h>

#include "components/common/testing/crash.h"
#include "components/node/peers/address_book_files.h"
#include "components/node/peers/address_book_testing.h"
#include "components/node/services/netstats.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
using chain::testing::TempDir;
namespace crash = common::crash;

constexpr uint64_t kNow = 1'800'000'000;
constexpr int kRounds = 120;

Hash32 key_of_version(uint32_t v) {
  Hash32 k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(v >> (8 * i));
  k[31] = 0x5a;
  return k;
}

AddrBook book_of_version(uint32_t v) {
  AddrBook book(key_of_version(v), 0, true);
  std::vector<TimedAddr> items;
  for (uint32_t i = 0; i < 300; ++i)
    items.emplace_back(in_group(127, static_cast<uint8_t>(i % 60), i, 1), kNow);
  book.add(items, v4(127, 200, 0, 1, 1), kNow);
  book.mark_good(v4(127, 201, 0, 1, 1), kNow);
  return book;
}

uint32_t version_of_key(const Hash32& k) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | k[i];
  return v;
}

template <class Save, class Check>
void kill_while_saving(const std::filesystem::path& dir, Save save, Check check) {
  std::mt19937 rng(std::random_device{}());
  save(dir, 0);
  const auto one = crash::time_of([&] { save(dir, 1); });
  save(dir, 0);
  uint32_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t first = next;
    const uint32_t last = crash::run_and_kill(rng, one * 6, first - 1, [&](auto report) {
      for (uint32_t v = first;; ++v) {
        save(dir, v);
        report(v);
      }
    });
    // The last reported version, or the one being written when the kill came.
    const uint32_t found = check(dir);
    ASSERT_TRUE(found == last || found == last + 1)
        << "round " << round << ": found " << found << ", reported " << last;
    next = found + 1;
  }
}

TEST(NodeFilesCrash, PeersFileIsOldOrNewAfterAKill) {
  TempDir dir;
  kill_while_saving(
      dir.path(),
      [](const std::filesystem::path& d, uint32_t v) {
        (void)addrbook::save(book_of_version(v), d / "peers.dat");
      },
      [](const std::filesystem::path& d) -> uint32_t {
        // A failing random source: a book that had to start empty fails the load.
        auto book = addrbook::load(d / "peers.dat", 0, kNow, [](std::span<uint8_t>) { return false; });
        EXPECT_TRUE(book) << "the file gave no book";
        if (!book) return UINT32_MAX;
        const uint32_t v = version_of_key(book->key());
        EXPECT_EQ(book->size(), book_of_version(v).size());
        EXPECT_GT(book->size(), 200u);
        return v;
      });
}

TEST(NodeFilesCrash, AnchorsFileIsOldOrNewAfterAKill) {
  TempDir dir;
  kill_while_saving(
      dir.path(),
      [](const std::filesystem::path& d, uint32_t v) {
        const auto port = static_cast<uint16_t>(v);
        (void)addrbook::save_anchors(d / "anchors.dat", {v4(8, 8, 8, 8, port), v4(8, 9, 8, 8, port)});
      },
      [](const std::filesystem::path& d) -> uint32_t {
        auto bytes = common::fs::read_all(d / "anchors.dat", addrbook::kMaxAnchorsFile);
        EXPECT_TRUE(bytes);
        if (!bytes) return UINT32_MAX;
        auto anchors = addrbook::decode_anchors(*bytes);
        EXPECT_TRUE(anchors && anchors->size() == 2);
        if (!anchors || anchors->size() != 2) return UINT32_MAX;
        EXPECT_EQ((*anchors)[0].port, (*anchors)[1].port);
        return (*anchors)[0].port;
      });
  // The file serves the next start once.
  EXPECT_EQ(addrbook::load_anchors(dir / "anchors.dat").size(), 2u);
  EXPECT_TRUE(addrbook::load_anchors(dir / "anchors.dat").empty());
}

TEST(NodeFilesCrash, DayFileIsOldOrNewAfterAKill) {
  TempDir dir;
  kill_while_saving(
      dir.path(),
      [](const std::filesystem::path& d, uint32_t v) {
        DayToken token("1.0.0");
        token.set_path(d / "stats-day.dat");
        (void)token.token(uint64_t{v} * DayToken::kDay);
      },
      [](const std::filesystem::path& d) -> uint32_t {
        auto bytes = common::fs::read_all(d / "stats-day.dat", 64);
        EXPECT_TRUE(bytes && bytes->size() == 24);
        if (!bytes || bytes->size() != 24) return UINT32_MAX;
        common::codec::Reader r(*bytes);
        return static_cast<uint32_t>(*common::codec::read_u64(r));
      });
}

}  // namespace
}  // namespace tallwick::node
