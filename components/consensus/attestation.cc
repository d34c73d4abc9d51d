/*
 * Encodes, hashes and checks the finality data of a block: attestations, and evidence that pairs
 * two conflicting votes. The encoders and decoders fix the byte layout, and the list hashes run
 * over those same bytes. check_block_evidence counts the stake outputs and hands over to
 * check_evidence_list, which tests sizes, the signature budget, order and repeats, then each piece
 * of evidence. These checks look at structure only and verify no signature.
 */
#include "components/consensus/attestation.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/block_body.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

// decode reads the fields in this same order. Changing it alters the encoded bytes and the list
// hashes built on them.
void AttestationData::encode(Bytes& out) const {
  codec::write_u64(out, slot);
  codec::write_u64(out, source_epoch);
  codec::write_array(out, source_id);
  codec::write_u64(out, target_epoch);
  codec::write_array(out, target_id);
}

CodecResult<AttestationData> AttestationData::decode(Reader& r) {
  AttestationData d;
  d.slot = TW_TRY(codec::read_u64(r));
  d.source_epoch = TW_TRY(codec::read_u64(r));
  d.source_id = TW_TRY(codec::read_array<32>(r));
  d.target_epoch = TW_TRY(codec::read_u64(r));
  d.target_id = TW_TRY(codec::read_array<32>(r));
  return d;
}

void Attestation::encode(Bytes& out) const {
  codec::write_u32(out, committee);
  data.encode(out);
  codec::write_bytes(out, bits);
  codec::write_array(out, signature);
}

CodecResult<Attestation> Attestation::decode(Reader& r) {
  Attestation a;
  a.committee = TW_TRY(codec::read_u32(r));
  a.data = TW_TRY(AttestationData::decode(r));
  a.bits = TW_TRY(codec::read_bytes(r, kMaxAttestationBits));
  a.signature = TW_TRY(codec::read_array<96>(r));
  return a;
}

void EvidenceVote::encode(Bytes& out) const {
  codec::write_vec(out, keys, [](Bytes& o, const BlsKey48& k) { codec::write_array(o, k); });
  data.encode(out);
  codec::write_array(out, signature);
}

CodecResult<EvidenceVote> EvidenceVote::decode(Reader& r) {
  EvidenceVote v;
  // This fixed limit bounds what decoding accepts; the limit from Params is applied later, in
  // check_vote_keys.
  v.keys = TW_TRY(codec::read_vec(r, kMaxEvidenceVoteKeys, codec::read_array<48>));
  v.data = TW_TRY(AttestationData::decode(r));
  v.signature = TW_TRY(codec::read_array<96>(r));
  return v;
}

void InlineProof::encode(Bytes& out) const {
  codec::write_array(out, key);
  codec::write_array(out, signature);
}

CodecResult<InlineProof> InlineProof::decode(Reader& r) {
  InlineProof p;
  p.key = TW_TRY(codec::read_array<48>(r));
  p.signature = TW_TRY(codec::read_array<96>(r));
  return p;
}

void Evidence::encode(Bytes& out) const {
  first.encode(out);
  second.encode(out);
  codec::write_vec(out, proofs, [](Bytes& o, const InlineProof& p) { p.encode(o); });
}

CodecResult<Evidence> Evidence::decode(Reader& r) {
  Evidence e;
  e.first = TW_TRY(EvidenceVote::decode(r));
  e.second = TW_TRY(EvidenceVote::decode(r));
  e.proofs = TW_TRY(codec::read_vec(r, kMaxInlineProofs, InlineProof::decode));
  return e;
}

