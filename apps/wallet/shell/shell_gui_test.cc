// The real program in a window under Xvfb, driven through WebKitWebDriver:
// the page's own channel (window.__tw_invoke) reaches the commands over a
// regtest node; the window's title and size; a close request ends the run
// with "closed"; a killed run is told at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "apps/wallet/shell/xdo_testing.h"
#include "platform/webview/testapp/webdriver.h"
#include "tests/net/net_process.h"
#include "web/page_testing.h"

// Last: Xlib's macros would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#undef Bool
#undef Status
#undef None

namespace tallwick::shell {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using platform::webview::testing::wait_for;
using platform::webview::testing::WebDriver;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts of crash.log's lines, without time and version.
std::vector<std::string> crash_texts(const stdfs::path& folder) {
  std::istringstream lines(slurp(folder / "regtest" / "crash.log"));
  std::vector<std::string> out;
  for (std::string l; std::getline(lines, l);) {
    const auto at = l.find(" 0.2.4 ");
    out.push_back(at == std::string::npos ? l : l.substr(at + 7));
  }
  return out;
}

// The top-level window titled "Tallwick" on the display.
struct Found {
  Window id = 0;
  int width = 0, height = 0;
  long pid = 0;
};

std::optional<Found> find_window(Display* d) {
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return std::nullopt;
  std::optional<Found> out;
  for (unsigned i = 0; i < n && !out; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      if (std::string(name) == "Tallwick") {
        XWindowAttributes a;
        XGetWindowAttributes(d, kids[i], &a);
        if (a.map_state == IsViewable) {
          Found f{kids[i], a.width, a.height, 0};
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* prop = nullptr;
          if (XGetWindowProperty(d, kids[i], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                                 &type, &format, &items, &after, &prop) == Success &&
              prop) {
            f.pid = *reinterpret_cast<long*>(prop);
            XFree(prop);
          }
          out = f;
        }
      }
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return out;
}

// What a window manager sends when the user closes the window.
void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-shell-gui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TALLWICK_DATA_DIR", dir_.c_str(), 1);
    setenv("TALLWICK_NETWORK", "regtest", 1);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A window that goes while it is looked at is simply not found.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    start_keyring();
    start();
  }
  void TearDown() override {
    driver_.reset();
    home_.reset();
    if (display_) XCloseDisplay(display_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // A home of its own, so that nothing of the user's is read or written, with
  // the session's keychain unlocked: the wallet's rollback pin is stored
  // without a question.
  void start_keyring() {
    home_ = std::make_unique<web::testing::PrivateHome>(stdfs::path(dir_) / "home");
    ASSERT_TRUE(home_->ready()) << "no keychain in this session";
  }

  void start() {
    driver_ = std::make_unique<WebDriver>();
    ASSERT_TRUE(driver_->ready()) << driver_->last_error();
    ASSERT_TRUE(driver_->start_session(TW_TALLWICK, {"--automation"})) << driver_->last_error();
    ASSERT_TRUE(wait_for(
        [&] {
          return driver_->execute(
                     "return typeof window.__tw_invoke === 'function' && document.readyState === "
                     "'complete';") == true;
        },
        30000));
  }

  // The page's outcome of one command: {"ok": reply} or {"error": text}.
  json outcome(const std::string& name, const std::string& args_js) {
    return driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__tw_invoke(arguments[0], " +
            args_js + ").then((r) => done({ok: r}), (e) => done({error: String(e)}));",
        json::array({name}));
  }

  // The test's own page in place of the program's (its origin and channel
  // stay the program's), so that nothing but the test calls commands.
  void load_test_page(const std::string& file) {
    const std::string page = slurp(stdfs::path(TW_TESTDATA) / file);
    ASSERT_FALSE(page.empty()) << file;
    driver_->execute("document.open(); document.write(arguments[0]); document.close(); return true;",
                     json::array({page}));
  }

  std::optional<Found> window() {
    std::optional<Found> f;
    wait_for([&] { return (f = find_window(display_)).has_value(); }, 20000);
    return f;
  }

  std::string dir_;
  Display* display_ = nullptr;
  std::unique_ptr<web::testing::PrivateHome> home_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(ProgramTest, ThePagesChannelReachesTheCommands) {
  struct Case {
    std::string name;
    std::string args;
    json want;
  };
  const std::vector<Case> cases = {
      {"app_version", "{}", {{"ok", {{"version", "0.2.4"}, {"network", "regtest"}}}}},
      {"set_screen_protected", "{on: true}", {{"ok", false}}},
      {"seed_nodes", "{}", {{"ok", json::array()}}},
      {"set_screen_protected",
       "{}",
       {{"error",
         "invalid args `on` for command `set_screen_protected`: command set_screen_protected missing "
         "required "
         "key on"}}},
      {"unlock",
       "new Uint8Array([1, 2, 3])",
       {{"error",
         "invalid args `password` for command `unlock`: command unlock expected a value for key password but "
         "the "
         "IPC call used a bytes payload"}}},
      {"set_utc_offset",
       "{minutes: 4294967296}",
       {{"error",
         "invalid args `minutes` for command `set_utc_offset`: invalid value: integer `4294967296`, expected "
         "i32"}}},
      {"dev_mine",
       "{count: 4294967296}",
       {{"error",
         "invalid args `count` for command `dev_mine`: invalid value: integer `4294967296`, expected u32"}}},
      {"set_screen_protected",
       "{on: 'yes'}",
       {{"error",
         "invalid args `on` for command `set_screen_protected`: invalid type: string \"yes\", expected a "
         "boolean"}}},
      {"backup_words", "{}", {{"error", "The wallet is locked. Enter your password to open it."}}},
      {"nosuch", "{}", {{"error", "Command nosuch not found"}}},
      {"check_recovery_words",
       "{phrase: 'zoo'}",
       {{"error", "a recovery phrase has 12 or 24 words; this one has 1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.name, c.args), c.want) << c.name << " " << c.args;
  json status = outcome("status", "{}");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_TRUE(status["ok"].is_object()) << status.dump();
  json many = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const calls = []; for (let i = 0; i < 1000; i++) calls.push(window.__tw_invoke('status', {}));"
      "Promise.all(calls).then((all) => done(all.filter((s) => typeof s === 'object').length),"
      " (e) => done(String(e)));");
  EXPECT_EQ(many, 1000);
}

TEST_F(ProgramTest, TheWindowHasItsTitleAndSizeNoCoreFileAndACloseEndsTheRunWithClosed) {
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 960);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(crash_texts(dir_), std::vector<std::string>{"started"});
  // No core file may hold the wallet's secrets.
  ASSERT_GT(w->pid, 0);
  const std::string limits = slurp("/proc/" + std::to_string(w->pid) + "/limits");
  const auto at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream row(limits.substr(at + std::string("Max core file size").size()));
  std::string soft, hard;
  row >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  request_close(display_, w->id);
  EXPECT_TRUE(wait_for([&] { return !find_window(display_); }, 20000));
  EXPECT_TRUE(wait_for(
      [&] {
        auto t = crash_texts(dir_);
        return !t.empty() && t.back() == "closed";
      },
      20000))
      << slurp(stdfs::path(dir_) / "regtest" / "crash.log");
  EXPECT_TRUE(wait_for([&] { return kill(static_cast<pid_t>(w->pid), 0) != 0; }, 20000));
}

TEST_F(ProgramTest, AKilledRunIsToldAtTheNextStart) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_GT(w->pid, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(w->pid), SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !find_window(display_); }, 20000));
  driver_.reset();
  start();
  ASSERT_TRUE(window());
  EXPECT_EQ(crash_texts(dir_),
            (std::vector<std::string>{"started", "the last run ended without closing (no panic recorded)",
                                      "started"}));
  EXPECT_EQ(outcome("app_version", "{}")["ok"]["network"], "regtest");
}

TEST_F(ProgramTest, ANewWalletMinesAndPaysThroughTheNativeApproval) {
  ASSERT_TRUE(window());
  load_test_page("calls.html");
  ASSERT_EQ(outcome("create_wallet", "{password: 'a long test password'}"), json({{"ok", nullptr}}));
  const json words = outcome("backup_words", "{}")["ok"];
  ASSERT_EQ(words.size(), 12u) << words.dump();
  const json quiz = outcome("backup_quiz", "{}")["ok"];
  ASSERT_EQ(quiz.size(), 3u) << quiz.dump();
  json answers = json::array();
  for (const json& p : quiz) answers.push_back(words[p.get<size_t>() - 1]);
  EXPECT_EQ(driver_->execute_async("const done = arguments[arguments.length - 1];"
                                   "window.__tw_invoke('confirm_backup', {answers: arguments[0]})"
                                   ".then((r) => done({ok: r}), (e) => done({error: String(e)}));",
                                   json::array({answers})),
            json({{"ok", true}}));
  EXPECT_EQ(outcome("dev_mine", "{count: 101}"), json({{"ok", 101}}));
  const json own = outcome("receive", "{}")["ok"];
  ASSERT_TRUE(own.contains("address")) << own.dump();
  const json preview = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__tw_invoke('prepare_send', {address: arguments[0], amount: '1.5'})"
      ".then((r) => done({ok: r}), (e) => done({error: String(e)}));",
      json::array({own["address"]}));
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["amount"], "1.5") << preview.dump();
  // The user: an approval at once is asked again with the note; one 3.2 s
  // into the second showing is taken.
  std::string first, second;
  std::thread user([&] {
    first = testing::shown_window("^Approve this payment$");
    EXPECT_TRUE(testing::press(first, "Tab Return", 0));
    second = testing::shown_window("^Approve this payment$", first);
    EXPECT_TRUE(testing::press(second, "Tab Return", 3200));
  });
  const json sent = outcome("confirm_send", "{}");
  user.join();
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  EXPECT_EQ(sent["ok"].get<std::string>().size(), 64u) << sent.dump();
  EXPECT_TRUE(testing::gone("^Approve this payment$"));
}

