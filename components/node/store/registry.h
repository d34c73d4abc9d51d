// The delegation registry as the chain store keeps it: its stored records,
// the working overlay, the per-block change set and the view through which
// every reader and writer reaches it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/delegation_view.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/registry_steps.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/chain_db.h"

namespace tallwick::node::deleg {

using consensus::OutPoint;
using consensus::PendingDelegation;
using consensus::RegistryMeta;
using consensus::ServiceNodeEntry;

inline constexpr uint8_t kNodeKind = 'n';
inline constexpr uint8_t kPendingKind = 'e';
inline constexpr uint8_t kTombKind = 't';
inline constexpr uint8_t kCounterKind = 'm';
inline constexpr std::size_t kMaxDiffChanges = 10'000'000;

Bytes node_key(const Key33& key);
Bytes pending_key(const OutPoint& stake);
Bytes tomb_key(const Key33& key);
Bytes counter_key();

// Stored values, each using all of its bytes.
common::codec::CodecResult<ServiceNodeEntry> decode_node_value(ByteView v);
common::codec::CodecResult<PendingDelegation> decode_pending_value(ByteView v);
common::codec::CodecResult<uint32_t> decode_tomb_value(ByteView v);
common::codec::CodecResult<RegistryMeta> decode_counter_value(ByteView v);

// A present value replaces the stored record, an absent one hides it, a
// missing key leaves it in force.
struct RegistryOverlay {
  std::optional<RegistryMeta> counter;
  std::map<Key33, std::optional<ServiceNodeEntry>> nodes;
  std::map<OutPoint, std::optional<PendingDelegation>> pending;
  std::map<Key33, std::optional<uint32_t>> tombstones;
  bool operator==(const RegistryOverlay&) const = default;
};

// The puts and deletes that write the overlay, in key order of each map.
std::vector<chain::BatchOp> overlay_ops(const RegistryOverlay& overlay);

template <class K, class V>
struct Change {
  K key{};
  std::optional<V> before;
  std::optional<V> after;
  static constexpr auto fields() {
    return common::codec::fields(&Change::key, common::codec::optional(&Change::before, "option flag"),
                                 common::codec::optional(&Change::after, "option flag"));
  }
  bool operator==(const Change&) const = default;
};

struct CounterChange {
  RegistryMeta before;
  RegistryMeta after;
  static constexpr auto fields() {
    return common::codec::fields(&CounterChange::before, &CounterChange::after);
  }
  bool operator==(const CounterChange&) const = default;
};

struct RegistryDiff {
  enum class Direction : uint8_t { Forward, Backward };
  std::vector<Change<Key33, ServiceNodeEntry>> nodes;
  std::vector<Change<OutPoint, PendingDelegation>> pending;
  std::vector<Change<Key33, uint32_t>> tombstones;
  std::optional<CounterChange> counter;

  static constexpr auto fields() {
    namespace codec = common::codec;
    return codec::fields(codec::capped<kMaxDiffChanges>(&RegistryDiff::nodes),
                         codec::capped<kMaxDiffChanges>(&RegistryDiff::pending),
                         codec::capped<kMaxDiffChanges>(&RegistryDiff::tombstones),
                         codec::optional(&RegistryDiff::counter, "meta flag"));
  }
  bool empty() const { return nodes.empty() && pending.empty() && tombstones.empty() && !counter; }
  void apply(RegistryOverlay& overlay, Direction direction) const;
  void encode(Bytes& out) const;
  static common::codec::CodecResult<RegistryDiff> decode(common::codec::Reader& r);
  bool operator==(const RegistryDiff&) const = default;
};

// The registry as stored, read by one scan.
struct StoredRegistry {
  std::map<Key33, ServiceNodeEntry> nodes;
  std::map<OutPoint, PendingDelegation> pending;
  std::map<Key33, uint32_t> tombstones;
};

// A registry read that failed: the store's own error, a stored key or record
// of the wrong shape, or a stored state that does not decode.
struct RegistryError {
  enum class Kind : uint8_t { Store, CorruptRecord, CorruptState };
  Kind kind = Kind::Store;
  std::optional<chain::StoreError> store;          // Store
  std::string what;                                // CorruptRecord: "node key", "tomb", ...
  std::optional<common::codec::CodecError> codec;  // CorruptState

