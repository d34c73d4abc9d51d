// The node's watch on block times: the local time and header time of the
// last six connected blocks, and whether the chain's clock trails real time
// steadily enough to warn about.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace tallwick::node {

struct ClockLag {
  bool lagging = false;
  uint64_t lag = 0;  // seconds; the smallest lag of the samples
  bool operator==(const ClockLag&) const = default;
};

struct Clock {
  static constexpr std::size_t kSamples = 6;

  // (local unix time when connected, 0 when unreadable; header time), oldest first.
  std::deque<std::pair<uint64_t, uint64_t>> samples;
  // The trailing-time warning is out and not yet taken back.
  bool warned = false;

  // Appends a connected block's sample, keeping the newest six.
  void add_sample(uint64_t local_time, uint64_t header_time);
  // Lagging when six samples, all taken within two hours of `now`, trail
  // their headers by more than half an hour and the lag did not shrink by
  // more than a minute across them.
  ClockLag consistent_lag(uint64_t now) const;
};

}  // namespace tallwick::node
