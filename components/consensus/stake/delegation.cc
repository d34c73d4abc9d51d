/*
 * Holds the encodings, snapshot form and commitments of the delegation registry, a value made of
 * three maps (nodes, pending changes and tombstones) and two counters. For the commitment,
 * registry_summary streams the maps into chunked lists and registry_root hashes the three list
 * roots with the counters. A snapshot writes the same maps out in full, and its decoder accepts
 * only strictly ascending keys. Records are signed over separate hashes that bind them to a
 * network magic and a transaction's first input. Byte layouts, tags and iteration order all feed
 * the hashes, so changing one changes the roots or signatures.
 */
#include "components/consensus/stake/delegation.h"

#include <algorithm>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus {

namespace codec = common::codec;
namespace tags = common::tags;
using codec::CodecError;
using codec::CodecResult;
using codec::Reader;

namespace {

constexpr const char* kBadPending = "bad pending delegation";
constexpr const char* kOutOfOrder = "delegation state out of order";

// Every item of a snapshot list must sort strictly after the one before it.
template <class K, class V, class ReadKey, class ReadValue>
CodecResult<platform::persistent::PersistentMap<K, V>> read_sorted_map(Reader& r, ReadKey&& read_key,
                                                                       ReadValue&& read_value) {
  std::size_t count = TW_TRY(codec::read_len(r, kMaxSnapshotItems));
  platform::persistent::PersistentMap<K, V> map;
  std::optional<K> previous;
  for (std::size_t i = 0; i < count; ++i) {
    K key = TW_TRY(read_key(r));
    V value = TW_TRY(read_value(r));
    // A duplicate key fails here as well, rather than being set twice. The first item has no
    // predecessor and passes.
    if (previous && !(*previous < key)) return fail(CodecError::invalid(kOutOfOrder));
    // Copied before the key is moved into the map; in the other order the next comparison would
    // use a moved-from key.
    previous = key;
    map.set(std::move(key), std::move(value));
  }
  return map;
}

}  // namespace

// ---- records ----

void NodeRecord::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<NodeRecord> NodeRecord::decode(Reader& r) { return codec::read<NodeRecord>(r); }

void DelegationRecord::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<DelegationRecord> DelegationRecord::decode(Reader& r) { return codec::read<DelegationRecord>(r); }

// ---- entries ----

void ServiceNodeEntry::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<ServiceNodeEntry> ServiceNodeEntry::decode(Reader& r) { return codec::read<ServiceNodeEntry>(r); }

// Starts the entry of a newly registered node. The record's action, node_key and expiry aren't
// carried over, and fields not assigned here keep their defaults.
ServiceNodeEntry ServiceNodeEntry::from_register(const NodeRecord& record) {
  ServiceNodeEntry e;
  e.sequence = record.sequence;
  e.payout_lock = record.payout_lock;
  e.commission_bps = record.commission_bps;
  e.term_word = record.term_word;
  e.name = record.name;
  e.joining = true;
  return e;
}

// There is no separate flag for a missing current node: a `current` of all zero bytes means none.
bool PendingDelegation::has_current() const { return !delegation::all_zero(current); }

void PendingDelegation::encode(Bytes& out) const { codec::write(out, *this); }

// Rejects two shapes besides unknown changes: a Delegate with an all-zero target, and another
// change with a target that isn't zero.
CodecResult<PendingDelegation> PendingDelegation::decode(Reader& r) {
  PendingDelegation p = TW_TRY(codec::read<PendingDelegation>(r));
  // Relies on TakeBack being the highest enumerator; one added after it would be refused until
  // this line changes.
  if (p.change > PendingChange::TakeBack) return fail(CodecError::invalid(kBadPending));
  // Only a delegation names a target, and it always names one.
  if ((p.change == PendingChange::Delegate) == delegation::all_zero(p.target))
    return fail(CodecError::invalid(kBadPending));
  return p;
}

void RegistryMeta::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<RegistryMeta> RegistryMeta::decode(Reader& r) { return codec::read<RegistryMeta>(r); }

// ---- the registry value ----

std::optional<ServiceNodeEntry> DelegationState::service_node(const Key33& key) const {
  // Returns a copy, so a caller can edit the entry without touching the map and store it with
  // set_entry.
  if (const ServiceNodeEntry* e = nodes.find(key)) return *e;
  return std::nullopt;
}

std::optional<uint32_t> DelegationState::tombstone(const Key33& key) const {
  if (const uint32_t* t = tombstones.find(key)) return *t;
  return std::nullopt;
}

std::optional<PendingDelegation> DelegationState::find_pending(const OutPoint& stake) const {
  if (const PendingDelegation* p = pending.find(stake)) return *p;
  return std::nullopt;
}

