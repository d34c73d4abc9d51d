// A load-change-save of a full safety state (every bounded list at its cap)
// beside its bare parts in the same run, all of which a save must do: making
// the state's text, sealing it, writing it with the file and folder fsyncs,
// the pin's write to wallet.db and the rollback record's write. Also a
// save that changes nothing, which writes nothing. The wallet folder lies in
// the working directory, so that the fsyncs reach a real disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "components/common/fs.h"
#include "components/wallet-core/safety/safety_testing.h"
#include "components/wallet-core/session/safety_file_testing.h"

namespace {

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::safety;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Bench {
  fs::path dir = fs::current_path() / ("tw-bench-safety-" + std::to_string(::getpid()));
  safety::testing::OpenWallet o;
  Bench() : o(make()) {}
  ~Bench() { fs::remove_all(dir); }
  safety::testing::OpenWallet make() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto w = safety::testing::make_wallet(dir / "w", safety::testing::kPhrase,
                                          std::make_shared<FolderStore>(dir / "pins"));
    SafetyState full = safety::testing::full_state();
    full.folder.reset();
    full.pinned_on.reset();
    full.generation = 0;
    (void)save_safety(w.wallet, w.session, full);
    return w;
  }
};

void BM_LoadChangeSave(benchmark::State& state) {
  Bench b;
  double full = 0, json = 0, bare = 0, record = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    SafetyState st = load_safety(b.o.wallet, b.o.session).value();
    st.chain_time += 1;
    if (!save_safety(b.o.wallet, b.o.session, st)) state.SkipWithError("save failed");
    auto t1 = Clock::now();
    // The bare parts: make and seal the text, write it with both fsyncs,
    // write the pin and the rollback record.
    const std::string text = st.to_json();
    auto t2 = Clock::now();
    const std::string sealed = seal_text(b.o.session.ctx, text).value();
    if (!common::fs::write_replace(b.dir / "bare.json", as_bytes(sealed), 0600)) state.SkipWithError("write");
    if (!b.o.wallet.put_meta("bare_pin", pin_value(b.o.session.ctx, st.generation)))
      state.SkipWithError("pin");
    auto t3 = Clock::now();
    Stored update;
    update.generations[std::string(32, 'c')] = st.generation;
    update.install = b.o.session.rollback->ctx.install;
    if (!rollback_pin::store(b.o.session.rollback->ctx, update)) state.SkipWithError("record");
    auto t4 = Clock::now();
    full += seconds(t1 - t0);
    json += seconds(t2 - t1);
    bare += seconds(t3 - t2);
    record += seconds(t4 - t3);
    bytes = sealed.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_change_save_ms"] = 1000 * full / n;
  state.counters["bare_text_ms"] = 1000 * json / n;
  state.counters["bare_seal_fsyncs_pin_ms"] = 1000 * bare / n;
  state.counters["bare_record_write_ms"] = 1000 * record / n;
  state.counters["ratio"] = full / (json + bare + record);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LoadChangeSave)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UnchangedSave(benchmark::State& state) {
  Bench b;
  const auto before = fs::last_write_time(b.dir / "w" / "safety.json");
  for (auto _ : state) {
    SafetyState st = load_safety(b.o.wallet, b.o.session).value();
    if (!save_safety(b.o.wallet, b.o.session, st)) state.SkipWithError("save failed");
  }
  state.counters["file_rewritten"] = fs::last_write_time(b.dir / "w" / "safety.json") == before ? 0 : 1;
}
BENCHMARK(BM_UnchangedSave)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
