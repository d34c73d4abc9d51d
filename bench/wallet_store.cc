// The wallet store's slow paths beside the bare work they cannot avoid.
// Create and open (goal at most 1.10 x) against one Argon2id of the password
// file's default settings plus the BIP-39 PBKDF2 of the phrase, both timed in
// the same iteration. The top-up of 1,000 addresses in keys per second
// against bare libsecp256k1 normal child derivation from one parent key.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/wallet.h"
#include "platform/bitcoin/bip32.h"
#include "platform/bitcoin/bip39.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::store;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

constexpr char kPhrase[] = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr char kPassword[] = "bench password";

fs::path fresh_dir() {
  char tmpl[] = "/tmp/tw-bench-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The password file's key function and the phrase's seed, nothing else.
void bare_keys() {
  const KdfParams p = DEFAULT_KDF_PARAMS;
  uint8_t salt[16] = {1}, out[32];
  argon2id_hash_raw(p.iterations, p.memory_kib, p.parallelism, kPassword, sizeof kPassword - 1, salt,
                    sizeof salt, out, sizeof out);
  benchmark::DoNotOptimize(out);
  benchmark::DoNotOptimize(platform::bitcoin::bip39::phrase_to_seed(kPhrase));
}

void report(benchmark::State& state, double work, double bare) {
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? work / bare : 0;
}

// Times `step` (a wallet operation) and the bare keys in turn in every
// iteration, so that a busy machine slows both alike.
template <class Step>
void against_bare_keys(benchmark::State& state, Step&& step) {
  double work = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto w = step();
    const auto t1 = Clock::now();
    bare_keys();
    const auto t2 = Clock::now();
    if (!w) state.SkipWithError(w.error().text().c_str());
    work += seconds(t0, t1);
    bare += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  report(state, work, bare);
}

void BM_CreateOverBareKeys(benchmark::State& state) {
  const fs::path root = fresh_dir();
  int n = 0;
  against_bare_keys(state, [&] {
    return session::create(root / std::to_string(n++), common::Network::Regtest, kPhrase, kPassword,
                           DEFAULT_KDF_PARAMS, true);
  });
  fs::remove_all(root);
}
BENCHMARK(BM_CreateOverBareKeys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenOverBareKeys(benchmark::State& state) {
  const fs::path root = fresh_dir();
  (void)session::create(root / "w", common::Network::Regtest, kPhrase, kPassword, DEFAULT_KDF_PARAMS, true);
  against_bare_keys(state, [&] { return session::open(root / "w", common::Network::Regtest, kPassword); });
  fs::remove_all(root);
}
BENCHMARK(BM_OpenOverBareKeys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000 normal children of one parent: HMAC-SHA512, the tweak and the public key.
void bare_children(const platform::bitcoin::bip32::ExtendedKey& parent, int count) {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (int i = 0; i < count; ++i) {
    uint8_t data[37], out[64];
    std::copy(parent.public_key.begin(), parent.public_key.end(), data);
    for (int s = 0; s < 4; ++s) data[33 + s] = static_cast<uint8_t>(i >> (24 - 8 * s));
    unsigned len = 64;
    HMAC(EVP_sha512(), parent.chain_code.data(), 32, data, sizeof data, out, &len);
    uint8_t key[32];
    std::copy(parent.secret.begin(), parent.secret.end(), key);
    int ok = secp256k1_ec_seckey_tweak_add(ctx, key, out);
    secp256k1_pubkey pk;
    ok &= secp256k1_ec_pubkey_create(ctx, &pk, key);
    benchmark::DoNotOptimize(ok);
    uint8_t ser[33];
    size_t slen = 33;
    secp256k1_ec_pubkey_serialize(ctx, ser, &slen, &pk, SECP256K1_EC_COMPRESSED);
    benchmark::DoNotOptimize(ser);
  }
}

void BM_TopUpThousandAddresses(benchmark::State& state) {
  const fs::path root = fresh_dir();
  const auto seed = *platform::bitcoin::bip39::phrase_to_seed(kPhrase);
  Wallet w =
      std::move(*Wallet::open_database_at(root / "wallet.db", common::Network::Regtest, seed, true, true));
  auto master = platform::bitcoin::bip32::master_from_seed(seed);
  auto parent =
      platform::bitcoin::bip32::derive_path(*master, *platform::bitcoin::bip32::parse_path("m/44'/1'/0'/0"));
  double work = 0, bare = 0;
  for (auto _ : state) {
    // Rows 0 to 18 and a used row 979: the top-up derives indexes 20 to 999.
    (void)w.db().exec(
        "DELETE FROM addresses WHERE chain = 0 AND idx >= 19;"
        "INSERT INTO addresses (chain, idx, lock, used) VALUES (0, 979, zeroblob(32), 1)");
    (void)w.db().exec("BEGIN IMMEDIATE");
    const auto t0 = Clock::now();
    auto r = w.top_up_addresses();
    const auto t1 = Clock::now();
    (void)w.db().exec("COMMIT");
    bare_children(*parent, 980);
    const auto t2 = Clock::now();
    if (!r) state.SkipWithError(r.error().text().c_str());
    work += seconds(t0, t1);
    bare += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["keys_per_s"] = benchmark::Counter(980.0 * static_cast<double>(state.iterations()) / work);
  state.counters["bare_keys_per_s"] =
      benchmark::Counter(980.0 * static_cast<double>(state.iterations()) / bare);
  report(state, work, bare);
  fs::remove_all(root);
}
BENCHMARK(BM_TopUpThousandAddresses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
