// The block subsidy and its halving schedule, the finder's share of it and
// the two fund cuts. Pure functions over amounts in base units; every
// division rounds down.
#pragma once

#include <cstdint>

#include "components/consensus/model/params.h"

namespace tallwick::consensus::subsidy {

// No chain may ever have created more than 21,000,000 coins.
inline constexpr uint64_t kMaxSupply = 2'100'000'000'000'000;
// Percent of a block's subsidy that goes to its finder; the rest is the stakers'.
inline constexpr uint64_t kFinderPercent = 70;
// Each fund (development, liquidity pool) takes 5 per mille.
inline constexpr uint64_t kFundCutPerMille = 5;
// From this era on the shift would be undefined; the subsidy is 0 there.
inline constexpr uint64_t kEras = 64;

struct FinderShare {
  uint64_t finder = 0;
  uint64_t stakers = 0;
  bool operator==(const FinderShare&) const = default;
};

struct FundSplit {
  uint64_t rest = 0;
  uint64_t dev_fund = 0;
  uint64_t lp_fund = 0;
  bool operator==(const FundSplit&) const = default;
};

// S(h): 0 at height 0, else the initial subsidy halved once per era.
uint64_t block_subsidy(uint64_t height, const Params& params);

// The block's subsidy split 70 / 30 between its finder and its voters.
FinderShare finder_share(uint64_t height, const Params& params);

// The subsidy of heights 1 through `height` together, saturating at the
// largest u64.
uint64_t issued_through(uint64_t height, const Params& params);

// Takes both fund cuts from an amount; what is left goes to the finder.
FundSplit split_funds(uint64_t amount);

}  // namespace tallwick::consensus::subsidy
