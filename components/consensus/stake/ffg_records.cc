#include "components/consensus/stake/ffg_records.h"

#include <algorithm>

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecError;

namespace ffg_state {

namespace {

CodecResult<uint8_t> read_flag_byte(Reader& r, const char* what) {
  const uint8_t b = TW_TRY(codec::read_u8(r));
  if (b > 1) return fail(CodecError::invalid(what));
  return b;
}

CodecResult<BlsKey48> read_key(Reader& r) { return codec::read_array<48>(r); }

template <class T, class Write>
void write_list(Bytes& out, std::span<const T> items, Write&& write) {
  codec::write_len(out, items.size());
  for (const T& v : items) write(out, v);
}

template <class Strict>
bool ascending(std::size_t n, Strict&& less_than_next) {
  for (std::size_t i = 1; i < n; ++i)
    if (!less_than_next(i - 1, i)) return false;
  return true;
}

}  // namespace

CodecResult<FfgCheckpoint> decode_checkpoint(Reader& r) {
  FfgCheckpoint c;
  c.epoch = TW_TRY(codec::read_u64(r));
  c.block = TW_TRY(codec::read_array<32>(r));
  c.settled_height = TW_TRY(codec::read_u32(r));
  return c;
}

CodecResult<FfgCheckpointState> decode_checkpoint_state(Reader& r) {
  FfgCheckpointState s;
  s.finality_active = TW_TRY(read_flag_byte(r, "flag"));
  s.finality_switch_count = TW_TRY(codec::read_u8(r));
  if (TW_TRY(read_flag_byte(r, "flag")) == 1) s.finality_since = TW_TRY(codec::read_u64(r));
  s.previous_justified = TW_TRY(decode_checkpoint(r));
  s.current_justified = TW_TRY(decode_checkpoint(r));
  s.justification_bits = TW_TRY(codec::read_u8(r));
  s.finalized = TW_TRY(decode_checkpoint(r));
  s.burned_total = TW_TRY(codec::read_u64(r));
  s.activation_allowance = TW_TRY(codec::read_u64(r));
  s.exit_allowance = TW_TRY(codec::read_u64(r));
  s.unjail_allowance = TW_TRY(codec::read_u64(r));
  s.jail_allowance = TW_TRY(codec::read_u64(r));
  s.settled_height = TW_TRY(codec::read_u32(r));
  s.settled_height_previous = TW_TRY(codec::read_u32(r));
  s.settled_height_current = TW_TRY(codec::read_u32(r));
  return s;
}

CodecResult<FfgValidator> decode_validator(Reader& r) {
  FfgValidator v;
  v.key = TW_TRY(read_key(r));
  v.inactivity_score = TW_TRY(codec::read_u64(r));
  v.flags = TW_TRY(codec::read_u8(r));
  v.missed_epochs = TW_TRY(codec::read_u8(r));
  v.waiting_epochs = TW_TRY(codec::read_u8(r));
  return v;
}

CodecResult<FfgStake> decode_stake(Reader& r) {
  FfgStake s;
  s.outpoint = TW_TRY(tx::decode_outpoint(r));
  s.key = TW_TRY(read_key(r));
  s.amount = TW_TRY(codec::read_u64(r));
  s.status = static_cast<StakeStatus>(TW_TRY(codec::read_u8(r)));
  s.created_height = TW_TRY(codec::read_u32(r));
  s.unstake_height = TW_TRY(codec::read_u32(r));
  s.unstake_txid = TW_TRY(codec::read_array<32>(r));
  s.activation_epoch = TW_TRY(codec::read_u64(r));
  s.exit_epoch = TW_TRY(codec::read_u64(r));
  s.withdrawable_epoch = TW_TRY(codec::read_u64(r));
  return s;
}

CodecResult<FfgUnbonding> decode_unbonding(Reader& r) {
  FfgUnbonding u;
  u.outpoint = TW_TRY(tx::decode_outpoint(r));
  u.key = TW_TRY(read_key(r));
  u.unstake_txid = TW_TRY(codec::read_array<32>(r));
  u.amount = TW_TRY(codec::read_u64(r));
  u.withdrawable_epoch = TW_TRY(codec::read_u64(r));
  return u;
}

CodecResult<FfgProven> decode_proven(Reader& r) {
  FfgProven p;
  p.key = TW_TRY(read_key(r));
  p.count = TW_TRY(codec::read_u32(r));
  return p;
}

void encode_state(Bytes& out, const FfgState& s) {
  encode_checkpoint_state(out, s.checkpoint_state());
  codec::write_len(out, s.validators.size());
  for (const FfgValidator& v : s.validators) v.encode(out);
  codec::write_len(out, s.stakes.size());
  for (const auto& [op, st] : s.stakes) st.encode(out);
  codec::write_len(out, s.unbonding.size());
  for (const auto& [op, u] : s.unbonding) u.encode(out);
  codec::write_len(out, s.proven.size());
  for (const auto& [key, count] : s.proven) FfgProven{key, count}.encode(out);
  codec::write_len(out, s.banned.size());
  for (const BlsKey48& k : s.banned) codec::write_array(out, k);
}

CodecResult<FfgState> decode_state(Reader& r) {
  FfgState s;
  static_cast<FfgCheckpointState&>(s) = TW_TRY(decode_checkpoint_state(r));
  // Entries go into the state as they are read, so the input bounds the work
  // and no second copy of a long list is held.
  std::size_t n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) {
    const FfgValidator v = TW_TRY(decode_validator(r));
    s.validator_index.set(v.key, i);
    s.validators.push_back(v);
  }
  n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) {
    const FfgStake st = TW_TRY(decode_stake(r));
    s.stakes.set(st.outpoint, st);
  }
  n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) {
    const FfgUnbonding u = TW_TRY(decode_unbonding(r));
    s.unbonding.set(u.outpoint, u);
  }
  n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) {
    const FfgProven p = TW_TRY(decode_proven(r));
    s.proven.set(p.key, p.count);
  }
  n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) s.banned.insert(TW_TRY(read_key(r)));
  return s;
}

