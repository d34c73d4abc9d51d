// The per-block and per-epoch finality work: the epoch step, a block's stake
// changes with their undo, one evidence item with its signature checks, one
// attestation check, and the stored state record, over growing stake counts.
#include <benchmark/benchmark.h>

#include <map>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/stake/ffg_chain_view_testing.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

using namespace ffg_testing;

const Params& mainnet() { return Params::for_network(Network::Mainnet); }

// The domain byte keeps the uses apart: the same i gives unrelated hashes under 'o' and 't'. Equal
// arguments give equal hashes, which lets a benchmark name a stake that build() made without
// looking it up.
Hash32 hash_of(uint64_t i, uint8_t domain) {
  Bytes b;
  common::codec::write_u64(b, i);
  b.push_back(domain);
  return common::hash::sha256(b);
}

// The hash fills the first 32 bytes and the last 16 stay zero. These are only distinct labels; the
// benchmarks that check signatures take their keys from bls_key().
BlsKey48 key_of(uint64_t i) {
  BlsKey48 k{};
  const Hash32 h = hash_of(i, 'k');
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

// n active stakes over n / 48 validators (at least one) that attested both epochs.
FfgState build(uint64_t n) {
  FfgState s;
  // 10,000 stakes give 208 validators. The lower bound of one keeps the modulo below from dividing
  // by zero when n is under 48.
  const uint64_t validators = std::max<uint64_t>(1, n / 48);
  for (uint64_t v = 0; v < validators; ++v)
    add_validator(s, key_of(v), FfgValidator::ATTESTED_CURRENT | FfgValidator::ATTESTED_PREVIOUS);
  // Stakes are dealt out in turn: with 10,000 over 208 validators, the first 16 hold 49 each and
  // the others 48.
  for (uint64_t i = 0; i < n; ++i)
    put_stake(s, make_stake(OutPoint{hash_of(i, 'o'), 0}, key_of(i % validators), 1'000'000'000'000 + i));
  s.finality_active = 1;
  s.finality_since = 1;
  (void)s.root();
  return s;
}

// Each size is built once per process and shared by the benchmarks. Map entries do not move on
// insertion, so earlier references stay valid. Callers must copy the state before changing it.
const FfgState& state_of(uint64_t n) {
  static std::map<uint64_t, FfgState> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, build(n)).first;
  return it->second;
}

// The tip is included, so chain_to(12) pushes 13 blocks, heights 0 to 12.
MemoryChainView chain_to(uint64_t tip) {
  MemoryChainView v;
  for (uint64_t h = 0; h <= tip; ++h) v.push(hash_of(h, 'b'), hash_of(h, 's'));
  return v;
}

void BM_BeginEpoch(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  const MemoryChainView view = chain_to(20 * 10);
  for (auto _ : state) {
    // The step changes the state in place, so each round starts from a new copy, and that copy is
    // part of the measured time.
    FfgState next = base;
    ffg_state::begin_epoch(next, mainnet(), 10, view);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_BeginEpoch)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A block of 1,000 new stakes and 1,000 unstakes, applied and then undone.
void BM_BlockStakesApplyUndo(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  std::vector<FfgStakeChange> changes;
  for (uint64_t i = 0; i < 1000; ++i) {
    // The largest index is 999 * 7 = 6,993, so every stake named here exists in the smallest state
    // of 10,000. An argument below 6,994 would name stakes that build() never made.
    const OutPoint spent{hash_of(i * 7, 'o'), 0};
    const Txid t = hash_of(i, 't');
    changes.push_back({FfgStakeChange::UnbondingSpend{spent}});
    changes.push_back({FfgStakeChange::Unstake{t, {spent}, {{OutPoint{t, 0}, 5}}}});
    // The new stake uses output 1 because the unstake already names output 0 of the same
    // transaction. With 10,000 stakes only keys 0 to 207 belong to existing validators, so the
    // other 792 are new; with 100,000 all 1,000 exist already.
    changes.push_back({FfgStakeChange::NewStake{OutPoint{t, 1}, 1'000'000'000, key_of(i)}});
  }
  for (auto _ : state) {
    FfgState next = base;
    auto diff = ffg_state::apply_block_stakes(next, mainnet(), 1000, changes);
    if (!diff) state.SkipWithError("refused");
    // Undoing consumes the diff that the apply step returned, so the two calls must stay paired on
    // the same state.
    ffg_state::undo_block_stakes(next, std::move(*diff));
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_BlockStakesApplyUndo)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Evidence naming 64 keys in each vote, all proven, with the signature checks.
void BM_EvidenceVerified(benchmark::State& state) {
  std::vector<TestBlsKey> keys;
  FfgState base;
  base.finality_since = 1;
  for (uint32_t i = 0; i < 64; ++i) {
    keys.push_back(bls_key(i + 1));
    base.proven.set(keys.back().pub, 1);
    put_stake(base, make_stake(OutPoint{hash_of(i, 'e'), 0}, keys.back().pub, 1'000'000'000));
  }
  // Passing the same list twice puts all 64 keys in both votes.
  const Evidence ev = double_vote(keys, keys);
  for (auto _ : state) {
    // A new copy lets the evidence meet the same unchanged state in every round.
    FfgState next = base;
    auto r = ffg_state::apply_evidence(next, regtest(), 60, ev, {}, true);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvidenceVerified)->Unit(benchmark::kMillisecond);

// One attestation of a committee of 64 with its aggregate signature checked.
void BM_CheckAttestation(benchmark::State& state) {
  FfgState s;
  std::vector<TestBlsKey> keys;
  std::vector<uint32_t> committee;
  for (uint32_t i = 0; i < 64; ++i) {
    keys.push_back(bls_key(i + 1));
    add_validator(s, keys.back().pub);
    // Committee members are positions, listed in the order in which the validators were added.
    committee.push_back(i);
  }
  const MemoryChainView view = chain_to(12);
  MemoryCommitteeSource cs;
  // The committees are filed under 2, the same number the attestation data carries below.
  cs.set(2, {committee, committee, committee});
  Attestation a;
  // The view must reach height 10, because the looked-up ancestor is dereferenced unchecked;
  // chain_to(12) covers it.
  a.data = AttestationData{12, 0, s.current_justified.block, 2, *view.ancestor_at(10)};
  std::vector<uint64_t> all(64);
  for (uint64_t i = 0; i < 64; ++i) all[i] = i;
  a.bits = ffg::bits_from_indices(64, all);
  // The signature covers a.data, so the data must be final by now, and the signing keys must match
  // the 64 bits set above.
  a.signature = sign_vote(keys, a.data);
  for (auto _ : state) {
    auto r = ffg_state::check_attestation(s, regtest(), 13, a, view, cs, true);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckAttestation)->Unit(benchmark::kMillisecond);

void BM_StateRecordEncode(benchmark::State& state) {
  const FfgState& base = state_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out;
    ffg_state::encode_state(out, base);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StateRecordEncode)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StateRecordDecode(benchmark::State& state) {
  Bytes rec;
  // The record is encoded once before the loop, so only decoding, and freeing the decoded state,
  // is timed.
  ffg_state::encode_state(rec, state_of(static_cast<uint64_t>(state.range(0))));
  for (auto _ : state) {
    auto s = common::codec::decode_all(rec, ffg_state::decode_state);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StateRecordDecode)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallwick::consensus
