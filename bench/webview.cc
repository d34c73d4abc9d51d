// Command round trips from the page to a worker-thread handler and back,
// timed inside the page, beside a postMessage echo within the page measured
// in the same run. Each of the 200 samples is the mean of a batch of calls
// (the page's clock has millisecond steps). Needs a display: run under
// `xvfb-run -a dbus-run-session -- bench/bench_webview`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/webview/testapp/webdriver.h"

namespace {

using nlohmann::json;
using tallwick::platform::webview::testing::WebDriver;

struct Page {
  WebDriver driver;
  bool ok = false;
  double baseline_median = 0;
  Page() {
    if (!getenv("DISPLAY") || !driver.ready()) return;
    char tmpl[] = "/tmp/tw-webview-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    ok = driver.start_session(TW_WEBVIEW_TESTAPP, {"--automation", std::string("--data-dir=") + tmpl});
  }
};

Page& page() {
  static Page p;
  return p;
}

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  if (t.empty()) return {0, 0};
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
}

void report(benchmark::State& state, const json& times) {
  if (!times.is_array() || times.empty()) {
    state.SkipWithError("the page gave no timings");
    return;
  }
  Figures f = figures(times.get<std::vector<double>>());
  state.SetIterationTime(f.median / 1000);
  state.counters["median_ms"] = f.median;
  state.counters["p99_ms"] = f.p99;
  if (page().baseline_median > 0) state.counters["x_postMessage"] = f.median / page().baseline_median;
}

void BM_PostMessageEcho(benchmark::State& state) {
  if (!page().ok) return state.SkipWithError("no window: run under xvfb-run -a");
  json t;
  for (auto _ : state) {
    t = page().driver.execute_async(
        "const done = arguments[arguments.length - 1]; timePostMessage(200, 1000).then(done);");
  }
  if (t.is_array() && !t.empty()) page().baseline_median = figures(t.get<std::vector<double>>()).median;
  report(state, t);
}

void BM_CommandRoundTrip(benchmark::State& state) {
  if (!page().ok) return state.SkipWithError("no window: run under xvfb-run -a");
  const int64_t size = state.range(0);
  const std::string name = size < 0 ? "empty" : "sized";
  const json args = size < 0 ? json::object() : json{{"n", size}};
  const int batch = size > 100000 ? 2 : 20;
  json t;
  for (auto _ : state) {
    t = page().driver.execute_async(
        "const done = arguments[arguments.length - 1]; timeCommand(arguments[0], arguments[1], 200, "
        "arguments[2]).then(done);",
        json::array({name, args, batch}));
  }
  report(state, t);
}

// The baseline first, so that the ratios have it.
BENCHMARK(BM_PostMessageEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)
    ->ArgName("reply_bytes")
    ->Arg(-1)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
