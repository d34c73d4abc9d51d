// Small read-only views of the chain at its tip, and at any indexed block,
// that the node and the core ask for again and again: the voter snapshot
// behind the votes on a block, the voters drawn for the tip, the staking
// yield, the voter rewards a block on the tip pays, the tip's supply summary
// and what a block minted. None of them writes the store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/node/services/tip_state.h"
#include "components/node/store/chain.h"

namespace tallwick::node {
class Node;
}

namespace tallwick::node::chain {

// The stake snapshot that the votes on block `id` are checked against: the
// one of its child's height, whose block carries them.
ChainResult<std::shared_ptr<const consensus::StakeSet>> voter_snapshot_of(Chain& chain, const BlockId& id);
// Whether the child of block `id` votes.
ChainResult<bool> voting_active_of(Chain& chain, const BlockId& id);
// The seed that draws the voters of a block's child: its work hash, zero for genesis.
ChainResult<Hash32> vote_draw_seed(const Chain& chain, const BlockId& id);

// The voters drawn for the tip, from the node's one-entry cache when it
// holds the tip. The caller holds the chain mutex.
ChainResult<TipVoters> tip_voters(Node& node, Chain& chain);
// (yearly yield in basis points, total of the tip's voter snapshot).
ChainResult<std::pair<uint64_t, uint64_t>> staking_yield(Chain& chain);
// What `reward::voter_rewards` gives a block on the tip that carries `votes`;
// the empty record while the next block does not vote.
ChainResult<consensus::VoterRewards> template_voter_rewards(Chain& chain,
                                                            std::span<const consensus::Vote> votes,
                                                            bool cancels_parent);
// The amount the block's undo record says it minted.
ChainResult<uint64_t> block_minted(Chain& chain, const BlockId& id);
// The units issued up to and including block `id` of the active chain: the
// tip's total with the blocks above it taken back as disconnecting them
// would, reading one undo record per block (two where a block cancelled its
// parent).
ChainResult<uint64_t> issued_at(Chain& chain, const BlockId& id);

}  // namespace tallwick::node::chain

namespace tallwick::node {

// The tip's supply summary, from the node's one-entry cache when it holds
// the tip. Takes the chain mutex itself.
chain::ChainResult<TipSummary> tip_supply_summary(Node& node);

}  // namespace tallwick::node
