// headers.db killed while it adds runs of headers and records downloaded
// blocks: it reopens with a whole active chain, a best header whose
// ancestors are all stored, and every downloaded block with all its
// transactions.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "components/common/testing/crash.h"
#include "components/light/headers.h"
#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

using testing::id_of;

constexpr std::size_t kTxPerBlock = 40;
constexpr std::size_t kRun = 25;

std::vector<Hash32> txids_of(uint64_t height) {
  std::vector<Hash32> out;
  for (std::size_t i = 0; i < kTxPerBlock; ++i) {
    Hash32 t{};
    t[0] = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) t[1 + b] = static_cast<uint8_t>(height >> (8 * b));
    out.push_back(t);
  }
  return out;
}

// Adds the next run after the best header, makes it active and records one
// of its blocks as downloaded; reports the height committed.
[[noreturn]] void writer(const std::filesystem::path& db, const std::vector<HeaderWithProof>& all,
                         const std::function<void(uint32_t)>& report) {
  auto opened = HeaderStore::open(db, testing::regtest());
  if (!opened) ::_exit(3);
  HeaderStore s = std::move(*opened);
  std::map<BlockId, uint64_t> height_of;
  for (std::size_t i = 0; i < all.size(); ++i) height_of[id_of(all[i])] = i;
  for (;;) {
    const uint64_t h = height_of.at(*s.best());
    if (h + kRun >= all.size()) {
      // The chain ran out: keep writing downloaded blocks until the kill.
      for (uint64_t n = 0;; ++n) {
        Hash32 block{0xbb};
        for (int b = 0; b < 8; ++b) block[1 + b] = static_cast<uint8_t>(n >> (8 * b));
        if (!s.put_downloaded(block, txids_of(n))) ::_exit(7);
      }
    }
    std::vector<HeaderWithProof> run(all.begin() + h + 1, all.begin() + h + 1 + kRun);
    if (!s.add_headers(run, testing::test_now())) ::_exit(4);
    if (!s.set_active(*s.best())) ::_exit(5);
    if (!s.put_downloaded(id_of(all[h + kRun]), txids_of(h + kRun))) ::_exit(6);
    report(static_cast<uint32_t>(h + kRun));
  }
}

TEST(HeaderStoreCrash, KilledWritersLeaveAWholeStore) {
  const auto all = testing::chain(6'000);
  testing::TempDir d;
  std::mt19937 rng(12345);
  const auto once = common::crash::time_of([&] {
    auto s = HeaderStore::open(d.db(), testing::regtest());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->add_headers(std::vector(all.begin() + 1, all.begin() + 1 + kRun), testing::test_now()));
  });
  uint32_t committed = 0;
  for (int round = 0; round < 150; ++round) {
    const uint32_t last = common::crash::run_and_kill(rng, once * 3, UINT32_MAX,
                                                      [&](auto report) { writer(d.db(), all, report); });
    auto s = HeaderStore::open(d.db(), testing::regtest());
    ASSERT_TRUE(s) << round << ": " << s.error().text();
    if (last != UINT32_MAX) committed = last;
    // The best header and every ancestor are stored; the active chain has no gap.
    const BlockId best = *s->best();
    auto row = *s->header_row(best);
    ASSERT_TRUE(row) << round;
    ASSERT_GE(row->height, committed) << round;
    BlockId cur = best;
    for (uint64_t h = row->height; h > 0; --h) {
      auto r = *s->header_row(cur);
      ASSERT_TRUE(r) << round << " at " << h;
      cur = r->header.prev_id;
    }
    const auto tip = *s->active_tip();
    for (uint64_t h = 0; h <= tip.first; h += 97) ASSERT_TRUE(*s->active_hash_at(h)) << round;
    // Each downloaded block holds all its transactions or is not recorded.
    sql::Stmt st = *s->db().prepare(
        "SELECT (SELECT COUNT(*) FROM contained WHERE contained.block = downloaded.hash) FROM downloaded");
    while (*st.step()) ASSERT_EQ(st.integer(0), static_cast<int64_t>(kTxPerBlock)) << round;
    if (committed) {
      EXPECT_TRUE(*s->is_downloaded(id_of(all[committed]))) << round;
    }
    if (row->height + 2 * kRun >= all.size()) break;
  }
}

}  // namespace
}  // namespace tallwick::light
