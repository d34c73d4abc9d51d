#include "components/node/sync/wanted_blocks.h"

#include <algorithm>

namespace tallwick::node {

void WantedBlocks::push(const consensus::BlockId& id, Instant now) {
  if (due_.size() >= kCapacity && !due_.contains(id)) {
    // The map is in id order and min_element keeps the first of equals, so
    // among equal due times the smallest id goes.
    auto first = std::min_element(due_.begin(), due_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    due_.erase(first);
  }
  due_.insert_or_assign(id, now + kDelay);
}

}  // namespace tallwick::node
