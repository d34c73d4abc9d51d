// The node's own templates and submissions: blocks it builds from its pools
// with the system clock are accepted by its own store; submitted payments
// reach the template; the pools give a template only what still holds.
#include <gtest/gtest.h>

#include <chrono>

#include "components/common/clock.h"
#include "components/node/services/node.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

using chain::testing::TemplateMiner;

Hash32 payout() { return chain::testing::lock_of(consensus::testing::test_key(1).pub); }

::testing::AssertionResult mine_one(Node& node) {
  auto b = node.block_template(payout());
  if (!b) return ::testing::AssertionFailure() << b.error().text();
  if (!consensus::pow::grind_nonce(b->header, chain::testing::regtest_params()))
    return ::testing::AssertionFailure() << "no nonce";
  Guarded<chain::Chain>::Lock c(node.chain);
  auto r = chain::store_block(*c, *b, common::unix_now());
  if (!r) return ::testing::AssertionFailure() << r.error().text();
  if (c->tip() != b->id()) return ::testing::AssertionFailure() << "the tip did not move";
  Guarded<Mempool>::Lock pool(node.mempool);
  if (r->change) pool->refresh_after_block(r->change->connected, r->change->disconnected, *c);
  return ::testing::AssertionSuccess();
}

// Past the height voting starts at, a chain without stakes has no voter set
// that votes, so its templates never wait for votes.
TEST(NodeTemplates, BlocksOfTheSystemClockAreAcceptedWhileNoStakeVotes) {
  Node node(chain::testing::memory_chain(chain::testing::regtest_params()));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(mine_one(node)) << "block " << i + 1;
  EXPECT_EQ(node.chain.with_lock([](const chain::Chain& c) { return c.tip_height(); }), 25u);
}

TEST(NodeTemplates, ASubmittedPaymentIsMinedFromTheNodesTemplate) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(105));
  const auto coins = m.spendable();
  ASSERT_FALSE(coins.empty());
  Node node(chain::testing::memory_chain(chain::testing::regtest_params()));
  for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
    auto blk = m.chain().load_block(m.chain().active()[h]);
    ASSERT_TRUE(blk && *blk);
    ASSERT_TRUE(node.chain.with_lock(
        [&](chain::Chain& c) { return chain::store_block(c, **blk, (*blk)->header.time); }));
  }
  const auto pay = m.pay(coins.front(), 10'000, 5'000);
  auto id = node.submit_transaction(pay);
  ASSERT_TRUE(id) << id.error().text();
  auto again = node.submit_transaction(pay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "transaction is already in the mempool");

  // The tip is older than the vote wait by the system clock.
  auto b = node.block_template(payout());
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->transactions.size(), 2u);
  EXPECT_EQ(consensus::tx::txid(b->transactions[1]), *id);
  ASSERT_TRUE(consensus::pow::grind_nonce(b->header, chain::testing::regtest_params()));
  Guarded<chain::Chain>::Lock c(node.chain);
  auto r = chain::store_block(*c, *b, common::unix_now());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c->tip(), b->id());
  ASSERT_TRUE(r->change);
  Guarded<Mempool>::Lock pool(node.mempool);
  pool->refresh_after_block(r->change->connected, r->change->disconnected, *c);
  EXPECT_EQ(pool->size(), 0u);
}

}  // namespace
}  // namespace tallwick::node
