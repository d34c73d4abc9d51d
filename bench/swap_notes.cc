// The worst-case recovery-note search of a restore: a note in one of the
// wallet's own transactions that opens under none of the numbers tried, with
// the highest number known at the cap, so every swap number (2^20 of them) is
// tried. Goal: under 1 s on one core. Beside it, in the same iteration, the
// same lean search on the bare primitives: per number the one-block HKDF
// expand as an HMAC resumed from saved SHA-256 pad states, and ChaCha20 over
// the note's first two bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "components/wallet-core/ledger/swap_notes.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// How many numbers pass the two-byte check of the note: what the bare search
// finds, so that none of it can be left out.
uint32_t bare_search(const ByteArray<64>& seed, const ByteArray<80>& note) {
  uint8_t prk[32];
  unsigned int len = 0;
  const uint8_t zeros[32] = {};
  HMAC(EVP_sha256(), zeros, sizeof zeros, seed.data(), seed.size(), prk, &len);
  SHA256_CTX inner, outer;
  uint8_t pad[SHA256_CBLOCK];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = (i < 32 ? prk[i] : 0) ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = (i < 32 ? prk[i] : 0) ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  const char prefix[] = "tallwick/swap-note/v1/testnet/";
  uint8_t info[64];
  std::memcpy(info, prefix, sizeof prefix - 1);
  const uint8_t nonce[12] = {};
  uint32_t passed = 0;
  for (uint32_t n = 0; n < ledger::kSwapNumberLimit; ++n) {
    char digits[10];
    int d = 0;
    for (uint32_t v = n; d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    std::size_t used = sizeof prefix - 1;
    while (d > 0) info[used++] = static_cast<uint8_t>(digits[--d]);
    info[used++] = 0x01;
    SHA256_CTX st = inner;
    SHA256_Update(&st, info, used);
    uint8_t key[32];
    SHA256_Final(key, &st);
    st = outer;
    SHA256_Update(&st, key, sizeof key);
    SHA256_Final(key, &st);
    uint8_t head[2] = {note[0], note[1]};
    crypto_stream_chacha20_ietf_xor_ic(head, head, 2, nonce, 0, key);
    passed += head[0] >= 0x10 && head[0] <= 0x13 && (head[1] == 2 || head[1] == 3);
  }
  return passed;
}

void BM_WorstCaseNoteSearch(benchmark::State& state) {
  ByteArray<64> seed{};
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(7 * i + 1);
  const store::KeySet keys(seed, common::Network::Testnet);
  consensus::Transaction t;
  ByteArray<80> junk{};
  for (std::size_t i = 0; i < 80; ++i) junk[i] = static_cast<uint8_t>(i * 13 + 5);
  t.outputs.push_back({1000, Hash32{1}, {}});
  t.outputs.push_back({0, Hash32{}, *consensus::OutputKind::data(junk)});
  const uint32_t first_unused = ledger::kSwapNumberLimit;  // the cap
  double work = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto found = ledger::find_swap_note(keys, t, junk, first_unused);
    benchmark::DoNotOptimize(found);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare_search(seed, junk));
    const auto t2 = Clock::now();
    work += seconds(t0, t1);
    bare += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["numbers"] = ledger::kSwapNumberLimit;
  state.counters["bare_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bare > 0 ? work / bare : 0;
}
BENCHMARK(BM_WorstCaseNoteSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
