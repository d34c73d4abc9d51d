// The dispatcher and the command frame beside the bare work they wrap, in one
// run: `app_version` answered in place beside building and writing its JSON;
// `status` through the handler pool beside the bare core call plus the JSON
// writer and beside an empty handler's round trip through the same pool; the
// name lookup beside one string comparison. Each figure is
// printed with its baseline and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/records.h"
#include "apps/wallet/app-core/version.h"
#include "apps/wallet/shell/dispatch.h"
#include "components/node/services/node.h"
#include "components/node/store/chain_testing.h"
#include "components/wallet-core/store/store_testing.h"

namespace {

using namespace tallwick;
namespace fs = std::filesystem;
namespace json = tallwick::common::json;
using Steady = std::chrono::steady_clock;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

class BenchContext final : public shell::Context {
 public:
  BenchContext(shell::HandlerPool& pool, std::shared_ptr<app_core::AppCore> core)
      : Context(pool), core_(std::move(core)) {}
  std::shared_ptr<app_core::AppCore> core() const override { return core_; }
  // Reports success and changes nothing, as there is no screen behind this context.
  bool set_screen_protected(std::string_view, bool) override { return true; }

 private:
  std::shared_ptr<app_core::AppCore> core_;
};

struct Fixture {
  // The process id keeps the folders of two runs at the same time apart.
  fs::path root = fs::temp_directory_path() / ("tw-bench-app-commands-" + std::to_string(::getpid()));
  // CoinsFixture builds its context on this pool too, so both fixtures post to the same four
  // threads.
  shell::HandlerPool* pool = new shell::HandlerPool(4);  // its threads outlive the run
  std::shared_ptr<app_core::AppCore> core;
  std::unique_ptr<BenchContext> ctx;
  Fixture() {
    fs::remove_all(root);
    auto node = std::make_shared<node::Node>(node::chain::testing::memory_chain());
    app_core::CoreOptions o;
    const fs::path pins = root / "pins";
    // The path passed in is ignored: pins stay under root and are deleted with it. The lambda
    // copies `pins` because the core may call it after this constructor's locals are gone.
    o.pin_store = [pins](const fs::path&) { return std::make_shared<wallet_core::FolderStore>(pins); };
    core = app_core::AppCore::new_full(node, root / "wallet", {8, 1, 1}, o);
    ctx = std::make_unique<BenchContext>(*pool, core);
  }
  ~Fixture() {
    // The context holds a share of the core, so both are let go before the folder the core was
    // given is deleted.
    ctx.reset();
    core.reset();
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A confirmed wallet holding 10,000 coins, with a context of its own.
struct CoinsFixture {
  // A root and a core of its own, so the 10,000 coins do not weigh on what the other benchmarks
  // measure through Fixture.
  fs::path root = fs::temp_directory_path() / ("tw-bench-app-coins-" + std::to_string(::getpid()));
  std::shared_ptr<app_core::AppCore> core;
  std::unique_ptr<BenchContext> ctx;
  // Stays false when a set-up step returns early; the benchmark checks it before it measures.
  bool ready = false;
  CoinsFixture() {
    fs::remove_all(root);
    auto node = std::make_shared<node::Node>(node::chain::testing::memory_chain());
    app_core::CoreOptions o;
    const fs::path pins = root / "pins";
    o.pin_store = [pins](const fs::path&) { return std::make_shared<wallet_core::FolderStore>(pins); };
    core = app_core::AppCore::new_full(node, root / "wallet", {8, 1, 1}, o);
    ctx = std::make_unique<BenchContext>(*fixture().pool, core);
    auto words = core->create_wallet("benchmark password");
    auto quiz = core->backup_quiz();
    if (!words || !quiz) return;
    std::vector<std::string> answers;
    // The quiz gives word positions counted from 1, so position 3 is answered with (*words)[2].
    for (std::size_t p : *quiz) answers.push_back((*words)[p - 1]);
    if (!core->confirm_backup(answers) || !core->dev_mine(1)) return;
    auto planted = core->with_wallet([](wallet_core::store::Wallet& w) {
      const Hash32 lock = *w.receive_address();
      // One transaction around all the inserts, instead of one for each row.
      if (!w.db().exec("BEGIN")) return false;
      for (uint32_t n = 0; n < 10'000; ++n) {
        Hash32 txid{};
        // The two low bytes of n make each txid distinct, which holds up to 65,536 coins: n = 300
        // gives bytes 44 and 1. With distinct txids, every coin can use output index 0.
        txid[0] = static_cast<uint8_t>(n);
        txid[1] = static_cast<uint8_t>(n >> 8);
        txid[31] = 0xC5;
        consensus::TxOutput out{1'000'000, lock, {}};
        Bytes enc;
        consensus::tx::encode_output(enc, out);
        if (!wallet_core::store::testing::insert_coin(w.db(), txid, 0, out.amount, lock, 1, false,
                                                      out.kind.tag(), enc))
          return false;
      }
      return w.db().exec("COMMIT").has_value();
    });
    // Two checks: that with_wallet itself gave a result, and that the lambda inside it returned
    // true.
    ready = planted && *planted;
  }
  ~CoinsFixture() {
    ctx.reset();
    core.reset();
    fs::remove_all(root);
  }
};

CoinsFixture& coins_fixture() {
  static CoinsFixture f;
  return f;
}

// `ours` and `bare` are total seconds over the whole run, turned here into microseconds per
// iteration: 0.5 s over 5,000 iterations shows as 100. The ratio needs no division by n, since it
// would cancel out.
void report(benchmark::State& state, const char* name, double ours, const char* bare_name, double bare) {
  const double n = static_cast<double>(state.iterations());
  state.counters[name] = 1e6 * ours / n;
  state.counters[bare_name] = 1e6 * bare / n;
  state.counters["ratio"] = ours / bare;
}

// The page's side of one call: it looks for the answer for a while before
// it sleeps, as the main loop that takes a real answer is awake anyway.
struct Waiter {
  std::atomic<int> done{0};
  std::string body;
  shell::Responder responder() {
    // The responder keeps a pointer to this Waiter, so the Waiter must outlive the call that
    // delivers the answer.
    return [this](shell::Answer a) {
      body = std::move(a.body);
      // The body is written before this release store, and wait() reads it only after an acquire
      // load has seen 1, so the waiting thread sees the whole string.
      done.store(1, std::memory_order_release);
      done.notify_one();
    };
  }
  std::string wait() {
    for (int i = 0; i < 20000 && !done.load(std::memory_order_acquire); ++i) __builtin_ia32_pause();
    // Sleeps only while `done` is still 0, so an answer that arrived during the spin, or just
    // after it, returns at once. The body is then moved out, which makes a Waiter good for one
    // answer.
    done.wait(0, std::memory_order_acquire);
    return std::move(body);
  }
};

// One call through the dispatcher, waited for.
std::string round_trip(std::string_view name, shell::Context* ctx = nullptr) {
  Waiter w;
  shell::Responder respond = w.responder();
  // Without a ctx the call goes to the shared fixture's context. The payload is an empty JSON
  // object.
  shell::dispatch(ctx ? *ctx : *fixture().ctx, name, platform::webview::PayloadKind::Json, Bytes{'{', '}'},
                  "main", respond);
  return w.wait();
}

// A handler that does nothing, through the same pool and answer.
std::string empty_round_trip() {
  Waiter w;
  fixture().pool->post([respond = w.responder()]() mutable { respond(shell::Answer{true, "null"}); });
  return w.wait();
}

void BM_AppVersion(benchmark::State& state) {
  // Builds the fixture before the loop, so that its set-up does not land in the first iteration's
  // time.
  fixture();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    // The clock is read by hand because one iteration holds both kinds of work; the benchmark's
    // own time covers their sum, and the separate figures appear as counters.
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(round_trip("app_version"));
    auto t1 = Steady::now();
    json::Value v = json::Value::object();
    v.add("version", json::Value::string(app_core::kVersion));
    v.add("network", json::Value::string("regtest"));
    benchmark::DoNotOptimize(json::dump(v));
    auto t2 = Steady::now();
    ours += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "dispatch_us", ours, "bare_json_us", bare);
}
BENCHMARK(BM_AppVersion)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_Status(benchmark::State& state) {
  auto& f = fixture();
  double ours = 0, bare = 0, empty = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(round_trip("status"));
    auto t1 = Steady::now();
    auto s = f.core->status();
    benchmark::DoNotOptimize(json::dump(app_core::records::to_json(*s)));
    auto t2 = Steady::now();
    // The three kinds of work take turns within each iteration, so a slow spell of the machine
    // tends to fall on all of them and not on just one.
    benchmark::DoNotOptimize(empty_round_trip());
    auto t3 = Steady::now();
    ours += seconds(t1 - t0);
    bare += seconds(t2 - t1);
    empty += seconds(t3 - t2);
  }
  report(state, "dispatch_us", ours, "bare_core_json_us", bare);
  const double n = static_cast<double>(state.iterations());
  state.counters["empty_round_trip_us"] = 1e6 * empty / n;
  // With 30 us for dispatch, 10 for the bare call and 15 for the empty round trip, this gives 20
  // over bare, and the next counter 15 over empty.
  state.counters["over_bare_us"] = 1e6 * (ours - bare) / n;
  state.counters["over_empty_us"] = 1e6 * (ours - empty) / n;
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_OverviewOf10kCoins(benchmark::State& state) {
  auto& f = coins_fixture();
  // An error set before the loop makes the loop run no iterations, so a wallet that is only partly
  // set up is not measured.
  if (!f.ready) state.SkipWithError("set-up failed");
  double ours = 0, bare = 0, empty = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    // Uses the coin wallet's context; the empty round trip below goes through the same pool, so
    // the two can be compared.
    const std::string answer = round_trip("overview", f.ctx.get());
    auto t1 = Steady::now();
    auto o = f.core->overview();
    if (o) benchmark::DoNotOptimize(json::dump(app_core::records::to_json(*o)));
    auto t2 = Steady::now();
    benchmark::DoNotOptimize(empty_round_trip());
    auto t3 = Steady::now();
    // A successful overview is a JSON object, so an answer that does not start with a brace marks
    // the run as failed, as does an error from the bare call.
    if (!o || answer.empty() || answer.front() != '{') state.SkipWithError("overview failed");
    ours += seconds(t1 - t0);
    bare += seconds(t2 - t1);
    empty += seconds(t3 - t2);
  }
  report(state, "dispatch_us", ours, "bare_core_json_us", bare);
  const double n = static_cast<double>(state.iterations());
  state.counters["empty_round_trip_us"] = 1e6 * empty / n;
  state.counters["over_bare_us"] = 1e6 * (ours - bare) / n;
}
BENCHMARK(BM_OverviewOf10kCoins)->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_NameLookup(benchmark::State& state) {
  const std::string names[] = {"status", "set_screen_protected", "overview", "mark_notices_read"};
  double ours = 0, bare = 0;
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the four names, so the lookup figure is a mean over them and not the cost of
    // a single entry.
    const std::string& n = names[i++ % 4];
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(shell::find_command(n));
    auto t1 = Steady::now();
    // The baseline compares equal for one name in four; the other three differ from it in length
    // as well.
    benchmark::DoNotOptimize(n == "mark_notices_read");
    // Both intervals include about one clock read, a cost that cancels in the difference of the
    // two figures but not in their ratio.
    auto t2 = Steady::now();
    ours += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "lookup_us", ours, "one_compare_us", bare);
}
BENCHMARK(BM_NameLookup)->Unit(benchmark::kMicrosecond)->Iterations(200000);

}  // namespace
