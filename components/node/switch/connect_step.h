// Taking one block back out of a plan and putting one in: the consensus
// step of a block, a parent its votes cancel, the coins, stakes, registry
// and records that move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::Block;
using consensus::StakeSet;

struct Cancellation {
  Block parent;
  uint64_t minted = 0;
  std::vector<consensus::FfgBurn> burns;  // the parent's unstaked stakes the cancellation burns
};

// Takes the active block at `height` back into the plan.
ChainResult<void> disconnect_one(Chain& chain, SwitchPlan& plan, uint64_t height);

// The block at height h over the plan's position, worked out without
// writing: the rules in their one order, the consensus step of the block
// (a cancelled parent's body taken back, its burned stakes, the duty
// counters and, on a period's first block, the registry epoch step, the
// stake lists and the voter snapshot) and the stake root it must carry.
// The plan's coins and stakes change only when the block cancels its
// parent. `pow` null makes it a template, whose proof and stake root are
// its builder's to fill in.
ChainResult<BlockConsensusChange> consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                   uint64_t h, consensus::PowCheckContext* pow);

// The registry changes of the consensus step of a block at height h over
// the plan's position, after any cancelled parent's burns and before the
// block's records: the duties its votes count against `voters` (the set
// drawn after `parent`) and, on a registry day's first block, the epoch step.
ChainResult<void> registry_step(Chain& chain, const SwitchPlan& plan, deleg::RegistryView& view,
                                const StakeSet& voters, const IndexEntry& parent,
                                std::span<const consensus::Vote> votes, uint64_t h);
// Connects the branch block at `id`, height h, into the plan.
ChainResult<void> connect_one(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h);

// Whether the votes cancel the parent decides the state the rest of a block
// is checked against; only a block of nothing but its coinbase can. When
// they do, the parent's body is taken back out of the plan.
ChainResult<std::optional<Cancellation>> take_back_if_cancelled(
    Chain& chain, SwitchPlan& plan, const BlockId& parent_id, const IndexEntry& parent,
    const FfgRecordPtr& parent_ffg, const StakeSet& voters, std::span<const consensus::Vote> votes,
    std::size_t tx_count, uint64_t time, uint64_t h);

}  // namespace tallwick::node::chain
