// Which service-node and delegation records a transaction may carry, and
// what they do to the registry: a form stage that needs only the
// transaction, and a context stage against the registry at a chain position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/record_error.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_weights.h"

namespace tallwick::consensus {

// The registry the context stage reads and writes. Changes made through it
// must be visible to later lookups of the same check.
class DelegationRegistry {
 public:
  virtual ~DelegationRegistry() = default;
  // (min_self_stake, node_count); a registry that never stored them answers
  // (delegation::min_self_stake(), 0).
  virtual RegistryMeta registry_counter() = 0;
  virtual std::optional<ServiceNodeEntry> service_node(const Key33& key) = 0;
  virtual std::optional<uint32_t> tombstone(const Key33& key) = 0;
  virtual std::optional<PendingDelegation> pending_entry(const OutPoint& stake) = 0;
  virtual void set_service_node(const Key33& key, std::optional<ServiceNodeEntry> entry) = 0;
  virtual void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) = 0;
};

// A registry that also lists its maps and changes its tombstones and
// counter: what the per-block duty step and the epoch step need.
class ListedRegistry : public DelegationRegistry {
 public:
  // Every entry as the registry now stands, in key order.
  virtual std::vector<std::pair<Key33, ServiceNodeEntry>> node_list() = 0;
  virtual std::vector<std::pair<OutPoint, PendingDelegation>> pending_list() = 0;
  virtual std::vector<std::pair<Key33, uint32_t>> tombstone_list() = 0;
  virtual void set_tombstone(const Key33& key, std::optional<uint32_t> sequence) = 0;
  virtual void set_counter(RegistryMeta counter) = 0;
};

// The registry as one DelegationState value, changed in place: the light
// client's, and the chain state of the consensus tests.
class StateRegistry final : public ListedRegistry {
 public:
  explicit StateRegistry(DelegationState& state) : state_(state) {}
  RegistryMeta registry_counter() override { return state_.meta(); }
  std::optional<ServiceNodeEntry> service_node(const Key33& key) override { return state_.service_node(key); }
  std::optional<uint32_t> tombstone(const Key33& key) override { return state_.tombstone(key); }
  std::optional<PendingDelegation> pending_entry(const OutPoint& stake) override {
    return state_.find_pending(stake);
  }
  void set_service_node(const Key33& key, std::optional<ServiceNodeEntry> entry) override {
    state_.set_entry(key, std::move(entry));
  }
  void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) override {
    state_.set_pending(stake, std::move(value));
  }
  std::vector<std::pair<Key33, ServiceNodeEntry>> node_list() override {
    return {state_.nodes.begin(), state_.nodes.end()};
  }
  std::vector<std::pair<OutPoint, PendingDelegation>> pending_list() override {
    return {state_.pending.begin(), state_.pending.end()};
  }
  std::vector<std::pair<Key33, uint32_t>> tombstone_list() override {
    return {state_.tombstones.begin(), state_.tombstones.end()};
  }
  void set_tombstone(const Key33& key, std::optional<uint32_t> sequence) override {
    state_.set_tombstone(key, sequence);
  }
  void set_counter(RegistryMeta counter) override {
    state_.min_self_stake = counter.min_self_stake;
    state_.node_count = counter.node_count;
  }

 private:
  DelegationState& state_;
};

// The unspent stakes at the chain position.
class StakeLookup {
 public:
  virtual ~StakeLookup() = default;
  virtual std::optional<StakeInfo> find_stake(const OutPoint& stake) const = 0;
};

struct RecordCheckContext {
  const Params& params;
  uint64_t height = 0;       // of the block that carries the transaction
  uint64_t total_stake = 0;  // what the concentration cap divides
};

struct StakeSet;

// The context of the records of a block at `height`: the concentration cap
// divides the stake of `governing`, the voter set that governs that height,
// so that block connection and the tip's checks cannot part.
RecordCheckContext record_context(const Params& params, uint64_t height, const StakeSet& governing);

// One node record, or the delegation list of one extension of kind 3.
using DecodedRecord = std::variant<NodeRecord, std::vector<DelegationRecord>>;

namespace delegation {

inline constexpr uint32_t kNodeRecordExtension = 2;
inline constexpr uint32_t kDelegationExtension = 3;
inline constexpr uint16_t kMaxCommissionBps = 1000;

// The records of extensions 2 and 3 in extension order; Malformed or InCoinbase.
Result<std::vector<DecodedRecord>, RecordError> decode_record(const Transaction& tx);

// Applies the records one by one; the first failure ends the check. Changes
// of earlier records stay in the registry and the weights: a caller that
// refuses the transaction discards them (overlay, weights' rollback).
Result<void, RecordError> check_tx_records(DelegationRegistry& registry,
                                           const std::vector<DecodedRecord>& records,
                                           const OutPoint& first_input, const StakeLookup& stakes,
                                           DelegationWeights& weights, const RecordCheckContext& ctx);

// The height from which an Update's commission is in force: a cut at the
// next boundary, a raise no sooner than seven periods (or the unlock delay)
// after the next boundary.
uint64_t commission_height(uint64_t height, uint16_t old_bps, uint16_t new_bps, uint64_t period,
                           uint64_t unlock_delay_blocks);

// floor(total / 2,000), kept between 100 and 10,000 coins.
uint64_t self_stake_floor(uint64_t total_stake);
// The larger of 5 % of the total and twice the average node's share.
uint64_t concentration_cap(uint64_t total_stake, uint32_t node_count);

}  // namespace delegation
}  // namespace tallwick::consensus
