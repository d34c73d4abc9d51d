/*
 * Each call holds the one lock only for a map lookup or insert and hands out shared pointers, so
 * an entry evicted while a peer is still being served lives on until its last holder lets go.
 */
#include "components/node/services/serving_cache.h"

namespace tallwick::node {

std::shared_ptr<const ServedBlock> ServingCache::block(const Hash32& id) {
  return caches_.with_lock([&](Caches& c) { return c.blocks.get(id); });
}

void ServingCache::put_block(const Hash32& id, std::shared_ptr<const ServedBlock> b) {
  caches_.with_lock([&](Caches& c) { c.blocks.put(id, std::move(b), kBlocks); });
}

std::shared_ptr<const ServedFilter> ServingCache::filter(const Hash32& id) {
  return caches_.with_lock([&](Caches& c) { return c.filters.get(id); });
}

void ServingCache::put_filter(const Hash32& id, std::shared_ptr<const ServedFilter> f) {
  caches_.with_lock([&](Caches& c) { c.filters.put(id, std::move(f), kFilters); });
}

}  // namespace tallwick::node
