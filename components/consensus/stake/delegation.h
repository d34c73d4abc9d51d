// The service-node and delegation registry: the two signed record formats,
// the registry's entries and their encodings, the registry root and summary,
// and the snapshot a light client receives.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/chunks.h"
#include "components/consensus/model/tx.h"
#include "platform/persistent/map.h"

namespace tallwick::consensus {

inline constexpr std::size_t kMaxNodeName = 64;
inline constexpr std::size_t kMaxDelegationRecords = 7;
inline constexpr std::size_t kMaxSnapshotItems = 2'200'000;
inline constexpr std::size_t kDelegationRecordSize = 141;
inline constexpr std::size_t kPendingDelegationSize = 71;
inline constexpr std::size_t kPendingLeafSize = 107;
inline constexpr std::size_t kRegistryMetaSize = 12;
// The text of a registry flag byte other than 0 or 1.
inline constexpr const char* kRegistryFlagText = "flag must be 0 or 1";

enum class NodeAction : uint8_t { Register = 0, Update = 1, Retire = 2 };

// The payload of extension kind 2.
struct NodeRecord {
  NodeAction action = NodeAction::Register;
  Key33 node_key{};
  uint32_t sequence = 0;
  uint32_t expiry = 0;
  Hash32 payout_lock{};
  uint16_t commission_bps = 0;
  uint32_t term_word = 0;
  Bytes name;
  Sig64 signature{};

  static constexpr auto fields() {
    return common::codec::fields(
        common::codec::byte_enum(&NodeRecord::action, NodeAction::Retire, "unknown node record action"),
        &NodeRecord::node_key, &NodeRecord::sequence, &NodeRecord::expiry, &NodeRecord::payout_lock,
        &NodeRecord::commission_bps, &NodeRecord::term_word,
        common::codec::capped<kMaxNodeName>(&NodeRecord::name), &NodeRecord::signature);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<NodeRecord> decode(common::codec::Reader& r);
  bool operator==(const NodeRecord&) const = default;
};

// One item of an extension of kind 3; an all-zero node key takes the delegation back.
struct DelegationRecord {
  OutPoint stake;
  Key33 node_key{};
  uint32_t sequence = 0;
  uint32_t expiry = 0;
  Sig64 signature{};

  static constexpr auto fields() {
    return common::codec::fields(&DelegationRecord::stake, &DelegationRecord::node_key,
                                 &DelegationRecord::sequence, &DelegationRecord::expiry,
                                 &DelegationRecord::signature);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<DelegationRecord> decode(common::codec::Reader& r);
  bool operator==(const DelegationRecord&) const = default;
};

struct PendingTerms {
  Hash32 payout_lock{};
  uint32_t term_word = 0;
  Bytes name;
  static constexpr auto fields() {
    return common::codec::fields(&PendingTerms::payout_lock, &PendingTerms::term_word,
                                 common::codec::capped<kMaxNodeName>(&PendingTerms::name));
  }
  bool operator==(const PendingTerms&) const = default;
};

struct PendingCommission {
  uint16_t commission_bps = 0;
  uint64_t height = 0;  // in force from this height
  static constexpr auto fields() {
    return common::codec::fields(&PendingCommission::commission_bps, &PendingCommission::height);
  }
  bool operator==(const PendingCommission&) const = default;
};

// The registry's value for a registered key. The period fields belong to the
// boundary step; they are only carried through the encodings here.
struct ServiceNodeEntry {
  uint32_t sequence = 0;
  Hash32 payout_lock{};
  uint16_t commission_bps = 0;
  uint32_t term_word = 0;
  Bytes name;
  std::optional<PendingTerms> pending_terms;
  std::optional<PendingCommission> pending_commission;
  bool joining = false;
  bool retiring = false;
  bool active = false;
  uint64_t period_amount = 0;
  std::optional<uint64_t> period_mark;
  uint8_t period_byte = 0;
  uint32_t seats = 0;
  uint32_t carried = 0;
  bool commission_waived = false;
  uint8_t period_byte_2 = 0;

  static constexpr auto fields() {
    return common::codec::fields(
        &ServiceNodeEntry::sequence, &ServiceNodeEntry::payout_lock, &ServiceNodeEntry::commission_bps,
        &ServiceNodeEntry::term_word, common::codec::capped<kMaxNodeName>(&ServiceNodeEntry::name),
        common::codec::optional(&ServiceNodeEntry::pending_terms, kRegistryFlagText),
        common::codec::optional(&ServiceNodeEntry::pending_commission, kRegistryFlagText),
        common::codec::flag(&ServiceNodeEntry::joining, kRegistryFlagText),
        common::codec::flag(&ServiceNodeEntry::retiring, kRegistryFlagText),
        common::codec::flag(&ServiceNodeEntry::active, kRegistryFlagText), &ServiceNodeEntry::period_amount,
        common::codec::optional(&ServiceNodeEntry::period_mark, kRegistryFlagText),
        &ServiceNodeEntry::period_byte, &ServiceNodeEntry::seats, &ServiceNodeEntry::carried,
        common::codec::flag(&ServiceNodeEntry::commission_waived, kRegistryFlagText),
        &ServiceNodeEntry::period_byte_2);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<ServiceNodeEntry> decode(common::codec::Reader& r);
  // A new entry from a Register record: its terms, joining, nothing else.
  static ServiceNodeEntry from_register(const NodeRecord& record);
  bool operator==(const ServiceNodeEntry&) const = default;
};

enum class PendingChange : uint8_t { None = 0, Delegate = 1, TakeBack = 2 };

// What is kept for a stake outpoint; the all-zero key means no node.
struct PendingDelegation {
  uint32_t sequence = 0;
  Key33 current{};
  PendingChange change = PendingChange::None;
  Key33 target{};

