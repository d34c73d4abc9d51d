/*
 * Runs proof-of-work checks against engines shared by the node's threads, taking each part's lock
 * for a single step. The recording context hashes a blob and notes the result in its own list;
 * keep_records moves such lists into a bounded queue, from which the replaying context takes a
 * match before it falls back to hashing. Only hashes that met their target become records.
 */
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

const BlockRuleError kAllowanceUsedUp =
    BlockRuleError::pow_engine("the allowance for RandomX caches for new seeds is used up");

}  // namespace

// The machine for `seed`, built only when the allowance admits a new seed.
Result<pow_algos::RandomxLightVm*, BlockRuleError> NodePowCheck::machine(consensus::PowEngines& engines,
                                                                         const Hash32& seed) {
  // The order of the tests matters, since take() spends the allowance: a seed already held or
  // admitted by the caller must not reach it.
  if (!engines.has_randomx(seed) && admitted_ != seed && !pow_.allowance.take(now_()))
    return fail(kAllowanceUsedUp);
  return engines.randomx_machine(seed);
}

BlockRuleError seed_allowance_used_up() { return kAllowanceUsedUp; }

bool SeedAllowance::take(Clock::time_point now) {
  return last_.with_lock([&](std::optional<Clock::time_point>& last) {
    // A refusal leaves the stored time alone, so retrying does not lengthen the wait: after a
    // grant at 0 s, 59 s is refused and 60 s is granted.
    if (last && now - *last < kNewSeedInterval) return false;
    last = now;
    return true;
  });
}

void VerifiedProofCache::insert(const Hash32& key) {
  // A key seen again keeps its old place; a second queue entry would later erase the key from the
  // set while the queue still counted it.
  if (!set_.insert(key).second) return;
  queue_.push_back(key);
  if (queue_.size() > kCapacity) {
    set_.erase(queue_.front());
    queue_.pop_front();
  }
}

void keep_records(std::deque<PowCheckRecord>& queue, const std::vector<PowCheckRecord>& records) {
  queue.insert(queue.end(), records.begin(), records.end());
  while (queue.size() > kKeptPowRecords) queue.pop_front();
}

Result<pow_algos::RandomxLightVm*, BlockRuleError> NodePowCheck::randomx_vm(const Hash32& seed) {
  return pow_.engines.with_lock([&](consensus::PowEngines& engines) { return machine(engines, seed); });
}

Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> NodePowCheck::kawpow_epoch(
    uint64_t epoch) {
  return pow_.engines.with_lock(
      [&](consensus::PowEngines& engines) { return engines.kawpow_context(epoch); });
}

Result<std::optional<Hash32>, BlockRuleError> NodePowCheck::check_randomx(const Hash32& seed, ByteView blob,
                                                                          const uint256_t& target) {
  // Lookup and hash share one hold of the lock, because another thread's lookup could invalidate
  // the machine in between.
  const Hash32 hash =
      TW_TRY(pow_.engines.with_lock([&](consensus::PowEngines& engines) -> Result<Hash32, BlockRuleError> {
        pow_algos::RandomxLightVm* vm = TW_TRY(machine(engines, seed));
        return hash_to_target(*vm, blob, target);
      }));
  records_.push_back({seed, common::hash::sha256(blob), target, hash});
  return std::optional<Hash32>(hash);
}

Result<pow_algos::RandomxLightVm*, BlockRuleError> NodePowReplay::randomx_vm(const Hash32& seed) {
  // No allowance is asked for here, so storing a block is not refused for bringing a new seed.
  return pow_.engines.with_lock(
      [&](consensus::PowEngines& engines) { return engines.randomx_machine(seed); });
}

Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> NodePowReplay::kawpow_epoch(
    uint64_t epoch) {
  return pow_.engines.with_lock(
      [&](consensus::PowEngines& engines) { return engines.kawpow_context(epoch); });
}

Result<std::optional<Hash32>, BlockRuleError> NodePowReplay::check_randomx(const Hash32& seed, ByteView blob,
                                                                           const uint256_t& target) {
  const Hash32 blob_hash = common::hash::sha256(blob);
  // Finding and erasing under one lock keeps two threads from using the same record.
  const std::optional<PowCheckRecord> kept =
      pow_.recorded.with_lock([&](std::deque<PowCheckRecord>& queue) -> std::optional<PowCheckRecord> {
        auto it = std::find_if(queue.begin(), queue.end(), [&](const PowCheckRecord& r) {
          return r.seed == seed && r.blob_hash == blob_hash && r.target == target;
        });
        if (it == queue.end()) return std::nullopt;
        PowCheckRecord r = *it;
        queue.erase(it);
        return r;
      });
  // The kept hash is not compared with the target again, so whatever fills the queue must add only
  // results that met theirs.
  if (kept) {
    answered_.push_back(*kept);
    return std::optional<Hash32>(kept->hash);
  }
  const Hash32 hash =
      TW_TRY(pow_.engines.with_lock([&](consensus::PowEngines& engines) -> Result<Hash32, BlockRuleError> {
        pow_algos::RandomxLightVm* vm = TW_TRY(engines.randomx_machine(seed));
        return hash_to_target(*vm, blob, target);
      }));
  answered_.push_back({seed, blob_hash, target, hash});
  return std::optional<Hash32>(hash);
}

}  // namespace tallwick::node::chain
