// Everything one block changes in the chain's consensus state, worked out
// over a plan's position without writing: the rules' effects in their one
// order, the finality record after the block, the registry changes with the
// values they replace, the supply books and, on the first block of a stake
// period, the stake summary with the lists and registry it commits to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "components/consensus/connect_block.h"
#include "components/consensus/delegation.h"
#include "components/consensus/stake.h"
#include "components/consensus/stake_root.h"
#include "components/node/registry.h"

namespace tallwick::node::chain {

struct FfgRecord;

// The stake state a period's first block commits to in its summary.
struct PeriodStakes {
  consensus::stake_root::StakeRoot summary;
  std::vector<consensus::StakeEntry> voting;     // sorted by outpoint
  std::vector<consensus::StakeEntry> remaining;  // sorted by outpoint
  consensus::DelegationState registry;
};

struct BlockConsensusChange {
  consensus::BlockEffects effects;
  std::shared_ptr<const FfgRecord> ffg;
  deleg::RegistryDiff registry_diff;
  std::optional<PeriodStakes> period;
  std::shared_ptr<const consensus::StakeSet> snapshot;  // the voter snapshot a period's first block takes
  uint64_t issued = 0;                                  // after the block
  uint64_t reserve = 0;                                 // after the block
  uint64_t minted = 0;
  bool voting_active = false;  // whether the block's votes earn voter rewards

  bool cancels_parent() const { return effects.outcome == consensus::VoteOutcome::CancelsParent; }
};

}  // namespace tallwick::node::chain
