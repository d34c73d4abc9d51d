// The node's road of a block: the pools follow the tip through a
// reorganisation, the clock warning comes once and is taken back, and a
// stake vote pool keeps votes on the tip only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/consensus/pow/pow.h"
#include "components/node/services/node.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

namespace nt = chain::testing;
using consensus::Block;
using consensus::Transaction;
using nt::TemplateMiner;

std::vector<Block> active_blocks(chain::Chain& c, uint64_t from = 1) {
  std::vector<Block> out;
  for (uint64_t h = from; h < c.active().size(); ++h) out.push_back(*c.load_block(c.active()[h]).value());
  return out;
}

TEST(BlockAcceptance, AReorganisationOfThreeBlocksPutsTheirPaymentsBackInThePool) {
  TemplateMiner base;
  ASSERT_TRUE(base.mine(105));
  // Two miners from one chain: the first mines payments, the second a
  // longer branch without them.
  TemplateMiner first, second;
  ASSERT_TRUE(first.feed(active_blocks(base.chain())));
  ASSERT_TRUE(second.feed(active_blocks(base.chain())));
  const auto coins = first.spendable();
  ASSERT_GE(coins.size(), 3u);
  std::vector<consensus::Txid> paid;
  for (int i = 0; i < 3; ++i) {
    const Transaction t = first.pay(coins[i], 10'000, 5'000);
    ASSERT_TRUE(first.mempool().admit(t, first.chain()));
    paid.push_back(consensus::tx::txid(t));
    ASSERT_TRUE(first.mine(1));
  }
  ASSERT_TRUE(second.mine(4));

  Node node(nt::memory_chain(nt::regtest_params()));
  for (const Block& b : active_blocks(first.chain()))
    ASSERT_TRUE(node.accept_block_at(b, b.header.time + 60));
  const uint64_t fork = base.chain().tip_height();
  for (const Block& b : active_blocks(second.chain(), fork + 1)) {
    auto r = node.accept_block_at(b, b.header.time + 60);
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(node.chain.with_lock([](const chain::Chain& c) { return c.tip(); }), second.chain().tip());
  node.mempool.with_lock([&](const Mempool& pool) {
    EXPECT_EQ(pool.size(), 3u);
    for (const auto& id : paid) EXPECT_TRUE(pool.contains(id));
  });
}

TEST(BlockAcceptance, ASteadyClockLagIsWarnedOnceAndTakenBack) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(20));
  Node node(nt::memory_chain(nt::regtest_params()));
  const auto blocks = active_blocks(m.chain());
  ::testing::internal::CaptureStderr();
  // Blocks connected 40 minutes after their stamps, six in a row.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
    ASSERT_TRUE(node.accept_block_at(blocks[i], blocks[i].header.time + 2'400));
  ASSERT_TRUE(node.accept_block_at(blocks.back(), blocks.back().header.time + 10));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "warning: block times trail real time by 40 minutes: someone may be stamping blocks early to hold the "
      "chain's clock back\n";
  EXPECT_EQ(err, warning + "block times are back in step with real time\n");
}

TEST(BlockAcceptance, WhileCatchingUpNoClockWarning) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(10));
  Node node(nt::memory_chain(nt::regtest_params()));
  const auto blocks = active_blocks(m.chain());
  // All connected at one moment: the lag shrinks by a minute a block.
  const uint64_t at = blocks.back().header.time + 4'000;
  ::testing::internal::CaptureStderr();
  for (const Block& b : blocks) ASSERT_TRUE(node.accept_block_at(b, at));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(BlockAcceptance, AnUnknownParentChangesNothingAndWritesNothing) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(3));
  Node node(nt::memory_chain(nt::regtest_params()));
  const auto blocks = active_blocks(m.chain());
  ::testing::internal::CaptureStderr();
  auto r = node.accept_block_at(blocks[2], blocks[2].header.time);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block's parent is unknown");
  EXPECT_TRUE(node.clock.with_lock([](const Clock& c) { return c.samples.empty(); }));
}

}  // namespace
}  // namespace tallwick::node
