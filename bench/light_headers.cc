// The light client's header path: adding headers to headers.db beside the
// bare header checks of the same headers (the rest is the store's SQLite
// share), and a header sync from a node on loopback beside the same store
// fed in-process; each figure with its baseline from the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "bench/side_by_side.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/rules/validate_block.h"
#include "components/light/fake_node_testing.h"
#include "components/light/headers.h"
#include "components/light/headers_testing.h"
#include "components/light/source.h"

using namespace tallwick;
namespace sql = tallwick::light::sql;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const std::vector<consensus::HeaderWithProof>& headers(std::size_t n) {
  static std::map<std::size_t, std::vector<consensus::HeaderWithProof>> made;
  auto& v = made[n];
  if (v.empty()) v = light::testing::chain(n);
  return v;
}

void feed(light::HeaderStore& s, const std::vector<consensus::HeaderWithProof>& all) {
  for (std::size_t i = 1; i < all.size(); i += 2'000) {
    std::vector<consensus::HeaderWithProof> run(all.begin() + i,
                                                all.begin() + std::min(all.size(), i + 2'000));
    if (!s.add_headers(run, light::testing::test_now())) std::abort();
  }
}

// The header rules alone: context, proof and timing, on a history kept in memory.
void bare_checks(const std::vector<consensus::HeaderWithProof>& all) {
  const auto& p = light::testing::regtest();
  auto engines = consensus::PowEngines::new_(1, 2);
  light::LightPowContext ctx(engines);
  consensus::PowHistory history;
  history.next_height = 1;
  std::vector<uint64_t> times{all[0].header.time};
  const auto genesis_id = light::testing::id_of(all[0]);
  for (std::size_t h = 1; h < all.size(); ++h) {
    const auto& e = all[h];
    const consensus::HeaderContext context{times, history, genesis_id};
    auto pow = consensus::validate::check_header(e.header, e.proof, e.header.prev_id, context,
                                                 light::testing::test_now(), ctx, p);
    if (!pow) std::abort();
    auto work = consensus::validate::check_header_timing(e.header, all[h - 1].header, h - 1, history, p);
    if (!work) std::abort();
    benchmark::DoNotOptimize(consensus::merged::block_seed(e.header, **pow));
    if (!history.push_header(e.header, h, genesis_id)) std::abort();
    times.push_back(e.header.time);
    if (times.size() > 11) times.erase(times.begin());
  }
}

struct Row {
  Bytes hash, header, work, back, proof_hash;
  int64_t height = 0;
};

// The rows a store wrote past the genesis, in height order.
std::vector<Row> stored_rows(light::HeaderStore& s) {
  std::vector<Row> out;
  sql::Stmt st = *s.db().prepare(
      "SELECT hash, height, header, work, last_of_algo, proof_hash FROM headers WHERE height > 0 ORDER BY "
      "height");
  while (*st.step())
    out.push_back({st.blob(0), st.blob(2), st.blob(3), st.blob(4), st.blob(5), st.integer(1)});
  return out;
}

bool ok(int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; }

// SQLite alone: the same rows written to a fresh store with one prepared
// statement, 2,000 to a transaction, and the tip moved once per run.
void sqlite_floor(sqlite3* db, const std::vector<Row>& rows) {
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* tip = nullptr;
  if (!ok(sqlite3_prepare_v2(db,
                             "INSERT INTO headers (hash, height, header, work, last_of_algo, proof_hash, "
                             "last_merged, seed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?6)",
                             -1, &ins, nullptr)) ||
      !ok(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('best', ?1)", -1, &tip,
                             nullptr)))
    std::abort();
  auto blob = [](sqlite3_stmt* st, int i, const Bytes& b) {
    if (!ok(sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_STATIC))) std::abort();
  };
  for (std::size_t i = 0; i < rows.size(); i += 2'000) {
    if (!ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr))) std::abort();
    const std::size_t end = std::min(rows.size(), i + 2'000);
    for (std::size_t k = i; k < end; ++k) {
      const Row& r = rows[k];
      blob(ins, 1, r.hash);
      sqlite3_bind_int64(ins, 2, r.height);
      blob(ins, 3, r.header);
      blob(ins, 4, r.work);
      blob(ins, 5, r.back);
      blob(ins, 6, r.proof_hash);
      if (!ok(sqlite3_step(ins))) std::abort();
      sqlite3_reset(ins);
    }
    blob(tip, 1, rows[end - 1].hash);
    if (!ok(sqlite3_step(tip))) std::abort();
    sqlite3_reset(tip);
    if (!ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr))) std::abort();
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(tip);
}

void BM_AddHeaders(benchmark::State& state) {
  const auto& all = headers(static_cast<std::size_t>(state.range(0)));
  double store = 0, bare = 0, store_cpu = 0, bare_cpu = 0, floor = 0;
  std::vector<Row> rows;
  for (auto _ : state) {
    light::testing::TempDir d;
    auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
    if (!s) std::abort();
    double c0 = thread_cpu();
    store += bench::seconds_of([&] { feed(*s, all); });
    double c1 = thread_cpu();
    bare += bench::seconds_of([&] { bare_checks(all); });
    double c2 = thread_cpu();
    store_cpu += c1 - c0;
    bare_cpu += c2 - c1;
    if (rows.empty()) rows = stored_rows(*s);
    light::testing::TempDir fd;
    auto f = light::HeaderStore::open(fd.db(), light::testing::regtest());
    if (!f) std::abort();
    floor += bench::seconds_of([&] { sqlite_floor(f->db().raw(), rows); });
  }
  // Wall time includes waiting for the disk's syncs at each commit.
  state.counters["cpu_ratio"] = store_cpu / bare_cpu;
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(all.size() - 1);
  state.counters["headers_per_s"] = n / store;
  state.counters["bare_headers_per_s"] = n / bare;
  state.counters["ratio"] = store / bare;
  state.counters["sqlite_share"] = (store - bare) / store;
  // What SQLite alone takes of the store's time, and the ratio the store
  // would have if its own code cost nothing beyond the checks and SQLite.
  state.counters["sqlite_floor_share"] = floor / store;
  state.counters["floor_ratio"] = (bare + floor) / bare;
}
BENCHMARK(BM_AddHeaders)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncFromNode(benchmark::State& state) {
  const auto& all = headers(10'000);
  light::testing::FakeNode node(light::testing::regtest(), all);
  double synced = 0, fed = 0;
  for (auto _ : state) {
    {
      light::testing::TempDir d;
      auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
      if (!s) std::abort();
      light::LightSource src(std::move(*s), {node.addr()});
      synced += bench::seconds_of([&] {
        if (!src.sync_headers()) std::abort();
      });
    }
    light::testing::TempDir d;
    auto s = light::HeaderStore::open(d.db(), light::testing::regtest());
    if (!s) std::abort();
    fed += bench::seconds_of([&] { feed(*s, all); });
  }
  state.counters["sync_s"] = synced / static_cast<double>(state.iterations());
  state.counters["in_process_s"] = fed / static_cast<double>(state.iterations());
  state.counters["ratio"] = synced / fed;
}
BENCHMARK(BM_SyncFromNode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
