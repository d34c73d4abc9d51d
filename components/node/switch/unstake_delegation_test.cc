// An unstake ends its stake's pending delegation in the block that carries
// it, in the chain store and the consensus test chain alike.
#include <gtest/gtest.h>

#include "components/node/store/chain_testing.h"
#include "components/node/store/registry.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;
using consensus::OutPoint;

std::optional<consensus::PendingDelegation> stored_pending(Chain& c, const OutPoint& op) {
  deleg::RegistryOverlay overlay;
  deleg::RegistryView view(c.store(), overlay);
  auto p = view.pending_entry(op);
  EXPECT_FALSE(view.first_error().has_value());
  return p;
}

TEST(UnstakeDelegation, AnUnstakeClearsThePendingDelegationOfItsStake) {
  testing::BranchMaker m;
  m.grow_to(254);  // the first staker's stake is delegated at 252
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  OutPoint stake{};
  for (const auto& e : m.chain().tip().state.stakes.entries)
    if (e.voting_key == m.staker(0).pub) stake = e.outpoint;
  ASSERT_TRUE(m.chain().tip().state.registry.find_pending(stake).has_value());
  const auto unstaking = m.grow_with_evidence({}, {m.unstake_tx(stake)});
  ASSERT_TRUE(unstaking) << m.failures().front();
  EXPECT_FALSE(m.chain().tip().state.registry.find_pending(stake).has_value());
  m.grow_to(262);  // the next period start commits to the registry
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();

  Chain c = testing::memory_chain(testing::regtest_params());
  const std::vector<Block> blocks = m.active_blocks();
  for (const Block& b : blocks) {
    if (b.id() == unstaking->id()) {
      EXPECT_TRUE(stored_pending(c, stake).has_value());
    }
    auto r = store_block(c, b, b.header.time);
    ASSERT_TRUE(r) << "height " << c.tip_height() + 1 << ": " << r.error().text();
    if (b.id() == unstaking->id()) {
      EXPECT_FALSE(stored_pending(c, stake).has_value());
    }
  }
  ASSERT_EQ(c.tip(), blocks.back().id());
  // Taking the unstake back leaves the registry as if it never came.
  ASSERT_TRUE(m.go_to(blocks[253].id()));
  const auto longer = m.grow_to(264, 1);
  ASSERT_TRUE(m.failures().empty()) << m.failures().front();
  for (const Block& b : longer) ASSERT_TRUE(store_block(c, b, b.header.time));
  ASSERT_EQ(c.tip(), longer.back().id());
  Chain w = testing::memory_chain(testing::regtest_params());
  for (const Block& b : m.active_blocks()) ASSERT_TRUE(store_block(w, b, b.header.time));
  EXPECT_TRUE(testing::dump(c.store())[cf::kDelegation] == testing::dump(w.store())[cf::kDelegation]);
}

}  // namespace
}  // namespace tallwick::node::chain
