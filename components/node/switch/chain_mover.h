// The switch's memory of the chain: caches keyed by block, never
// invalidated, and the one way the switch changes a Chain's own members;
// with the reads of the index every step shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::StakeSet;

// In-memory state derived from the store, keyed by block id and never
// invalidated: a block's derived state depends only on the chain up to it.
// A map that forgets its oldest entries past a bound; what it forgets is
// read or replayed again from the store.
template <class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t bound) : bound_(bound) {}
  const V* find(const BlockId& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  void put(const BlockId& id, V v) {
    if (map_.insert_or_assign(id, std::move(v)).second) order_.push_back(id);
    while (map_.size() > bound_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::size_t bound_;
  std::map<BlockId, V> map_;
  std::deque<BlockId> order_;
};

struct ConnectCaches {
  ChainFinality ffg;
  BoundedCache<std::shared_ptr<const consensus::PowHistory>> histories{4096};
  std::optional<std::pair<BlockId, StakeSet>> tip_stakes;
  std::set<BlockId> examined_forks;
};

struct ChainMover {
  static ConnectCaches& caches(Chain& c) {
    if (!c.connect_caches_) c.connect_caches_ = std::make_shared<ConnectCaches>();
    return *c.connect_caches_;
  }
  static void count_connect(Chain& c) { ++c.connect_count_; }
  static std::unique_ptr<ChainDb> swap_store(Chain& c, std::unique_ptr<ChainDb> store) {
    std::swap(c.store_, store);
    return store;
  }
  static void set_conflict(Chain& c, std::optional<ConflictRecord> r) { c.conflict_ = std::move(r); }
  static void set_final_epoch(Chain& c, uint64_t e) { c.recorded_final_epoch_ = e; }
  static void install(Chain& c, const SwitchPlan& plan, uint64_t final_epoch, const FundTotals& funds,
                      bool funds_known) {
    c.recorded_final_epoch_ = std::max(c.recorded_final_epoch_, final_epoch);
    c.active_.resize(plan.fork_height + 1);
    c.active_.insert(c.active_.end(), plan.connected.begin(), plan.connected.end());
    c.issued_ = plan.issued;
    c.reserve_ = plan.reserve;
    c.fund_totals_ = funds;
    c.fund_totals_known_ = funds_known;
  }
};

// A block id as a store key.
Bytes id_key(const BlockId& id);

// The stake set at the tip, from the "stakes" family the first time.
ChainResult<StakeSet> tip_stakes(Chain& chain);

// The seed a child's voters are drawn from; zero for genesis.
Hash32 seed_of(const IndexEntry& e);

}  // namespace tallwick::node::chain
