// Building and signing a payment of 500 coins beside the bare signature
// hashes and ECDSA signatures of its inputs (goal: at most 1.3x; the
// database reads and the selection are the rest), and the balances and
// history of a wallet of 100,000 coins and 100,000 history rows.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "components/common/address.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/ledger/open_ledger_testing.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::ledger;
namespace fs = std::filesystem;
namespace tx = consensus::tx;

namespace {

// w and ledger point into open, so they hold only while open is engaged, and nothing may use them
// after it is reset.
struct Books {
  fs::path dir;
  std::optional<testing::OpenLedger> open;
  store::Wallet* w = nullptr;
  Ledger* ledger = nullptr;
  std::vector<Hash32> locks;  // receive addresses, index order

  Books() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw-bench-pay-XXXXXX";
    dir = mkdtemp(tmpl);
    open.emplace(dir / "wallet.db");
    w = &open->wallet;
    ledger = &open->ledger;
    // The order matters: a lock's position in locks is later used as its key derivation index,
    // which needs idx to run from 0 without gaps.
    auto rows = w->db().collect_rows<Bytes>("SELECT lock FROM addresses WHERE chain = 0 ORDER BY idx", {},
                                            store::read_bytes);
    for (const auto& b : *rows) {
      Hash32 l{};
      std::copy_n(b.begin(), 32, l.begin());
      locks.push_back(l);
    }
    (void)w->db().run("INSERT OR REPLACE INTO blocks (height, hash, filter_root) VALUES (500, ?1, ?1)",
                      {Hash32{}});
  }
  ~Books() {
    // Members are destroyed only after this body ends, so without the explicit reset the folder
    // would be deleted while the database in it was still open.
    open.reset();
    fs::remove_all(dir);
  }

  // Spreads n coins of equal amount over the receive locks in one transaction, which spares a
  // commit per row. The txids depend on i alone, so a second call on the same Books would repeat
  // them.
  void add_coins(uint32_t n, uint64_t amount) {
    (void)w->db().exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
      consensus::TxOutput o;
      o.amount = amount;
      // Needs at least one lock, as a remainder by zero is undefined. With 20 locks, coin 23 would
      // go to lock 3.
      o.lock = locks[i % locks.size()];
      Bytes out;
      tx::encode_output(out, o);
      Hash32 t{};
      // The counter makes each txid distinct, and the last byte keeps coin ids apart from the 0xB1
      // ids of add_history.
      std::memcpy(t.data(), &i, 4);
      t[31] = 0xB0;
      (void)w->db().run(
          "INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (?1, 0, ?2, "
          "?3, 10, 0, "
          "0, ?4)",
          {t, amount, o.lock, out});
    }
    (void)w->db().exec("COMMIT");
  }
  // Puts ten rows at each height and spaces their times one second apart: 100,000 rows cover
  // heights 0 to 9,999.
  void add_history(uint32_t n) {
    (void)w->db().exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
      Hash32 t{};
      std::memcpy(t.data(), &i, 4);
      t[31] = 0xB1;
      (void)w->db().run(
          "INSERT INTO history (txid, height, time, received, sent, fee, label) VALUES (?1, ?2, ?3, 5000, "
          "1000, 10, "
          "NULL)",
          {t, int64_t{i / 10}, int64_t{1'600'000'000} + i});
    }
    (void)w->db().exec("COMMIT");
  }
};

// Created on first use and then kept, so the bare timing pays for the context once and not per
// signature.
const secp256k1_context* sign_ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// What signing a finished transaction costs at the least: one signature hash
// and one ECDSA signature per input.
void bare_signatures(const Transaction& t, const std::vector<consensus::TxOutput>& spent,
                     const std::vector<store::SecretKey>& keys, uint32_t magic) {
  // The id is the same for every input, so it is computed once; only the index and the spent
  // output vary below.
  const auto id = tx::txid(t);
  // spent and keys must run parallel to the inputs and be at least as long.
  for (std::size_t i = 0; i < t.inputs.size(); ++i) {
    const Hash32 h = tx::sighash_v1(magic, id, static_cast<uint32_t>(i), spent[i]);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(sign_ctx(), &sig, h.data(), keys[i].bytes.data(), nullptr, nullptr))
      std::abort();
    benchmark::DoNotOptimize(sig);
  }
}

