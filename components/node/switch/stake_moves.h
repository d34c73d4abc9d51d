// A plan's stake set moved by a block taken back or put forward, and the
// light-client pages a plan writes, prunes and builds again.
#pragma once

#include <cstdint>
#include <vector>

#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::Block;
using consensus::StakeEntry;
using consensus::StakeSet;

// Puts a stake into the set in outpoint order, over one at the same outpoint.
void insert_stake(StakeSet& set, StakeEntry e);

// Takes the stake at `op` out of the set, if it is there.
void erase_stake(StakeSet& set, const OutPoint& op);

// Takes a block's stakes and registry changes back. A cancelled block keeps
// its consensus step and its burns: only its records' changes go.
void take_back_stakes(const Block& block, const BlockUndo& undo, StakeSet& stakes,
                      deleg::RegistryOverlay& registry, bool cancelled = false);

// Puts a cancelled block's stakes and registry changes forward again; its
// consensus step never went.
void put_forward_stakes(const Block& block, const BlockUndo& undo, uint64_t h, StakeSet& stakes,
                        deleg::RegistryOverlay& registry);

// The light-client page counts of block `id`: the plan's, else the store's.
ChainResult<ServeCounts> served_counts(Chain& chain, const SwitchPlan& plan, const BlockId& id);

// Disconnecting the block at height h, whose connection pruned the stake
// pages of an older period, builds those pages again: that period's first
// block worked out once more over the chain taken back to its parent.
ChainResult<void> restore_pruned_pages(Chain& chain, SwitchPlan& plan, uint64_t h);

// The transaction pages of the stake period that block `id` at height h
// closes: the served transactions of the blocks before it on its branch.
ChainResult<void> write_period_pages(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h,
                                     const Hash32& reference, const std::vector<StakePage>& stake_pages);

}  // namespace tallwick::node::chain
