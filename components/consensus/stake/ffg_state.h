// The finality (FFG) state carried from block to block: validators, stakes,
// Unbonding outputs, proven and banned keys, checkpoints and allowances, with
// the read-only queries, the two paced epoch steps and the state root.
//
// The state is a value over persistent containers: copying it shares every
// node, so each block works on a cheap copy of its parent's state and a state
// that has been handed out is never changed again.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/fatal.h"
#include "components/consensus/model/chunks.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "platform/persistent/map.h"
#include "platform/persistent/vector.h"

namespace tallwick::consensus {

using FfgWeight = uint128_t;

inline constexpr uint64_t kFfgUnset = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kFfgUnsetHeight = std::numeric_limits<uint32_t>::max();
inline constexpr std::size_t kFfgShuffleRounds = 90;

// A violated invariant of the state (a position beyond the validators, an
// epoch sum past u64) is a Fatal; the step that met it yields no state.

struct FfgCheckpoint {
  Hash32 block{};
  uint64_t epoch = 0;
  uint32_t settled_height = 0;

  static constexpr auto fields() {
    return common::codec::fields(&FfgCheckpoint::epoch, &FfgCheckpoint::block,
                                 &FfgCheckpoint::settled_height);
  }
  // epoch, block, settled height: 44 bytes.
  void encode(Bytes& out) const;
  bool operator==(const FfgCheckpoint&) const = default;
};

struct FfgValidator {
  static constexpr uint8_t ATTESTED_PREVIOUS = 0x01;
  static constexpr uint8_t ATTESTED_CURRENT = 0x02;
  static constexpr uint8_t ATTESTED_OLDER = 0x04;
  static constexpr uint8_t JAILED = 0x08;
  static constexpr uint8_t JAIL_PENDING = 0x10;
  static constexpr uint8_t UNJAIL_PENDING = 0x20;
  static constexpr uint8_t WAS_JAILED_OLDER = 0x40;
  static constexpr uint8_t WAS_JAILED = 0x80;

  BlsKey48 key{};
  uint64_t inactivity_score = 0;
  uint8_t flags = 0;
  uint8_t missed_epochs = 0;
  uint8_t waiting_epochs = 0;

  static constexpr auto fields() {
    return common::codec::fields(&FfgValidator::key, &FfgValidator::inactivity_score, &FfgValidator::flags,
                                 &FfgValidator::missed_epochs, &FfgValidator::waiting_epochs);
  }
  // 59 bytes.
  void encode(Bytes& out) const;
  bool operator==(const FfgValidator&) const = default;
};

enum class StakeStatus : uint8_t { Pending, ActivationQueued, Active, Unstaking, ExitQueued, Exited };

struct FfgStake {
  OutPoint outpoint;
  BlsKey48 key{};
  uint64_t amount = 0;
  StakeStatus status = StakeStatus::Pending;
  uint32_t created_height = 0;
  uint32_t unstake_height = kFfgUnsetHeight;
  Txid unstake_txid{};
  uint64_t activation_epoch = kFfgUnset;
  uint64_t exit_epoch = kFfgUnset;
  uint64_t withdrawable_epoch = kFfgUnset;

  // The one test of whether a stake counts in an epoch.
  bool counts_in(uint64_t epoch) const { return activation_epoch <= epoch && exit_epoch > epoch; }
  static constexpr auto fields() {
    return common::codec::fields(
        &FfgStake::outpoint, &FfgStake::key, &FfgStake::amount, common::codec::byte_enum(&FfgStake::status),
        &FfgStake::created_height, &FfgStake::unstake_height, &FfgStake::unstake_txid,
        &FfgStake::activation_epoch, &FfgStake::exit_epoch, &FfgStake::withdrawable_epoch);
  }
  // 157 bytes.
  void encode(Bytes& out) const;
  bool operator==(const FfgStake&) const = default;
};

struct FfgUnbonding {
  OutPoint outpoint;
  Txid unstake_txid{};
  BlsKey48 key{};
  uint64_t amount = 0;
  uint64_t withdrawable_epoch = kFfgUnset;

  static constexpr auto fields() {
    return common::codec::fields(&FfgUnbonding::outpoint, &FfgUnbonding::key, &FfgUnbonding::unstake_txid,
                                 &FfgUnbonding::amount, &FfgUnbonding::withdrawable_epoch);
  }
  // outpoint, key, unstake txid, amount, withdrawable epoch: 132 bytes.
  void encode(Bytes& out) const;
  bool operator==(const FfgUnbonding&) const = default;
};

struct FfgProven {
  BlsKey48 key{};
  uint32_t count = 0;

