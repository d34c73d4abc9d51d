// Moving the active chain: accepting a block into the store, planning a
// change of tip (disconnecting down to the fork point, connecting the new
// branch through the consensus rules), committing the plan in one synced
// batch, and choosing which stored branch to follow.
//
// Planning writes nothing: every change lives in the plan's overlays until
// commit_plan turns them into one batch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/pow/pow_history.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake.h"
#include "components/node/store/block_error.h"
#include "components/node/store/chain.h"
#include "components/node/store/consensus_state.h"
#include "components/node/store/ffg_store.h"
#include "components/node/store/finality_tracker.h"
#include "components/node/store/overlays.h"
#include "components/node/store/registry.h"
#include "components/node/store/stake_pages.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {

struct SwitchPlan {
  deleg::RegistryOverlay registry;
  std::vector<BlockId> connected;  // lowest first
  std::vector<BatchOp> ops;
  std::vector<consensus::Block> applied;    // blocks that take effect, in order
  std::vector<consensus::Block> unapplied;  // blocks that stop taking effect, in order
  BlockId target{};
  uint64_t fork_height = 0;
  CoinOverlay coins;
  PendingOverlay pending;
  uint64_t issued = 0;
  uint64_t reserve = 0;
  consensus::StakeSet stakes;             // every unspent stake at the plan's position
  std::map<BlockId, ServeCounts> counts;  // page counts this plan writes
  std::map<BlockId, consensus::stake_root::StakeRoot> summaries;  // of the period starts it connects
  bool rebuild_pages = true;  // off for the scratch plans that rebuild pruned pages
};

struct SwitchOutcome {
  enum class Kind : uint8_t { Planned, Failed, Invalid };
  Kind kind = Kind::Failed;
  std::optional<SwitchPlan> plan;    // Planned
  std::optional<BlockError> error;   // Failed, Invalid (the reason)
  std::vector<BlockId> invalid_ids;  // Invalid: first failing block up to the target
};

// The blocks whose transactions take effect and those whose transactions
// stop taking effect, in processing order: a parent that a connected block
// cancels is among the disconnected while it stays on the chain, and comes
// back among the connected when that block is disconnected.
struct TipChange {
  std::vector<consensus::Block> connected;
  std::vector<consensus::Block> disconnected;
};

struct StoreOutcome {
  enum class Kind : uint8_t { Known, Stored, Switched };
  Kind kind = Kind::Known;
  std::optional<TipChange> change;  // Switched
};

// Checks a block against its indexed parent (header, proof, body, timing),
// stores it with its index entry, then follows the best chain: a new block
// that moves the tip goes to disk in the tip change's one synced batch.
ChainResult<StoreOutcome> store_block(Chain& chain, const consensus::Block& block, uint64_t now);

// Plans making `target` the tip. Writes nothing.
SwitchOutcome connect_block(Chain& chain, const BlockId& target);

// A plan when the active chain should move to `id`; none when it stays.
ChainResult<std::optional<SwitchPlan>> activate_best(Chain& chain, const BlockId& id);
ChainResult<TipChange> commit_plan(Chain& chain, SwitchPlan&& plan);
ChainResult<void> mark_invalid(Chain& chain, const std::vector<BlockId>& ids);
// Retries the best stored leaves until one is active or none is better.
ChainResult<void> activate_best_known(Chain& chain);

// Moves the node onto the branch of the recorded conflicting final
// checkpoint, through block `id` of that branch: the operator's choice.
ChainResult<TipChange> choose_final(Chain& chain, const BlockId& id);

// The signers of the attestations a block of the active chain, or of `plan`
// when given, carries; the first attestation that breaks a rule fails all.
ChainResult<std::vector<AttestationSigners>> block_attestation_signers(Chain& chain, const BlockId& id,
                                                                       const SwitchPlan* plan = nullptr);

// The conflict evidence of a checked plan: the signers of its blocks'
// attestations that are all validators of our tip.
ChainResult<std::vector<AttestationSigners>> gather_conflict_evidence(Chain& chain, const SwitchPlan& plan);

