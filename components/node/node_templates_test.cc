// The node's own templates and submissions: blocks it builds from its pools
// with the system clock are accepted by its own store; submitted payments
// reach the template; the pools give a template only what still holds.
#include <gtest/gtest.h>

#include <chrono>

#include "components/node/chain_switch.h"
#include "components/node/service_node.h"
#include "components/node/template_testing.h"

namespace tallwick::node {
namespace {

using chain::testing::TemplateMiner;
using consensus::Evidence;

// Whole seconds since the epoch, the unit of the block times compared with it.
uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Hash32 payout() { return chain::testing::lock_of(consensus::testing::test_key(1).pub); }

::testing::AssertionResult mine_one(Node& node) {
  // One full round: template, nonce, store, pool refresh. The assertion result names the step that
  // failed.
  auto b = node.block_template(payout());
  if (!b) return ::testing::AssertionFailure() << b.error();
  if (!consensus::pow::grind_nonce(b->header, chain::testing::regtest_params()))
    return ::testing::AssertionFailure() << "no nonce";
  // The chain lock is taken before the pool's and held through the refresh, so the pool is brought
  // up to date against the very tip that was just set.
  std::lock_guard lock(node.chain_mutex());
  auto r = chain::store_block(node.chain(), *b, unix_now());
  if (!r) return ::testing::AssertionFailure() << r.error().text();
  // A block can be stored without becoming the tip, so success above is not enough.
  if (node.chain().tip() != b->id()) return ::testing::AssertionFailure() << "the tip did not move";
  std::lock_guard pool(node.mempool_mutex());
  if (auto f = node.mempool().refresh_after_block(node.chain()); !f)
    return ::testing::AssertionFailure() << f.error().text();
  return ::testing::AssertionSuccess();
}

// The blocks carry the present time, so the tip is still fresh when the template for block 20 is
// asked for; with none of the 3 votes in, the node answers with the reason for waiting.
TEST(NodeTemplates, BlocksOfTheSystemClockAreAcceptedUntilVotesAreNeeded) {
  Node node(chain::testing::memory_chain(chain::testing::regtest_params()));
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(mine_one(node)) << "block " << i + 1;
  auto b = node.block_template(payout());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "waiting for stake votes on the latest block (0 of 3 so far)");
}

// Copies a mined chain into a node, submits a payment there and follows it through the template
// into a block and out of the pool.
TEST(NodeTemplates, ASubmittedPaymentIsMinedFromTheNodesTemplate) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(105));
  const auto coins = m.spendable();
  ASSERT_FALSE(coins.empty());
  Node node(chain::testing::memory_chain(chain::testing::regtest_params()));
  // Index 0 is genesis, which the node's chain has already, so the copy starts at 1.
  for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
    auto blk = m.chain().load_block(m.chain().active()[h]);
    ASSERT_TRUE(blk && *blk);
    // Each block is stored as of its own time, so the outcome does not hang on the system clock.
    ASSERT_TRUE(chain::store_block(node.chain(), **blk, (*blk)->header.time));
  }
  const auto pay = m.pay(coins.front(), 10'000, 5'000);
  auto id = node.submit_transaction(pay);
  ASSERT_TRUE(id) << id.error().text();
  // The same payment again must be refused, not accepted a second time.
  auto again = node.submit_transaction(pay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "transaction is already in the mempool");

  // The tip is older than the vote wait by the system clock.
  auto b = node.block_template(payout());
  ASSERT_TRUE(b) << b.error();
  // The payment comes second, behind the block's own first transaction.
  ASSERT_EQ(b->transactions.size(), 2u);
  EXPECT_EQ(consensus::tx::txid(b->transactions[1]), *id);
  ASSERT_TRUE(consensus::pow::grind_nonce(b->header, chain::testing::regtest_params()));
  auto r = chain::store_block(node.chain(), *b, unix_now());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(node.chain().tip(), b->id());
  // The refresh is what takes the mined payment out; storing the block straight into the chain
  // does not go through the pool.
  ASSERT_TRUE(node.mempool().refresh_after_block(node.chain()));
  EXPECT_EQ(node.mempool().size(), 0u);
}

// Sets only the signing keys and target epochs of the two votes, the parts these tests choose by.
Evidence evidence_of(std::vector<BlsKey48> a, std::vector<BlsKey48> b, uint64_t epoch_a, uint64_t epoch_b) {
  Evidence e;
  e.first.keys = std::move(a);
  e.second.keys = std::move(b);
  e.first.data.target_epoch = epoch_a;
  e.second.data.target_epoch = epoch_b;
  return e;
}

// Only the first byte differs, so keys sort by n.
BlsKey48 key(uint8_t n) {
  BlsKey48 k{};
  k[0] = n;
  return k;
}

TEST(EvidencePoolChoice, HighestKeyFirstWithinTheBoundAndTheFilter) {
  EvidencePool pool;
  const Evidence low = evidence_of({key(1)}, {key(1)}, 5, 6);
  const Evidence high = evidence_of({key(9), key(3)}, {key(3), key(9)}, 7, 8);
  // Its epochs are 1 and 9: the lower one puts it under a bound of 2 although the other is well
  // above.
  const Evidence old = evidence_of({key(5)}, {key(5)}, 1, 9);
  EXPECT_FALSE(pool.add(evidence_of({key(2)}, {key(4)}, 5, 5)));  // no key signed both
  EXPECT_TRUE(pool.add(low));
  EXPECT_TRUE(pool.add(high));
  EXPECT_TRUE(pool.add(old));
  // Evidence already held is not added twice.
  EXPECT_FALSE(pool.add(low));
  const auto all = [](const BlsKey48&) { return true; };
  // With the flag off nothing is offered, whatever the pool holds.
  EXPECT_TRUE(pool.select(all, false, 0, 16).empty());
  // Key 9 first, key 5's item is below the bound, key 3 repeats the first item.
  EXPECT_EQ(pool.select(all, true, 2, 16), (std::vector<Evidence>{high, low}));
  // With room for one item, the one with the highest key wins.
  EXPECT_EQ(pool.select(all, true, 0, 1), (std::vector<Evidence>{high}));
  // Both of the keys that high's votes share are refused, so high drops out and the order is by
  // keys 5 and 1.
  EXPECT_EQ(pool.select([](const BlsKey48& k) { return k != key(9) && k != key(3); }, true, 0, 16),
            (std::vector<Evidence>{old, low}));
  // The rejected item leaves the choice but is remembered under the block it was rejected for.
  pool.drop_rejected(chain::BlockId{}, {high});
  EXPECT_EQ(pool.select(all, true, 0, 16), (std::vector<Evidence>{old, low}));
  EXPECT_EQ(pool.rejected().at(chain::BlockId{}), (std::vector<Evidence>{high}));
}

TEST(EvidencePoolChoice, WithoutFinalityATemplateCarriesNoEvidence) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(10));
  EvidencePool pool;
  ASSERT_TRUE(pool.add(evidence_of({key(1)}, {key(1)}, 5, 6)));
  std::mutex mu;
  EXPECT_TRUE(evidence_for_template(pool, mu, m.chain()).empty());
  // The evidence is held back, not thrown away.
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace tallwick::node
