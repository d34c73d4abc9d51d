// The transaction rules on typical and worst-case shapes: a signed payment
// (one ECDSA verification dominates), a new stake (one BLS verification and
// the finality signing hash), and 2,000 inputs (the duplicate set, view
// lookups and one txid for all of them).
#include <benchmark/benchmark.h>

#include "components/common/hash.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/ffg_signing.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

// Times the sanity rules and the input rules on three prepared cases. A builder returns a
// transaction together with the view that holds the coins it spends. payment and new_stake only
// choose outputs and leave the coin and the signature to signed_spend, while many_inputs fills its
// own view and needs no signature. run_inputs puts a case through both checks once, then repeats
// the input check alone.
constexpr uint64_t kCoin = 100'000'000;

const Params& regtest() { return Params::for_network(Network::Regtest); }

struct Case {
  Transaction tx;
  CoinView view;
};

Hash32 key_lock(const testing::TestKey& k) { return tx::lock_id_v0(tx::single_key_condition(k.pub)); }

// One coin of key 1 spent into `outputs`, signed.
Case signed_spend(std::vector<TxOutput> outputs) {
  Case c;
  const auto k = testing::test_key(1);
  const OutPoint prev{testing::filled32(1), 0};
  const TxOutput spent = testing::pay_output(100 * kCoin, key_lock(k));
  c.view[prev] = Coin{spent, 10, false};
  c.tx.inputs.push_back({prev, Witness{}});
  c.tx.outputs = std::move(outputs);
  // The hash takes in the txid, so the outpoint and the outputs must be final by now; only the
  // witness is set afterwards. It also takes in the spent output, which must be the one stored in
  // the view.
  const Hash32 h = tx::sighash_v1(tx::magic_u32(regtest().magic), tx::txid(c.tx), 0, spent);
  c.tx.inputs[0].witness = Witness::Plain{1, {k.pub}, {{0, testing::sign(k, h)}}};
  return c;
}

Case payment() {
  const auto to = key_lock(testing::test_key(2));
  // 60 + 39 of the 100 coins are paid out, leaving 1 coin as the fee.
  return signed_spend({testing::pay_output(60 * kCoin, to), testing::pay_output(39 * kCoin, to)});
}

Case new_stake() {
  ByteArray<32> b{};
  b[0] = 0x1f;
  b[31] = 1;
  const auto sk = BlsSecretKey::from_bytes(b);
  OutputKind::Stake s;
  s.voting_key = testing::test_key(3).pub;
  s.reward_lock = testing::filled32(0x77);
  s.finality_key = ffg::bls_public_key(*sk);
  const Hash32 lock = key_lock(testing::test_key(2));
  const uint64_t amount = 50 * kCoin;
  // The deposit signature covers the finality key, lock, reward lock and amount. The output below
  // must carry these same values, so lock and amount are kept in locals used by both.
  const auto msg = tx::deposit_message(s.finality_key, lock, s.reward_lock, amount);
  s.deposit_signature = ffg::bls_sign(*sk, ffg_signing_hash(regtest(), "deposit", msg));
  return signed_spend({TxOutput{amount, lock, OutputKind{s}}});
}

// 2,000 coins under a reserved lock version, revealed without signatures.
Case many_inputs() {
  Case c;
  c.tx.version = 3;
  const Bytes body;
  // The version in this tag and the 3 in Witness::Program must agree, and body goes into both, so
  // that what each input reveals hashes to the lock of its coin.
  const Hash32 lock = common::hash::tagged_hash("TLWK/lock/v3", body);
  for (uint32_t i = 0; i < 2000; ++i) {
    // The cast to uint8_t repeats the txid every 256 inputs, and the index keeps the outpoints
    // distinct: inputs 0 and 256 share a txid but have indexes 0 and 256. Equal outpoints would be
    // duplicates and would also overwrite each other in the view.
    const OutPoint prev{testing::filled32(static_cast<uint8_t>(i)), i};
    c.view[prev] = Coin{testing::pay_output(1000, lock), 10, false};
    c.tx.inputs.push_back({prev, Witness::Program{3, body, {}}});
  }
  // 2,000 coins of 1,000 make 2,000,000, so this leaves a fee of 1,000.
  c.tx.outputs.push_back(testing::pay_output(1'999'000, key_lock(testing::test_key(2))));
  return c;
}

void run_inputs(benchmark::State& state, const Case& c) {
  if (!validate::check_tx_sanity(c.tx) || !validate::check_tx_inputs(c.tx, c.view, 500, regtest())) {
    state.SkipWithError("case does not pass");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(validate::check_tx_inputs(c.tx, c.view, 500, regtest()));
}

void BM_Inputs_Payment(benchmark::State& s) { run_inputs(s, payment()); }
void BM_Inputs_NewStake(benchmark::State& s) { run_inputs(s, new_stake()); }
void BM_Inputs_2000Inputs(benchmark::State& s) { run_inputs(s, many_inputs()); }
BENCHMARK(BM_Inputs_Payment);
BENCHMARK(BM_Inputs_NewStake);
BENCHMARK(BM_Inputs_2000Inputs);

void BM_Sanity_Payment(benchmark::State& state) {
  const Case c = payment();
  for (auto _ : state) benchmark::DoNotOptimize(validate::check_tx_sanity(c.tx));
}
void BM_Sanity_2000Inputs(benchmark::State& state) {
  const Case c = many_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(validate::check_tx_sanity(c.tx));
}
BENCHMARK(BM_Sanity_Payment);
BENCHMARK(BM_Sanity_2000Inputs);

// The part of a new stake's check that is not the BLS verification.
void BM_DepositSigningHash(benchmark::State& state) {
  // Only the length matters: it is that of a real deposit message, and nothing verifies the
  // result.
  const ByteArray<tx::kDepositMessageSize> msg{};
  for (auto _ : state) benchmark::DoNotOptimize(ffg_signing_hash(regtest(), "deposit", msg));
}
BENCHMARK(BM_DepositSigningHash);

}  // namespace
