// Unlocking a wallet: opening the password file and deriving the seed and
// the purpose keys, beside bare libargon2 with the same settings plus the
// BIP-39 PBKDF2; opening an encrypted database with its raw key beside a
// plain one; and migrating a 50 MB plain database beside VACUUM INTO.
// Each figure is printed with its baseline from the same run and the ratio.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/rollback_pin.h"

namespace {

using namespace tallwick;
using namespace tallwick::wallet_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "benchmark password";
constexpr char kPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The initializer runs on the first call only, so the folder is emptied once per process and later
// calls just return its path. Files therefore last from one benchmark run to the next, which
// BM_Migrate50MB relies on to keep its template. The process id keeps two benches running at once
// apart.
fs::path bench_dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tw-bench-unlock-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// The phrase is the PBKDF2 password and "mnemonic" alone, 8 bytes, is the salt, with nothing
// appended for a passphrase. `sizeof kPhrase - 1` leaves out the terminating zero, which would
// change the seed.
Secret<64> bip39_seed() {
  Secret<64> seed;
  PKCS5_PBKDF2_HMAC(kPhrase, sizeof kPhrase - 1, reinterpret_cast<const unsigned char*>("mnemonic"), 8, 2048,
                    EVP_sha512(), 64, seed.data());
  return seed;
}

// Each iteration times two legs back to back, t0 to t1 for the unlock and t1 to t2 for the bare
// functions, so both meet the same machine conditions. The library's own time column covers both
// legs together; the counters tell them apart.
void BM_Unlock(benchmark::State& state) {
  const fs::path path = bench_dir() / "wallet.json";
  // A repeated run in the same process finds the earlier wallet.json here. Removing a file that
  // does not exist is no error, so the first run passes too.
  fs::remove(path);
  if (!keystore::create(path, Bytes(16, 0), kPassword, common::Network::Mainnet, DEFAULT_KDF_PARAMS, 3)) {
    state.SkipWithError("create failed");
    return;
  }
  const Bytes salt(16, 7);
  double unlock = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto opened = keystore::open(path, kPassword, common::Network::Mainnet);
    // The seed comes from kPhrase, not from `opened`, and the bare leg calls the same function, so
    // the PBKDF2 cost is equal on both sides.
    Secret<64> seed = bip39_seed();
    WalletSeed ws = hd::make_seed(seed, common::Network::Mainnet);
    AtRestKey at_rest_key = at_rest::derive_key(seed, "mainnet");
    benchmark::DoNotOptimize(at_rest::sqlcipher_key(at_rest_key, "wallet.db"));
    benchmark::DoNotOptimize(hd::purpose_key<32>(seed, "tallwick/wallet-safety/v1"));
    benchmark::DoNotOptimize(hd::purpose_key<32>(seed, "tallwick/wallet-safety-pin/v1"));
    benchmark::DoNotOptimize(hd::swap_note_rows_key(seed, common::Network::Mainnet));
    benchmark::DoNotOptimize(hd::finality_vote_key(ws));
    benchmark::DoNotOptimize(opened);
    auto t1 = Clock::now();
    uint8_t key[32];
    // These are the settings the wallet file was created with; the ratio means something only
    // while the two stay the same.
    argon2id_hash_raw(DEFAULT_KDF_PARAMS.iterations, DEFAULT_KDF_PARAMS.memory_kib,
                      DEFAULT_KDF_PARAMS.parallelism, kPassword, sizeof kPassword - 1, salt.data(),
                      salt.size(), key, sizeof key);
    benchmark::DoNotOptimize(bip39_seed());
    benchmark::DoNotOptimize(key);
    auto t2 = Clock::now();
    unlock += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["unlock_ms"] = 1000 * unlock / n;
  state.counters["bare_argon2_pbkdf2_ms"] = 1000 * bare / n;
  state.counters["ratio"] = unlock / bare;
}
BENCHMARK(BM_Unlock)->Unit(benchmark::kMillisecond)->Iterations(10);

// With no callback, the rows of a SELECT are computed and dropped.
void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BM_OpenEncrypted(benchmark::State& state) {
  const fs::path enc = bench_dir() / "open.db", plain = bench_dir() / "plain.db";
  AtRestKey key = at_rest::derive_key(bip39_seed(), "mainnet");
  {
    // IF NOT EXISTS lets a repeated run reuse the files, and the block's end drops both handles
    // before timing starts.
    auto c = at_rest::encrypt_history(key, enc, false);
    exec(c->get(), "CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);");
    auto p = at_rest::open_connection(plain);
    exec(p->get(), "CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);");
  }
  double keyed = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = at_rest::encrypt_history(key, enc, true);
    benchmark::DoNotOptimize(c);
    // Replacing the connection before t1 is read puts giving it up inside the timed span, as is
    // done for `p` below.
    c = at_rest::Connection();
    auto t1 = Clock::now();
    auto p = at_rest::open_connection(plain);
    // SQLite puts off reading a database file until a statement needs it, so this query makes the
    // plain open really read the schema.
    exec(p->get(), "SELECT COUNT(*) FROM sqlite_master");
    p = at_rest::Connection();
    auto t2 = Clock::now();
    keyed += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["keyed_open_ms"] = 1000 * keyed / n;
  state.counters["plain_open_ms"] = 1000 * bare / n;
  state.counters["ratio"] = keyed / bare;
}
BENCHMARK(BM_OpenEncrypted)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Migrate50MB(benchmark::State& state) {
  const fs::path templ = bench_dir() / "template.db", db = bench_dir() / "wallet.db",
                 vac = bench_dir() / "vacuum.db";
  // Built once per process. Each row holds 200 random bytes and 16 hex digits, so 220,000 rows
  // carry about 47.5 MB before SQLite's own overhead.
  if (!fs::exists(templ)) {
    auto c = at_rest::open_connection(templ);
    exec(c->get(),
         "CREATE TABLE coins (k INTEGER PRIMARY KEY, txid BLOB, note TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 220000) "
         "INSERT INTO coins SELECT i, randomblob(200), hex(randomblob(8)) FROM n;");
  }
  AtRestKey key = at_rest::derive_key(bip39_seed(), "mainnet");
  const double mb = static_cast<double>(fs::file_size(templ)) / 1e6;
  double migrate = 0, vacuum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each migration needs a fresh plain copy, and VACUUM INTO refuses a target that already has
    // content. The copying stays out of both the library's time and the t0 to t2 spans.
    fs::remove(db);
    fs::remove(vac);
    fs::copy_file(templ, db);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto c = at_rest::encrypt_history(key, db, false);
    if (!c) state.SkipWithError(c.error().text().c_str());
    c = at_rest::Connection();
    auto t1 = Clock::now();
    auto p = at_rest::open_connection(templ);
    exec(p->get(), ("VACUUM INTO '" + at_rest::quote_sql_text(vac.native()) + "'").c_str());
    p = at_rest::Connection();
    auto t2 = Clock::now();
    migrate += seconds(t1 - t0);
    vacuum += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["db_MB"] = mb;
  // Size times iterations over total seconds: 50 MB migrated 3 times in 1.5 s gives 100 MB/s. The
  // ratio below divides times, not rates, so above 1 means migrating is the slower.
  state.counters["migrate_MB_per_s"] = mb * n / migrate;
  state.counters["vacuum_into_MB_per_s"] = mb * n / vacuum;
  state.counters["ratio"] = migrate / vacuum;
}
BENCHMARK(BM_Migrate50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
