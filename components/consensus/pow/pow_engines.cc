/*
 * Caches proof-of-work engines, KawPow contexts by epoch and RandomX machines by seed. Both
 * lookups advance one shared use counter and stamp the slot they hit; a miss first makes room,
 * then builds and stores. KawPow contexts are handed out with shared ownership and outlive
 * eviction, while a RandomX machine stays owned by its slot.
 */
#include "components/consensus/pow/pow_engines.h"

#include <algorithm>

namespace tallwick::consensus {

namespace {

template <class Map>
void evict_least_recent(Map& map, uint64_t capacity) {
  // Removes at most one slot, enough for the single insert that follows; below capacity nothing is
  // dropped.
  if (map.empty() || map.size() < capacity) return;
  auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
    return a.second.last_use < b.second.last_use;
  });
  map.erase(oldest);
}

}  // namespace

PowEngines PowEngines::new_(uint64_t randomx_capacity, uint64_t kawpow_capacity) {
  return PowEngines(std::max<uint64_t>(randomx_capacity, 1), std::max<uint64_t>(kawpow_capacity, 1));
}

PowEngines PowEngines::with_fixed_capacities() { return PowEngines(5, 2); }

Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> PowEngines::kawpow_context(
    uint64_t epoch) {
  uint64_t use = ++uses_;
  if (auto it = kawpow_.find(epoch); it != kawpow_.end()) {
    it->second.last_use = use;
    return it->second.engine;
  }
  evict_least_recent(kawpow_, kawpow_capacity_);
  auto built = pow_algos::kawpow::epoch_context(epoch);
  // A failed build stores nothing, so the next call for this epoch tries again, but the slot
  // evicted above stays gone.
  if (!built) return fail(BlockRuleError::pow_engine(built.error().text()));
  auto shared = std::make_shared<const pow_algos::KawpowEpoch>(std::move(*built));
  kawpow_.emplace(epoch, Slot<std::shared_ptr<const pow_algos::KawpowEpoch>>{use, shared});
  return shared;
}

Result<pow_algos::RandomxLightVm*, BlockRuleError> PowEngines::randomx_machine(const Hash32& seed) {
  uint64_t use = ++uses_;
  if (auto it = randomx_.find(seed); it != randomx_.end()) {
    it->second.last_use = use;
    return &it->second.engine;
  }
  // The old machine goes first, so two 256 MiB caches are never held at once.
  evict_least_recent(randomx_, randomx_capacity_);
  auto built = pow_algos::RandomxLightVm::with_default_flags(seed);
  if (!built) return fail(BlockRuleError::pow_engine(built.error().text()));
  ++machines_built_;
  randomx_.emplace(seed, Slot<pow_algos::RandomxLightVm>{use, std::move(*built)});
  auto it = randomx_.find(seed);
  if (it == randomx_.end()) return fail(BlockRuleError::pow_engine("a RandomX VM went missing"));
  // Points into the map, so a later call with a new seed may evict the machine and leave the
  // pointer dangling.
  return &it->second.engine;
}

}  // namespace tallwick::consensus
