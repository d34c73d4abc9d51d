// The real window under Xvfb, driven through WebKitWebDriver: the test page
// calls commands that worker threads answer, and the test reads what the page
// got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/webview/app.h"
#include "platform/webview/request.h"
#include "platform/webview/testapp/webdriver.h"

namespace tallwick::platform::webview {
namespace {

using nlohmann::json;
using testing::wait_for;
using testing::WebDriver;

// Gives each test its own driver, test program and data folder. SetUp() returns only once the page
// has finished its first command, so the tests can call into the page at once.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/tw-webview-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(driver_.ready()) << driver_.last_error();
    ASSERT_TRUE(driver_.start_session(TW_WEBVIEW_TESTAPP, {"--automation", "--data-dir=" + dir_}))
        << driver_.last_error();
    // The page calls "echo" as soon as it loads.
    ASSERT_TRUE(wait_for([&] { return driver_.element_text("#out") != "waiting"; }, 20000));
  }
  void TearDown() override {
    // The session ends before its data folder is deleted, as the program was started with that
    // folder. Errors in the deletion are ignored and do not fail the test.
    driver_.end_session();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The page's outcome of one command: {"ok": reply} or {"error": text}.
  json outcome(const std::string& name, const json& args, const json& headers = json::object()) {
    // The driver appends its completion callback after the three arguments, which is why the
    // script takes the last one. A rejected promise is turned into {thrown: text}, so the
    // comparison fails with a readable value and does not run into the script timeout.
    return driver_.execute_async(
        "const done = arguments[arguments.length - 1];"
        "outcome(arguments[0], arguments[1], arguments[2]).then(done, (e) => done({thrown: String(e)}));",
        json::array({name, args, headers}));
  }

  WebDriver driver_;
  std::string dir_;
};

TEST_F(WindowTest, ThePageShowsTheWorkersReplyAndTheFailingCommandsError) {
  EXPECT_EQ(driver_.element_text("#out"), R"({"hello":"world","n":7})");
  // The failing command answers separately from the echo that SetUp() waited for, so it needs a
  // wait of its own.
  ASSERT_TRUE(wait_for([&] { return driver_.element_text("#err") != "waiting"; }, 10000));
  EXPECT_EQ(driver_.element_text("#err"), "error: it failed on purpose");
}

TEST_F(WindowTest, EachCallGetsExactlyItsOwnAnswer) {
  struct Case {
    std::string name;
    json args;
    json headers;
    json want;
  };
  // Names match exactly: a capital letter, a trailing space or an empty name is an unknown
  // command, and the error repeats the name as it was sent. That is why "echo " and "" give two
  // spaces in a row in the expected text.
  const std::vector<Case> cases = {
      {"echo", {{"b", 1}, {"a", "two"}}, json::object(), {{"ok", {{"b", 1}, {"a", "two"}}}}},
      {"window_label", json::object(), json::object(), {{"ok", "main"}}},
      {"nosuch", json::object(), json::object(), {{"error", "Command nosuch not found"}}},
      {"Echo", json::object(), json::object(), {{"error", "Command Echo not found"}}},
      {"echo ", json::object(), json::object(), {{"error", "Command echo  not found"}}},
      {"", json::object(), json::object(), {{"error", "Command  not found"}}},
      {"drop", json::object(), json::object(), {{"error", std::string(kDroppedReply)}}},
      {"twice", json::object(), json::object(), {{"ok", "first"}}},
      {"twice_refused", json::object(), json::object(), {{"ok", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.name, c.args, c.headers), c.want) << c.name;
  }
  // The reply text reaches the page byte for byte, members in their order.
  json text = driver_.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__tw_invoke('echo', {z: 1, a: 2, m: [3]}).then((r) => done(JSON.stringify(r)));");
  // Comparing json objects ignores the order of members, so the page turns the reply into text and
  // the text is compared. The keys z, a, m are out of alphabetical order so that any sorting on
  // the way would show.
  EXPECT_EQ(text, R"({"z":1,"a":2,"m":[3]})");
}

TEST_F(WindowTest, RawBytesArriveWithTheirHeaders) {
  json got = driver_.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const b = new Uint8Array(640 * 480); for (let i = 0; i < b.length; i++) b[i] = i % 251;"
      "outcome('upload', b, {'x-width': '+640', 'x-height': '480'}).then(done);");
  // The same sum as the page's pattern gives: 307200 bytes are 1223 full runs of 0 to 250 (31375
  // each) and 227 more bytes (25651), in total 38397276. A period of 251 does not line up with
  // power-of-two block sizes, so a shifted or repeated block tends to change the sum.
  size_t sum = 0;
  for (size_t i = 0; i < 640 * 480; ++i) sum += i % 251;
  // The header value "+640" has to come back as text with its plus sign, not as a parsed number.
  EXPECT_EQ(
      got,
      json({{"ok",
             {{"raw", true}, {"size", 640 * 480}, {"sum", sum}, {"x_width", "+640"}, {"x_height", "480"}}}}));
  // The same command given a JSON object has to report that its body was not raw.
  json as_json = outcome("upload", {{"a", 1}});
  EXPECT_EQ(as_json["ok"]["raw"], false);
}

TEST_F(WindowTest, AThousandCommandsInFlightAllGetTheirReplies) {
  json n = driver_.execute_async("const done = arguments[arguments.length - 1]; runMany(1000).then(done);");
  EXPECT_EQ(n, 1000);
}

TEST_F(WindowTest, LargeRepliesArriveWhole) {
  // The page returns just the length, which keeps the megabyte out of the driver's answer. A
  // rejection comes back as its error text, so the failed comparison shows the reason.
  json n = driver_.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__tw_invoke('sized', {n: 1048576}).then((r) => done(r.length), (e) => done(String(e)));");
  EXPECT_EQ(n, 1048576);
}

// Counts the pixels of the page's background colour on the whole screen.
size_t page_coloured_pixels(const std::string& dir) {
  const std::string raw = dir + "/screen.rgb";
  // Writes the Xvfb root window as bare RGB, three bytes per pixel with no header, which is what
  // lets the loop below step through it by threes.
  const std::string cmd = "import -window root -depth 8 rgb:" + raw + " 2>/dev/null";
  // A failed capture counts as no pixels, so the polling test simply tries again.
  if (std::system(cmd.c_str()) != 0) return 0;
  std::ifstream in(raw, std::ios::binary);
  std::string px((std::istreambuf_iterator<char>(in)), {});
  size_t n = 0;
  for (size_t i = 0; i + 3 <= px.size(); i += 3) {
    // The casts matter where char is signed: the byte 200 would otherwise read as -56 and never
    // match.
    if (uint8_t(px[i]) == 20 && uint8_t(px[i + 1]) == 120 && uint8_t(px[i + 2]) == 200) ++n;
  }
  return n;
}

TEST_F(WindowTest, AScreenshotShowsThePageRendered) {
  // A frame taken right after a change can be the previous one: poll.
  size_t n = 0;
  // More than 153600 pixels, half of a 640x480 area, must have the colour. The count is kept in n
  // so that a failure can print the last one.
  EXPECT_TRUE(wait_for([&] { return (n = page_coloured_pixels(dir_)) > 640 * 480 / 2; }, 10000))
      << n << " pixels of the page's colour";
}

// A listener that the page is told to reach; nothing may arrive.
class Listener {
 public:
  // The port is left at 0 in the address, so the kernel picks a free one and getsockname() reads
  // it back. If any step fails, port_ stays 0, which the tests check before they go on.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A listening socket polls as readable once a connection is waiting. The kernel completes the
  // handshake without accept(), so even a connection that sends nothing is noticed.
  bool connected_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WindowTest, ThePolicyRefusesOutsideFetchesScriptsAndSockets) {
  Listener outside;
  ASSERT_NE(outside.port(), 0);
  json r = driver_.execute_async(
      "const done = arguments[arguments.length - 1]; cspProbe(arguments[0]).then(done);",
      json::array({outside.port()}));
  // The page's own verdicts come first, then the policy reports it collected, and last the
  // listener, which shows that nothing went out whatever the page believed.
  EXPECT_EQ(r["done"], json({{"fetch", "refused"}, {"script", "refused"}, {"socket", "refused"}}));
  const std::string base = "127.0.0.1:" + std::to_string(outside.port());
  std::vector<std::string> seen = r["seen"];
  auto reported = [&](const std::string& directive, const std::string& uri) {
    // Exactly one report is required per directive and address, so both a missing and a repeated
    // report fail.
    return std::count(seen.begin(), seen.end(), directive + " " + uri) == 1;
  };
  EXPECT_TRUE(reported("connect-src", "http://" + base + "/data")) << r.dump();
  EXPECT_TRUE(reported("script-src-elem", "http://" + base + "/outside.js")) << r.dump();
  EXPECT_TRUE(reported("connect-src", "ws://" + base + "/")) << r.dump();
  EXPECT_FALSE(outside.connected_within(500));
}

// Counts the connections that reach a loopback port.
class CountingListener {
 public:
  CountingListener() {
    // The socket is non-blocking so that the accept() loop in count_for() ends when the queue is
    // empty instead of hanging there.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~CountingListener() { close(fd_); }
  int port() const { return port_; }
  // The connections accepted within `ms`.
  int count_for(int ms) {
    int n = 0;
    // Polls in steps of up to 50 ms, so 1000 gives 20 rounds. Each round drains the whole queue,
    // so connections that arrive together are counted one by one.
    for (int waited = 0; waited < ms; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        close(c);
        ++n;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WindowTest, NoLinkHintFormOrNewWindowOpensAConnectionOutside) {
  CountingListener outside;
  ASSERT_NE(outside.port(), 0);
  // The listener does count: one connection of the test's own.
  {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(outside.port());
    // connect() succeeds as soon as the kernel has queued the connection, so one thread can
    // connect first and count afterwards. Without this control, a listener that never counted
    // would let the zero checks below pass.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(outside.count_for(1000), 1);
    close(c);
  }
  // The ways are tried one at a time, each with its own waiting time, so a connection is reported
  // under the way that caused it.
  for (const char* way : {"link", "preconnect", "prefetch", "form", "open"}) {
    // The probe has to return true before the count means anything; a script that failed would
    // open no connection either.
    EXPECT_EQ(
        driver_.execute("return netProbe(arguments[0], arguments[1]);", json::array({outside.port(), way})),
        true);
    EXPECT_EQ(outside.count_for(3000), 0) << way;
  }
  // The page is still ours and still answers.
  EXPECT_EQ(outcome("window_label", json::object()), json({{"ok", "main"}}));
}

TEST_F(WindowTest, ABodyOverTheLimitIsRefusedAndOneAtTheLimitArrives) {
  struct Case {
    size_t size;
    json want;
  };
  const size_t max = 1u << 20;  // the test program's limit
  // Checks both sides of the limit: 1048576 bytes arrive and the page gets that number back, while
  // 1048577 bytes and 16 MiB are refused with the error text built for the limit.
  for (const Case& c : {Case{max, max}, Case{max + 1, json({{"error", body_too_large_text(max)}})},
                        Case{16 * max, json({{"error", body_too_large_text(max)}})}}) {
    EXPECT_EQ(driver_.execute_async(
                  "const done = arguments[arguments.length - 1]; sendBody(arguments[0]).then(done);",
                  json::array({c.size})),
              c.want)
        << c.size;
  }
}

TEST_F(WindowTest, OurEncryptedDatabaseOpensBesideWebKitsOwnSqlite) {
  // The page's icon makes WebKit open its icon database in this process.
  json p;
  ASSERT_TRUE(wait_for(
      [&] {
        // An error reply has no "ok" member and leaves p null, so is_object() has to be tested
        // before the count is read. Each round runs the probe again, and the checks below use the
        // reply that ended the wait.
        p = outcome("sqlcipher_probe", json::object())["ok"];
        return p.is_object() && p["webkit_icon_files"].get<int>() > 0;
      },
      15000))
      << p.dump();
  EXPECT_EQ(p["created"], true);
  EXPECT_NE(p["cipher_version"], "");
  EXPECT_EQ(p["value"], 42);
  EXPECT_EQ(p["wrong_key_refused"], true);
  EXPECT_EQ(p["plain_header"], false);
  // The system copy has to be reported as loaded; otherwise its being different from ours would
  // prove little.
  EXPECT_EQ(p["system_loaded"], true);
  EXPECT_EQ(p["system_is_ours"], false);
  EXPECT_NE(p["system"], p["ours"]);
  EXPECT_EQ(p["ours_exported"], false);
}

}  // namespace
}  // namespace tallwick::platform::webview
