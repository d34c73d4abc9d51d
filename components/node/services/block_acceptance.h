// What the node answers for a stake vote it refuses and for a peer's
// evidence item, and the finality view the evidence steps read at the tip.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/stake/stake.h"
#include "components/node/pools/evidence_pool.h"
#include "components/node/services/tip_state.h"

namespace tallwick::node {

struct VoteRejection {
  enum class Kind : uint8_t { NotForTip, VotingInactive, NotDrawn, BadSignature, BannedKey, ChainError };
  Kind kind = Kind::NotForTip;
  std::string chain_error;  // ChainError: the BlockError's text
};

// What the node answers for a finality vote.
struct FinalityVoteOutcome {
  enum class Kind : uint8_t { Ignored, Invalid, BadSignature, WrongKey, ChainError, Accepted };
  Kind kind = Kind::Ignored;
  std::string text;    // Invalid: the failed check; ChainError: the BlockError's text
  bool fresh = false;  // Accepted: new to the pool
  bool operator==(const FinalityVoteOutcome&) const = default;
};

// The drawn voters that still have to vote on the tip.
struct TipVoteStatus {
  BlockId tip{};
  std::vector<consensus::StakeEntry> due;
};

struct PeerEvidenceOutcome {
  enum class Kind : uint8_t { Ignored, Accepted, Misbehaviour, LocalError };
  Kind kind = Kind::Ignored;
  std::string text;  // Misbehaviour: the reason; LocalError: the chain's error
  bool operator==(const PeerEvidenceOutcome&) const = default;
};

// What the item would burn per finality key if a block on the tip applied
// it; none when it would not apply.
using BurnForecast = std::optional<std::map<BlsKey48, uint64_t>>;

// The tip's finality as the evidence steps read it.
struct FinalityView {
  bool finality_on = false;
  uint64_t floor = 0;  // the switch-on epoch - 1, at least 0
  ValidatorSet validators;
};

namespace evidence {

// The burns of applying the item to a copy of `state` at `next_height`.
BurnForecast burn_at_tip(const consensus::Params& params, const consensus::FfgState& state,
                         uint64_t next_height, const consensus::Evidence& item);

}  // namespace evidence
}  // namespace tallwick::node
