// The page's own costs, each beside a bare baseline of the same run:
// - first frame: from starting a program to the first screen drawn (the
//   page reports it two animation frames after drawing), beside a one-line
//   page in the same window program reporting the same way: the page over a
//   stand-in core that answers at once (the page's and the window's share
//   alone), and the real program on an empty regtest chain;
// - unlock to overview: from pressing Unlock to the balance shown, beside
//   the same three commands (unlock, status, overview) called bare from the
//   page over the stand-in core; and in the real program beside the bare
//   opening of the same wallet's files in this process;
// - the page's build: node build.mjs beside Node starting and stopping, and
//   the bundle's size.
// Needs a display: run under `xvfb-run -a dbus-run-session -- bench/bench_page`.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "components/wallet-core/session/session.h"
#include "platform/webview/testapp/webdriver.h"
#include "web/page_testing.h"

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

// Starts a program and gives the milliseconds to its first frame of
// `screen`, or a negative number. The real program takes its data folder
// from the environment, the stand-in from its arguments.
double first_frame(const std::string& program, const std::vector<std::string>& extra,
                   const std::string& screen) {
  Scratch scratch;
  if (scratch.dir.empty()) return -1;
  setenv("TALLWICK_DATA_DIR", scratch.dir.c_str(), 1);
  setenv("TALLWICK_NETWORK", "regtest", 1);
  WebDriver driver;
  if (!driver.ready()) return -1;
  std::vector<std::string> args = {"--automation"};
  if (program == TW_PAGE_TESTAPP) args.push_back("--data-dir=" + scratch.dir);
  args.insert(args.end(), extra.begin(), extra.end());
  const double t0 = wall_ms();
  if (!driver.start_session(program, args)) return -1;
  json at;
  const bool drawn = wait_for(
      [&] {
        at = driver.execute(
            "const f = window.__tw_page && window.__tw_page.firstFrame;"
            "return f && f.screen === arguments[0] ? f.at : null;",
            json::array({screen}));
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
    const double ms = first_frame(TW_PAGE_TESTAPP, {"--bare"}, "bare");
    if (ms < 0) return state.SkipWithError("the one-line page reported no frame");
    t.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  bare_first_frame_ms = median(t);
  state.counters["median_ms"] = bare_first_frame_ms;
}

// The welcome screen's first frame in `program`, beside the one-line page's.
void first_frame_of_welcome(benchmark::State& state, const std::string& program) {
  if (!getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run -a");
  std::vector<double> t;
  for (auto _ : state) {
    const double ms = first_frame(program, {}, "welcome");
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

void BM_FirstFrameWelcome(benchmark::State& state) { first_frame_of_welcome(state, TW_PAGE_TESTAPP); }
void BM_FirstFrameWelcomeProgram(benchmark::State& state) { first_frame_of_welcome(state, TW_TALLWICK); }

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

// The real program: a wallet with its words confirmed (an unconfirmed one
// stretches the password a second time at each unlock), unlocked from the
// page; then the same wallet's files opened bare in this process.
void BM_UnlockToOverviewProgram(benchmark::State& state) {
  if (!getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run -a");
  namespace wc = tallwick::wallet_core;
  Scratch scratch;
  setenv("TALLWICK_DATA_DIR", scratch.dir.c_str(), 1);
  setenv("TALLWICK_NETWORK", "regtest", 1);
  tallwick::web::testing::PrivateHome home(std::filesystem::path(scratch.dir) / "home");
  if (!home.ready()) return state.SkipWithError("no keychain in this session");
  const std::filesystem::path wallet = std::filesystem::path(scratch.dir) / "regtest" / "wallet";
  const std::filesystem::path copy = std::filesystem::path(scratch.dir) / "copy";
  json t;
  {
    WebDriver driver;
    if (!driver.ready() || !driver.start_session(TW_TALLWICK, {"--automation"})) {
      return state.SkipWithError("the program did not start");
    }
    const json made = driver.execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const call = (n, a) => window.__tw_invoke(n, a || {});
      (async () => {
        await call('create_wallet', {password: 'correct horse'});
        const words = await call('backup_words');
        const quiz = await call('backup_quiz');
        done(await call('confirm_backup', {answers: quiz.map((n) => words[n - 1])}));
      })().catch((e) => done(String(e)));
    )js");
    if (made != json(true)) return state.SkipWithError(("the wallet was not made: " + made.dump()).c_str());
    driver.execute("location.reload();");
    wait_for(
        [&] {
          return driver.execute("return !!document.querySelector('[data-name=balance]');") == json(true);
        },
        20000);
    for (auto _ : state) t = driver.execute_async(kUnlockTimes, json::array({10}));
    driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__tw_invoke('lock_wallet', {}).then(() => done(true), done);");
    std::error_code ec;
    std::filesystem::copy(wallet, copy, std::filesystem::copy_options::recursive, ec);
    driver.end_session();
    if (ec) return state.SkipWithError("the wallet's files could not be copied");
  }
  if (!t.is_object() || !t["ui"].is_array()) return state.SkipWithError("the page gave no timings");
  std::vector<double> bare;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = wc::session::open(copy, tallwick::common::Network::Regtest, "correct horse");
    if (!opened) return state.SkipWithError(("the bare open failed: " + opened.error().text()).c_str());
    bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double ui = median(t["ui"].get<std::vector<double>>());
  const double open = median(bare);
  state.SetIterationTime(ui / 1000);
  state.counters["median_ms"] = ui;
  state.counters["commands_ms"] = median(t["bare"].get<std::vector<double>>());
  state.counters["bare_open_ms"] = open;
  state.counters["minus_bare_ms"] = ui - open;
  if (open > 0) state.counters["x_bare"] = ui / open;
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
BENCHMARK(BM_FirstFrameWelcomeProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockToOverview)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockToOverviewProgram)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBuild)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
