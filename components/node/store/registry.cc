/*
 * Reads and changes the delegation registry through an overlay laid over the stored records. A
 * read looks in the overlay first and goes to the store only when the key is missing there; a
 * write goes to the overlay alone, after the key's earlier value has been saved. Those saved
 * values give either a diff for the block or the way back to the former state. Read failures do
 * not stop the work: the first one is kept, and into_diff and discard report it at the end.
 * Turning an overlay into store operations is a separate step, overlay_ops.
 */
#include "components/node/store/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tallwick::node::deleg {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

std::string RegistryError::text() const {
  switch (kind) {
    case Kind::Store:
      return store ? store->text() : std::string();
    case Kind::CorruptRecord:
      return fmt::format("corrupt delegation {}", what);
    case Kind::CorruptState:
      return fmt::format("corrupt delegation state: {}", codec ? codec->text() : std::string());
  }
  // Reached only when kind holds none of the listed values; each case above returns.
  return what;
}

namespace {

template <std::size_t N>
Bytes kind_key(uint8_t kind, const ByteArray<N>& body) {
  Bytes k(1 + N);
  k[0] = kind;
  std::copy(body.begin(), body.end(), k.begin() + 1);
  return k;
}

}  // namespace

Bytes node_key(const Key33& key) { return kind_key(kNodeKind, key); }
Bytes tomb_key(const Key33& key) { return kind_key(kTombKind, key); }
// There is a single counter record, so the kind byte is the whole key.
Bytes counter_key() { return Bytes{kCounterKind}; }
Bytes pending_key(const OutPoint& stake) {
  Bytes k{kPendingKind};
  consensus::tx::encode_outpoint(k, stake);
  return k;
}

CodecResult<ServiceNodeEntry> decode_node_value(ByteView v) {
  return codec::decode_all(v, ServiceNodeEntry::decode);
}
CodecResult<PendingDelegation> decode_pending_value(ByteView v) {
  return codec::decode_all(v, PendingDelegation::decode);
}
// A tombstone is a bare 32-bit number: four bytes decode, a fifth one is refused.
CodecResult<uint32_t> decode_tomb_value(ByteView v) { return codec::decode_all(v, codec::read_u32); }
CodecResult<RegistryMeta> decode_counter_value(ByteView v) {
  return codec::decode_all(v, RegistryMeta::decode);
}

namespace {
// A put of the encoded value, or a delete for an absent one.
template <class K, class V, class KeyOf, class Encode>
void append_ops(std::vector<chain::BatchOp>& ops, const std::map<K, std::optional<V>>& m, KeyOf&& key_of,
                Encode&& encode) {
  for (const auto& [k, v] : m) {
    // An absent value is a deletion made in the overlay, and it must reach the store as one;
    // skipping it would bring the old record back once the overlay is gone.
    if (!v) {
      ops.push_back(chain::BatchOp::del(chain::cf::kDelegation, key_of(k)));
      continue;
    }
    Bytes value;
    encode(value, *v);
    ops.push_back(chain::BatchOp::put(chain::cf::kDelegation, key_of(k), std::move(value)));
  }
}
}  // namespace

std::vector<chain::BatchOp> overlay_ops(const RegistryOverlay& overlay) {
  std::vector<chain::BatchOp> ops;
  append_ops(ops, overlay.nodes, node_key, [](Bytes& out, const ServiceNodeEntry& e) { e.encode(out); });
  append_ops(ops, overlay.pending, pending_key,
             [](Bytes& out, const PendingDelegation& p) { p.encode(out); });
  append_ops(ops, overlay.tombstones, tomb_key, [](Bytes& out, uint32_t t) { codec::write_u32(out, t); });
  // The counter has no delete form: an empty one means that the overlay did not change it, and the
  // stored record stays.
  if (overlay.counter) {
    Bytes value;
    overlay.counter->encode(value);
    ops.push_back(chain::BatchOp::put(chain::cf::kDelegation, counter_key(), std::move(value)));
  }
  return ops;
}

// ---- the change set ----

void RegistryDiff::apply(RegistryOverlay& overlay, Direction direction) const {
  // Forward writes the after values and backward the before values. An absent side is written as
  // an empty entry, so undoing the creation of a node hides its record instead of leaving the key
  // untouched.
  const bool fwd = direction == Direction::Forward;
  for (const auto& c : nodes) overlay.nodes[c.key] = fwd ? c.after : c.before;
  for (const auto& c : pending) overlay.pending[c.key] = fwd ? c.after : c.before;
  for (const auto& c : tombstones) overlay.tombstones[c.key] = fwd ? c.after : c.before;
  if (counter) overlay.counter = fwd ? counter->after : counter->before;
}

void RegistryDiff::encode(Bytes& out) const { codec::write(out, *this); }

CodecResult<RegistryDiff> RegistryDiff::decode(Reader& r) { return codec::read<RegistryDiff>(r); }

