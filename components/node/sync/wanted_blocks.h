// The blocks one connection wants to ask its peer for again later: blocks
// that came while their proof of work could not be checked yet are dropped
// without blame and their ids queued here, each due 60 s on.
//
// Thread contract: owned by one connection's thread; no locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "components/consensus/model/block.h"
#include "components/node/sync/due_map.h"

namespace tallwick::node {

class WantedBlocks {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::chrono::seconds kDelay{60};

  // Queues the id due at now + 60 s; an id already queued is only
  // postponed. A full queue gives up the entry due first (the smallest id
  // among equal due times).
  void push(const consensus::BlockId& id, Instant now);

  // Removes and returns, in ascending id order, every id due at or before now.
  std::vector<consensus::BlockId> take_due(Instant now) { return node::take_due(due_, now); }

  std::size_t size() const { return due_.size(); }
  bool contains(const consensus::BlockId& id) const { return due_.contains(id); }

 private:
  DueMap due_;
};

}  // namespace tallwick::node
