// The transactions rejected at the current tip, so that one that failed is
// not checked again until the tip moves.
//
// Thread contract: the node holds one filter behind its own mutex, taken
// after the chain lock is released; the filter itself does no locking.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "components/consensus/model/block.h"

namespace tallwick::node {

class RejectFilter {
 public:
  static constexpr uint64_t kLimit = 50'000;

  explicit RejectFilter(uint64_t limit = kLimit) : limit_(limit) {}

  // Whether the wtxid was rejected at this tip. Asking under another tip
  // than the last one forgets everything first.
  bool contains(const consensus::BlockId& tip, const Hash32& wtxid);
  // Remembers the wtxid as rejected at this tip; past the limit the oldest
  // is forgotten. A remembered wtxid keeps its place.
  void insert(const consensus::BlockId& tip, const Hash32& wtxid);

  // Forgets every id and the tip they belong to.
  void clear() {
    order_.clear();
    set_.clear();
    scope_.reset();
  }
  std::size_t size() const { return set_.size(); }

 private:
  void scope_to(const consensus::BlockId& tip);

  std::deque<Hash32> order_;  // oldest first
  std::set<Hash32> set_;
  uint64_t limit_;
  std::optional<consensus::BlockId> scope_;
};

}  // namespace tallwick::node