// ---- the view: reads ----

std::optional<Bytes> RegistryView::read(const Bytes& key) {
  auto got = store_.get(chain::cf::kDelegation, key);
  if (!got) {
    note(RegistryError::of(std::move(got).error()));
    return std::nullopt;
  }
  return std::move(*got);
}

namespace {
template <class T>
std::optional<T> decoded(CodecResult<T> r, std::optional<RegistryError>& first) {
  if (r) return std::move(*r);
  // Later errors are dropped, as in note(), so that the report names the first failure and not one
  // that followed from it.
  if (!first) first = RegistryError::of(r.error());
  return std::nullopt;
}
}  // namespace

std::optional<ServiceNodeEntry> RegistryView::service_node(const Key33& key) {
  // Finding the key is enough to answer, even with an empty value: that entry hides the stored
  // record, and falling through to the store would revive a deleted node.
  if (auto it = overlay_.nodes.find(key); it != overlay_.nodes.end()) return it->second;
  auto v = read(node_key(key));
  if (!v) return std::nullopt;
  return decoded(decode_node_value(*v), error_);
}

std::optional<PendingDelegation> RegistryView::pending_entry(const OutPoint& stake) {
  if (auto it = overlay_.pending.find(stake); it != overlay_.pending.end()) return it->second;
  auto v = read(pending_key(stake));
  if (!v) return std::nullopt;
  return decoded(decode_pending_value(*v), error_);
}

std::optional<uint32_t> RegistryView::tombstone(const Key33& key) {
  if (auto it = overlay_.tombstones.find(key); it != overlay_.tombstones.end()) return it->second;
  auto v = read(tomb_key(key));
  if (!v) return std::nullopt;
  return decoded(decode_tomb_value(*v), error_);
}

RegistryMeta RegistryView::registry_counter() {
  // Stands in when no counter is stored and also when reading or decoding it fails: the rule's
  // minimum self stake and zero nodes.
  const RegistryMeta fallback{consensus::delegation::min_self_stake(), 0};
  if (overlay_.counter) return *overlay_.counter;
  auto v = read(counter_key());
  if (!v) return fallback;
  return decoded(decode_counter_value(*v), error_).value_or(fallback);
}

const StoredRegistry& RegistryView::registry() {
  // The scan runs once per view. Later overlay changes need no new scan because the list methods
  // merge the overlay in on each call, but records written to the store afterwards are not seen.
  if (snapshot_) return *snapshot_;
  auto reg = std::make_shared<StoredRegistry>();
  auto scanned = store_.scan(chain::cf::kDelegation);
  // Empties the result as well as noting the error, so a bad third record leaves no registry at
  // all instead of the first two entries. Each caller below then breaks out of the loop.
  auto corrupt = [&](const char* what) {
    note(RegistryError::corrupt(what));
    *reg = StoredRegistry{};
  };
  if (!scanned) {
    note(RegistryError::of(std::move(scanned).error()));
  } else {
    for (const auto& [k, v] : *scanned) {
      // An empty key has no kind byte, and both the subspan and k[0] below need one.
      if (k.empty()) continue;
      ByteView body = ByteView(k).subspan(1);
      if (k[0] == kNodeKind) {
        if (body.size() != 33) {
          corrupt("node key");
          break;
        }
        auto e = decode_node_value(v);
        if (!e) {
          corrupt("node");
          break;
        }
        Key33 key;
        std::copy(body.begin(), body.end(), key.begin());
        reg->nodes.emplace(key, std::move(*e));
      } else if (k[0] == kPendingKind) {
        auto op = codec::decode_all(body, consensus::tx::decode_outpoint);
        if (!op) {
          corrupt("entry key");
          break;
        }
        auto e = decode_pending_value(v);
        if (!e) {
          corrupt("entry");
          break;
        }
        reg->pending.emplace(*op, *e);
      } else if (k[0] == kTombKind) {
        if (body.size() != 33) {
          corrupt("tomb key");
          break;
        }
        auto t = decode_tomb_value(v);
        if (!t) {
          corrupt("tomb");
          break;
        }
        Key33 key;
        std::copy(body.begin(), body.end(), key.begin());
        reg->tombstones.emplace(key, *t);
      }
    }
  }
  // Kept even after a failure, when it is empty. The lists then show only the overlay, and the
  // noted error marks them as incomplete.
  snapshot_ = std::move(reg);
  return *snapshot_;
}

// ---- the view: changes ----

void RegistryView::set_node(const Key33& key, std::optional<ServiceNodeEntry> value) {
  // The earlier value is saved before the overlay changes, and only on the first change. Setting a
  // key from A to B and then to C keeps A, so the diff runs from A to C. The lookup may itself
  // fail and note an error.
  if (!nodes_before_.contains(key)) nodes_before_.emplace(key, service_node(key));
  overlay_.nodes[key] = std::move(value);
}

