/*
 * Turns a walk of blocks into one rate row per lane, then combines those rows with the supply
 * totals into the network figures. The cap's state is derived from the rows' recent counts, so
 * figures needs the rows lane_rates made from the same walk.
 */
#include "apps/wallet/app-core/lane_figures.h"

#include <algorithm>

#include "base/checked.h"
#include "components/common/uint256.h"
#include "components/consensus/pow/pow.h"

namespace tallwick::app_core::lanes {

namespace {

constexpr uint32_t kCapLimit = 40;
constexpr uint32_t kCapActiveAlgos = 3;
constexpr uint32_t kCapActiveBlocks = 10;

// The product is taken in 128 bits so that it cannot overflow. The result rounds down and stops at
// 10,000: 300 of 100 gives 30,000, returned as 10,000. The whole must not be zero.
uint32_t share_bp(uint64_t part, uint64_t whole) {
  const uint128_t bp = static_cast<uint128_t>(part) * 10'000 / whole;
  return static_cast<uint32_t>(std::min<uint128_t>(bp, 10'000));
}

}  // namespace

const char* lane_name(uint8_t lane) {
  switch (lane) {
    case 0:
      return "sha256d";
    case 1:
      return "scrypt";
    case 2:
      return "randomx";
    case 3:
      return "kawpow";
    default:
      return "unknown";
  }
}

std::vector<LaneRate> lane_rates(std::span<const WalkedBlock> walk, uint64_t lane_interval_secs) {
  // An interval of 240 s allows steps up to 1,440 s; the floor of 1 covers a zero interval.
  const uint64_t longest = std::max<uint64_t>(saturating::mul(lane_interval_secs, uint64_t{6}), 1);
  const std::size_t recent_from = walk.size() > kRecentBlocks ? walk.size() - kRecentBlocks : 0;
  std::vector<LaneRate> out;
  for (uint8_t lane = 0; lane < kLaneCount; ++lane) {
    std::vector<const WalkedBlock*> own;
    uint32_t recent = 0;
    for (std::size_t i = 0; i < walk.size(); ++i) {
      if (walk[i].lane != lane) continue;
      own.push_back(&walk[i]);
      if (i >= recent_from) ++recent;
    }
    // N intervals need N + 1 blocks: with 70 own blocks this is 9, and the loop measures the 60
    // steps ending at blocks 10 to 69.
    const std::size_t kept_from = own.size() > kSampleIntervals + 1 ? own.size() - (kSampleIntervals + 1) : 0;
    uint512_t work = 0;
    uint64_t seconds = 0;
    uint32_t intervals = 0;
    for (std::size_t i = kept_from + 1; i < own.size(); ++i) {
      const WalkedBlock& later = *own[i];
      const WalkedBlock& earlier = *own[i - 1];
      // Comparing first keeps the unsigned subtraction from wrapping when times run backwards.
      const uint64_t step = later.time > earlier.time ? later.time - earlier.time : 1;
      seconds += std::min(step, longest);
      work += uint512_t(consensus::pow::work_from_bits(later.bits));
      ++intervals;
    }
    LaneRate r;
    r.algo = lane_name(lane);
    r.hashes_per_second = (seconds > 0 && recent > 0) ? uint256_t(work / seconds).str() : "0";
    r.sample_blocks = intervals;
    r.blocks_of_last_100 = recent;
    out.push_back(std::move(r));
  }
  return out;
}

NetworkFigures figures(std::vector<LaneRate> rates, const std::optional<SupplyShares>& shares) {
  NetworkFigures f;
  uint32_t busy = 0;
  for (const LaneRate& r : rates) busy += r.blocks_of_last_100 >= kCapActiveBlocks;
  f.cap_in_force = busy >= kCapActiveAlgos;
  f.cap_limit = kCapLimit;
  f.cap_active_algos = kCapActiveAlgos;
  f.cap_active_blocks = kCapActiveBlocks;
  f.lanes = std::move(rates);
  if (shares) {
    f.shares_from = shares->from_chain ? FiguresSource::Verified : FiguresSource::Nodes;
    // With no supply the shares stay unset, which also avoids dividing by zero, though their
    // source is still reported.
    if (shares->supply > 0) {
      f.staked_share_bp = share_bp(shares->staked, shares->supply);
      f.voting_share_bp = share_bp(shares->voting, shares->supply);
    }
  }
  return f;
}

}  // namespace tallwick::app_core::lanes
