/*
 * Works out in whole units what a block's voters earn. voter_rewards totals the stakes, sizes the
 * pool, cuts it into five slots and picks the paid voters; scaled_finder_share and
 * split_by_commission then read its result. Divisions round down, so the parts never exceed the
 * pool.
 */
#include "components/consensus/stake/reward.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/amount.h"
#include "components/consensus/model/subsidy.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using common::amount::mul_div;

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
}  // namespace

void RewardedVoter::encode(Bytes& out) const {
  codec::write_array(out, reward_lock);
  codec::write_u8(out, static_cast<uint8_t>(commission));
  // Low byte first: 500 is 0x01f4 and is written as f4 01.
  codec::write_u8(out, static_cast<uint8_t>(commission >> 8));
  codec::write_array(out, node_reward_lock);
}

codec::CodecResult<RewardedVoter> RewardedVoter::decode(codec::Reader& r) {
  RewardedVoter v;
  v.reward_lock = TW_TRY(codec::read_array<32>(r));
  auto commission = TW_TRY(codec::read_array<2>(r));
  v.commission = static_cast<uint16_t>(commission[0] | (commission[1] << 8));
  v.node_reward_lock = TW_TRY(codec::read_array<32>(r));
  return v;
}

namespace reward {

uint64_t blocks_per_year(const Params& params) {
  // A spacing of 0 counts as 1 second; 60 seconds gives 525,600 blocks.
  return kSecondsPerYear / std::max<uint64_t>(params.target_spacing, 1);
}

uint64_t staking_pool(uint64_t available, uint64_t total_stake, uint64_t reserve, const Params& params) {
  if (total_stake == 0) return 0;
  // D: the per-block divisor of a yearly percentage. No network spaces
  // blocks a year apart; such a record pays nothing rather than divide by 0.
  const uint64_t divisor = blocks_per_year(params) * 100;
  if (divisor == 0) return 0;
  // A stake of 10^14 units at 525,600 blocks a year gives 10^14 * 35 / 52,560,000 = 66,590,563.
  // The product can pass 64 bits.
  const uint64_t rate = static_cast<uint64_t>(uint128_t{total_stake} * kStakingRatePercent / divisor);
  const uint64_t floor = static_cast<uint64_t>(uint128_t{total_stake} * kFloorRatePercent / divisor);
  if (rate < available) return rate;
  if (available >= floor) return available;
  uint64_t topped;
  // On overflow the builtin stores the wrapped sum, so it is replaced by the available amount.
  if (__builtin_add_overflow(available, reserve, &topped)) topped = available;
  return std::min(topped, floor);
}

VoterRewards voter_rewards(const StakeSet& stakes, const Hash32& seed, std::span<const Vote> votes,
                           uint64_t available, uint64_t reserve, const Params& params,
                           const MissedAttestation& missed) {
  VoterRewards v;
  v.active = true;
  v.votes = votes.size();
  v.slots = std::min<uint64_t>(stakes.entries.size(), kVoterSlots);
  // The counts are already set, because scaled_finder_share needs them even when nobody voted.
  if (votes.empty()) return v;

  uint64_t total = 0;
  bool total_overflows = false;
  for (const auto& e : stakes.entries)
    if (__builtin_add_overflow(total, e.amount, &total)) {
      total_overflows = true;
      break;
    }
  // A wrapped total must not size the pool, so an overflow pays nothing.
  const uint64_t pool = total_overflows ? 0 : staking_pool(available, total, reserve, params);

  // The divisor stays five even for two stakes; the part of an unfilled slot is not paid out here.
  const uint64_t per_slot = pool / kVoterSlots;
  const uint64_t cut = mul_div(per_slot, subsidy::kFundCutPerMille, 1000).value_or(0);
  // Two funds take one cut each: a slot of 200 with a cut of 1 leaves 198.
  const uint64_t net = per_slot - 2 * cut;
  if (net == 0) return v;
  v.per_slot = per_slot;
  v.slot_fund_cut = cut;
  v.net = net;

  const std::vector<StakeEntry> drawn = vote::draw_voters(stakes, seed, kVoterSlots);
  for (const Vote& vote : votes) {
    auto it = std::find_if(drawn.begin(), drawn.end(),
                           [&](const StakeEntry& e) { return e.outpoint == vote.voter; });
    // A vote from outside the draw ends the list, while a missed attestation below skips just that
    // voter.
    if (it == drawn.end()) break;
    // A delegated stake's reward is not withheld for its validator's miss.
    const bool own_key = it->vote_key == it->voting_key;
    // The predicate may be empty, and calling an empty std::function throws, so it is tested
    // first.
    if (own_key && missed && missed(it->outpoint)) continue;
    v.voters.push_back({it->reward_lock, it->node_reward_lock, it->commission});
  }
  return v;
}

uint64_t scaled_finder_share(const VoterRewards& rewards, uint64_t finder_share) {
  if (!rewards.active) return finder_share;
  if (rewards.slots == 0) return 0;
  // A block may carry more votes than there are slots, and the share must not grow beyond the
  // whole.
  const uint64_t filled = std::min(rewards.votes, rewards.slots);
  return mul_div(finder_share, filled, rewards.slots).value_or(finder_share);
}

std::vector<StakingPayout> split_by_commission(const VoterRewards& rewards) {
  std::vector<StakingPayout> out;
  out.reserve(rewards.voters.size() * 2);
  for (const RewardedVoter& voter : rewards.voters) {
    const uint16_t bps = std::min(voter.commission, kMaxCommissionBps);
    const uint64_t cut = mul_div(rewards.net, bps, 10'000).value_or(0);
    // The staker gets the remainder, so both parts add up to net whatever the rounding.
    out.push_back({voter.reward_lock, rewards.net - cut});
    if (cut != 0) out.push_back({voter.node_reward_lock, cut});
  }
  return out;
}

uint64_t yearly_yield_bps(uint64_t block_reward, uint64_t total_stake, const Params& params) {
  if (total_stake == 0) return 0;
  // Stays below 2^103 even for the largest reward at one block a second, so the product fits in
  // 128 bits.
  const uint128_t q = uint128_t{block_reward} * blocks_per_year(params) * 10'000 / total_stake;
  return q > kU64Max ? kU64Max : static_cast<uint64_t>(q);
}

}  // namespace reward
}  // namespace tallwick::consensus