void RegistryView::set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) {
  if (!pending_before_.contains(stake)) pending_before_.emplace(stake, pending_entry(stake));
  overlay_.pending[stake] = std::move(value);
}

void RegistryView::set_tombstone(const Key33& key, std::optional<uint32_t> value) {
  if (!tombs_before_.contains(key)) tombs_before_.emplace(key, tombstone(key));
  overlay_.tombstones[key] = value;
}

void RegistryView::set_counter(RegistryMeta counter) {
  if (!counter_before_) counter_before_ = registry_counter();
  overlay_.counter = counter;
}

void RegistryView::drop_overlay() {
  // Earlier values go back as explicit entries, even for keys that the overlay did not hold
  // before. Reads give the same answers, though the overlay may stay larger than it was.
  for (auto& [k, v] : nodes_before_) overlay_.nodes[k] = v;
  for (auto& [k, v] : pending_before_) overlay_.pending[k] = v;
  for (auto& [k, v] : tombs_before_) overlay_.tombstones[k] = v;
  if (counter_before_) overlay_.counter = *counter_before_;
  // With the saved values gone, the next change of a key records its starting point afresh.
  nodes_before_.clear();
  pending_before_.clear();
  tombs_before_.clear();
  counter_before_.reset();
}

namespace {
template <class K, class V>
void collect(const std::map<K, std::optional<V>>& before, const std::map<K, std::optional<V>>& overlay,
             std::vector<Change<K, V>>& out) {
  for (const auto& [k, b] : before) {
    auto it = overlay.find(k);
    std::optional<V> a = it == overlay.end() ? std::nullopt : it->second;
    // A key that ends where it began leaves no change: a tombstone set from 5 to 6 and back to 5
    // is not in the diff.
    if (a == b) continue;
    out.push_back({k, b, a});
  }
}
}  // namespace

std::vector<std::pair<Key33, ServiceNodeEntry>> RegistryView::node_list() {
  // The stored records come from the one scan, with overlay values replacing them and empty ones
  // removing them.
  return consensus::deleg::overlaid(registry().nodes, overlay_.nodes);
}
std::vector<std::pair<OutPoint, PendingDelegation>> RegistryView::pending_list() {
  return consensus::deleg::overlaid(registry().pending, overlay_.pending);
}
std::vector<std::pair<Key33, uint32_t>> RegistryView::tombstone_list() {
  return consensus::deleg::overlaid(registry().tombstones, overlay_.tombstones);
}

Result<RegistryDiff, RegistryError> RegistryView::into_diff() && {
  // A failed read may have saved an absence for a record that exists, so a diff built from it
  // could delete that record when applied backward.
  if (error_) return fail(*error_);
  RegistryDiff d;
  collect(nodes_before_, overlay_.nodes, d.nodes);
  collect(pending_before_, overlay_.pending, d.pending);
  collect(tombs_before_, overlay_.tombstones, d.tombstones);
  if (counter_before_ && overlay_.counter && *counter_before_ != *overlay_.counter)
    d.counter = CounterChange{*counter_before_, *overlay_.counter};
  return d;
}

Result<void, RegistryError> RegistryView::discard() && {
  // The overlay is left as it stands in this case, since a value saved by a failed read could hide
  // a stored record.
  if (error_) return fail(*error_);
  drop_overlay();
  return {};
}

// ---- shared operations ----

consensus::DelegationWeights RegistryView::delegation_totals(std::span<const consensus::StakeEntry> stakes) {
  consensus::DelegationWeights totals;
  auto list = pending_list();
  std::map<OutPoint, PendingDelegation> pending(list.begin(), list.end());
  for (const auto& s : stakes) {
    auto it = pending.find(s.outpoint);
    // A stake without an entry still counts, with a default pending delegation.
    PendingDelegation p = it == pending.end() ? PendingDelegation{} : it->second;
    totals.apply_pending({s.amount, s.voting_key}, p, consensus::DelegationWeights::Direction::Add);
  }
  return totals;
}

void RegistryView::clear_pending(const OutPoint& stake) {
  // Without this check a stake with no entry would gain an empty overlay entry, and overlay_ops
  // would emit a pointless delete for it.
  if (pending_entry(stake)) set_pending(stake, std::nullopt);
}

consensus::DelegationState registry_state(RegistryView& view) {
  consensus::DelegationState state;
  // The list is a fresh copy made for this loop, so its entries can be moved out without touching
  // the view. Failures leave the state partly or wholly empty and show only in the view's
  // first_error().
  for (auto& [k, v] : view.node_list()) state.nodes.set(k, std::move(v));
  for (auto& [k, v] : view.pending_list()) state.pending.set(k, v);
  for (auto& [k, v] : view.tombstone_list()) state.tombstones.set(k, v);
  const auto counter = view.registry_counter();
  state.min_self_stake = counter.min_self_stake;
  state.node_count = counter.node_count;
  return state;
}

}  // namespace tallwick::node::deleg
