// The network figures of the overview: per proof-of-work lane an estimate of
// the network's hash rate over its recent blocks and its share of the newest
// 100, whether the per-algorithm cap is in force, and the staked and voting
// shares of the supply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/wallet/app-core/records.h"

namespace tallwick::app_core::lanes {

// Blocks walked back from the tip, at most this many.
inline constexpr std::size_t kWalkBlocks = 1'000;
// Intervals per lane behind an estimate.
inline constexpr std::size_t kSampleIntervals = 60;
inline constexpr std::size_t kRecentBlocks = 100;
inline constexpr uint8_t kLaneCount = 4;

// One block of the walk.
struct WalkedBlock {
  uint64_t time = 0;
  uint32_t bits = 0;
  uint8_t lane = 0;
};

// The lane's name as the page shows it; "unknown" past the four lanes.
const char* lane_name(uint8_t lane);

// The rows of the four lanes from the walk (oldest first); a step between
// two blocks of a lane counts at least 1 s and at most six lane intervals.
std::vector<LaneRate> lane_rates(std::span<const WalkedBlock> walk, uint64_t lane_interval_secs);

// The staked and voting totals of the tip's supply summary, and whether the
// summary was computed from the chain itself.
struct SupplyShares {
  uint64_t supply = 0;
  uint64_t staked = 0;
  uint64_t voting = 0;
  bool from_chain = false;
};

// The whole record: the rows, the cap's state over them and the shares.
NetworkFigures figures(std::vector<LaneRate> rates, const std::optional<SupplyShares>& shares);

}  // namespace tallwick::app_core::lanes
