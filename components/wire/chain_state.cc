/*
 * Writes and reads the state records that light clients download. Each encode and its decode must
 * name the fields in the same order, since nothing in these functions writes a field name or tag.
 * Lists go out through write_list. The finality and registry lists come back through
 * read_budgeted, which draws on one budget per record, and the first failed read ends the whole
 * decode with its error.
 */
#include "components/wire/chain_state.h"

#include "components/consensus/stake/ffg_records.h"

namespace tallwick::wire {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;
using consensus::stake_root::StakeRoot;
using consensus::stake_root::SumItem;

namespace {

// Reads one list of a shared budget: its count may use what the lists
// before it left over.
template <class ItemReader>
auto read_budgeted(Reader& r, std::size_t& budget, ItemReader&& item) {
  auto v = codec::read_vec(r, budget, item);
  // The count was held to the budget before this, so the subtraction cannot wrap. With 20,833 to
  // start, 20,000 validators leave 833, and a following count of 834 stakes is refused.
  if (v) budget -= v->size();
  return v;
}

template <class T, class ItemWriter>
void write_list(Bytes& out, const std::vector<T>& items, ItemWriter&& item) {
  codec::write_vec(out, items, item);
}

// Reads 40 bytes, the hash and then the amount, matching the writer inside ChainState::encode.
CodecResult<SumItem> read_sum_item(Reader& r) {
  SumItem s;
  s.hash = TW_TRY(codec::read_array<32>(r));
  s.amount = TW_TRY(codec::read_u64(r));
  return s;
}

}  // namespace

// ---- FfgSets ----

void FfgSets::encode(Bytes& out) const {
  write_list(out, validators, [](Bytes& o, const auto& v) { v.encode(o); });
  write_list(out, stakes, [](Bytes& o, const auto& v) { v.encode(o); });
  write_list(out, unbonding, [](Bytes& o, const auto& v) { v.encode(o); });
  write_list(out, proven, [](Bytes& o, const auto& v) { v.encode(o); });
  write_list(out, banned, [](Bytes& o, const BlsKey48& k) { codec::write_array(o, k); });
}

CodecResult<FfgSets> FfgSets::decode(Reader& r) {
  // One budget runs through all five reads, so the lists have to be read one after another. At 48
  // bytes an item, 20,833 items come to 999,984 bytes.
  std::size_t budget = kFfgSetsBudget;
  FfgSets s;
  s.validators = TW_TRY(read_budgeted(r, budget, consensus::ffg_state::decode_validator));
  s.stakes = TW_TRY(read_budgeted(r, budget, consensus::ffg_state::decode_stake));
  s.unbonding = TW_TRY(read_budgeted(r, budget, consensus::ffg_state::decode_unbonding));
  s.proven = TW_TRY(read_budgeted(r, budget, consensus::ffg_state::decode_proven));
  s.banned = TW_TRY(read_budgeted(r, budget, codec::read_array<48>));
  return s;
}

// Proven entries are matched on key and count alone, by hand. Their sizes are compared first,
// which keeps the index into the other list in range.
bool FfgSets::operator==(const FfgSets& o) const {
  if (validators != o.validators || stakes != o.stakes || unbonding != o.unbonding || banned != o.banned ||
      proven.size() != o.proven.size())
    return false;
  for (std::size_t i = 0; i < proven.size(); ++i)
    if (proven[i].key != o.proven[i].key || proven[i].count != o.proven[i].count) return false;
  return true;
}

// ---- DelegationState ----

void DelegationState::encode(Bytes& out) const {
  write_list(out, nodes, [](Bytes& o, const ServiceNodeItem& n) {
    codec::write_array(o, n.key);
    n.entry.encode(o);
  });
  write_list(out, pending, [](Bytes& o, const PendingItem& p) {
    consensus::tx::encode_outpoint(o, p.stake);
    p.delegation.encode(o);
  });
  // A tombstone takes 33 + 4 = 37 bytes, and 27,027 of them make 999,999 bytes, just inside the
  // size the budget is worked from.
  write_list(out, tombstones, [](Bytes& o, const TombstoneItem& t) {
    codec::write_array(o, t.key);
    codec::write_u32(o, t.sequence);
  });
}

CodecResult<DelegationState> DelegationState::decode(Reader& r) {
  // Shared by nodes, pending and tombstones in that order: 27,000 nodes leave room for 27 items in
  // the other two together.
  std::size_t budget = kDelegationStateBudget;
  DelegationState s;
  s.nodes = TW_TRY(read_budgeted(r, budget, [](Reader& in) -> CodecResult<ServiceNodeItem> {
    ServiceNodeItem n;
    n.key = TW_TRY(codec::read_array<33>(in));
    n.entry = TW_TRY(consensus::ServiceNodeEntry::decode(in));
    return n;
  }));
  s.pending = TW_TRY(read_budgeted(r, budget, [](Reader& in) -> CodecResult<PendingItem> {
    PendingItem p;
    p.stake = TW_TRY(consensus::tx::decode_outpoint(in));
    p.delegation = TW_TRY(consensus::PendingDelegation::decode(in));
    return p;
  }));
  s.tombstones = TW_TRY(read_budgeted(r, budget, [](Reader& in) -> CodecResult<TombstoneItem> {
    TombstoneItem t;
    t.key = TW_TRY(codec::read_array<33>(in));
    t.sequence = TW_TRY(codec::read_u32(in));
    return t;
  }));
  return s;
}

// ---- ChainState ----

namespace chain_state {

CodecResult<StakeRoot> decode_stake_root(Reader& r) { return codec::read<StakeRoot>(r); }

}  // namespace chain_state

// The stake root goes first, so its summary can be found at the start of the record without
// reading anything else.
void ChainState::encode(Bytes& out) const {
  stake_root.encode(out);
  write_list(out, stake_chunks, [](Bytes& o, const SumItem& s) {
    codec::write_array(o, s.hash);
    codec::write_u64(o, s.amount);
  });
  rest.encode(out);
  registry.encode(out);
  consensus::ffg_state::encode_checkpoint_state(out, ffg_checkpoint);
  consensus::ffg_state::encode_snapshot_part(out, ffg_lists);
}

CodecResult<ChainState> ChainState::decode(Reader& r) {
  ChainState s;
  s.stake_root = TW_TRY(chain_state::decode_stake_root(r));
  // This list has a bound of its own and takes nothing from another list's budget. 8,192 items of
  // 40 bytes are at most 327,680 bytes.
  s.stake_chunks = TW_TRY(codec::read_vec(r, kMaxStakeChunkItems, read_sum_item));
  s.rest = TW_TRY(consensus::ChunkSummary::decode(r));
  s.registry = TW_TRY(consensus::RegistrySummary::decode(r));
  s.ffg_checkpoint = TW_TRY(consensus::ffg_state::decode_checkpoint_state(r));
  s.ffg_lists = TW_TRY(consensus::ffg_state::decode_snapshot_part(r));
  return s;
}

}  // namespace tallwick::wire