void DelegationState::set_entry(const Key33& key, std::optional<ServiceNodeEntry> entry) {
  // An empty optional erases the key. node_count isn't adjusted here, so whoever adds or removes a
  // node has to keep it in step.
  if (entry)
    nodes.set(key, std::move(*entry));
  else
    nodes.erase(key);
}

void DelegationState::set_tombstone(const Key33& key, std::optional<uint32_t> sequence) {
  // As with entries, an empty optional removes the tombstone.
  if (sequence)
    tombstones.set(key, *sequence);
  else
    tombstones.erase(key);
}

void DelegationState::set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) {
  if (value)
    pending.set(stake, *value);
  else
    pending.erase(stake);
}

void RegistrySummary::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<RegistrySummary> RegistrySummary::decode(Reader& r) { return codec::read<RegistrySummary>(r); }

namespace delegation {

void encode_delegation_list(Bytes& out, const std::vector<DelegationRecord>& records) {
  codec::write_vec(out, records, [](Bytes& o, const DelegationRecord& d) { d.encode(o); });
}

CodecResult<std::vector<DelegationRecord>> decode_delegation_list(Reader& r) {
  return codec::read_vec(r, kMaxDelegationRecords, DelegationRecord::decode);
}

CodecResult<bool> decode_flag(Reader& r) { return codec::read_flag(r, kRegistryFlagText); }

// The hash covers the record's contents but not a signature. With the magic and the first input in
// front, the same record gives a different hash on another network or in a transaction that starts
// with another input.
Hash32 node_record_hash(const NodeRecord& record, const ByteArray<4>& magic, const OutPoint& first_input) {
  Bytes b;
  // The fixed parts add up to 124 bytes besides the name. The sum only sizes the buffer and
  // doesn't affect the hash.
  b.reserve(4 + 36 + 1 + 33 + 4 + 4 + 32 + 2 + 4 + 4 + record.name.size());
  codec::write_array(b, magic);
  tx::encode_outpoint(b, first_input);
  codec::write_u8(b, static_cast<uint8_t>(record.action));
  codec::write_array(b, record.node_key);
  codec::write_u32(b, record.sequence);
  codec::write_u32(b, record.expiry);
  codec::write_array(b, record.payout_lock);
  codec::write_u16(b, record.commission_bps);
  codec::write_u32(b, record.term_word);
  codec::write_bytes(b, record.name);
  return common::hash::tagged_hash(tags::kSnRecordV1, b);
}

Hash32 delegate_record_hash(const DelegationRecord& record, const ByteArray<4>& magic,
                            const OutPoint& first_input) {
  Bytes b;
  // 4 for the magic, 36 for each of two outpoints, 33 for the key and 4 each for sequence and
  // expiry make 117.
  b.reserve(117);
  codec::write_array(b, magic);
  tx::encode_outpoint(b, first_input);
  tx::encode_outpoint(b, record.stake);
  codec::write_array(b, record.node_key);
  codec::write_u32(b, record.sequence);
  codec::write_u32(b, record.expiry);
  return common::hash::tagged_hash(tags::kDelegateV1, b);
}

bool verify_record_signature(const Key33& key, const Hash32& hash, const Sig64& signature) {
  auto pk = ecdsa::parse_key(key);
  // A key that doesn't parse counts as a failed verification, and the short circuit keeps `pk`
  // from being dereferenced when empty.
  return pk && ecdsa::verify(*pk, signature, hash);
}

namespace {

// The leaf tag's midstate, computed once: a registry holds up to millions of nodes.
const common::hash::Sha256& node_leaf_midstate() {
  static const common::hash::Sha256 m = common::hash::tagged(tags::kSnNodeV1);
  return m;
}

// Hashes into a caller's scratch buffer so that streaming a whole map allocates once.
Hash32 node_leaf_hash_with(Bytes& scratch, const Key33& key, const ServiceNodeEntry& entry) {
  scratch.clear();
  // The leaf's bytes are this zero byte, the key and the encoded entry, in that order.
  scratch.push_back(0x00);
  codec::write_array(scratch, key);
  entry.encode(scratch);
  // A copy, so that update leaves the shared midstate as it was for the next leaf.
  common::hash::Sha256 h = node_leaf_midstate();
  return h.update(scratch).finish();
}

}  // namespace

Hash32 node_leaf_hash(const Key33& key, const ServiceNodeEntry& entry) {
  Bytes scratch;
  // Goes through the same helper as the streamed summary, so a single leaf hash can't differ from
  // the one in the list.
  return node_leaf_hash_with(scratch, key, entry);
}

ByteArray<kPendingLeafSize> pending_leaf(const OutPoint& stake, const PendingDelegation& value) {
  // `p` moves through `out` without a bounds check, so kPendingLeafSize has to match the widths
  // written below; a new field needs both changed.
  ByteArray<kPendingLeafSize> out;
  uint8_t* p = out.data();
  auto put = [&p](const auto& a) { p = std::copy(a.begin(), a.end(), p); };
  auto put_u32 = [&p](uint32_t v) {
    // Little-endian: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  };
  put(stake.txid);
  put_u32(stake.index);
  put_u32(value.sequence);
  put(value.current);
  *p++ = static_cast<uint8_t>(value.change);
  put(value.target);
  return out;
}

RegistrySummary registry_summary(const DelegationState& state) {
  ChunkedList nodes(tags::kSnNodesV1, tags::kSnNodesChunkV1);
  Bytes scratch;
  // Leaves are pushed in the map's iteration order, which therefore is part of the commitment.
  // Nodes go in as hashes, while pending changes and tombstones go in as their plain bytes.
  for (const auto& [key, entry] : state.nodes) nodes.push(node_leaf_hash_with(scratch, key, entry));

  ChunkedList pending(tags::kSnPendingV2, tags::kSnPendingChunkV1);
  for (const auto& [stake, value] : state.pending) pending.push(pending_leaf(stake, value));

  ChunkedList tombs(tags::kSnTombsV2, tags::kSnTombsChunkV1);
  Bytes item;
  for (const auto& [key, sequence] : state.tombstones) {
    item.clear();
    codec::write_array(item, key);
    codec::write_u32(item, sequence);
    tombs.push(item);
  }

  RegistrySummary s;
  // finish is called on a moved list, so the lists must not be used after this point.
  s.nodes = std::move(nodes).finish();
  s.pending = std::move(pending).finish();
  s.tombstones = std::move(tombs).finish();
  s.min_self_stake = state.min_self_stake;
  // Taken from the state's own counter, not from the size of the node map.
  s.node_count = state.node_count;
  return s;
}

std::pair<Hash32, uint32_t> registry_root(const RegistrySummary& summary) {
  Bytes b;
  // Three roots of 32 bytes, 8 for the stake minimum and 4 for the count make 108.
  b.reserve(108);
  // The tags must be the list tags registry_summary used to build the same lists.
  codec::write_array(b, chunks::chunk_root(summary.nodes, tags::kSnNodesV1));
  codec::write_array(b, chunks::chunk_root(summary.pending, tags::kSnPendingV2));
  codec::write_array(b, chunks::chunk_root(summary.tombstones, tags::kSnTombsV2));
  codec::write_u64(b, summary.min_self_stake);
  codec::write_u32(b, summary.node_count);
  // The second value is the length of the node list. The hash itself covers node_count, which is a
  // separate number.
  return {common::hash::tagged_hash(tags::kSnRegistryV2, b), summary.nodes.total};
}

RegistryPart empty_registry_part() {
  RegistryPart part;
  // Derived from a default state rather than written as a constant, so it follows changes to the
  // layout or tags.
  part.registry = registry_root(registry_summary(DelegationState{})).first;
  part.ffg = FfgState::new_().root();
  return part;
}

void encode_registry_snapshot(Bytes& out, const DelegationState& state) {
  // The order of sections is nodes, pending, tombstones, stake minimum and node count, and
  // decode_registry_snapshot must read them in the same order. A map has to iterate in ascending
  // key order for its snapshot to be readable again.
  codec::write_len(out, state.nodes.size());
  for (const auto& [key, entry] : state.nodes) {
    codec::write_array(out, key);
    entry.encode(out);
  }
  codec::write_len(out, state.pending.size());
  for (const auto& [stake, value] : state.pending) {
    tx::encode_outpoint(out, stake);
    value.encode(out);
  }
  codec::write_len(out, state.tombstones.size());
  for (const auto& [key, sequence] : state.tombstones) {
    codec::write_array(out, key);
    codec::write_u32(out, sequence);
  }
  codec::write_u64(out, state.min_self_stake);
  codec::write_u32(out, state.node_count);
}

CodecResult<DelegationState> decode_registry_snapshot(Reader& r) {
  DelegationState s;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  s.nodes =
      TW_TRY((read_sorted_map<Key33, ServiceNodeEntry>(r, codec::read_array<33>, ServiceNodeEntry::decode)));
  s.pending = TW_TRY(
      (read_sorted_map<OutPoint, PendingDelegation>(r, tx::decode_outpoint, PendingDelegation::decode)));
  s.tombstones = TW_TRY((read_sorted_map<Key33, uint32_t>(r, codec::read_array<33>, codec::read_u32)));
  s.min_self_stake = TW_TRY(codec::read_u64(r));
  // Reading ends here; bytes after the count stay in the reader for the caller.
  s.node_count = TW_TRY(codec::read_u32(r));
  return s;
}

}  // namespace delegation
}  // namespace tallwick::consensus
