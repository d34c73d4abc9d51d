// The node's two ways into the proof-of-work engines. A block from a peer is
// checked through the recording context, which admits at most one new
// RandomX seed a minute and keeps every RandomX result it computed; storing
// the block checks it again through the replaying context, which takes a
// kept result instead of hashing the same blob twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/common/uint256.h"
#include "components/consensus/pow/pow_engines.h"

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

// When a RandomX cache for a new seed was last allowed; shared by every
// recording check of the node.
class SeedAllowance {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes the allowance at `now`; false within a minute of the last one.
  bool take(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
};

// Appends the records of one recording check, keeping the newest 16.
void keep_records(std::deque<PowCheckRecord>& queue, const std::vector<PowCheckRecord>& records);

// Checks a block as it arrives from a peer. Built over engines the caller
// has locked, and used only while that lock is held.
class NodePowCheck final : public consensus::PowCheckContext {
 public:
  using Now = std::function<SeedAllowance::Clock::time_point()>;
  NodePowCheck(consensus::PowEngines& engines, SeedAllowance& allowance, Now now = SeedAllowance::Clock::now)
      : engines_(engines), allowance_(allowance), now_(std::move(now)) {}

  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> randomx_vm(const Hash32& seed) override;
  Result<const pow_algos::KawpowEpoch*, consensus::BlockRuleError> kawpow_epoch(uint64_t epoch) override;
  // Always answers with the hash; never defers.
  Result<std::optional<Hash32>, consensus::BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                         const uint256_t& target) override;

  const std::vector<PowCheckRecord>& records() const { return records_; }
  std::vector<PowCheckRecord> take_records() { return std::move(records_); }

 private:
  consensus::PowEngines& engines_;
  SeedAllowance& allowance_;
  Now now_;
  std::vector<PowCheckRecord> records_;
};

// Checks a block again as it is stored: a kept result is used once, else
// the blob is hashed. Built over the locked engines and queue.
class NodePowReplay final : public consensus::PowCheckContext {
 public:
  NodePowReplay(consensus::PowEngines& engines, std::deque<PowCheckRecord>& queue)
      : engines_(engines), queue_(queue) {}

  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> randomx_vm(const Hash32& seed) override;
  Result<const pow_algos::KawpowEpoch*, consensus::BlockRuleError> kawpow_epoch(uint64_t epoch) override;
  // Always answers with the hash; never defers.
  Result<std::optional<Hash32>, consensus::BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                         const uint256_t& target) override;

  // The RandomX results this context answered with, kept or hashed.
  const std::vector<PowCheckRecord>& answered() const { return answered_; }

 private:
  consensus::PowEngines& engines_;
  std::deque<PowCheckRecord>& queue_;
  std::vector<PowCheckRecord> answered_;
};

}  // namespace tallwick::node::chain
