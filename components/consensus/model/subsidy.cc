#include "components/consensus/model/subsidy.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/amount.h"

namespace tallwick::consensus::subsidy {

namespace {

// Every network has a non-zero interval; reading 0 as 1 keeps a bad
// record from dividing by zero.
uint64_t interval_of(const Params& params) { return std::max<uint64_t>(params.halving_interval, 1); }

uint64_t era_subsidy(uint64_t era, const Params& params) {
  return era < kEras ? params.initial_subsidy >> era : 0;
}

}  // namespace

uint64_t block_subsidy(uint64_t height, const Params& params) {
  if (height == 0) return 0;
  return era_subsidy(height / interval_of(params), params);
}

FinderShare finder_share(uint64_t height, const Params& params) {
  uint64_t s = block_subsidy(height, params);
  uint64_t finder = common::amount::mul_div(s, kFinderPercent, 100).value_or(0);
  return {finder, s - finder};
}

uint64_t issued_through(uint64_t height, const Params& params) {
  const uint128_t interval = interval_of(params);
  const uint128_t h = height;
  // At most 2^64 heights of at most 2^64 - 1 units each: the sum fits.
  uint128_t sum = 0;
  for (uint64_t era = 0; era < kEras; ++era) {
    uint128_t start = std::max<uint128_t>(era * interval, 1);
    if (start > h) break;
    uint128_t end = std::min<uint128_t>((era + 1) * interval - 1, h);
    if (end < start) continue;  // era 0 of an interval of 1 holds only height 0
    sum += (end - start + 1) * era_subsidy(era, params);
  }
  return sum > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(sum);
}

FundSplit split_funds(uint64_t amount) {
  uint64_t d = common::amount::mul_div(amount, kFundCutPerMille, 1000).value_or(0);
  uint64_t cuts = 2 * d;
  return {amount >= cuts ? amount - cuts : 0, d, d};
}

}  // namespace tallwick::consensus::subsidy
