// The core's life-cycle steps beside the bare wallet steps they wrap, in one
// run with the real key-stretching settings: creating a wallet beside the
// session's own create; unlocking with the backup unconfirmed beside the
// session's open plus the password file's second stretch, and with it
// confirmed beside the bare open; the status record beside its bare reads.
// Each figure is printed with its baseline and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/wallet/app-core/app_core.h"
#include "bench/side_by_side.h"
#include "components/common/fs.h"
#include "components/node/services/node.h"
#include "components/node/store/chain_testing.h"
#include "components/wallet-core/session/session.h"

namespace {

using namespace tallwick;
using namespace tallwick::app_core;
namespace fs = std::filesystem;
namespace wc = tallwick::wallet_core;
using tallwick::bench::report;
using tallwick::bench::seconds;
using Clock = tallwick::bench::SteadyClock;

constexpr char kPassword[] = "benchmark password";
constexpr auto kNetwork = common::Network::Regtest;

const fs::path& bench_dir() { return tallwick::bench::scratch_folder("app-core"); }

// A core over a node in memory, its rollback record in a settings folder of its own.
std::shared_ptr<AppCore> make_core(const fs::path& root) {
  auto node = std::make_shared<node::Node>(node::chain::testing::memory_chain());
  CoreOptions o;
  const fs::path pins = root / "pins";
  o.pin_store = [pins](const fs::path&) { return std::make_shared<wc::FolderStore>(pins); };
  return AppCore::new_full(node, root / "wallet", wc::DEFAULT_KDF_PARAMS, o);
}

tallwick::bench::ScratchFolderRemover remove_bench_dir{"app-core"};

void BM_CreateWallet(benchmark::State& state) {
  double core = 0, bare = 0;
  int i = 0;
  for (auto _ : state) {
    const fs::path a = bench_dir() / ("create-core-" + std::to_string(i));
    const fs::path b = bench_dir() / ("create-bare-" + std::to_string(i++));
    auto c = make_core(a);
    auto store = std::make_shared<wc::FolderStore>(b / "pins");
    auto t0 = Clock::now();
    auto words = c->create_wallet(kPassword);
    auto t1 = Clock::now();
    auto w = wc::session::create_new(b / "wallet", kNetwork, kPassword, wc::DEFAULT_KDF_PARAMS, store);
    auto t2 = Clock::now();
    if (!words || !w) state.SkipWithError("create failed");
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
    c.reset();
    fs::remove_all(a);
    fs::remove_all(b);
  }
  report(state, "create_wallet_ms", core, "bare_create_new_ms", bare);
}
BENCHMARK(BM_CreateWallet)->Unit(benchmark::kMillisecond)->Iterations(5);

// Unlock with the backup confirmed (arg 1) or not (arg 0).
void BM_Unlock(benchmark::State& state) {
  const bool confirmed = state.range(0) == 1;
  const fs::path root = bench_dir() / (confirmed ? "unlock-confirmed" : "unlock-unconfirmed");
  auto c = make_core(root);
  auto words = c->create_wallet(kPassword);
  if (!words) {
    state.SkipWithError("create failed");
    return;
  }
  if (confirmed) {
    auto quiz = c->backup_quiz();
    std::vector<std::string> answers;
    for (std::size_t p : *quiz) answers.push_back((*words)[p - 1]);
    if (!c->confirm_backup(answers).value()) state.SkipWithError("confirm failed");
  }
  c->closed();
  auto store = std::make_shared<wc::FolderStore>(root / "pins");
  double core = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto opened = c->unlock(kPassword);
    auto t1 = Clock::now();
    c->closed();
    auto t2 = Clock::now();
    {
      auto w = wc::session::open(root / "wallet", kNetwork, kPassword, store);
      if (!confirmed)
        benchmark::DoNotOptimize(wc::store::wallet::open_password_file(root / "wallet", kNetwork, kPassword));
      benchmark::DoNotOptimize(w);
    }
    auto t3 = Clock::now();
    if (!opened) state.SkipWithError("unlock failed");
    core += seconds(t1 - t0);
    bare += seconds(t3 - t2);
  }
  report(state, "unlock_ms", core, confirmed ? "bare_open_ms" : "bare_open_and_second_stretch_ms", bare);
  c.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_Unlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Status(benchmark::State& state) {
  const fs::path root = bench_dir() / "status";
  auto c = make_core(root);
  if (!c->create_wallet(kPassword) || !c->set_preferences(Preferences{})) {
    state.SkipWithError("set-up failed");
    return;
  }
  const fs::path wallet = root / "wallet";
  auto store = std::make_shared<wc::FolderStore>(root / "bare-pins");
  double core = 0, bare = 0;
  // The bare reads: the backup flag of an open wallet, the password file's
  // presence and preferences.json read and parsed.
  auto w = wc::session::restore(root / "bare", kNetwork,
                                "abandon abandon abandon abandon abandon abandon abandon "
                                "abandon abandon abandon abandon about",
                                kPassword, {8, 1, 1}, store);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = c->status();
    benchmark::DoNotOptimize(s);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(w->backup_confirmed());
    benchmark::DoNotOptimize(wc::store::wallet::password_file_exists(wallet));
    auto bytes = common::fs::read_all(wallet / kPreferencesFile, 1 << 20);
    benchmark::DoNotOptimize(preferences::parse(std::string(bytes->begin(), bytes->end())));
    auto t2 = Clock::now();
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "status_us", core, "bare_reads_us", bare, 1e6);
  c.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
