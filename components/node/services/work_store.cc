#include "components/node/services/work_store.h"

#include <algorithm>
#include <tuple>

namespace tallwick::node {

void WorkStore::put(const Hash32& id, MergedWork work, const Hash32& tip) {
  std::erase_if(items_, [&](const auto& item) { return item.second.block.header.prev_id != tip; });
  std::map<Hash32, std::size_t> counts;
  for (const auto& [key, item] : items_) ++counts[item.payout];
  // A replacement of a stored id needs no room.
  if (!items_.contains(id)) {
    if (counts[work.payout] >= kWorkPerPayout) {
      evict_oldest_of(work.payout);
    } else if (items_.size() >= kWorkInAll) {
      // The largest count; between equal counts the smallest lock id, which
      // the map's order gives first.
      const Hash32* fullest = nullptr;
      std::size_t most = 0;
      for (const auto& [payout, n] : counts) {
        if (n > most) most = n, fullest = &payout;
      }
      if (fullest) evict_oldest_of(*fullest);
    }
  }
  items_.insert_or_assign(id, std::move(work));
}

void WorkStore::evict_oldest_of(const Hash32& payout) {
  auto oldest = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->second.payout != payout) continue;
    // Ids ascend through the map, so the first of equal times is the smallest.
    if (oldest == items_.end() || it->second.block.header.time < oldest->second.block.header.time)
      oldest = it;
  }
  if (oldest != items_.end()) items_.erase(oldest);
}

std::optional<MergedWork> WorkStore::find(const Hash32& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t WorkStore::count_of(const Hash32& payout) const {
  return static_cast<std::size_t>(std::count_if(
      items_.begin(), items_.end(), [&](const auto& item) { return item.second.payout == payout; }));
}

}  // namespace tallwick::node
