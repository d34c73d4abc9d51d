// The full check of a 1,000,000-byte regtest block of 1-in/2-out payments
// beside the bare signature checks it contains: on one thread (goal: the
// rules add at most 15 %) and on eight, where the bare side runs on eight
// threads too (goal: at most 20 %), and with the signatures already checked
// at mempool entry. The block goes through validate::connect_block:
// the header, the evidence structure, the body, the timing rule, every
// transaction against its coin with the fee sum, the coinbase, the votes,
// the finality steps, the stake root and the supply cap. Payments carry no BLS signature, so the
// baseline is the libsecp256k1 work alone: one key parse, one signature parse
// and one verification per input, over signature hashes computed beforehand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "components/consensus/model/check_pool.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/signature_memo.h"
#include "components/consensus/rules/validate_block_testing.h"
#include "components/consensus/stake/attestation_rules.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

struct BigBlock {
  testing::ChainFixture chain;
  Block block;
  std::vector<Hash32> sighashes;  // one per input, in block order
};

OutPoint coin_outpoint(uint32_t i) {
  OutPoint op;
  for (int b = 0; b < 4; ++b) op.txid[b] = static_cast<uint8_t>(i >> (8 * b));
  op.txid[31] = 0xc0;
  return op;
}

const BigBlock& big_block() {
  static const BigBlock* built = [] {
    auto* bb = new BigBlock;
    testing::ChainFixture& f = bb->chain;
    Block& b = bb->block;
    b.header = f.child_header();
    b.transactions.push_back(f.coinbase(0));
    const uint64_t fee = testing::kCoin / 1000;
    uint64_t fees = 0;
    const uint32_t magic = tx::magic_u32(f.params.magic);
    for (uint32_t i = 0;; ++i) {
      // A key of its own for every payment, as in a real block.
      const testing::TestKey k = testing::test_key(1000 + i);
      const OutPoint op = coin_outpoint(i);
      const TxOutput out = testing::pay_output(testing::kCoin, testing::key_lock(k));
      Transaction t;
      t.inputs.push_back(TxInput{op, Witness{}});
      for (uint64_t a : {testing::kCoin / 2, testing::kCoin / 2 - fee})
        t.outputs.push_back(testing::pay_output(a, testing::key_lock(testing::bob())));
      const Hash32 h = tx::sighash_v1(magic, tx::txid(t), 0, out);
      t.inputs[0].witness = Witness(Witness::Plain{1, {k.pub}, {{0, testing::sign(k, h)}}});
      // Leave room for the coinbase to grow by its wider amounts.
      if (b.size_without_proof() + tx::encoded_size(t) > kMaxBlockSize - 64) break;
      f.view[op] = Coin{out, 0, false};
      bb->sighashes.push_back(tx::sighash_v1(magic, tx::txid(t), 0, out));
      b.transactions.push_back(std::move(t));
      fees += fee;
    }
    b.transactions[0] = f.coinbase(fees);
    f.seal(b);
    return bb;
  }();
  return *built;
}

// The chain store's acceptance of the block, effects and all.
Result<void, BlockRuleError> full_check(const BigBlock& bb, PowCheckContext& pow_context) {
  TW_TRY(bb.chain.connect(bb.block, &pow_context));
  return {};
}

void BM_FullBlockCheck(benchmark::State& state) {
  const BigBlock& bb = big_block();
  PowEngines engines = PowEngines::new_(1, 1);
  testing::MemoryPowContext ctx(engines);
  if (auto r = full_check(bb, ctx); !r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ecdsa::forget_parsed_keys();  // every iteration checks the block as if for the first time
    state.ResumeTiming();
    benchmark::DoNotOptimize(full_check(bb, ctx));
  }
  state.counters["txs"] = static_cast<double>(bb.block.transactions.size());
  state.counters["bytes"] = static_cast<double>(bb.block.size_without_proof());
}
BENCHMARK(BM_FullBlockCheck)->Unit(benchmark::kMillisecond);

