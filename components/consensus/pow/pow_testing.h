// An in-memory proof-check context for tests: RandomX work is either hashed at
// once or only recorded, as the node's and the chain store's contexts do.
#pragma once

#include <optional>
#include <vector>

#include "components/common/uint256.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_engines.h"

namespace tallwick::consensus::testing {

// One recorded piece of RandomX work. The blob is an owned copy, since the view passed to
// check_randomx may not outlive the call.
struct RandomxCheck {
  Hash32 seed{};
  Bytes blob;
  uint256_t target;
};

// Borrows the engines, which must outlive it, and shares their caches with any other user. A
// machine from randomx_vm is valid until the next RandomX lookup there.
class MemoryPowContext : public PowCheckContext {
 public:
  enum class Mode { Hash, Defer };

  explicit MemoryPowContext(PowEngines& engines, Mode mode = Mode::Hash) : engines_(engines), mode_(mode) {}

  Result<pow_algos::RandomxLightVm*, BlockRuleError> randomx_vm(const Hash32& seed) override {
    return engines_.randomx_machine(seed);
  }
  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> kawpow_epoch(
      uint64_t epoch) override {
    return engines_.kawpow_context(epoch);
  }
  Result<std::optional<Hash32>, BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                              const uint256_t& target) override {
    // Recorded before the mode is looked at, so work that later fails is listed too.
    checks.push_back({seed, Bytes(blob.begin(), blob.end()), target});
    // An empty optional means not hashed yet, which is success without a verdict on the work.
    if (mode_ == Mode::Defer) return std::optional<Hash32>();
    pow_algos::RandomxLightVm* vm = TW_TRY(randomx_vm(seed));
    Hash32 hash = vm->hash(blob);
    // RandomX hashes compare as little-endian numbers, hence the true.
    if (!pow::hash_meets_target(hash, true, target))
      return fail(BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
    return std::optional<Hash32>(hash);
  }

  std::vector<RandomxCheck> checks;

 private:
  PowEngines& engines_;
  Mode mode_;
};

}  // namespace tallwick::consensus::testing
