// A late node killed with SIGKILL at random moments while it follows a
// peer's headers and downloads its blocks: every reopen finds a tip of the
// peer's chain at or above the last one, no block marked invalid, and the
// restarted node resumes from there to the peer's tip.
#include <gtest/gtest.h>

#include <random>

#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::chain::testing::TemplateMiner;
using node::testing::eventually;
namespace ct = node::chain::testing;

TEST(NetSyncCrash, KilledDuringHeaderSyncAndBlockDownloadResumesFromACommittedTip) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(1'000));
  const std::vector<node::chain::BlockId> ids = m.chain().active();
  TempDir dir;
  {
    std::filesystem::create_directories(dir.path() / "a");
    auto c = node::chain::Chain::open_at(dir.path() / "a" / "chain", ct::regtest_params());
    ASSERT_TRUE(c) << c.error().text();
    for (uint64_t h = 1; h < ids.size(); ++h) {
      auto b = m.chain().load_block(ids[h]);
      ASSERT_TRUE(b && *b);
      ASSERT_TRUE(node::chain::store_block(*c, **b, (*b)->header.time));
    }
  }
  NodeProcess a(dir.path() / "a", ip(200));
  ASSERT_TRUE(a.started());
  std::mt19937 rng(20261227);
  uint64_t floor = 0;
  int kills = 0;
  int mid_sync = 0;
  while (kills < 12) {
    {
      NodeProcess d(dir.path() / "d", ip(201), {"--dial", a.addr().to_string()});
      ASSERT_TRUE(d.started()) << d.stderr_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 250));
      d.kill_now();
      ++kills;
    }
    auto c = node::chain::Chain::open_at(dir.path() / "d" / "chain", ct::regtest_params());
    ASSERT_TRUE(c) << c.error().text();
    const uint64_t h = c->tip_height();
    ASSERT_LT(h, ids.size());
    EXPECT_EQ(c->tip(), ids[h]) << "a tip the peer never had";
    EXPECT_GE(h, floor) << "a committed block was lost";
    floor = std::max(floor, h);
    if (h + 1 < ids.size()) ++mid_sync;
    for (const auto& [id, e] : c->index()) EXPECT_FALSE(e.invalid) << "height " << e.height;
  }
  RecordProperty("kills_before_the_tip", mid_sync);
  NodeProcess d(dir.path() / "d", ip(201), {"--dial", a.addr().to_string()});
  ASSERT_TRUE(d.started());
  EXPECT_TRUE(eventually(
      [&] { return json::as_string(d.result("getbestblockhash")).value_or("") == hex::encode(ids.back()); },
      120s))
      << d.stderr_text();
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
