// Transaction decoding and ids, and the per-input spend check beside the raw
// libsecp256k1 verification it is built on (goal: at most 1.10x the raw verify).
// Two baselines: verification with key and signature parsed beforehand, and
// verification from the bytes an input carries (key decompression included).
#include <benchmark/benchmark.h>

#include "components/common/codec.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

// n inputs of one key and one signature each, m pay outputs.
Bytes encoded_tx(std::size_t n, std::size_t m) {
  Transaction t;
  const auto k = testing::test_key(1);
  for (std::size_t i = 0; i < n; ++i) {
    Hash32 prev = testing::filled32(static_cast<uint8_t>(i));
    t.inputs.push_back({{prev, static_cast<uint32_t>(i)}, Witness::Plain{1, {k.pub}, {{0, Sig64{}}}}});
  }
  for (std::size_t i = 0; i < m; ++i)
    t.outputs.push_back(testing::pay_output(1000 + i, testing::filled32(7)));
  Bytes b;
  t.encode(b);
  return b;
}

void decode_and_txid(benchmark::State& state, std::size_t n, std::size_t m) {
  const Bytes b = encoded_tx(n, m);
  for (auto _ : state) {
    auto t = common::codec::decode_all(b, Transaction::decode);
    benchmark::DoNotOptimize(tx::txid(*t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_DecodeTxid_1in_2out(benchmark::State& s) { decode_and_txid(s, 1, 2); }
void BM_DecodeTxid_50in_50out(benchmark::State& s) { decode_and_txid(s, 50, 50); }
BENCHMARK(BM_DecodeTxid_1in_2out);
BENCHMARK(BM_DecodeTxid_50in_50out);

struct SignedSpend {
  Transaction t;
  Txid txid;
  TxOutput spent;
};

SignedSpend signed_spend() {
  const auto k = testing::test_key(3);
  SignedSpend s;
  s.t.outputs.push_back(testing::pay_output(900, testing::filled32(1)));
  s.t.inputs.push_back({{testing::filled32(2), 0}, Witness::Plain{1, {k.pub}, {}}});
  s.spent = testing::pay_output(1000, tx::lock_id_v0(tx::single_key_condition(k.pub)));
  s.txid = tx::txid(s.t);
  const Params& p = Params::for_network(common::Network::Regtest);
  const Hash32 h = tx::sighash_v1(tx::magic_u32(p.magic), s.txid, 0, s.spent);
  std::get<Witness::Plain>(s.t.inputs[0].witness.form).signatures = {{0, testing::sign(k, h)}};
  return s;
}

// Lock id, signature hash, key and signature parsing and verification of one input.
void BM_InputSpendCheck(benchmark::State& state) {
  const SignedSpend s = signed_spend();
  const Params& p = Params::for_network(common::Network::Regtest);
  for (auto _ : state) {
    auto r = validate::check_input_spend(s.t, s.txid, 0, s.spent, p);
    if (!r) state.SkipWithError("spend refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InputSpendCheck);

// The same with the key parsed afresh each time, as for a key the sanity
// check has not met yet.
void BM_InputSpendCheckColdKey(benchmark::State& state) {
  const SignedSpend s = signed_spend();
  const Params& p = Params::for_network(common::Network::Regtest);
  for (auto _ : state) {
    ecdsa::forget_parsed_keys();
    auto r = validate::check_input_spend(s.t, s.txid, 0, s.spent, p);
    if (!r) state.SkipWithError("spend refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InputSpendCheckColdKey);

// libsecp256k1 verification alone, key and signature parsed beforehand.
void BM_RawSecp256k1Verify(benchmark::State& state) {
  const auto k = testing::test_key(3);
  const Hash32 h = testing::filled32(0x5A);
  const Sig64 compact = testing::sign(k, h);
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_signature_parse_compact(ecdsa::context(), &sig, compact.data());
  const secp256k1_pubkey pk = *ecdsa::parse_key(k.pub);
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ecdsa::context(), &sig, h.data(), &pk));
  }
}
BENCHMARK(BM_RawSecp256k1Verify);

// The same from the 33 and 64 bytes an input carries: key decompression included.
void BM_RawSecp256k1ParseAndVerify(benchmark::State& state) {
  const auto k = testing::test_key(3);
  const Hash32 h = testing::filled32(0x5A);
  const Sig64 compact = testing::sign(k, h);
  for (auto _ : state) {
    secp256k1_pubkey pk;
    secp256k1_ecdsa_signature sig;
    int ok = secp256k1_ec_pubkey_parse(ecdsa::context(), &pk, k.pub.data(), k.pub.size());
    ok &= secp256k1_ecdsa_signature_parse_compact(ecdsa::context(), &sig, compact.data());
    ok &= secp256k1_ecdsa_verify(ecdsa::context(), &sig, h.data(), &pk);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RawSecp256k1ParseAndVerify);

}  // namespace
