// Ids waiting for a moment on the monotonic clock: items a connection asks
// its peer for again once their time has come.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "base/bytes.h"

namespace tallwick::node {

using Instant = std::chrono::steady_clock::time_point;
using DueMap = std::map<Hash32, Instant>;

// Removes and returns, in ascending id order, every id due at or before now.
std::vector<Hash32> take_due(DueMap& due, Instant now);

}  // namespace tallwick::node
