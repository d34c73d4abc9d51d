// The page's own costs, each beside a bare baseline of the same run:
// - first frame: from starting the program to the first screen drawn (the
//   page reports it two animation frames after drawing), beside a one-line
//   page in the same window program reporting the same way;
// - unlock to overview: from pressing Unlock to the balance shown, beside
//   the same three commands (unlock, status, overview) called bare from the
//   page, over the same stand-in core;
// - the page's build: node build.mjs beside Node starting and stopping, and
//   the bundle's size.
// The stand-in core answers at once, so the figures are the page's and the
// window's share alone. Needs a display: run under
// `xvfb-run -a dbus-run-session -- bench/bench_page`.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/webview/testapp/webdriver.h"

namespace {

using nlohmann::json;
using tallwick::platform::webview::testing::wait_for;
using tallwick::platform::webview::testing::WebDriver;

double wall_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) * 1000 + double(tv.tv_usec) / 1000;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/tw-page-bench-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Starts the program and gives the milliseconds to its first frame, or a
// negative number.
double first_frame(const std::vector<std::string>& extra) {
  WebDriver driver;
  Scratch scratch;
  if (!driver.ready() || scratch.dir.empty()) return -1;
  std::vector<std::string> args = {"--automation", "--data-dir=" + scratch.dir};
  args.insert(args.end(), extra.begin(), extra.end());
  const double t0 = wall_ms();
  if (!driver.start_session(TW_PAGE_TESTAPP, args)) return -1;
  json at;
  const bool drawn = wait_for(
      [&] {
        at = driver.execute(
            "return window.__tw_page && window.__tw_page.firstFrame ? window.__tw_page.firstFrame.at : "
            "null;");
        return at.is_number();
      },
      20000);
  driver.end_session();
  return drawn ? at.get<double>() - t0 : -1;
}

double bare_first_frame_ms = 0;

void BM_FirstFrameBare(benchmark::State& state) {
  if (!getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run -a");
  std::vector<double> t;
  for (auto _ : state) {
    const double ms = first_frame({"--bare"});
    if (ms < 0) return state.SkipWithError("the one-line page reported no frame");
    t.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  bare_first_frame_ms = median(t);
  state.counters["median_ms"] = bare_first_frame_ms;
}

void BM_FirstFrameWelcome(benchmark::State& state) {
  if (!getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run -a");
  std::vector<double> t;
  for (auto _ : state) {
    const double ms = first_frame({});
    if (ms < 0) return state.SkipWithError("the page reported no frame");
    t.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  const double m = median(t);
  state.counters["median_ms"] = m;
  if (bare_first_frame_ms > 0) {
    state.counters["x_bare"] = m / bare_first_frame_ms;
    state.counters["minus_bare_ms"] = m - bare_first_frame_ms;
  }
}

// Times, inside the page, `samples` unlocks: pressed in the form until the
// balance is on screen, and the same commands called bare.
const char* kUnlockTimes = R"js(
const [samples, done] = [arguments[0], arguments[arguments.length - 1]];
const call = (n, a) => window.__tw_invoke(n, a || {});
const until = (pred) => new Promise((resolve) => {
  if (pred()) return resolve();
  const o = new MutationObserver(() => { if (pred()) { o.disconnect(); resolve(); } });
  o.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
});
const lockButton = () => [...document.querySelectorAll('nav button')].find((b) => b.textContent === 'Lock');
(async () => {
  const ui = [], bare = [];
  for (let i = 0; i < samples; i++) {
    lockButton().click();
    await until(() => document.querySelector('[data-screen=unlock] input'));
    const input = document.querySelector('[data-screen=unlock] input');
    input.value = 'correct horse';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    const t0 = performance.now();
    document.querySelector('[data-screen=unlock] form').requestSubmit();
    await until(() => document.querySelector('[data-name=balance]'));
    ui.push(performance.now() - t0);

    await call('lock_wallet');
    const t1 = performance.now();
    await call('unlock', {password: 'correct horse'});
    await call('status');
    await call('overview');
    bare.push(performance.now() - t1);
    await call('status');
  }
  done({ui, bare});
})();
)js";

void BM_UnlockToOverview(benchmark::State& state) {
  if (!getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run -a");
  WebDriver driver;
  Scratch scratch;
  if (!driver.ready() ||
      !driver.start_session(TW_PAGE_TESTAPP, {"--automation", "--data-dir=" + scratch.dir})) {
    return state.SkipWithError("the page did not start");
  }
  // A wallet that exists and is open, on the home screen.
  driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__tw_invoke('create_wallet', {password: 'correct horse'}).then(() => done(true), done);");
  driver.execute("location.reload();");
  wait_for(
      [&] { return driver.execute("return !!document.querySelector('[data-name=balance]');") == json(true); },
      20000);
  json t;
  for (auto _ : state) t = driver.execute_async(kUnlockTimes, json::array({50}));
  driver.end_session();
  if (!t.is_object() || !t["ui"].is_array()) return state.SkipWithError("the page gave no timings");
  const double ui = median(t["ui"].get<std::vector<double>>());
  const double bare = median(t["bare"].get<std::vector<double>>());
  state.SetIterationTime(ui / 1000);
  state.counters["median_ms"] = ui;
  state.counters["bare_ms"] = bare;
  state.counters["minus_bare_ms"] = ui - bare;
  if (bare > 0) state.counters["x_bare"] = ui / bare;
}

double run_ms(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PageBuild(benchmark::State& state) {
  Scratch scratch;
  const std::string node = TW_NODE;
  std::vector<double> build, bare;
  for (auto _ : state) {
    const double b = run_ms(node + " -e 0");
    const double p = run_ms(node + " " + TW_WEB_DIR + "/build.mjs --out " + scratch.dir + "/page");
    if (b < 0 || p < 0) return state.SkipWithError("node or the page's build failed");
    bare.push_back(b);
    build.push_back(p);
    state.SetIterationTime(p / 1000);
  }
  std::error_code ec;
  state.counters["median_ms"] = median(build);
  state.counters["node_start_ms"] = median(bare);
  state.counters["x_node_start"] = median(build) / median(bare);
  state.counters["app_js_bytes"] = double(std::filesystem::file_size(scratch.dir + "/page/app.js", ec));
  state.counters["style_css_bytes"] = double(std::filesystem::file_size(scratch.dir + "/page/style.css", ec));
}

// The baselines first, so that the ratios have them.
BENCHMARK(BM_FirstFrameBare)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameWelcome)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockToOverview)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBuild)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