  static constexpr auto fields() {
    return common::codec::fields(&PendingDelegation::sequence, &PendingDelegation::current,
                                 common::codec::byte_enum(&PendingDelegation::change),
                                 &PendingDelegation::target);
  }
  bool has_current() const;
  void encode(Bytes& out) const;
  // Refuses a change above 2 and a target that does not match the change.
  static common::codec::CodecResult<PendingDelegation> decode(common::codec::Reader& r);
  bool operator==(const PendingDelegation&) const = default;
};

struct RegistryMeta {
  uint64_t min_self_stake = 0;
  uint32_t node_count = 0;

  static constexpr auto fields() {
    return common::codec::fields(&RegistryMeta::min_self_stake, &RegistryMeta::node_count);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<RegistryMeta> decode(common::codec::Reader& r);
  bool operator==(const RegistryMeta&) const = default;
};

namespace delegation {
// The minimum self-stake of a registry that has never been set: 100 coins.
constexpr uint64_t min_self_stake() { return 10'000'000'000; }
// All zero bytes: no key where a key may be absent, no lock on a retirement.
template <std::size_t N>
bool all_zero(const ByteArray<N>& a) {
  for (uint8_t b : a)
    if (b != 0) return false;
  return true;
}
}  // namespace delegation

// The whole registry as one value; copies share structure.
struct DelegationState {
  using Nodes = platform::persistent::PersistentMap<Key33, ServiceNodeEntry>;
  using Pending = platform::persistent::PersistentMap<OutPoint, PendingDelegation>;
  using Tombstones = platform::persistent::PersistentMap<Key33, uint32_t>;

  uint64_t min_self_stake = delegation::min_self_stake();
  uint32_t node_count = 0;
  Nodes nodes;
  Pending pending;
  Tombstones tombstones;

  std::optional<ServiceNodeEntry> service_node(const Key33& key) const;
  std::optional<uint32_t> tombstone(const Key33& key) const;
  std::optional<PendingDelegation> find_pending(const OutPoint& stake) const;
  // Nothing removes the item.
  void set_entry(const Key33& key, std::optional<ServiceNodeEntry> entry);
  void set_tombstone(const Key33& key, std::optional<uint32_t> sequence);
  void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value);
  // All items of one map, in key order.
  const Nodes& entries() const { return nodes; }
  const Pending& pending_from() const { return pending; }
  const Tombstones& tombstones_from() const { return tombstones; }

  RegistryMeta meta() const { return {min_self_stake, node_count}; }
  bool operator==(const DelegationState&) const = default;
};

// The registry part the stake root commits to.
struct RegistrySummary {
  ChunkSummary nodes;
  ChunkSummary pending;
  ChunkSummary tombstones;
  uint64_t min_self_stake = 0;
  uint32_t node_count = 0;

  static constexpr auto fields() {
    return common::codec::fields(&RegistrySummary::nodes, &RegistrySummary::pending,
                                 &RegistrySummary::tombstones, &RegistrySummary::min_self_stake,
                                 &RegistrySummary::node_count);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<RegistrySummary> decode(common::codec::Reader& r);
  bool operator==(const RegistrySummary&) const = default;
};

// What an empty chain's stake root takes from the registry and the FFG state.
struct RegistryPart {
  Hash32 registry{};
  Hash32 ffg{};
  uint64_t minted = 0;
  uint32_t registry_count = 0;
  bool operator==(const RegistryPart&) const = default;
};

namespace delegation {

void encode_delegation_list(Bytes& out, const std::vector<DelegationRecord>& records);
// A u32 count of at most 7, then the records.
common::codec::CodecResult<std::vector<DelegationRecord>> decode_delegation_list(common::codec::Reader& r);

// A flag or boolean byte of the registry's encodings: 0 or 1.
common::codec::CodecResult<bool> decode_flag(common::codec::Reader& r);

// The signed hashes: magic and the carrying transaction's first input come
// first, so a record cannot be replayed on another network or transaction.
Hash32 node_record_hash(const NodeRecord& record, const ByteArray<4>& magic, const OutPoint& first_input);
Hash32 delegate_record_hash(const DelegationRecord& record, const ByteArray<4>& magic,
                            const OutPoint& first_input);
// False for an unparsable key or signature as for a wrong one.
bool verify_record_signature(const Key33& key, const Hash32& hash, const Sig64& signature);

Hash32 node_leaf_hash(const Key33& key, const ServiceNodeEntry& entry);
ByteArray<kPendingLeafSize> pending_leaf(const OutPoint& stake, const PendingDelegation& value);

// Streams each map once into its chunked list.
RegistrySummary registry_summary(const DelegationState& state);
// The registry root and the node list's item count.
std::pair<Hash32, uint32_t> registry_root(const RegistrySummary& summary);
RegistryPart empty_registry_part();

void encode_registry_snapshot(Bytes& out, const DelegationState& state);
common::codec::CodecResult<DelegationState> decode_registry_snapshot(common::codec::Reader& r);

}  // namespace delegation
}  // namespace tallwick::consensus
