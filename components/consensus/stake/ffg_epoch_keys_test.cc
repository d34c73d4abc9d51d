// The per-epoch views the chain store keeps for its tip: the keys whose
// stakes a block may still burn, the same keys once finality is on, and the
// stake weight of the epoch.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>

#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

namespace ft = ffg_testing;
using ft::fill48;
using ft::outpoint;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Regtest epochs are 5 blocks: heights 10..14 are epoch 2, 15..19 epoch 3.
FfgState keyed_state() {
  FfgState s;
  ft::add_validator(s, fill48(1));
  ft::put_stake(s, ft::make_stake(outpoint(1), fill48(1), 100, StakeStatus::Active, 1));
  // Created, not yet counting: its key can already be burned.
  ft::put_stake(s, ft::make_stake(outpoint(2), fill48(2), 200, StakeStatus::Pending));
  // Unstaked: the stake left, its Unbonding output waits until epoch 3.
  FfgStake left = ft::make_stake(outpoint(3), fill48(3), 300, StakeStatus::Exited, 1);
  left.exit_epoch = 2;
  ft::put_stake(s, left);
  s.unbonding.set(outpoint(4), FfgUnbonding{outpoint(4), ft::fill32(3), fill48(3), 300, 3});
  // Unbonding whose withdrawable epoch is not set yet.
  s.unbonding.set(outpoint(5), FfgUnbonding{outpoint(5), ft::fill32(5), fill48(5), 50, kFfgUnset});
  // Burned by evidence: banned, whatever its stake still says.
  ft::add_validator(s, fill48(6));
  ft::put_stake(s, ft::make_stake(outpoint(6), fill48(6), 600, StakeStatus::Active, 1));
  s.unbonding.set(outpoint(7), FfgUnbonding{outpoint(7), ft::fill32(7), fill48(6), 60, kFfgUnset});
  s.banned.insert(fill48(6));
  return s;
}

TEST(FfgEpochKeys, TheSummaryHoldsTheBurnableKeysAndTheDutySetWaitsForFinality) {
  const Params& p = ft::regtest();
  struct Case {
    uint64_t height;
    std::optional<uint64_t> finality_since;
    std::set<BlsKey48> summary;
    std::set<BlsKey48> duties;
  };
  const std::set<BlsKey48> all = {fill48(1), fill48(2), fill48(3), fill48(5)};
  const std::set<BlsKey48> after_withdrawal = {fill48(1), fill48(2), fill48(5)};
  const Case cases[] = {
      {14, std::nullopt, all, {}},
      {14, 0, all, all},  // switched on in epoch 0 is switched on
      {14, 2, all, all},
      {15, 2, after_withdrawal, after_withdrawal},  // epoch 3: the Unbonding output is withdrawable
      {15, std::nullopt, after_withdrawal, {}},
  };
  for (const Case& c : cases) {
    FfgState s = keyed_state();
    s.finality_since = c.finality_since;
    EXPECT_EQ(ffg_state::epoch_summary(s, p, c.height), c.summary) << c.height;
    EXPECT_EQ(ffg_state::active_epoch_keys(s, p, c.height), c.duties) << c.height;
  }
}

TEST(FfgEpochKeys, TheWeightSumsTheStakeCountingInTheEpoch) {
  const Params& p = ft::regtest();
  FfgState s;
  ft::add_validator(s, fill48(1));
  ft::add_validator(s, fill48(2));
  ft::put_stake(s, ft::make_stake(outpoint(1), fill48(1), 100, StakeStatus::Active, 1));
  ft::put_stake(s, ft::make_stake(outpoint(2), fill48(1), 20, StakeStatus::Active, 3));
  FfgStake leaving = ft::make_stake(outpoint(3), fill48(2), 5, StakeStatus::Exited, 1);
  leaving.exit_epoch = 3;
  ft::put_stake(s, leaving);
  // A key that never became a validator adds nothing.
  ft::put_stake(s, ft::make_stake(outpoint(4), fill48(9), 1'000, StakeStatus::Active, 1));
  struct Case {
    uint64_t height;
    uint64_t want;
  };
  const Case cases[] = {{0, 0}, {4, 0}, {5, 105}, {14, 105}, {15, 120}, {1'000, 120}};
  for (const Case& c : cases) EXPECT_EQ(ffg_state::epoch_weight(s, p, c.height), c.want) << c.height;

  ft::put_stake(s, ft::make_stake(outpoint(5), fill48(2), kMax - 50, StakeStatus::Active, 1));
  EXPECT_EQ(ffg_state::epoch_weight(s, p, 15), kMax) << "the sum saturates";
  EXPECT_EQ(ffg_state::epoch_weight(s, p, 5), kMax);
  EXPECT_EQ(ffg_state::epoch_weight(FfgState::new_(), p, 15), 0u);
}

}  // namespace
}  // namespace tallwick::consensus