// One variable of a process's environment; empty when unset.
std::string environ_of(long pid, const std::string& name) {
  const std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream vars(all);
  for (std::string v; std::getline(vars, v, '\0');)
    if (v.starts_with(name + "=")) return v.substr(name.size() + 1);
  return "";
}

TEST_F(ProgramTest, ARestartIsNeverAnsweredAndTheProgramComesBackInANewProcessLocked) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_GT(w->pid, 0);
  ASSERT_EQ(outcome("create_wallet", "{password: 'a long test password'}"), json({{"ok", nullptr}}));
  ASSERT_EQ(outcome("status", "{}")["ok"]["unlocked"], true);
  // The driver reaches the page through this; the new process inherits it.
  const std::string inspector = environ_of(w->pid, "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty());
  ASSERT_EQ(driver_->execute("window.__answered = false;"
                             "window.__tw_invoke('restart_app', {}).then(() => { window.__answered = true; },"
                             " () => { window.__answered = true; }); return true;"),
            true);
  // Until the page is gone its request stays unanswered.
  bool answered = false;
  ASSERT_TRUE(wait_for(
      [&] {
        const json a = driver_->execute("return window.__answered;");
        answered = answered || a == true;
        return kill(static_cast<pid_t>(w->pid), 0) != 0;
      },
      30000));
  EXPECT_FALSE(answered);
  std::optional<Found> again;
  // A new window may be mapped before its process id is set on it.
  ASSERT_TRUE(wait_for(
      [&] { return (again = find_window(display_)) && again->pid > 0 && again->pid != w->pid; }, 30000));
  const std::vector<std::string> restarted{"started", "closed", "started"};
  EXPECT_TRUE(wait_for([&] { return crash_texts(dir_) == restarted; }, 30000));
  EXPECT_EQ(crash_texts(dir_), restarted);
  // The same arguments and environment: a driver attaches to the new one.
  // The first stays: its end takes the program's process group with it.
  auto first = std::move(driver_);
  driver_ = std::make_unique<WebDriver>(inspector);
  ASSERT_TRUE(driver_->attach_session()) << driver_->last_error();
  ASSERT_TRUE(wait_for(
      [&] { return driver_->execute("return typeof window.__tw_invoke === 'function';") == true; }, 30000));
  const json status = outcome("status", "{}");
  EXPECT_EQ(status["ok"]["wallet_exists"], true) << status.dump();
  EXPECT_EQ(status["ok"]["unlocked"], false) << status.dump();
  request_close(display_, again->id);
  EXPECT_TRUE(wait_for([&] { return kill(static_cast<pid_t>(again->pid), 0) != 0; }, 30000));
  EXPECT_EQ(crash_texts(dir_).back(), "closed");
  driver_.reset();
  first.reset();
}