  static constexpr auto fields() { return common::codec::fields(&FfgProven::key, &FfgProven::count); }
  // 52 bytes.
  void encode(Bytes& out) const;
};

// The scalar fields of the state, committed to ahead of the five list roots.
struct FfgCheckpointState {
  uint8_t finality_active = 0;
  uint8_t finality_switch_count = 0;
  std::optional<uint64_t> finality_since;
  FfgCheckpoint previous_justified;
  FfgCheckpoint current_justified;
  uint8_t justification_bits = 0;
  FfgCheckpoint finalized;
  uint64_t burned_total = 0;
  uint64_t activation_allowance = 0;
  uint64_t exit_allowance = 0;
  uint64_t unjail_allowance = 0;
  uint64_t jail_allowance = 0;
  uint32_t settled_height = 0;
  uint32_t settled_height_previous = 0;
  uint32_t settled_height_current = 0;

  static constexpr auto fields() {
    return common::codec::fields(
        common::codec::flag(&FfgCheckpointState::finality_active, "flag"),
        &FfgCheckpointState::finality_switch_count,
        common::codec::optional(&FfgCheckpointState::finality_since, "flag"),
        &FfgCheckpointState::previous_justified, &FfgCheckpointState::current_justified,
        &FfgCheckpointState::justification_bits, &FfgCheckpointState::finalized,
        &FfgCheckpointState::burned_total, &FfgCheckpointState::activation_allowance,
        &FfgCheckpointState::exit_allowance, &FfgCheckpointState::unjail_allowance,
        &FfgCheckpointState::jail_allowance, &FfgCheckpointState::settled_height,
        &FfgCheckpointState::settled_height_previous, &FfgCheckpointState::settled_height_current);
  }
  bool operator==(const FfgCheckpointState&) const = default;
};

// The five list summaries, in commitment order.
struct FfgComponentRoots {
  ChunkSummary validators;
  ChunkSummary stakes;
  ChunkSummary unbonding;
  ChunkSummary proven;
  ChunkSummary banned;

  bool operator==(const FfgComponentRoots&) const = default;
};

// One entry of a waiting list: a validator position and its stake in the step's epoch.
struct FfgWaiting {
  uint64_t position = 0;
  uint64_t stake = 0;
  bool operator==(const FfgWaiting&) const = default;
};

namespace ffg_state {
struct RootCache;
struct EpochStakesCache;

// What a state computed about itself (chunk hashes, stake sums), as of the
// versions it was computed from. Shared by copies of a state; replaced, never
// edited, so that concurrent readers of one state see either the old or the
// new cache. The lock guards only the pointer swap.
template <class T>
class SharedMemo {
 public:
  SharedMemo() = default;
  SharedMemo(const SharedMemo& o) : p_(o.load()) {}
  SharedMemo& operator=(const SharedMemo& o) {
    if (this != &o) store(o.load());
    return *this;
  }
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> g(m_);
    return p_;
  }
  void store(std::shared_ptr<const T> c) const {
    std::lock_guard<std::mutex> g(m_);
    p_.swap(c);
  }

 private:
  mutable std::mutex m_;
  mutable std::shared_ptr<const T> p_;
};
using RootMemo = SharedMemo<RootCache>;
}  // namespace ffg_state

class FfgState : public FfgCheckpointState {
 public:
  using Validators = platform::persistent::PersistentVector<FfgValidator>;
  using Stakes = platform::persistent::PersistentMap<OutPoint, FfgStake>;
  using Unbondings = platform::persistent::PersistentMap<OutPoint, FfgUnbonding>;
  using Proven = platform::persistent::PersistentMap<BlsKey48, uint32_t>;
  using Banned = platform::persistent::PersistentSet<BlsKey48>;
  using ValidatorIndex = platform::persistent::PersistentMap<BlsKey48, uint64_t>;

  Validators validators;
  Stakes stakes;
  Unbondings unbonding;
  Proven proven;
  Banned banned;
  ValidatorIndex validator_index;  // derived from validators; never encoded or hashed

  static FfgState new_() { return FfgState(); }

  const FfgCheckpointState& checkpoint_state() const { return *this; }

