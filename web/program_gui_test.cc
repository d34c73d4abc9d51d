// The page in the real program under Xvfb, driven through WebKitWebDriver,
// over the program's own regtest node and two real wallets: one scenario
// from an empty data folder to a payment, the native approval dialog
// pressed with xdotool, the window closed, and the paid wallet's run on a
// copy of the chain. Each step is checked by the page's text and by a
// screenshot's content.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/wallet/shell/xdo_testing.h"
#include "web/page_testing.h"

// Last: Xlib's macros would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#undef Bool
#undef Status
#undef None

namespace tallwick::web {
namespace {

namespace stdfs = std::filesystem;
using testing::json;
using testing::Page;
using testing::Picture;
using testing::wait_for;
using testing::WebDriver;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kOtherPassword = "another wallet's password";

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What a window manager sends when the user closes the window.
bool request_close(const std::string& window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);
  return sent;
}

// The QR symbols zbarimg reads off a part of a screenshot.
std::vector<std::string> zbarimg(const std::string& png, const testing::Area& a, const stdfs::path& cut) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* whole = gdk_pixbuf_loader_get_pixbuf(loader);
  bool saved = false;
  if (whole) {
    const int x = std::max(0, a.x), y = std::max(0, a.y);
    const int w = std::min(a.width, gdk_pixbuf_get_width(whole) - x);
    const int h = std::min(a.height, gdk_pixbuf_get_height(whole) - y);
    if (w > 0 && h > 0) {
      GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, x, y, w, h);
      saved = gdk_pixbuf_save(part, cut.c_str(), "png", nullptr, nullptr);
      g_object_unref(part);
    }
  }
  g_object_unref(loader);
  if (!saved) return {};
  FILE* p = popen(("timeout 20 zbarimg --raw -q '" + cut.string() + "' 2>/dev/null").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return lines_of(out);
}

// One run of the program on a data folder, started by WebKitWebDriver through
// a small launcher that keeps the program's exit status (the driver is the
// launcher's parent, and ends it with SIGKILL).
class ProgramRun {
 public:
  ProgramRun(const stdfs::path& launcher, const stdfs::path& data) : data_(data) {
    stdfs::create_directories(data);
    setenv("TALLWICK_DATA_DIR", data.c_str(), 1);
    setenv("TALLWICK_NETWORK", "regtest", 1);
    setenv("TW_RUN_STATUS", (data / "status").c_str(), 1);
    stdfs::remove(data / "status");
    driver_ = std::make_unique<WebDriver>();
    if (!driver_->ready()) return;
    if (!driver_->start_session(launcher.string(), {"--automation"})) return;
    page_ = std::make_unique<Page>(*driver_);
    started_ = wait_for(
        [&] {
          return page_->js("return !!(window.__tw_page && window.__tw_page.firstFrame);") == json(true);
        },
        30000);
  }
  ~ProgramRun() {
    // A run that a failed step left open: the program goes with its driver.
    const std::string pid = slurp(data_ / "status.pid");
    if (!pid.empty() && !exit_status()) {
      kill(std::stoi(pid), SIGTERM);
      wait_for([&] { return kill(std::stoi(pid), 0) != 0; }, 10000);
      kill(std::stoi(pid), SIGKILL);
    }
    driver_.reset();
  }

  bool started() const { return started_; }
  const std::string& error() const { return driver_->last_error(); }
  Page& page() { return *page_; }