// The colour of a window's pixel on a screenshot taken with ImageMagick.
std::optional<std::array<int, 3>> pixel(const std::string& dir, unsigned long window, int x, int y) {
  const std::string raw = dir + "/shot.rgb";
  const std::string cmd =
      "import -window " + std::to_string(window) + " -depth 8 rgb:" + raw + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const std::string px = slurp(raw);
  stdfs::remove(raw);
  const size_t at = (static_cast<size_t>(y) * 960 + static_cast<size_t>(x)) * 3;
  if (at + 3 > px.size()) return std::nullopt;
  return std::array<int, 3>{uint8_t(px[at]), uint8_t(px[at + 1]), uint8_t(px[at + 2])};
}

TEST_F(ProgramTest, AScreenshotShowsTheTestPagesColoursWhereItPutsThem) {
  auto w = window();
  ASSERT_TRUE(w);
  // The test's own page, written into the program's document (its origin
  // and channel stay the program's).
  const std::string page = slurp(stdfs::path(TW_TESTDATA) / "colours.html");
  ASSERT_FALSE(page.empty());
  driver_->execute("document.open(); document.write(arguments[0]); document.close(); return true;",
                   json::array({page}));
  struct Case {
    int x, y;
    std::array<int, 3> want;
  };
  const Case cases[] = {
      {100, 50, {200, 30, 40}}, {199, 99, {200, 30, 40}}, {350, 250, {20, 180, 60}},
      {200, 100, {18, 52, 86}}, {700, 600, {18, 52, 86}}, {959, 719, {18, 52, 86}},
  };
  for (const Case& c : cases) {
    // A frame taken right after a change can be the previous one: poll.
    std::optional<std::array<int, 3>> got;
    EXPECT_TRUE(wait_for([&] { return (got = pixel(dir_, w->id, c.x, c.y)) == c.want; }, 10000))
        << c.x << "," << c.y << ": " << (got ? (*got)[0] : -1) << " " << (got ? (*got)[1] : -1) << " "
        << (got ? (*got)[2] : -1);
  }
  // The title and the geometry as the desktop's tools read them.
  const std::string probe = dir_ + "/geometry";
  const std::string cmd = "timeout 10 xdotool getwindowname " + std::to_string(w->id) + " > " + probe +
                          " && timeout 10 xdotool getwindowgeometry " + std::to_string(w->id) + " >> " +
                          probe;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string got = slurp(probe);
  EXPECT_TRUE(got.starts_with("Tallwick\n")) << got;
  EXPECT_NE(got.find("Geometry: 960x720"), std::string::npos) << got;
  // The channel still answers from the written page.
  EXPECT_EQ(outcome("app_version", "{}")["ok"]["version"], "0.2.4");
}

