// A merged-mined RandomX block, proved by a Monero block that a real
// monerod in regtest built and took, is presynced by a second node process:
// headers, then the header with its Monero proof (the RandomX hash checked
// in the proof pass), then the block itself.
#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/monerod_testing.h"
#include "tests/net/net_process.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

namespace xmr = node::chain::testing::monerod;

TEST(NetMonerod, AMergedMinedBlockIsPresyncedThroughItsProofsBySecondNode) {
  if (::access(xmr::kMonerod, X_OK) != 0) GTEST_SKIP() << "monerod is not installed";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "monerod");
  xmr::Monerod daemon;
  ASSERT_TRUE(daemon.start(dir.path() / "monerod")) << "cannot start monerod";
  struct Stop {
    xmr::Monerod& d;
    ~Stop() { d.stop(); }
  } stop{daemon};
  ASSERT_TRUE(daemon.wait_ready()) << "monerod did not answer in time";
  ASSERT_EQ(daemon.result("generateblocks", {{"amount_of_blocks", 2}, {"wallet_address", xmr::kAddress}})
                .value("status", ""),
            "OK");
  const xmr::json tpl =
      daemon.result("get_block_template", {{"wallet_address", xmr::kAddress}, {"reserve_size", 8}});
  ASSERT_TRUE(tpl.contains("seed_hash"));
  auto vm = pow_algos::RandomxLightVm::with_default_flags(xmr::hexb(tpl["seed_hash"]));
  ASSERT_TRUE(vm);
  auto merged = xmr::merge_mine(tpl, *vm);
  ASSERT_TRUE(merged) << "no merged block met the target";
  ASSERT_EQ(daemon.result("submit_block", xmr::json::array({hex::encode(merged->monero_block)}))
                .value("status", ""),
            "OK");
  const consensus::Block& b = merged->block;
  ASSERT_EQ(b.header.algo, consensus::Algo::RandomX);

  {
    std::filesystem::create_directories(dir.path() / "a");
    auto c = node::chain::Chain::open_at(dir.path() / "a" / "chain", xmr::regtest());
    ASSERT_TRUE(c) << c.error().text();
    auto r = node::chain::store_block(*c, b, b.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
  NodeProcess a(dir.path() / "a", ip(240));
  ASSERT_TRUE(a.started());
  NodeProcess late(dir.path() / "b", ip(241), {"--dial", a.addr().to_string()});
  ASSERT_TRUE(late.started());

  // Only a block whose proof the presync verified is asked for.
  const std::string want = hex::encode(b.id());
  EXPECT_TRUE(node::testing::eventually([&] { return text(late.result("getbestblockhash")) == want; }, 90s))
      << late.stderr_text();
  EXPECT_EQ(number(late.result("test_presync_height")), 1u);
  EXPECT_EQ(field(late.result("getblock", "[" + quoted(want) + "]"), "hex"), block_hex(a, 1));
  EXPECT_EQ(late.stderr_text().find("banning"), std::string::npos) << late.stderr_text();
}

}  // namespace
}  // namespace tallwick::net_test