  static RegistryError of(chain::StoreError e) { return {Kind::Store, std::move(e), {}, {}}; }
  static RegistryError corrupt(std::string what) { return {Kind::CorruptRecord, {}, std::move(what), {}}; }
  static RegistryError of(common::codec::CodecError e) { return {Kind::CorruptState, {}, {}, e}; }
  // Store: the store's text; "corrupt delegation <what>";
  // "corrupt delegation state: <the decoder's text>".
  std::string text() const;
};

class RegistryView final : public consensus::deleg::RegistryView {
 public:
  RegistryView(chain::ChainDb& store, RegistryOverlay& overlay) : store_(store), overlay_(overlay) {}

  // Reads: the overlay first, then the store. A failure is kept as the
  // view's first error and the read answers nothing (or the defaults).
  std::optional<ServiceNodeEntry> service_node(const Key33& key) override;
  std::optional<PendingDelegation> pending_entry(const OutPoint& stake) override;
  std::optional<uint32_t> tombstone(const Key33& key) override;
  RegistryMeta registry_counter() override;
  const StoredRegistry& registry();

  void set_node(const Key33& key, std::optional<ServiceNodeEntry> value);
  void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) override;
  void set_tombstone(const Key33& key, std::optional<uint32_t> value) override;
  // Records the counter before the view's first change of it.
  void set_counter(RegistryMeta counter) override;
  void set_service_node(const Key33& key, std::optional<ServiceNodeEntry> entry) override {
    set_node(key, std::move(entry));
  }
  // Puts every changed key back as it was before this view changed it.
  void drop_overlay() override;

  std::vector<std::pair<Key33, ServiceNodeEntry>> node_list() override;
  std::vector<std::pair<OutPoint, PendingDelegation>> pending_list() override;
  std::vector<std::pair<Key33, uint32_t>> tombstone_list() override;

  // The overlay keeps the changes; the diff names them.
  Result<RegistryDiff, RegistryError> into_diff() &&;
  // The overlay goes back to what it was (unless a read failed).
  Result<void, RegistryError> discard() &&;
  const std::optional<RegistryError>& first_error() const { return error_; }

  // Totals per node of the stakes (sorted by outpoint) with their pending entries.
  consensus::DelegationWeights delegation_totals(std::span<const consensus::StakeEntry> stakes);
  void clear_pending(const OutPoint& stake);

  // The registry steps of consensus/stake/registry_steps.h over this view.
  consensus::StakeEntry annotate_stake(consensus::StakeEntry stake) {
    return consensus::deleg::annotate_stake(*this, std::move(stake));
  }
  void count_duties(const consensus::StakeSet& voters, const Hash32& draw_seed,
                    std::span<const consensus::Vote> votes) {
    consensus::deleg::count_duties(*this, voters, draw_seed, votes);
  }
  Result<void, consensus::RecordError> epoch_step(std::span<const consensus::StakeEntry> stakes,
                                                  uint64_t height, uint64_t issued,
                                                  const consensus::Params& params) {
    return consensus::deleg::epoch_step(*this, stakes, height, issued, params);
  }
  void release_delegations(const std::set<Key33>& keys, bool cancel_targets) {
    consensus::deleg::release_delegations(*this, keys, cancel_targets);
  }

 private:
  void note(RegistryError e) {
    if (!error_) error_ = std::move(e);
  }
  std::optional<Bytes> read(const Bytes& key);

  chain::ChainDb& store_;
  RegistryOverlay& overlay_;
  std::map<Key33, std::optional<ServiceNodeEntry>> nodes_before_;
  std::map<OutPoint, std::optional<PendingDelegation>> pending_before_;
  std::map<Key33, std::optional<uint32_t>> tombs_before_;
  std::optional<RegistryMeta> counter_before_;
  std::optional<RegistryError> error_;
  std::shared_ptr<const StoredRegistry> snapshot_;
};

// The whole registry as a view sees it.
consensus::DelegationState registry_state(RegistryView& view);

}  // namespace tallwick::node::deleg
