// The node's proof-of-work state and its two ways into it. A block from a
// peer is checked through the recording context, which admits at most one
// new RandomX seed a minute and keeps every RandomX result it computed;
// storing the block checks it again through the replaying context, which
// takes a kept result instead of hashing the same blob twice.
//
// Both contexts lock the shared state only around each lookup (and around
// the RandomX hash, since a machine serves one thread at a time), so a
// presync thread checking headers runs beside a thread connecting blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/common/uint256.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/node/store/lock_order.h"

namespace tallwick::node::chain {

// One RandomX result; (seed, blob_hash, target) is its key.
struct PowCheckRecord {
  Hash32 seed{};
  Hash32 blob_hash{};  // SHA-256 of the hashing blob
  uint256_t target = 0;
  Hash32 hash{};
  bool operator==(const PowCheckRecord&) const = default;
};

inline constexpr std::size_t kKeptPowRecords = 16;
inline constexpr std::chrono::seconds kNewSeedInterval{60};

// When a RandomX cache for a new seed was last allowed. The node's own is
// shared by every recording check; the dispatcher keeps one per outbound
// connection and one for all inbound peers.
class SeedAllowance {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SeedAllowance(const char* lock = locks::kSeedAllowance) : last_(lock) {}
  // Takes the allowance at `now`; false within a minute of the last one.
  bool take(Clock::time_point now);

 private:
  Guarded<std::optional<Clock::time_point>> last_{locks::kSeedAllowance};
};

// The engine error of a check refused by its allowance.
consensus::BlockRuleError seed_allowance_used_up();

// Appends the records of one recording check, keeping the newest 16.
void keep_records(std::deque<PowCheckRecord>& queue, const std::vector<PowCheckRecord>& records);

// The proof keys of headers whose proofs a presync verified, so that the
// same header sent again, by any peer, is not checked twice. At most
// 100,000 keys; the oldest leaves first.
class VerifiedProofCache {
 public:
  static constexpr std::size_t kCapacity = 100'000;
  void insert(const Hash32& key);
  bool contains(const Hash32& key) const { return set_.contains(key); }
  std::size_t size() const { return queue_.size(); }

 private:
  std::set<Hash32> set_;
  std::deque<Hash32> queue_;
};

// The engines and the kept RandomX results every check of the node shares.
// Any thread may use it without the chain lock; each part has its own lock.
struct SharedPow {
  explicit SharedPow(consensus::PowEngines e) : engines(locks::kPowEngines, std::move(e)) {}

  Guarded<consensus::PowEngines> engines;
  Guarded<std::deque<PowCheckRecord>> recorded{locks::kPowRecords};  // newest last, at most 16
  SeedAllowance allowance;
  Guarded<VerifiedProofCache> verified{locks::kVerifiedProofs};
};

// A second set of engines, for work that must not evict the first's.
struct SparePow {
  explicit SparePow(consensus::PowEngines e) : engines(locks::kSparePowEngines, std::move(e)) {}

  Guarded<consensus::PowEngines> engines;
};

// Checks a block as it arrives from a peer. One context serves one thread.
class NodePowCheck final : public consensus::PowCheckContext {
 public:
  using Now = std::function<SeedAllowance::Clock::time_point()>;
  explicit NodePowCheck(SharedPow& pow, Now now = SeedAllowance::Clock::now)
      : pow_(pow), now_(std::move(now)) {}

  // The machine stays valid only until the next lookup in the engines: for
  // a caller that is their only user.
  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> randomx_vm(const Hash32& seed) override;
  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, consensus::BlockRuleError> kawpow_epoch(
      uint64_t epoch) override;
  // Always answers with the hash; never defers.
  Result<std::optional<Hash32>, consensus::BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                         const uint256_t& target) override;

  // A seed whose new cache the caller already charged to an allowance of
  // its own: building it takes nothing from the node's.
  void admit(const Hash32& seed) { admitted_ = seed; }

  const std::vector<PowCheckRecord>& records() const { return records_; }
  std::vector<PowCheckRecord> take_records() { return std::move(records_); }

 private:
  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> machine(consensus::PowEngines& engines,
                                                                        const Hash32& seed);

  SharedPow& pow_;
  Now now_;
  std::optional<Hash32> admitted_;
  std::vector<PowCheckRecord> records_;
};

// Checks a block again as it is stored: a kept result is used once, else
// the blob is hashed. One context serves one thread.
class NodePowReplay final : public consensus::PowCheckContext {
 public:
  explicit NodePowReplay(SharedPow& pow) : pow_(pow) {}

  // As NodePowCheck::randomx_vm.
  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> randomx_vm(const Hash32& seed) override;
  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, consensus::BlockRuleError> kawpow_epoch(
      uint64_t epoch) override;
  // Always answers with the hash; never defers.
  Result<std::optional<Hash32>, consensus::BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                         const uint256_t& target) override;

  // The RandomX results this context answered with, kept or hashed.
  const std::vector<PowCheckRecord>& answered() const { return answered_; }

 private:
  SharedPow& pow_;
  std::vector<PowCheckRecord> answered_;
};

}  // namespace tallwick::node::chain