// The same block without the per-transaction coin checks: what the block
// rules themselves (header, proof, evidence, size, roots, filter, sanity,
// timing, coinbase) cost.
void BM_BlockLevelRules(benchmark::State& state) {
  const BigBlock& bb = big_block();
  const testing::ChainFixture& f = bb.chain;
  const Block& b = bb.block;
  PowEngines engines = PowEngines::new_(1, 1);
  testing::MemoryPowContext ctx(engines);
  const uint64_t fees = (b.transactions.size() - 1) * (testing::kCoin / 1000);
  const BlockReward reward = *f.reward({}, fees);
  for (auto _ : state) {
    state.PauseTiming();
    ecdsa::forget_parsed_keys();
    state.ResumeTiming();
    bool ok =
        validate::check_header(b.header, b.proof, f.parent_id, f.context(), f.local_time, ctx, f.params) &&
        ffg::check_block_evidence(b, f.params) && validate::check_block_body(b, f.parent_filter_header) &&
        validate::check_block_timing(b, f.parent.header, f.height(), f.history, f.params) &&
        validate::check_coinbase(b.transactions.front(), f.height(), reward.total, f.params, reward.voters);
    if (!ok) state.SkipWithError("block refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BlockLevelRules)->Unit(benchmark::kMillisecond);

// The block's signatures on their own, every `step`-th from `first`; true
// when all verify.
bool bare_signature_checks(const BigBlock& bb, std::size_t first = 1, std::size_t step = 1) {
  const secp256k1_context* ctx = ecdsa::context();
  int ok = 1;
  for (std::size_t i = first; i < bb.block.transactions.size(); i += step) {
    const auto& w = *bb.block.transactions[i].inputs[0].witness.get<Witness::Plain>();
    secp256k1_pubkey pk;
    secp256k1_ecdsa_signature sig;
    ok &= secp256k1_ec_pubkey_parse(ctx, &pk, w.keys[0].data(), w.keys[0].size());
    ok &= secp256k1_ecdsa_signature_parse_compact(ctx, &sig, w.signatures[0].signature.data());
    ok &= secp256k1_ecdsa_verify(ctx, &sig, bb.sighashes[i - 1].data(), &pk);
  }
  return ok == 1;
}

void BM_BareSignatureChecks(benchmark::State& state) {
  const BigBlock& bb = big_block();
  for (auto _ : state) {
    bool ok = bare_signature_checks(bb);
    if (!ok) state.SkipWithError("a signature failed");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["signatures"] = static_cast<double>(bb.sighashes.size());
}
BENCHMARK(BM_BareSignatureChecks)->Unit(benchmark::kMillisecond);

// Both in turn in every iteration, so that a busy machine slows them alike;
// the time is the full check's, "ratio" the full check over the bare checks.
void BM_FullCheckOverBareSignatures(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const BigBlock& bb = big_block();
  PowEngines engines = PowEngines::new_(1, 1);
  testing::MemoryPowContext ctx(engines);
  double full = 0, bare = 0;
  for (auto _ : state) {
    ecdsa::forget_parsed_keys();
    const auto t0 = Clock::now();
    bool ok = full_check(bb, ctx).has_value();
    const auto t1 = Clock::now();
    ok &= bare_signature_checks(bb);
    const auto t2 = Clock::now();
    if (!ok) state.SkipWithError("block refused");
    full += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? full / bare : 0;
}
BENCHMARK(BM_FullCheckOverBareSignatures)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bare checks spread over `threads` plain threads started for the
// purpose (starting them costs well under 1 % of the checks).
bool bare_signature_checks_on(const BigBlock& bb, std::size_t threads) {
  if (threads <= 1) return bare_signature_checks(bb);
  std::vector<char> ok(threads, 0);
  std::vector<std::thread> run;
  for (std::size_t t = 0; t < threads; ++t)
    run.emplace_back([&, t] { ok[t] = bare_signature_checks(bb, 1 + t, threads); });
  for (auto& r : run) r.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// The full check with its independent checks on a pool of N threads (the
// caller among them), beside the bare signature checks on N threads, both
// in every iteration; "ratio" is the full check over the bare checks. With
// warm=1 the block's transactions were pending: every signature is in the
// memo of checked signatures, as the mempool leaves them.
void BM_FullCheckOnThreadsOverBareOnThreads(benchmark::State& state) {
  using Steady = std::chrono::steady_clock;
  const BigBlock& bb = big_block();
  const auto threads = static_cast<std::size_t>(state.range(0));
  CheckPool pool(threads);
  SignatureMemo memo;
  if (state.range(1)) {
    for (std::size_t i = 1; i < bb.block.transactions.size(); ++i) {
      const auto& w = *bb.block.transactions[i].inputs[0].witness.get<Witness::Plain>();
      memo.add(signature_digest(bb.sighashes[i - 1], w.keys[0], w.signatures[0].signature));
    }
  }
  testing::ChainFixture chain = bb.chain;
  chain.pool = &pool;
  chain.checked = &memo;
  PowEngines engines = PowEngines::new_(1, 1);
  testing::MemoryPowContext ctx(engines);
  double full = 0, bare = 0;
  for (auto _ : state) {
    ecdsa::forget_parsed_keys();
    const auto t0 = Steady::now();
    bool ok = chain.connect(bb.block, &ctx).has_value();
    const auto t1 = Steady::now();
    ok &= bare_signature_checks_on(bb, threads);
    const auto t2 = Steady::now();
    if (!ok) state.SkipWithError("block refused");
    full += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? full / bare : 0;
}
BENCHMARK(BM_FullCheckOnThreadsOverBareOnThreads)
    ->ArgNames({"threads", "warm"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