  // Sum of the counting stakes per validator position in `epoch`. The sums of
  // the last few epochs asked for are kept until the stakes or the validators
  // change (committees and weights ask for them again and again).
  std::vector<uint64_t> epoch_stakes(uint64_t epoch) const;
  // (attested, total) weight; `mask` selects the attestation flag.
  std::pair<FfgWeight, FfgWeight> epoch_weights(const Params& params, uint64_t epoch, uint8_t mask) const;
  // The attestation committees of `epoch`, as validator positions.
  std::vector<std::vector<uint32_t>> committees(const Params& params, uint64_t epoch,
                                                const Hash32& seed) const;

  // Paced epoch steps; they change this state, so it must not be shared yet.
  // On a Fatal the state is left as it was.
  void process_activations(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn);
  void process_exits(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn);

  // Validators with `mask` set (less banned, less jailed for JAIL_PENDING),
  // longest waiting first, then by position.
  std::vector<FfgWaiting> waiting_validators(uint8_t mask, std::span<const uint64_t> weights) const;
  // The part of the churn held back for jailing or unjailing.
  uint64_t jail_sum(const Params& params, uint8_t mask, uint64_t churn, uint64_t allowance,
                    std::span<const uint64_t> weights) const;

  uint64_t unstake_delay(const Params& params, uint64_t height) const;
  std::set<BlsKey48> slashable_keys(const Params& params, uint64_t height) const;
  std::set<BlsKey48> slashable_keys_after_start(const Params& params, uint64_t height) const;
  bool missed_attestation(const Params& params, uint64_t height, const OutPoint& outpoint) const;
  bool is_withdrawable(const OutPoint& outpoint, uint64_t epoch) const;
  std::optional<uint64_t> validator_position(const BlsKey48& key) const;

  // Rehashes only the chunks that changed since the last roots computed on
  // this state or the state it was copied from.
  FfgComponentRoots component_roots() const;
  Hash32 root() const;

 private:
  void run_activations(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn);
  void run_exits(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn);

  std::vector<uint64_t> compute_epoch_stakes(uint64_t epoch) const;

  ffg_state::RootMemo memo_;
  ffg_state::SharedMemo<ffg_state::EpochStakesCache> stakes_memo_;
};

namespace ffg_state {

// The 188-byte (196 with `finality_since`) form of the scalar fields.
void encode_checkpoint_state(Bytes& out, const FfgCheckpointState& s);

// Swap-or-not shuffle of `index` among `count` (count > 0, index < count).
uint64_t shuffled_index(uint64_t index, uint64_t count, const Hash32& seed);

// shuffled_index(j, count, seed) for every j below count, in one pass per
// round (each swap pair is visited once, the source hashes in order).
std::vector<uint64_t> shuffled_list(uint64_t count, const Hash32& seed);

// Roots from a checkpoint state and five summaries (what a light client has
// before it downloads the lists).
Hash32 state_root(const FfgCheckpointState& checkpoint, const FfgComponentRoots& roots);

// The five summaries hashed from scratch, without the cache.
FfgComponentRoots full_component_roots(const FfgState& state);

// The finality keys of `positions`, in order; nothing when a position is
// beyond the validators.
std::optional<std::vector<BlsKey48>> member_keys(std::span<const uint32_t> positions, const FfgState& state);

// Unstake txids of Unbonding outputs whose withdrawable epoch is still unset.
std::set<Txid> waiting_unstake_txids(const FfgState::Unbondings& unbonding);

// The keys of the epoch of `height` whose stakes a block may still burn:
// live stakes and Unbonding outputs not yet withdrawable, banned keys left
// out.
std::set<BlsKey48> epoch_summary(const FfgState& state, const Params& params, uint64_t height);
// The same keys once finality has first switched on; none before.
std::set<BlsKey48> active_epoch_keys(const FfgState& state, const Params& params, uint64_t height);
// The stake counting in the epoch of `height`, summed over the validators;
// saturates at u64::MAX.
uint64_t epoch_weight(const FfgState& state, const Params& params, uint64_t height);

}  // namespace ffg_state

namespace ffg {
// ceil(n / 8) bytes with bit i % 8 (least significant first) of byte i / 8
// set for each index; every index must be below n.
Bytes bits_from_indices(uint64_t n, std::span<const uint64_t> indices);
}  // namespace ffg
}  // namespace tallwick::consensus
