// What to ask a peer for next while its headers are followed ahead of its
// blocks: more headers, the same headers again with their proofs, the
// blocks whose proofs passed, or nothing. A branch is followed when it beats
// our tip, and also, forced, when it is a close race near our tip that the
// finality rules must look at.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "components/common/uint256.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/node/store/chain.h"

namespace tallwick::node::chain {

inline constexpr std::size_t kMaxLocatorIds = 64;
inline constexpr std::size_t kMaxBlocksPerRequest = 500;

// The second pass over a branch, with proofs.
struct ProofPhase {
  consensus::BranchState branch;
  std::vector<BlockId> pending;    // received with proofs, not yet confirmed
  std::deque<BlockId> confirmed;   // proofs verified and equal to the first pass
  std::vector<BlockId> requested;  // the last block request
  std::vector<bool> known;         // per header of the last answer: already indexed
};

struct AnnouncedTip {
  BlockId id{};
  uint64_t value = 0;  // the justified epoch the peer claims
};

// The same for every presync and network.
struct PresyncLimits {
  uint64_t max_recorded_ids = 2'000;
  uint64_t sample_interval = 1'000;
  uint64_t max_branch_headers = 10'000'000;
  uint64_t idle_timeout = 360;  // seconds without progress
};

// One peer's header presync.
struct PresyncSession {
  consensus::BranchState branch;  // the first pass, without proofs
  bool checkpoint_pending = false;
  uint64_t checkpoint_height = 0;
  BlockId checkpoint_id{};
  std::optional<AnnouncedTip> peer_tip;
  std::optional<ProofPhase> proof;
  // The branch id every sample interval above the fork, and every id while
  // the branch is short enough to keep them all.
  std::vector<BlockId> samples;
  std::vector<BlockId> recorded;
  PresyncLimits limits;
  BlockId fork_id{};
  uint64_t fork_height = 0;
  uint512_t fork_work = 0;
  // RandomX seed blocks at or below the fork, from our own index.
  std::map<uint64_t, BlockId> seeds;
  uint64_t proofs_verified = 0;
  uint64_t last_progress = 0;  // unix seconds
  bool overflow = false;
  bool more_headers = true;
  bool too_new = false;  // the first pass stopped at a header dated too far ahead
  bool waiting = false;
  bool invalid_branch = false;
  bool forced = false;  // the proof phase runs for a close race
};

namespace plan {
struct GetHeaders {
  std::vector<BlockId> locator;
  bool operator==(const GetHeaders&) const = default;
};
struct GetProofHeaders {
  std::vector<BlockId> locator;
  bool operator==(const GetProofHeaders&) const = default;
};
struct GetBlocks {
  std::vector<BlockId> ids;
  bool operator==(const GetBlocks&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
}  // namespace plan
using PresyncPlan = std::variant<plan::Idle, plan::GetHeaders, plan::GetProofHeaders, plan::GetBlocks>;

// What the finality step gives for the epoch after the tip's.
ChainResult<consensus::Justification> ffg_state_next_epoch(Chain& chain);

// The branch-check context for headers that continue from an indexed block.
ChainResult<consensus::BranchState> branch_work_check(Chain& chain, const BlockId& fork_id);

// Whether the branch carries more work than our tip (or as much and is
// longer), does not leave below our final checkpoint and reaches the
// minimum chain work.
bool presync_beats_tip(const PresyncSession& presync, Chain& chain);

// The next request to the peer; the caller holds the chain mutex.
PresyncPlan plan_sync_from_peer(PresyncSession& presync, Chain& chain);

// Whether a block is on our chain, or on a branch that joins it, no deeper
// than 6 blocks below the tip.
bool joins_recent_chain(const Chain& chain, const BlockId& id);

}  // namespace tallwick::node::chain
