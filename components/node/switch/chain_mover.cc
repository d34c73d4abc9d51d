/*
 * Supplies what the switch needs to know about a block, from caches held with the Chain or rebuilt
 * from the index and the store. For the parent of a block being judged, it gathers the
 * proof-of-work history, the recent block times and the RandomX seed. The history is found by
 * walking back to a cached ancestor or genesis, then replaying forward and caching each step.
 * Stakes are cached for the tip alone.
 */
#include "components/node/switch/chain_mover.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node::chain {

using consensus::StakeEntry;
using consensus::StakeSet;

ChainFinality& finality_of(Chain& chain) { return ChainMover::caches(chain).ffg; }

Bytes id_key(const BlockId& id) { return Bytes(id.begin(), id.end()); }

ChainResult<StakeSet> tip_stakes(Chain& chain) {
  ConnectCaches& cc = ChainMover::caches(chain);
  // The cached set carries the block id it was read at, so a moved tip misses here and nothing has
  // to clear the entry.
  if (cc.tip_stakes && cc.tip_stakes->first == chain.tip()) return cc.tip_stakes->second;
  StakeSet set;
  set.snapshot = true;
  set.entries = TW_TRY(chain.load_stakes());
  std::sort(set.entries.begin(), set.entries.end(),
            [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  cc.tip_stakes = std::make_pair(chain.tip(), set);
  return set;
}

namespace {

// The proof-of-work history after an indexed block, replayed from the
// nearest cached ancestor. Genesis's algorithm is never counted.
ChainResult<std::shared_ptr<const consensus::PowHistory>> history_after(Chain& chain, const BlockId& id) {
  ConnectCaches& cc = ChainMover::caches(chain);
  std::vector<std::pair<BlockId, const IndexEntry*>> path;
  BlockId at = id;
  std::shared_ptr<const consensus::PowHistory> base;
  for (;;) {
    if (const auto* hit = cc.histories.find(at)) {
      base = *hit;
      break;
    }
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kMissingAncestor)));
    path.emplace_back(at, e);
    if (e->height == 0) break;
    at = e->parent();
  }
  // Copies the cached history, which other holders share, before extending it. If 100 is cached
  // and 103 is asked for, the path holds 103, 102, 101 and is replayed in reverse, so headers are
  // pushed in height order.
  consensus::PowHistory h = base ? *base : consensus::PowHistory{};
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const IndexEntry& e = *it->second;
    if (e.height == 0) {
      h.next_height = 1;
    } else {
      Hash32 seed{};
      // Other algorithms keep the zero seed. The lookup uses the header's parent, since the seed
      // in force before this block is the one wanted.
      if (e.header.algo == consensus::Algo::RandomX)
        seed = TW_TRY(randomx_chain_seed(chain, e.header.prev_id));
      auto r = h.push_header(e.header, e.height, seed);
      if (!r) return fail(BlockError::of(std::move(r).error()));
    }
    auto p = std::make_shared<const consensus::PowHistory>(h);
    cc.histories.put(it->first, p);
    base = p;
  }
  return base;
}

// Times of up to 11 blocks through `id`, oldest first.
std::vector<uint64_t> recent_times(const Chain& chain, const BlockId& id) {
  std::vector<uint64_t> t;
  const IndexEntry* e = chain.index_entry(id);
  // Near genesis the list is shorter than 11, and for an id not in the index it is empty.
  while (e && t.size() < 11) {
    t.push_back(e->header.time);
    e = e->height == 0 ? nullptr : chain.index_entry(e->parent());
  }
  std::reverse(t.begin(), t.end());
  return t;
}

}  // namespace

ChainResult<ParentContext> parent_context(Chain& chain, const BlockId& parent) {
  ParentContext c;
  c.history = TW_TRY(history_after(chain, parent));
  c.times = recent_times(chain, parent);
  c.chain_seed = TW_TRY(randomx_chain_seed(chain, parent));
  return c;
}

Hash32 seed_of(const IndexEntry& e) { return e.height == 0 ? Hash32{} : e.work_hash; }

ChainResult<std::shared_ptr<const consensus::PowHistory>> pow_history_after(Chain& chain, const BlockId& id) {
  return history_after(chain, id);
}

}  // namespace tallwick::node::chain
