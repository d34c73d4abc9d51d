/*
 * A first-in, first-out set of ids that is valid for one tip. Both lookups and inserts go through
 * scope_to first, and the deque and the set change together so that they hold the same ids.
 */
#include "components/node/services/reject_filter.h"

namespace tallwick::node {

void RejectFilter::scope_to(const consensus::BlockId& tip) {
  if (scope_ == tip) return;
  order_.clear();
  set_.clear();
  scope_ = tip;
}

bool RejectFilter::contains(const consensus::BlockId& tip, const Hash32& wtxid) {
  scope_to(tip);
  return set_.contains(wtxid);
}

void RejectFilter::insert(const consensus::BlockId& tip, const Hash32& wtxid) {
  scope_to(tip);
  // A second copy in the deque would let the set lose the id too early.
  if (!set_.insert(wtxid).second) return;
  order_.push_back(wtxid);
  while (order_.size() > limit_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace tallwick::node