// The consensus step of `block`, the block after the plan's position at
// height h: the rules in their one order and what the block changes, with
// nothing written. The plan is unchanged unless the block's votes cancel its
// parent, whose coins, stake and registry changes and minted units the plan
// then gives back before the block is checked. Without `pow` the block is a
// template: its proof is not checked and its stake root is the result's.
ChainResult<BlockConsensusChange> block_consensus_change(Chain& chain, SwitchPlan& plan,
                                                         const consensus::Block& block, uint64_t h,
                                                         consensus::PowCheckContext* pow);

// The stake root a new block on an indexed parent must carry.
ChainResult<Hash32> stake_root_for_block(Chain& chain, const consensus::Block& block);

// The hooks loading and importing use.
BlockAcceptance block_acceptance();

// The finality record after a block of the index.
ChainResult<FfgRecordPtr> ffg_record_at(Chain& chain, const BlockId& id);
// The proof-of-work history after an indexed block.
ChainResult<std::shared_ptr<const consensus::PowHistory>> pow_history_after(Chain& chain, const BlockId& id);
// The epoch below which the active chain never moves.
ChainResult<uint64_t> final_height(Chain& chain);

// Whether `a` beats `b`: more work, or the same work and a greater height.
bool better(const IndexEntry& a, const IndexEntry& b);

// What the header of a child of an indexed block is checked against.
struct ParentContext {
  std::shared_ptr<const consensus::PowHistory> history;  // after the parent
  std::vector<uint64_t> times;  // up to 11 header times through the parent, oldest first
  Hash32 chain_seed{};          // the chain's RandomX seed at the child's height
  consensus::HeaderContext header_context() const { return {times, *history, chain_seed}; }
};
ChainResult<ParentContext> parent_context(Chain& chain, const BlockId& parent);

// The chain as a block on the tip sees it, for templates and the checks of
// transactions at the tip. Nothing here writes.
struct TipView {
  BlockId id{};
  uint64_t height = 0;  // of the tip; the next block has height + 1
  consensus::BlockHeader header;
  Hash32 draw_seed{};     // the next block's voters are drawn with it
  ParentContext context;  // of the next block's header
  FfgRecordPtr ffg;       // the finality record after the tip
};
ChainResult<TipView> tip_view(Chain& chain);
// The stakes that vote on the next block (empty when voting does not apply there).
ChainResult<consensus::StakeSet> next_block_voters(Chain& chain);
// Every unspent stake at the tip, in outpoint order.
ChainResult<consensus::StakeSet> stakes_at_tip(Chain& chain);
// The registry a next block on the tip carrying `votes` at `time` checks its
// records against: the tip's with the block's consensus step applied (its
// duty counts and, on a registry day's first block, the epoch step). None
// when the votes fail or cancel the tip.
ChainResult<std::optional<deleg::RegistryOverlay>> registry_for_next_block(
    Chain& chain, std::span<const consensus::Vote> votes, uint64_t time);
// The reward side of a next block carrying `votes` and `fees`; given the
// time of a next block of nothing but its coinbase, votes that cancel the tip
// take its body, and what it minted, back first.
ChainResult<consensus::BlockReward> reward_on_tip(Chain& chain, std::span<const consensus::Vote> votes,
                                                  uint64_t fees,
                                                  std::optional<uint64_t> coinbase_only_at = std::nullopt);
// A next block through every rule but its proof, its stake root and the
// supply cap, over the tip with its body taken back when the block's votes
// cancel it; the effects give the stake root it must carry.
ChainResult<consensus::BlockEffects> try_on_tip(Chain& chain, const consensus::Block& block, uint64_t now);
// The signers of an attestation carried by the next block, in committee
// order, each with whether the tip's finality state already counts its vote
// for the target epoch. Signatures are not checked.
struct AttestationSigner {
  BlsKey48 key{};
  bool counted = false;
};
ChainResult<std::vector<AttestationSigner>> check_attestation_at_tip(
    Chain& chain, const consensus::Attestation& attestation);

}  // namespace tallwick::node::chain