void BM_Pay500OverBareSignatures(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Books b;
  b.add_coins(500, 100'000);
  const std::string to = *common::address::encode(b.w->params().address_prefix, Hash32{});
  // The coins total 50,000,000, which leaves 200,000 for the fee. 499 coins would leave 100,000,
  // so the payment takes all 500 only when the fee is above that; the check below stops the run
  // otherwise.
  const uint64_t amount = 49'800'000;

  // An untimed trial payment, from which the spent outputs and signing keys for the bare side are
  // gathered in input order.
  auto first = b.ledger->prepare_send(to, amount, {});
  if (!first || first->transaction.inputs.size() != 500) {
    state.SkipWithError("the payment did not take 500 coins");
    return;
  }
  std::vector<consensus::TxOutput> spent;
  std::vector<store::SecretKey> keys;
  for (const auto& in : first->transaction.inputs) {
    const auto* w = in.witness.get<consensus::Witness::Plain>();
    // Finds the address by rebuilding the lock from the public key in the witness; the matching
    // position j is the index to derive the secret key at.
    for (std::size_t j = 0; j < b.locks.size(); ++j)
      if (tx::lock_id_v0(tx::single_key_condition(w->keys[0])) == b.locks[j]) {
        keys.push_back(*store::wallet::derive_chain_key(b.w->keys(), store::KeyChain::Receive,
                                                        static_cast<uint32_t>(j)));
        // Rebuilt by hand, so the amount has to stay equal to the one given to add_coins above.
        consensus::TxOutput o;
        o.amount = 100'000;
        o.lock = b.locks[j];
        spent.push_back(o);
      }
  }
  const uint32_t magic = tx::magic_u32(b.w->params().magic);
  double full = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = b.ledger->prepare_send(to, amount, {});
    const auto t1 = Clock::now();
    // Reuses the trial payment's outputs and keys. The signatures are not verified, so only their
    // cost counts here.
    bare_signatures(p->transaction, spent, keys, magic);
    const auto t2 = Clock::now();
    full += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    // Only the payment is reported as the iteration's time, which is why the benchmark is
    // registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  // A ratio of the two sums, so it needs no division by iterations: 0.26 s over 0.20 s gives 1.3.
  state.counters["ratio"] = bare > 0 ? full / bare : 0;
}
BENCHMARK(BM_Pay500OverBareSignatures)->UseManualTime()->Unit(benchmark::kMillisecond);

// A static object, not a leaked one, so its folder is removed at exit.
Books& big_books() {
  static Books b;
  // The initializer of a static runs once, so both large benchmarks share one filled wallet and
  // whichever runs first fills it before its timed loop.
  static const bool filled = [] {
    b.add_coins(100'000, 50'000);
    b.add_history(100'000);
    return true;
  }();
  (void)filled;
  return b;
}

void BM_Balances100k(benchmark::State& state) {
  Books& b = big_books();
  for (auto _ : state) benchmark::DoNotOptimize(b.ledger->balances());
}
BENCHMARK(BM_Balances100k)->Unit(benchmark::kMillisecond);

void BM_History100k(benchmark::State& state) {
  Books& b = big_books();
  for (auto _ : state) benchmark::DoNotOptimize(b.ledger->history(100'000));
}
BENCHMARK(BM_History100k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the payment on their own, to see where its time goes.
void BM_Fund500(benchmark::State& state) {
  Books b;
  b.add_coins(500, 100'000);
  // The same amount and coins as the full payment, so that the figures can be compared.
  for (auto _ : state) benchmark::DoNotOptimize(b.ledger->fund_transaction(49'800'000, 41, {}));
}
BENCHMARK(BM_Fund500)->Unit(benchmark::kMillisecond);

void BM_SignInputs500(benchmark::State& state) {
  Books b;
  b.add_coins(500, 100'000);
  // Funded once outside the loop, so the iterations sign the same coins and time no selection.
  auto f = b.ledger->fund_transaction(49'800'000, 41, {});
  consensus::TxOutput out;
  out.amount = 49'800'000;
  for (auto _ : state) {
    // Handed over as a callable, so the ledger is asked for plans only if sign_inputs calls it.
    auto plans = [&] { return b.ledger->inheritance_plans(); };
    benchmark::DoNotOptimize(sign_inputs(*b.w, plans, f->coins, {out}, {}));
  }
}
BENCHMARK(BM_SignInputs500)->Unit(benchmark::kMillisecond);

}  // namespace
