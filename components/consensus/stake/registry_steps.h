// The registry upkeep that runs while a block's consensus state is worked
// out: the delegation fields of a stake, the duty counters of a voting block
// and the step at the first block of each delegation epoch. The chain store
// runs them over its registry view, the test chain over a DelegationState.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus::deleg {

// Fills the delegation fields: the active, not retiring node the stake is
// delegated to (no commission while the node is marked for a missed epoch),
// else the stake's own voting key, no commission, no payout lock.
StakeEntry annotate_stake(DelegationRegistry& registry, StakeEntry stake);

// Counts one draw for the node behind each of the block's drawn voters, and
// one vote for each of those stakes that voted.
void count_duties(DelegationRegistry& registry, const StakeSet& voters, const Hash32& draw_seed,
                  std::span<const Vote> votes);

// Frees every stake delegated to one of `keys`; with `cancel_targets` also
// every pending delegation to one of them.
void release_delegations(ListedRegistry& registry, const std::set<Key33>& keys, bool cancel_targets);

// The epoch step at `height`, the first block of a delegation epoch;
// `stakes` are sorted by outpoint. Fails only with Overflow, leaving the
// changes made so far in the registry.
Result<void, RecordError> epoch_step(ListedRegistry& registry, std::span<const StakeEntry> stakes,
                                     uint64_t height, uint64_t issued, const Params& params);

}  // namespace tallwick::consensus::deleg