  // The call's outcome from the page's channel: {"ok": reply} or {"error": text}.
  json invoke(const std::string& name, const json& args = json::object()) {
    return driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__tw_invoke(arguments[0], arguments[1]).then((r) => done({ok: r}), (e) => done({error: "
        "String(e)}));",
        json::array({name, args}));
  }

  // Closes the window as its user does and waits (bounded) for the program
  // to end: its exit status.
  std::optional<int> close() {
    const std::string id = shell::testing::shown_window("^Tallwick$");
    if (id.empty() || !request_close(id)) return std::nullopt;
    std::optional<int> status;
    wait_for([&] { return (status = exit_status()).has_value(); }, 30000);
    return status;
  }

  std::vector<std::string> crash_log() {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(slurp(data_ / "regtest" / "crash.log"))) {
      // "<time> <version> <text>"
      const auto a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
      out.push_back(b == std::string::npos ? l : l.substr(b + 1));
    }
    return out;
  }

 private:
  std::optional<int> exit_status() {
    const std::string s = slurp(data_ / "status");
    if (s.empty() || s.back() != '\n') return std::nullopt;
    return std::stoi(s);
  }

  stdfs::path data_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Page> page_;
  bool started_ = false;
};

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-page-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    shots_ = stdfs::path(TW_SCREENSHOT_DIR) / "program";
    stdfs::create_directories(shots_);
    launcher_ = dir_ / "tallwick-run";
    std::ofstream(launcher_) << "#!/bin/sh\n"
                                "\"" TW_TALLWICK
                                "\" \"$@\" &\n"
                                "child=$!\n"
                                "echo $child > \"$TW_RUN_STATUS.pid\"\n"
                                "trap 'kill $child 2>/dev/null' TERM INT HUP\n"
                                "status=0\n"
                                "wait $child || status=$?\n"
                                "while kill -0 $child 2>/dev/null; do wait $child; status=$?; done\n"
                                "echo $status > \"$TW_RUN_STATUS\"\n";
    stdfs::permissions(launcher_, stdfs::perms::owner_all);
    home_ = std::make_unique<testing::PrivateHome>(dir_ / "home");
    ASSERT_TRUE(home_->ready()) << "no keychain in this session";
  }
  void TearDown() override {
    home_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  stdfs::path dir_, shots_, launcher_;
  std::unique_ptr<testing::PrivateHome> home_;
};

