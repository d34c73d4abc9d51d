// What the benches that time a core path beside its bare steps share: the
// seconds of a steady-clock span, one scratch folder per run removed when the
// program ends, and the two per-iteration figures printed with their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tallwick::bench {

using SteadyClock = std::chrono::steady_clock;

inline double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds `f` takes, on the steady clock.
template <class F>
double seconds_of(F&& f) {
  const auto t0 = SteadyClock::now();
  f();
  return seconds(SteadyClock::now() - t0);
}

// "tw-bench-<name>-<pid>" under the temporary folder, made empty on first
// use. Never destroyed: ScratchFolderRemover runs after every static.
inline const std::filesystem::path& scratch_folder(const std::string& name) {
  static const std::filesystem::path* d = [&] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("tw-bench-" + name + "-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*p);
    std::filesystem::create_directories(*p);
    return p;
  }();
  return *d;
}

// One at namespace scope of the bench removes its folder at exit.
struct ScratchFolderRemover {
  std::string name;
  ~ScratchFolderRemover() { std::filesystem::remove_all(scratch_folder(name)); }
};

// Per-iteration figures in the unit of `scale` (1000: ms, 1e6: us) and the
// ratio of the two totals.
inline void report(benchmark::State& state, const char* name, double core, const char* bare_name, double bare,
                   double scale = 1000) {
  const double n = static_cast<double>(state.iterations());
  state.counters[name] = scale * core / n;
  state.counters[bare_name] = scale * bare / n;
  state.counters["ratio"] = core / bare;
}

}  // namespace tallwick::bench