void encode_snapshot_part(Bytes& out, const FfgComponentRoots& roots) {
  for (const ChunkSummary* s :
       {&roots.validators, &roots.stakes, &roots.unbonding, &roots.proven, &roots.banned})
    s->encode(out);
}

CodecResult<FfgComponentRoots> decode_snapshot_part(Reader& r) {
  FfgComponentRoots roots;
  for (ChunkSummary* s : {&roots.validators, &roots.stakes, &roots.unbonding, &roots.proven, &roots.banned})
    *s = TW_TRY(ChunkSummary::decode(r));
  return roots;
}

void encode_undo(Bytes& out, const FfgDiff& d) {
  write_list<OutPoint>(out, d.added_stakes, tx::encode_outpoint);
  write_list<BlsKey48>(out, d.proven_keys, [](Bytes& o, const BlsKey48& k) { codec::write_array(o, k); });
  write_list<FfgStake>(out, d.replaced_stakes, [](Bytes& o, const FfgStake& s) { s.encode(o); });
  write_list<OutPoint>(out, d.added_unbonding, tx::encode_outpoint);
  write_list<FfgUnbonding>(out, d.removed_unbonding, [](Bytes& o, const FfgUnbonding& u) { u.encode(o); });
}

void encode_burn(Bytes& out, const FfgBurn& b) {
  tx::encode_outpoint(out, b.outpoint);
  codec::write_u64(out, b.amount);
  codec::write_u8(out, b.same_block);
}

CodecResult<FfgBurn> decode_burn(Reader& r) {
  FfgBurn b;
  b.outpoint = TW_TRY(tx::decode_outpoint(r));
  b.amount = TW_TRY(codec::read_u64(r));
  b.same_block = TW_TRY(read_flag_byte(r, "burn flag"));
  return b;
}

void encode_burn_list(Bytes& out, std::span<const FfgBurn> burns) {
  write_list<FfgBurn>(out, burns, encode_burn);
}

CodecResult<std::vector<FfgBurn>> decode_burn_list(Reader& r) {
  return codec::read_vec(r, kMaxFfgBurns, decode_burn);
}

std::optional<FfgState> from_snapshot(const FfgCheckpointState& checkpoint,
                                      std::span<const FfgValidator> validators,
                                      std::span<const FfgStake> stakes,
                                      std::span<const FfgUnbonding> unbonding,
                                      std::span<const FfgProven> proven, std::span<const BlsKey48> banned) {
  if (!ascending(stakes.size(),
                 [&](std::size_t a, std::size_t b) { return stakes[a].outpoint < stakes[b].outpoint; }))
    return std::nullopt;
  if (!ascending(unbonding.size(),
                 [&](std::size_t a, std::size_t b) { return unbonding[a].outpoint < unbonding[b].outpoint; }))
    return std::nullopt;
  if (!ascending(proven.size(), [&](std::size_t a, std::size_t b) { return proven[a].key < proven[b].key; }))
    return std::nullopt;
  if (!ascending(banned.size(), [&](std::size_t a, std::size_t b) { return banned[a] < banned[b]; }))
    return std::nullopt;

  FfgState s;
  static_cast<FfgCheckpointState&>(s) = checkpoint;
  for (std::size_t i = 0; i < validators.size(); ++i) {
    if (!s.validator_index.insert(validators[i].key, i)) return std::nullopt;
    s.validators.push_back(validators[i]);
  }
  for (const FfgStake& st : stakes) s.stakes.set(st.outpoint, st);
  for (const FfgUnbonding& u : unbonding) s.unbonding.set(u.outpoint, u);
  for (const FfgProven& p : proven) s.proven.set(p.key, p.count);
  for (const BlsKey48& k : banned) s.banned.insert(k);
  return s;
}

}  // namespace ffg_state

common::codec::CodecResult<FfgDiff> FfgDiff::decode(common::codec::Reader& r) {
  using namespace ffg_state;
  FfgDiff d;
  d.added_stakes = TW_TRY(codec::read_vec(r, kMaxFfgDiffEntries, tx::decode_outpoint));
  d.proven_keys = TW_TRY(codec::read_vec(r, kMaxFfgDiffEntries, read_key));
  d.replaced_stakes = TW_TRY(codec::read_vec(r, kMaxFfgDiffEntries, decode_stake));
  d.added_unbonding = TW_TRY(codec::read_vec(r, kMaxFfgDiffEntries, tx::decode_outpoint));
  d.removed_unbonding = TW_TRY(codec::read_vec(r, kMaxFfgDiffEntries, decode_unbonding));
  return d;
}

}  // namespace tallwick::consensus
