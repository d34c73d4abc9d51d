/*
 * Writes the finality state and the records kept with it as bytes, reads them back, and builds a
 * state from lists that arrive separately. Writers append to the caller's buffer, and readers
 * advance one shared Reader, so each pair must visit its parts in the same order: no tag in the
 * bytes marks where a list begins. A failed read leaves through TW_TRY, and the partly filled
 * result is dropped. The two snapshot functions work on entries already decoded: from_snapshot
 * checks order and fills the state, and check_snapshot calls it first, then compares the summaries
 * of what was built.
 */
#include "components/consensus/stake/ffg_records.h"

#include <algorithm>

namespace tallwick::consensus {

namespace codec = common::codec;

namespace ffg_state {

namespace {

CodecResult<BlsKey48> read_key(Reader& r) { return codec::read_array<48>(r); }

// Comparing neighbours is enough because the order is transitive. The comparison is strict, so two
// equal neighbours fail and a pass also means there are no duplicates. Starting at 1 lets lists of
// zero or one entry pass without a comparison.
template <class Strict>
bool ascending(std::size_t n, Strict&& less_than_next) {
  for (std::size_t i = 1; i < n; ++i)
    if (!less_than_next(i - 1, i)) return false;
  return true;
}

}  // namespace

CodecResult<FfgCheckpoint> decode_checkpoint(Reader& r) { return codec::read<FfgCheckpoint>(r); }
CodecResult<FfgCheckpointState> decode_checkpoint_state(Reader& r) {
  return codec::read<FfgCheckpointState>(r);
}
CodecResult<FfgValidator> decode_validator(Reader& r) { return codec::read<FfgValidator>(r); }
CodecResult<FfgStake> decode_stake(Reader& r) { return codec::read<FfgStake>(r); }
CodecResult<FfgUnbonding> decode_unbonding(Reader& r) { return codec::read<FfgUnbonding>(r); }
CodecResult<FfgProven> decode_proven(Reader& r) { return codec::read<FfgProven>(r); }

void encode_state(Bytes& out, const FfgState& s) {
  encode_checkpoint_state(out, s.checkpoint_state());
  // validator_index is not written: it follows from the order of this list, and decode_state
  // rebuilds it.
  codec::write_len(out, s.validators.size());
  for (const FfgValidator& v : s.validators) v.encode(out);
  codec::write_len(out, s.stakes.size());
  for (const auto& [op, st] : s.stakes) st.encode(out);
  codec::write_len(out, s.unbonding.size());
  for (const auto& [op, u] : s.unbonding) u.encode(out);
  codec::write_len(out, s.proven.size());
  // The map holds only key and count, so a temporary FfgProven is made to write the pair in its
  // entry form.
  for (const auto& [key, count] : s.proven) FfgProven{key, count}.encode(out);
  codec::write_len(out, s.banned.size());
  for (const BlsKey48& k : s.banned) codec::write_array(out, k);
}

CodecResult<FfgState> decode_state(Reader& r) {
  FfgState s;
  // Assigns only the checkpoint base of the state; the lists stay empty until the loops below fill
  // them.
  static_cast<FfgCheckpointState&>(s) = TW_TRY(decode_checkpoint_state(r));
  // Entries go into the state as they are read, so the input bounds the work
  // and no second copy of a long list is held.
  std::size_t n = TW_TRY(codec::read_len(r, kMaxFfgStateEntries));
  for (std::size_t i = 0; i < n; ++i) {
    const FfgValidator v = TW_TRY(decode_validator(r));
    // The index must hold the place the validator is about to take, and i equals validators.size()
    // until the push_back on the next line.
    s.validator_index.set(v.key, i);
    s.validators.push_back(v);
  }
  // The cap applies to each list on its own, not to the sum of the five.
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
  // Walks pointers so that no summary is copied. The order must match the one in
  // decode_snapshot_part, since the summaries carry no names.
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

// The reader for these bytes is FfgDiff::decode at the end of the file.
void encode_undo(Bytes& out, const FfgDiff& d) { codec::write(out, d); }

void encode_burn(Bytes& out, const FfgBurn& b) { codec::write(out, b); }
CodecResult<FfgBurn> decode_burn(Reader& r) { return codec::read<FfgBurn>(r); }

void encode_burn_list(Bytes& out, std::span<const FfgBurn> burns) {
  codec::write_len(out, burns.size());
  for (const FfgBurn& b : burns) codec::write(out, b);
}

CodecResult<std::vector<FfgBurn>> decode_burn_list(Reader& r) {
  return codec::read_vec(r, kMaxFfgBurns, decode_burn);
}

std::optional<FfgState> from_snapshot(const FfgCheckpointState& checkpoint,
                                      std::span<const FfgValidator> validators,
                                      std::span<const FfgStake> stakes,
                                      std::span<const FfgUnbonding> unbonding,
                                      std::span<const FfgProven> proven, std::span<const BlsKey48> banned) {
  // All four order checks run before anything is built. They are needed because the maps and the
  // set would hide the fault: two stakes with one outpoint share a single key, so the finished
  // state could not show that the list had repeated it. Validators are left out, as their order is
  // data: it sets their positions.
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
    // insert reports a key that is already present, so a repeat is caught wherever it stands: for
    // keys A, B, A the third insert fails at i = 2.
    if (!s.validator_index.insert(validators[i].key, i)) return std::nullopt;
    s.validators.push_back(validators[i]);
  }
  for (const FfgStake& st : stakes) s.stakes.set(st.outpoint, st);
  for (const FfgUnbonding& u : unbonding) s.unbonding.set(u.outpoint, u);
  for (const FfgProven& p : proven) s.proven.set(p.key, p.count);
  for (const BlsKey48& k : banned) s.banned.insert(k);
  return s;
}

std::optional<FfgState> check_snapshot(const FfgCheckpointState& checkpoint,
                                       std::span<const FfgValidator> validators,
                                       std::span<const FfgStake> stakes,
                                       std::span<const FfgUnbonding> unbonding,
                                       std::span<const FfgProven> proven, std::span<const BlsKey48> banned,
                                       const FfgComponentRoots& roots) {
  auto s = from_snapshot(checkpoint, validators, stakes, unbonding, proven, banned);
  // The test of s comes first because the summaries can be computed only from a state that was
  // built. Callers get the same empty result for badly ordered lists and for lists that do not
  // match.
  if (!s || full_component_roots(*s) != roots) return std::nullopt;
  return s;
}

}  // namespace ffg_state

common::codec::CodecResult<FfgDiff> FfgDiff::decode(common::codec::Reader& r) {
  return codec::read<FfgDiff>(r);
}

}  // namespace tallwick::consensus
