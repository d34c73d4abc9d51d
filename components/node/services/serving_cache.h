// The blocks and filters recently served to peers, so that many light
// clients asking for the same region cost one load and one filter build.
// Both are small and bounded; the oldest entry leaves first.
//
// Thread contract: any thread; one lock, taken alone (never with the chain
// lock held), never across a load or a build.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/node/store/lock_order.h"

namespace tallwick::node {

// A block with its encoded size, which every serving of it is charged.
struct ServedBlock {
  consensus::Block block;
  uint64_t size = 0;
};
// A block's filter, with the size of the block it was built from.
struct ServedFilter {
  consensus::BlockFilter filter;
  uint64_t block_size = 0;
};

class ServingCache {
 public:
  static constexpr std::size_t kBlocks = 16;
  static constexpr std::size_t kFilters = 2'048;

  std::shared_ptr<const ServedBlock> block(const Hash32& id);
  void put_block(const Hash32& id, std::shared_ptr<const ServedBlock> b);
  std::shared_ptr<const ServedFilter> filter(const Hash32& id);
  void put_filter(const Hash32& id, std::shared_ptr<const ServedFilter> f);

 private:
  template <class T>
  struct Bounded {
    std::map<Hash32, std::shared_ptr<const T>> items;
    std::deque<Hash32> order;
    void put(const Hash32& id, std::shared_ptr<const T> v, std::size_t cap) {
      if (!items.emplace(id, std::move(v)).second) return;
      order.push_back(id);
      if (order.size() > cap) {
        items.erase(order.front());
        order.pop_front();
      }
    }
    std::shared_ptr<const T> get(const Hash32& id) const {
      auto it = items.find(id);
      return it == items.end() ? nullptr : it->second;
    }
  };
  struct Caches {
    Bounded<ServedBlock> blocks;
    Bounded<ServedFilter> filters;
  };
  Guarded<Caches> caches_{locks::kServingCache};
};

}  // namespace tallwick::node
