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

#include "components/consensus/rules/connect_block.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/stake_root.h"
#include "components/node/store/registry.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {

struct FfgRecord;

// The stake state a period's first block commits to in its summary.
struct PeriodStakes {
  consensus::stake_root::StakeRoot summary;
  std::vector<consensus::StakeEntry> voting;     // sorted by outpoint: those voting in the next period
  std::vector<consensus::StakeEntry> remaining;  // sorted by outpoint: every other stake
  bool active = false;                           // the next period's voter set votes
  consensus::DelegationState registry;           // after the registry's epoch step
  consensus::FfgState ffg;                       // after the epoch step, before the attestations
};

struct BlockConsensusChange {
  consensus::BlockEffects effects;
  std::shared_ptr<const FfgRecord> ffg;
  deleg::RegistryDiff registry_diff;  // the consensus step's: duties, epoch step, burned stakes
  deleg::RegistryDiff records_diff;   // the block's delegation and service-node records
  std::optional<PeriodStakes> period;
  std::shared_ptr<const consensus::StakeSet> snapshot;  // the voter snapshot a period's first block takes
  uint64_t issued = 0;                                  // after the block
  uint64_t reserve = 0;                                 // after the block
  uint64_t minted = 0;
  bool voting_active = false;  // whether the block's votes earn voter rewards
  // The parent the block's votes cancel, already taken back out of the
  // plan, and the units it had minted.
  std::optional<consensus::Block> cancelled_parent;
  uint64_t cancelled_minted = 0;
  std::vector<BurnedCoin> burned;                     // the cancelled parent's stakes the cancellation burns
  std::shared_ptr<const consensus::StakeSet> voters;  // the set the block's votes were checked against
  Hash32 stake_root{};                                // the one the block must carry

  bool cancels_parent() const { return effects.outcome == consensus::VoteOutcome::CancelsParent; }
};

}  // namespace tallwick::node::chain
