// The caches of KawPow epoch contexts and RandomX machines, and the interface
// through which the proof check reaches them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/pow-algos/kawpow.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::consensus {

// Least-recently-used caches, one use counter for both. Not thread-safe: the
// owner serializes lookups. A returned machine stays valid until the next
// lookup in the same cache; a KawPow epoch is shared, so it stays valid for
// its holder after the cache has let it go.
class PowEngines {
 public:
  static PowEngines new_(uint64_t randomx_capacity, uint64_t kawpow_capacity);
  static PowEngines with_fixed_capacities();

  PowEngines(PowEngines&&) = default;
  PowEngines& operator=(PowEngines&&) = default;

  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> kawpow_context(uint64_t epoch);
  Result<pow_algos::RandomxLightVm*, BlockRuleError> randomx_machine(const Hash32& seed);

  bool has_kawpow(uint64_t epoch) const { return kawpow_.contains(epoch); }
  bool has_randomx(const Hash32& seed) const { return randomx_.contains(seed); }
  uint64_t randomx_capacity() const { return randomx_capacity_; }
  uint64_t kawpow_capacity() const { return kawpow_capacity_; }
  uint64_t machines_built() const { return machines_built_; }
  std::size_t kawpow_count() const { return kawpow_.size(); }
  std::size_t randomx_count() const { return randomx_.size(); }

 private:
  template <class Engine>
  struct Slot {
    uint64_t last_use;
    Engine engine;
  };

  PowEngines(uint64_t randomx_capacity, uint64_t kawpow_capacity)
      : randomx_capacity_(randomx_capacity), kawpow_capacity_(kawpow_capacity) {}

  std::map<Hash32, Slot<pow_algos::RandomxLightVm>> randomx_;
  std::map<uint64_t, Slot<std::shared_ptr<const pow_algos::KawpowEpoch>>> kawpow_;
  uint64_t uses_ = 0;
  uint64_t randomx_capacity_;
  uint64_t machines_built_ = 0;
  uint64_t kawpow_capacity_;
};

// How the proof check reaches the engines and records RandomX work. The node
// hashes at once; the chain store's and the light client's contexts queue the
// work and answer without a hash.
class PowCheckContext {
 public:
  virtual ~PowCheckContext() = default;
  virtual Result<pow_algos::RandomxLightVm*, BlockRuleError> randomx_vm(const Hash32& seed) = 0;
  virtual Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> kawpow_epoch(
      uint64_t epoch) = 0;
  virtual Result<std::optional<Hash32>, BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                      const uint256_t& target) = 0;
};

}  // namespace tallwick::consensus