// The program's node beside a real regtest node process on loopback, linked
// through TALLWICK_CONNECT (with a blank-padded piece, an empty one and one
// that is no address).
class ProgramOverNodeTest : public ProgramTest {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<net_test::NodeProcess>(peer_dir_.path(), "127.73.1.1");
    ASSERT_TRUE(peer_->started()) << peer_->stderr_text();
    const std::string connect = " " + peer_->addr().to_string() + " ,, not-an-address";
    setenv("TALLWICK_CONNECT", connect.c_str(), 1);
    ProgramTest::SetUp();
  }
  void TearDown() override {
    unsetenv("TALLWICK_CONNECT");
    ProgramTest::TearDown();
    peer_.reset();
  }

  // The program's node_info reply.
  json node_info() {
    json r = outcome("node_info", "{}");
    return r.contains("ok") ? r["ok"] : json();
  }

  net_test::TempDir peer_dir_;
  std::unique_ptr<net_test::NodeProcess> peer_;
};

TEST_F(ProgramOverNodeTest, TheProgramsNodeTakesAPeersBlocksAndSavesItsBookAtTheClose) {
  // Linked at start-up: the peer sees one inbound node.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto peers = peer_->result("test_peers");
        const auto& rows = peers.items();
        return rows.size() == 1 && rows[0].find("inbound") &&
               common::json::as_bool(*rows[0].find("inbound")) &&
               *common::json::as_bool(*rows[0].find("inbound"));
      },
      20000))
      << peer_->stderr_text();
  // The node's view needs an open wallet.
  ASSERT_EQ(outcome("create_wallet", "{password: 'a long test password'}"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_for([&] { return node_info()["peers"].size() == 1; }, 20000))
      << outcome("node_info", "{}").dump();
  // Blocks the peer finds reach the program's chain through the message loop.
  for (uint64_t h = 1; h <= 3; ++h) {
    auto mined = common::json::as_u64(peer_->result("test_mine", "[1]"));
    ASSERT_TRUE(mined && *mined == h);
    EXPECT_TRUE(wait_for([&] { return node_info()["chain_height"] == h; }, 20000))
        << h << " " << node_info().dump();
  }
  auto w = window();
  ASSERT_TRUE(w);
  request_close(display_, w->id);
  ASSERT_TRUE(wait_for([&] { return w->pid > 0 && kill(static_cast<pid_t>(w->pid), 0) != 0; }, 30000));
  EXPECT_EQ(crash_texts(dir_).back(), "closed");
  // Discovery saved the book on its way out; the node key stays for the next run.
  EXPECT_TRUE(stdfs::exists(stdfs::path(dir_) / "regtest" / "peers.dat"));
  EXPECT_EQ(stdfs::file_size(stdfs::path(dir_) / "regtest" / "node_key"), 32u);
}

}  // namespace
}  // namespace tallwick::shell
