/*
 * Scans the whole map, which is ordered by id and not by time; erase hands back the next valid
 * iterator.
 */
#include "components/node/sync/due_map.h"

namespace tallwick::node {

std::vector<Hash32> take_due(DueMap& due, Instant now) {
  std::vector<Hash32> out;
  for (auto it = due.begin(); it != due.end();) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = due.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace tallwick::node
