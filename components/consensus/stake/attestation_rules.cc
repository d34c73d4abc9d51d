/*
 * Checks the structure of a block's attestation and evidence lists without verifying any
 * signature. check_block_evidence counts the stake outputs and hands the lists to
 * check_evidence_list, which tests list lengths, the signature budget, attestation order and
 * repeats, then the evidence items in turn. The first failure ends the check and supplies the
 * reason, so the order of steps decides which text a caller sees. The evidence helpers return a
 * null pointer for a pass, and share_key and names_key depend on keys already proved ascending.
 */
#include "components/consensus/stake/attestation_rules.h"

#include <algorithm>
#include <tuple>

#include "base/checked.h"
#include "components/consensus/model/block_body.h"

namespace tallwick::consensus::ffg {

namespace {

// The tuple holds references into `a`, so it must not outlive the attestation.
auto key_of(const Attestation& a) {
  return std::tie(a.data.target_epoch, a.committee, a.data.slot, a.data.source_epoch, a.data.source_id,
                  a.data.target_id);
}

bool identical(const Attestation& a, const Attestation& b) {
  return a.bits == b.bits && a.signature == b.signature;
}

// The run [begin, end) shares one key; two members alike in bits and signature repeat.
bool run_repeats(std::span<const Attestation> run) {
  // Pairwise, since equal members need not be adjacent inside a run; the cap on the list length,
  // tested earlier, bounds the work.
  for (std::size_t i = 0; i < run.size(); ++i)
    for (std::size_t j = i + 1; j < run.size(); ++j)
      if (identical(run[i], run[j])) return true;
  return false;
}

template <class T, class Key>
bool strictly_ascending(const std::vector<T>& items, Key key) {
  // Equal neighbours fail too, so a pass also proves there are no duplicates. Lists of zero or one
  // item pass.
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(key(items[i - 1]) < key(items[i]))) return false;
  return true;
}

const char* check_vote_keys(const EvidenceVote& v, uint64_t max_keys) {
  if (v.keys.empty() || v.keys.size() > max_keys) return "evidence names too few or too many keys";
  if (!strictly_ascending(v.keys, [](const BlsKey48& k) -> const BlsKey48& { return k; }))
    return "evidence keys out of order";
  return nullptr;
}

bool share_key(const std::vector<BlsKey48>& a, const std::vector<BlsKey48>& b) {
  std::size_t i = 0, j = 0;
  // A merge walk over two ascending lists: the smaller head can't occur later in the other list,
  // so it is dropped. On unsorted keys this could miss a match.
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
  if (const char* why = check_vote_keys(e.first, max_keys)) return why;
  if (const char* why = check_vote_keys(e.second, max_keys)) return why;
  if (!votes_conflict(e.first.data, e.second.data)) return "evidence votes don't conflict";
  if (!share_key(e.first.keys, e.second.keys)) return "evidence votes share no key";
  // Two votes name at most max_keys each, so distinct proof keys can't exceed twice that.
  if (e.proofs.size() > saturating::mul<uint64_t>(2, max_keys)) return "too many inline proofs";
  if (!strictly_ascending(e.proofs, [](const InlineProof& p) -> const BlsKey48& { return p.key; }))
    return "inline proofs out of order";
  for (const auto& p : e.proofs)
    if (!names_key(e.first, p.key) && !names_key(e.second, p.key))
      return "an inline proof for a key the evidence doesn't name";
  return nullptr;
}

}  // namespace

int compare_attestation_keys(const Attestation& a, const Attestation& b) {
  auto c = key_of(a) <=> key_of(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool votes_conflict(const AttestationData& first, const AttestationData& second) {
  if (first == second) return false;
  if (first.target_epoch == second.target_epoch) return true;
  // Not symmetric: 5->9 against 6->8 conflicts because 5 < 6 and 8 < 9, but the same votes swapped
  // don't.
  return first.source_epoch < second.source_epoch && second.target_epoch < first.target_epoch;
}

Result<void, const char*> check_evidence_list(std::span<const Attestation> attestations,
                                              std::span<const Evidence> evidence, uint64_t extra_signatures,
                                              const Params& params) {
  if (attestations.size() > params.max_block_attestations || evidence.size() > params.max_block_evidence)
    return fail("too many");

  // One signature per attestation, two per evidence item and one per inline proof. Saturation
  // keeps a huge extra count from wrapping round to a small total.
  uint64_t signatures = saturating::add<uint64_t>(extra_signatures, attestations.size());
  signatures = saturating::add<uint64_t>(signatures, saturating::mul<uint64_t>(2, evidence.size()));
  for (const auto& e : evidence) signatures = saturating::add<uint64_t>(signatures, e.proofs.size());
  if (signatures > params.max_block_signatures) return fail("over the signature budget");

  std::size_t run_start = 0;
  for (std::size_t i = 1; i < attestations.size(); ++i) {
    // The current item is the first argument, so a negative result means the list descends here.
    // Zero extends the run.
    int c = compare_attestation_keys(attestations[i], attestations[i - 1]);
    if (c < 0) return fail("attestations out of order");
    if (c > 0) {
      if (run_repeats(attestations.subspan(run_start, i - run_start))) return fail("an attestation repeats");
      run_start = i;
    }
  }
  // The loop checks a run only when a larger key follows, so the last run is left for here. An
  // empty list gives an empty run.
  if (run_repeats(attestations.subspan(run_start))) return fail("an attestation repeats");

  for (const auto& e : evidence)
    if (const char* why = check_one_evidence(e, params.max_evidence_keys)) return fail(why);
  return {};
}

Result<void, BlockRuleError> check_block_evidence(const Block& block, const Params& params) {
  uint64_t stake_outputs = 0;
  for (const auto& t : block.transactions)
    for (const auto& o : t.outputs)
      if (o.kind.is<OutputKind::Stake>()) ++stake_outputs;
  auto r = check_evidence_list(block.attestations, block.evidence, stake_outputs, params);
  if (!r) return fail(BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, r.error()));
  return {};
}

}  // namespace tallwick::consensus::ffg