TEST_F(RealProgram, FromAnEmptyFolderToAPaymentThatTheOtherWalletReceives) {
  // The wallet to be paid, made first through the page's channel: its
  // receive address.
  const stdfs::path other = dir_ / "other";
  std::string other_address;
  {
    ProgramRun run(launcher_, other);
    ASSERT_TRUE(run.started()) << run.error();
    // Its words confirmed first: the core gives no address before.
    ASSERT_TRUE(run.invoke("create_wallet", {{"password", kOtherPassword}}).contains("ok"));
    const json words = run.invoke("backup_words")["ok"], quiz = run.invoke("backup_quiz")["ok"];
    ASSERT_TRUE(words.is_array() && quiz.is_array());
    json answers = json::array();
    for (const json& n : quiz) answers.push_back(words.at(n.get<size_t>() - 1));
    ASSERT_EQ(run.invoke("confirm_backup", {{"answers", answers}}), json({{"ok", true}}));
    const json r = run.invoke("receive");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    other_address = r["ok"]["address"].get<std::string>();
    ASSERT_EQ(run.close(), 0);
  }

  const stdfs::path mine = dir_ / "mine";
  auto run = std::make_unique<ProgramRun>(launcher_, mine);
  ASSERT_TRUE(run->started()) << run->error();
  Page& page = run->page();
  std::vector<std::string> words;
  std::string address, txid;
  // The quiz's fields, each answered with the word it asks for.
  auto answer_quiz = [&] {
    json labels = page.js(
        "return [...document.querySelectorAll('[data-screen=quiz] label')].map((l) => l.textContent);");
    if (!labels.is_array() || labels.empty()) return false;
    for (const json& l : labels) {
      const std::string label = l.get<std::string>();
      const size_t n = std::stoul(label.substr(label.find(' ') + 1));
      if (n < 1 || n > words.size() || !page.type(label, words[n - 1])) return false;
    }
    return page.submit();
  };
  auto mine_blocks = [&](const std::string& count, const std::string& height) {
    return page.press("Node", "nav") && page.on("node") && page.type("Number of blocks", count) &&
           page.submit() && page.shows("The chain is now at height " + height + ".", 60000);
  };
  // The native dialog: pressed after 1.5 s, as a reader would; the
  // approving button is the second, Tab moves to it.
  std::jthread approver;
  auto send_and_approve = [&] {
    if (!page.press("Send", "[data-screen=send]") || !page.shows("Waiting for your approval")) return false;
    approver = std::jthread([] {
      shell::testing::press(shell::testing::shown_window("^Approve this payment$"), "Tab Return", 1500);
    });
    return true;
  };

  struct Step {
    std::string name;
    std::function<bool()> act;  // what the user does
    std::string screen;         // the screen it leads to
    std::string text;           // a text that screen then shows
  };
  const std::vector<Step> steps = {
      {"welcome", [] { return true; }, "welcome", "Welcome to Tallwick"},
      {"create", [&] { return page.press("Create a new wallet"); }, "create", "Choose a password"},
      {"words",
       [&] {
         return page.type("Password", kPassword) && page.type("Password again", kPassword) && page.submit();
       },
       "words", "Your recovery words"},
      {"quiz",
       [&] {
         if (!wait_for(
                 [&] {
                   return page.js("return document.querySelectorAll('.words .w').length;") == 24 ||
                          page.js("return document.querySelectorAll('.words .w').length;") == 12;
                 },
                 10000))
           return false;
         words = page.js("return [...document.querySelectorAll('.words .w')].map((w) => w.textContent);");
         return page.press("I have written them down");
       },
       "quiz", "Check your recovery words"},
      {"home", answer_quiz, "home", "Blocks (wallet / chain)0 / 0"},
      {"mined", [&] { return mine_blocks("101", "101"); }, "node", "The chain is now at height 101."},
      {"balance", [&] { return page.press("Home", "nav"); }, "home", "Blocks (wallet / chain)101 / 101"},
      {"receive", [&] { return page.press("Receive", "nav"); }, "receive", "Your receive address"},
      {"preview",
       [&] {
         return page.press("Send", "nav") && page.on("send") && page.type("Pay to address", other_address) &&
                page.type("Amount (TLWK)", "1") && page.submit();
       },
       "send", "Amount1 TLWK"},
      {"sent", send_and_approve, "send", "The payment was sent to the network."},
      {"history", [&] { return mine_blocks("1", "102") && page.press("History", "nav"); }, "history",
       "1 confirmation"},
      {"details", [&] { return page.press("Details of " + txid); }, "details", "Block102"},
      {"raw", [&] { return page.press("Show the raw form"); }, "details", "Transaction in hex"},
      // The address moves on once a block pays to it: the one before the lock.
      {"receive_again", [&] { return page.press("Receive", "nav"); }, "receive", "Your receive address"},
      {"locked", [&] { return page.press("Lock", "nav"); }, "unlock", "Unlock your wallet"},
      {"wrong_password", [&] { return page.type("Password", "not the password") && page.submit(); }, "unlock",
       "wrong password, or the wallet file is damaged"},
      {"unlocked", [&] { return page.type("Password", kPassword) && page.submit(); }, "home",
       "Blocks (wallet / chain)102 / 102"},
      {"same_address", [&] { return page.press("Receive", "nav"); }, "receive", "Your receive address"},
  };
  ASSERT_TRUE(page.on("welcome", 20000)) << page.text();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.act()) << "the step could not be taken on: " << page.text();
    ASSERT_TRUE(page.on(s.screen)) << "screen " << page.screen() << ": " << page.text();
    ASSERT_TRUE(page.shows(s.text, s.name == "sent" ? 30000 : 20000)) << page.text();
    ASSERT_TRUE(page.frame_rendered());
    const std::string png = page.screenshot_png();
    std::ofstream(shots_ / (s.name + ".png"), std::ios::binary) << png;
    const Picture shot = testing::decode_png(png);
    ASSERT_GT(shot.width, 0) << "no screenshot";
    EXPECT_GT(shot.colours, 2u) << "the window is blank";

    if (s.name == "welcome") {
      EXPECT_EQ(page.js("return document.title;"), json("Tallwick"));
      EXPECT_EQ(page.text_of(".network"), "regtest");
    } else if (s.name == "home") {
      EXPECT_EQ(page.text_of("[data-name=balance]"), "0 TLWK");
    } else if (s.name == "balance") {
      // Block rewards wait before they can be spent: only the first is ripe.
      EXPECT_NE(page.text_of("[data-name=balance]"), "0 TLWK");
      EXPECT_NE(page.text_of("[data-name=spendable] dd"), "0 TLWK");
      EXPECT_NE(page.text_of("[data-name=not_spendable_yet] dd"), "0 TLWK");
    } else if (s.name == "receive") {
      address = page.text_of("#receive-address");
      EXPECT_TRUE(address.starts_with("rtlwk1")) << address;
      // Read once drawn; a frame can lag behind the page under load, so the
      // window is taken again until a code reads (bounded).
      ASSERT_TRUE(page.painted("svg.qr path"));
      std::vector<std::string> read;
      wait_for(
          [&] {
            const auto area = page.qr_area();
            return area && !(read = zbarimg(page.screenshot_png(), *area, shots_ / "receive-qr.png")).empty();
          },
          10000);
      EXPECT_EQ(read, std::vector<std::string>{address});
    } else if (s.name == "preview") {
      EXPECT_NE(page.flat_text().find("To" + other_address), std::string::npos) << page.text();
    } else if (s.name == "sent") {
      txid = page.text_of("#sent-txid");
      EXPECT_TRUE(std::regex_match(txid, std::regex("[0-9a-f]{64}"))) << txid;
    } else if (s.name == "history") {
      const std::string row = page.text_of("tr[data-txid='" + txid + "']");
      EXPECT_NE(row.find("Sent"), std::string::npos) << row;
      EXPECT_NE(row.find("−1"), std::string::npos) << row;
      EXPECT_NE(row.find("1 confirmation"), std::string::npos) << row;
    } else if (s.name == "details") {
      EXPECT_EQ(page.text_of("[data-name=txid] dd"), txid);
      EXPECT_EQ(page.text_of("[data-name=recipient] dd"), other_address);
    } else if (s.name == "receive_again") {
      address = page.text_of("#receive-address");
      EXPECT_TRUE(address.starts_with("rtlwk1")) << address;
    } else if (s.name == "same_address") {
      EXPECT_EQ(page.text_of("#receive-address"), address);
    }
    if (s.name == "sent") approver.join();
  }
  EXPECT_EQ(page.problems(), json::array()) << "script errors or content-policy violations";

  // The window closed: the run ends well and says so last.
  EXPECT_EQ(run->close(), 0);
  const std::vector<std::string> log = run->crash_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "started");
  EXPECT_EQ(log.back(), "closed");
  run.reset();

  // The paid wallet on a copy of this chain: the payment, confirmed once.
  stdfs::remove_all(other / "regtest" / "chain");
  stdfs::copy(mine / "regtest" / "chain", other / "regtest" / "chain", stdfs::copy_options::recursive);
  ProgramRun second(launcher_, other);
  ASSERT_TRUE(second.started()) << second.error();
  Page& p2 = second.page();
  ASSERT_TRUE(p2.on("unlock", 20000)) << p2.text();
  ASSERT_TRUE(p2.type("Password", kOtherPassword) && p2.submit());
  ASSERT_TRUE(p2.on("home"));
  EXPECT_TRUE(p2.shows("Blocks (wallet / chain)102 / 102", 30000)) << p2.text();
  EXPECT_TRUE(wait_for([&] { return p2.text_of("[data-name=balance]") == "1 TLWK"; }, 20000)) << p2.text();
  ASSERT_TRUE(p2.press("History", "nav") && p2.on("history"));
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string row = p2.text_of("tr[data-txid='" + txid + "']");
        return row.find("Received") != std::string::npos && row.find("+1") != std::string::npos &&
               row.find("1 confirmation") != std::string::npos;
      },
      20000))
      << p2.text();
  ASSERT_TRUE(p2.frame_rendered());
  const Picture shot = p2.screenshot((shots_ / "received.png").string());
  EXPECT_GT(shot.colours, 2u) << "the window is blank";
  EXPECT_EQ(p2.problems(), json::array());
  EXPECT_EQ(second.close(), 0);
}

}  // namespace
}  // namespace tallwick::web
