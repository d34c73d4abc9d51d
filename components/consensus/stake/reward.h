// The staking reward of a block and its split: what the voters of a block
// share, which voters earn it, how the finder's share shrinks with empty
// voter slots, the service nodes' commission and the yearly yield.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus {

inline constexpr std::size_t kRewardedVoterBytes = 66;

// A voter that earns a share of a block's staking reward, from its stake entry.
struct RewardedVoter {
  Hash32 reward_lock{};       // of the stake output
  Hash32 node_reward_lock{};  // of the service node; zero when not delegated
  uint16_t commission = 0;    // of the service node, basis points; 0 when not delegated

  // Wire order: reward lock, commission (u16 LE), node reward lock.
  void encode(Bytes& out) const;
  static constexpr std::size_t encoded_size() { return kRewardedVoterBytes; }
  // Checks nothing beyond the length.
  static common::codec::CodecResult<RewardedVoter> decode(common::codec::Reader& r);

  bool operator==(const RewardedVoter&) const = default;
};

// The staking side of one block's reward. The default value, with `active`
// false, stands for a block without voting.
struct VoterRewards {
  bool active = false;
  uint64_t votes = 0;  // votes the block carries
  uint64_t slots = 0;  // min(stakes in the set, 5)
  std::vector<RewardedVoter> voters;
  uint64_t per_slot = 0;       // the staking reward of one voter slot
  uint64_t slot_fund_cut = 0;  // each fund's cut from one slot
  uint64_t net = 0;            // what each rewarded voter receives

  bool operator==(const VoterRewards&) const = default;
};

// One output the staking payouts ask the coinbase for.
struct StakingPayout {
  Hash32 lock_id{};
  uint64_t amount = 0;
  bool operator==(const StakingPayout&) const = default;
};

namespace reward {

inline constexpr uint64_t kSecondsPerYear = 31'536'000;
inline constexpr uint64_t kVoterSlots = 5;
// Voters earn 35 % of the total stake a year while the block can pay it,
// and the reserve may top a short block up to 1 % a year.
inline constexpr uint64_t kStakingRatePercent = 35;
inline constexpr uint64_t kFloorRatePercent = 1;
// A service node's commission counts up to 10 %.
inline constexpr uint16_t kMaxCommissionBps = 1'000;

// Whether the validator of a stake missed its finality attestation.
using MissedAttestation = std::function<bool(const OutPoint&)>;

// Y: blocks per year at the network's spacing (0 when a block is slower than a year).
uint64_t blocks_per_year(const Params& params);

// The staking reward of one block from the `available` stakers' part, the
// total stake and the reserve of subsidy issued but never created.
uint64_t staking_pool(uint64_t available, uint64_t total_stake, uint64_t reserve, const Params& params);

// The voters of a block that earn the staking reward, and the amounts.
// `seed` draws the five rewarded voter slots; a stake that votes with its
// own key and whose validator `missed` its attestation earns nothing.
VoterRewards voter_rewards(const StakeSet& stakes, const Hash32& seed, std::span<const Vote> votes,
                           uint64_t available, uint64_t reserve, const Params& params,
                           const MissedAttestation& missed);

// The finder's share scaled by the voter slots its block filled.
uint64_t scaled_finder_share(const VoterRewards& rewards, uint64_t finder_share);

// The staking payouts in coinbase order: each voter's part, then its
// service node's commission when that is not zero.
std::vector<StakingPayout> split_by_commission(const VoterRewards& rewards);

// The yearly yield in basis points of a per-block staking reward over the
// total stake, saturating at the largest u64.
uint64_t yearly_yield_bps(uint64_t block_reward, uint64_t total_stake, const Params& params);

}  // namespace reward
}  // namespace tallwick::consensus