namespace ffg {

namespace {

// Hashes the item count and then each item's encoding under `tag`. An empty list therefore still
// has a hash of its own, over the zero count. One buffer is reused and cleared for each item.
template <class T>
Hash32 list_hash(std::string_view tag, std::span<const T> items) {
  auto h = common::hash::tagged(tag);
  Bytes buf;
  codec::write_u32(buf, static_cast<uint32_t>(items.size()));
  h.update(buf);
  for (const auto& item : items) {
    buf.clear();
    item.encode(buf);
    h.update(buf);
  }
  return h.finish();
}

// Gives a tuple of references into `a`, so it must not outlive the attestation. Bits and signature
// are left out, so attestations that differ only there have equal keys.
auto key_of(const Attestation& a) {
  return std::tie(a.data.target_epoch, a.committee, a.data.slot, a.data.source_epoch, a.data.source_id,
                  a.data.target_id);
}

// Compares only what key_of leaves out, so it means equality just for two attestations with the
// same key.
bool identical(const Attestation& a, const Attestation& b) {
  return a.bits == b.bits && a.signature == b.signature;
}

// The run [begin, end) shares one key; two members alike in bits and signature repeat.
bool run_repeats(std::span<const Attestation> run) {
  // Compares every pair, as members of a run have no order among themselves. The cost grows with
  // the square of the run, which the attestation limit in check_evidence_list bounds.
  for (std::size_t i = 0; i < run.size(); ++i)
    for (std::size_t j = i + 1; j < run.size(); ++j)
      if (identical(run[i], run[j])) return true;
  return false;
}

// Strict order also rules out duplicates. Lists of no or one item pass.
template <class T, class Key>
bool strictly_ascending(const std::vector<T>& items, Key key) {
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(key(items[i - 1]) < key(items[i]))) return false;
  return true;
}

// Returns null when the keys are in order, otherwise a string literal that nobody has to free.
// share_key and names_key rely on the sorting checked here.
const char* check_vote_keys(const EvidenceVote& v, uint64_t max_keys) {
  if (v.keys.empty() || v.keys.size() > max_keys) return "evidence names too few or too many keys";
  if (!strictly_ascending(v.keys, [](const BlsKey48& k) -> const BlsKey48& { return k; }))
    return "evidence keys out of order";
  return nullptr;
}

// Walks both sorted lists at once, moving past the smaller key. With {1, 4} and {2, 4} it passes
// 1, then 2, and meets at 4. On unsorted lists it could miss a shared key.
bool share_key(const std::vector<BlsKey48>& a, const std::vector<BlsKey48>& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

bool names_key(const EvidenceVote& v, const BlsKey48& key) {
  return std::binary_search(v.keys.begin(), v.keys.end(), key);
}

const char* check_one_evidence(const Evidence& e, uint64_t max_keys) {
  // The key checks come first because the later searches need sorted lists.
  if (const char* why = check_vote_keys(e.first, max_keys)) return why;
  if (const char* why = check_vote_keys(e.second, max_keys)) return why;
  if (!votes_conflict(e.first.data, e.second.data)) return "evidence votes don't conflict";
  if (!share_key(e.first.keys, e.second.keys)) return "evidence votes share no key";
  // Each vote names at most max_keys keys and a proof must belong to a named key, so twice that is
  // the most that could be needed.
  if (e.proofs.size() > saturating::mul<uint64_t>(2, max_keys)) return "too many inline proofs";
  if (!strictly_ascending(e.proofs, [](const InlineProof& p) -> const BlsKey48& { return p.key; }))
    return "inline proofs out of order";
  for (const auto& p : e.proofs)
    if (!names_key(e.first, p.key) && !names_key(e.second, p.key))
      return "an inline proof for a key the evidence doesn't name";
  return nullptr;
}

}  // namespace

Hash32 attestations_hash(std::span<const Attestation> attestations) {
  return list_hash(common::tags::kFfgAttestationsV1, attestations);
}

Hash32 evidence_hash(std::span<const Evidence> evidence) {
  return list_hash(common::tags::kFfgEvidenceV1, evidence);
}

int compare_attestation_keys(const Attestation& a, const Attestation& b) {
  auto c = key_of(a) <=> key_of(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Votes conflict when they differ but share a target epoch, or when the first surrounds the
// second. Epochs 2 to 9 surround 3 to 8, so that pair conflicts, but the same two votes swapped do
// not: evidence of this kind must put the surrounding vote first.
bool votes_conflict(const AttestationData& first, const AttestationData& second) {
  if (first == second) return false;
  if (first.target_epoch == second.target_epoch) return true;
  return first.source_epoch < second.source_epoch && second.target_epoch < first.target_epoch;
}

Result<void, const char*> check_evidence_list(std::span<const Attestation> attestations,
                                              std::span<const Evidence> evidence, uint64_t extra_signatures,
                                              const Params& params) {
  // The sizes are capped before any loop runs over the lists.
  if (attestations.size() > params.max_block_attestations || evidence.size() > params.max_block_evidence)
    return fail("too many");

  // Each attestation costs one signature, each piece of evidence two plus its inline proofs. With
  // 1 extra, 3 attestations and 2 pieces of evidence holding one proof each, the sum is 1 + 3 + 4
  // + 2 = 10. The additions saturate, so a huge count can't wrap round to fit the budget.
  uint64_t signatures = saturating::add<uint64_t>(extra_signatures, attestations.size());
  signatures = saturating::add<uint64_t>(signatures, saturating::mul<uint64_t>(2, evidence.size()));
  for (const auto& e : evidence) signatures = saturating::add<uint64_t>(signatures, e.proofs.size());
  if (signatures > params.max_block_signatures) return fail("over the signature budget");

  // Start of the current run of equal keys. For keys A, A, B the loop checks the run [0, 2) when
  // it reaches B.
  std::size_t run_start = 0;
  for (std::size_t i = 1; i < attestations.size(); ++i) {
    int c = compare_attestation_keys(attestations[i], attestations[i - 1]);
    if (c < 0) return fail("attestations out of order");
    if (c > 0) {
      if (run_repeats(attestations.subspan(run_start, i - run_start))) return fail("an attestation repeats");
      run_start = i;
    }
  }
  // The loop closes a run only when a larger key follows, so the last one is checked here. For an
  // empty list this is an empty run, which passes.
  if (run_repeats(attestations.subspan(run_start))) return fail("an attestation repeats");

  for (const auto& e : evidence)
    if (const char* why = check_one_evidence(e, params.max_evidence_keys)) return fail(why);
  return {};
}

Result<void, BlockRuleError> check_block_evidence(const Block& block, const Params& params) {
  // Every stake output takes one place in the block's signature budget, next to the attestations
  // and evidence.
  uint64_t stake_outputs = 0;
  for (const auto& t : block.transactions)
    for (const auto& o : t.outputs)
      if (o.kind.is<OutputKind::Stake>()) ++stake_outputs;
  auto r = check_evidence_list(block.attestations, block.evidence, stake_outputs, params);
  if (!r) return fail(BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, r.error()));
  return {};
}

}  // namespace ffg

namespace node {

Bytes encode_vote_bytes(uint64_t slot, uint64_t source_epoch, const BlockId& source_id, uint64_t target_epoch,
                        const BlockId& target_id) {
  // Goes through AttestationData so that vote bytes and attestations share one layout. The values
  // are matched by position: swapping the two epochs or the two ids would still compile.
  return AttestationData{slot, source_epoch, source_id, target_epoch, target_id}.to_bytes();
}

}  // namespace node
}  // namespace tallwick::consensus
