#include "components/node/store/pow_contexts.h"

#include <algorithm>

#include "components/common/hash.h"
#include "components/consensus/pow/pow.h"

namespace tallwick::node::chain {

using consensus::BlockRuleError;

namespace {

Result<Hash32, BlockRuleError> hash_to_target(pow_algos::RandomxLightVm& vm, ByteView blob,
                                              const uint256_t& target) {
  const Hash32 hash = vm.hash(blob);
  if (!consensus::pow::hash_meets_target(hash, true, target))
    return fail(BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  return hash;
}

}  // namespace

bool SeedAllowance::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < kNewSeedInterval) return false;
  last_ = now;
  return true;
}

void keep_records(std::deque<PowCheckRecord>& queue, const std::vector<PowCheckRecord>& records) {
  queue.insert(queue.end(), records.begin(), records.end());
  while (queue.size() > kKeptPowRecords) queue.pop_front();
}

Result<pow_algos::RandomxLightVm*, BlockRuleError> NodePowCheck::randomx_vm(const Hash32& seed) {
  if (!engines_.has_randomx(seed) && !allowance_.take(now_()))
    return fail(BlockRuleError::pow_engine("the allowance for RandomX caches for new seeds is used up"));
  return engines_.randomx_machine(seed);
}

Result<const pow_algos::KawpowEpoch*, BlockRuleError> NodePowCheck::kawpow_epoch(uint64_t epoch) {
  return engines_.kawpow_context(epoch);
}

Result<std::optional<Hash32>, BlockRuleError> NodePowCheck::check_randomx(const Hash32& seed, ByteView blob,
                                                                          const uint256_t& target) {
  pow_algos::RandomxLightVm* vm = TW_TRY(randomx_vm(seed));
  const Hash32 hash = TW_TRY(hash_to_target(*vm, blob, target));
  records_.push_back({seed, common::hash::sha256(blob), target, hash});
  return std::optional<Hash32>(hash);
}

Result<pow_algos::RandomxLightVm*, BlockRuleError> NodePowReplay::randomx_vm(const Hash32& seed) {
  return engines_.randomx_machine(seed);
}

Result<const pow_algos::KawpowEpoch*, BlockRuleError> NodePowReplay::kawpow_epoch(uint64_t epoch) {
  return engines_.kawpow_context(epoch);
}

Result<std::optional<Hash32>, BlockRuleError> NodePowReplay::check_randomx(const Hash32& seed, ByteView blob,
                                                                           const uint256_t& target) {
  const Hash32 blob_hash = common::hash::sha256(blob);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const PowCheckRecord& r) {
    return r.seed == seed && r.blob_hash == blob_hash && r.target == target;
  });
  if (it != queue_.end()) {
    answered_.push_back(*it);
    queue_.erase(it);
    return std::optional<Hash32>(answered_.back().hash);
  }
  pow_algos::RandomxLightVm* vm = TW_TRY(randomx_vm(seed));
  const Hash32 hash = TW_TRY(hash_to_target(*vm, blob, target));
  answered_.push_back({seed, blob_hash, target, hash});
  return std::optional<Hash32>(hash);
}

}  // namespace tallwick::node::chain
