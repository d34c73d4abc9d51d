// Sequences of votes, verdicts and refreshes into the evidence pool: every
// tier stays within its bound and the vote record within its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "components/consensus/model/params.h"
#include "components/node/pools/evidence_pool.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using node::EvidencePool;
using node::EvidenceVerdict;

namespace {

// A cursor over the fuzzer's buffer, which it does not own. Past the end it gives zeros, so an
// operation begun on the last byte still runs to completion, and the main loop then stops on n.
struct Input {
  const uint8_t* p;
  std::size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Only the first byte varies, so key(25) equals key(1).
BlsKey48 key(uint8_t n) {
  BlsKey48 k{};
  k[0] = n % 24;  // few keys, so that votes meet
  return k;
}

// Draws one to four keys, and the set removes repeats and puts them in ascending order: draws of
// 5, 29 and 2 leave keys 2 and 5. The epochs are drawn independently, so a source may lie past its
// target.
consensus::EvidenceVote vote(Input& in) {
  consensus::EvidenceVote v;
  std::set<BlsKey48> keys;
  for (int i = in.byte() % 4; i >= 0; --i) keys.insert(key(in.byte()));
  v.keys.assign(keys.begin(), keys.end());
  v.data.slot = in.byte() % 3;
  v.data.source_epoch = in.byte() % 16;
  v.data.target_epoch = in.byte() % 20;
  v.data.target_id[0] = in.byte() % 3;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto& params = consensus::Params::for_network(consensus::Network::Regtest);
  EvidencePool pool;
  Input in{data, size};
  auto validators = std::make_shared<std::set<BlsKey48>>();
  // Validators are keys 0 to 11 of the 24 that key() can make, so votes also name keys outside the
  // set.
  for (uint8_t i = 0; i < 12; ++i) validators->insert(key(i));
  const node::ValidatorSet set = validators;
  while (in.n > 0) {
    // Three bytes open each step: 5, 1, 9 give operation 1 with finality on and a floor of 1.
    const uint8_t op = in.byte() % 4;
    const bool finality_on = in.byte() & 1;
    const uint64_t floor = in.byte() % 8;
    if (op == 0) {
      auto [items, kept] = pool.process_block(vote(in), params, finality_on, floor, set);
      for (const consensus::Evidence& e : items) {
        EvidenceVerdict v{static_cast<EvidenceVerdict::Kind>(in.byte() % 4), {}};
        // Each double-signing key gets a burn amount whatever the verdict's kind, so kinds and
        // amounts meet in combinations that need not agree.
        for (const BlsKey48& k : node::double_signing_keys(e)) v.burns[k] = in.byte();
        pool.check_evidence(e, v, finality_on, floor, set);
      }
    } else if (op == 1) {
      consensus::BlockId tip{};
      tip[0] = in.byte() % 4;
      for (const consensus::Evidence& e : pool.refresh(tip, finality_on, floor, set, in.byte() & 1)) {
        // Evidence handed out by a refresh is answered with one of two kinds, not with the four
        // values drawn in the other branches.
        EvidenceVerdict v{in.byte() & 1 ? EvidenceVerdict::Kind::Burns : EvidenceVerdict::Kind::NoBurnNow,
                          {}};
        for (const BlsKey48& k : node::double_signing_keys(e)) v.burns[k] = in.byte();
        pool.check_evidence(e, v, finality_on, floor, set);
      }
    } else if (op == 2) {
      // The predicate accepts each key, so it never narrows the choice; what was chosen is then
      // handed back as refused.
      const auto chosen = pool.select_burning([](const BlsKey48&) { return true; }, finality_on, floor, 16);
      fuzz::check(chosen.size() <= 16);
      consensus::BlockId tip{};
      pool.demote_refused(tip, chosen);
    } else {
      // Evidence is built directly, without passing through process_block. Braces evaluate left to
      // right, so the first vote takes the earlier bytes.
      consensus::Evidence e{vote(in), vote(in), {}};
      // The second vote's own keys are discarded, so both votes carry the same signers.
      e.second.keys = e.first.keys;
      EvidenceVerdict v{static_cast<EvidenceVerdict::Kind>(in.byte() % 4), {}};
      for (const BlsKey48& k : node::double_signing_keys(e)) v.burns[k] = in.byte();
      pool.check_evidence(e, v, finality_on, floor, set);
    }
    // The bounds are checked after each operation, so a breach shows at the step that caused it.
    fuzz::check(pool.burn_size() <= EvidencePool::kBurnCapacity);
    fuzz::check(pool.reserve_size() <= EvidencePool::kReserveCapacity);
    fuzz::check(pool.pending_size() <= EvidencePool::kPendingCapacity);
    fuzz::check(pool.recorded_votes() <= EvidencePool::kRecordedVotes);
    for (uint8_t k = 0; k < 24; ++k) fuzz::check(pool.votes_of(key(k)) <= EvidencePool::kVotesPerKey);
    // A key never holds a slot in both tiers.
    for (const auto& [k, s] : pool.burn_tier()) fuzz::check(!pool.reserve_tier().contains(k));
  }
  return 0;
}
