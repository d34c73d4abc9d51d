/*
 * Judges from the last six connected blocks whether header times trail the local clock by a large
 * and steady gap, or only while the chain catches up.
 */
#include "components/node/services/clock.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"

namespace tallwick::node {

namespace {

constexpr uint64_t kRecentSecs = 7'200;
constexpr uint64_t kShrinkSlackSecs = 60;
constexpr uint64_t kWarnAboveSecs = 1'800;

uint64_t lag_of(const std::pair<uint64_t, uint64_t>& s) { return saturating::sub(s.first, s.second); }

}  // namespace

void Clock::add_sample(uint64_t local_time, uint64_t header_time) {
  samples.emplace_back(local_time, header_time);
  while (samples.size() > kSamples) samples.pop_front();
}

ClockLag Clock::consistent_lag(uint64_t now) const {
  if (samples.size() < kSamples) return {};
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const auto& s : samples) smallest = std::min(smallest, lag_of(s));
  ClockLag out{false, smallest};
  for (const auto& s : samples)
    if (saturating::sub(now, s.first) > kRecentSecs) return out;
  // A newest lag more than a minute below the oldest means the chain is catching up: from 5'000
  // down to 2'500, 2'560 < 5'000 leaves lagging false.
  if (saturating::add(lag_of(samples.back()), kShrinkSlackSecs) < lag_of(samples.front())) return out;
  out.lagging = smallest > kWarnAboveSecs;
  return out;
}

}  // namespace tallwick::node
