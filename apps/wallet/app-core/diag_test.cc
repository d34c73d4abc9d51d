// The diagnostics log on fake clocks: the rotation at exactly 1 MiB, the
// "took" line from 5 s on, and the watchdog's waiting, stuck and crowd
// lines in their order with the lines that close them.
#include "apps/wallet/app-core/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core::diag {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr char kPrefix[] = "1000 0.2.4 ";

struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  Clock clock() {
    return {[this] { return Instant(std::chrono::nanoseconds(ns.load())); }, [] { return uint64_t{1000}; }};
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The texts of the log's lines, their common head checked and cut.
std::vector<std::string> texts(const stdfs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind(kPrefix, 0), 0u) << line;
    out.push_back(line.substr(sizeof kPrefix - 1));
  }
  return out;
}

struct LogFolder {
  stdfs::path dir = testing::fresh_dir("diag");
  FakeClock fake;
  Diagnostics d{fake.clock()};
  stdfs::path log() const { return dir / "diag.log"; }
  ~LogFolder() { stdfs::remove_all(dir); }
};

TEST(DiagLog, StartsOnceAndDropsLinesBeforeIt) {
  LogFolder f;
  f.d.write_line("before");
  EXPECT_FALSE(stdfs::exists(f.log()));
  EXPECT_TRUE(f.d.open(f.dir));
  const stdfs::path other = testing::fresh_dir("diag-other");
  EXPECT_FALSE(f.d.open(other));
  f.d.write_line("after");
  EXPECT_EQ(texts(f.log()), (std::vector<std::string>{"started", "after"}));
  EXPECT_FALSE(stdfs::exists(other / "diag.log"));
  stdfs::remove_all(other);

  // A missing folder: every write fails silently.
  Diagnostics gone(f.fake.clock());
  EXPECT_TRUE(gone.open(f.dir / "missing"));
  gone.write_line("lost");
  EXPECT_FALSE(stdfs::exists(f.dir / "missing"));
}

TEST(DiagLog, RotatesWhenALineWouldPassOneMebibyte) {
  // A line of `total` bytes, its head and line feed included.
  const auto line_of = [](std::size_t total) { return std::string(total - (sizeof kPrefix - 1) - 1, 'x'); };
  const struct {
    std::size_t before;  // the file's size first (0: no file)
    std::size_t line;    // the new line's size
    bool rotated;
  } cases[] = {
      {1'048'500, 100, true},
      {1'048'500, 76, false},  // exactly the room left: the file reaches 1,048,576 bytes
      {1'048'500, 77, true},
      {0, 2'000'000, false},  // an empty file takes any line
  };
  for (const auto& c : cases) {
    LogFolder f;
    ASSERT_TRUE(f.d.open(f.dir));
    std::filesystem::resize_file(f.log(), c.before);
    { std::ofstream(f.log().string() + ".1") << "older rotated copy"; }
    f.d.write_line(line_of(c.line));
    const std::string rotated = read(f.log().string() + ".1");
    if (c.rotated) {
      EXPECT_EQ(stdfs::file_size(f.log()), c.line) << c.before << " + " << c.line;
      EXPECT_EQ(rotated.size(), c.before);
    } else {
      EXPECT_EQ(stdfs::file_size(f.log()), c.before + c.line) << c.before << " + " << c.line;
      EXPECT_EQ(rotated, "older rotated copy");
    }
  }
}

TEST(DiagTimed, ATookLineFromFiveWholeSeconds) {
  const struct {
    std::chrono::milliseconds ran;
    std::vector<std::string> lines;
  } cases[] = {
      {4900ms, {"started"}},
      {5000ms, {"started", "command unlock took 5s"}},
      {59999ms, {"started", "command unlock took 59s"}},
  };
  for (const auto& c : cases) {
    LogFolder f;
    ASSERT_TRUE(f.d.open(f.dir));
    const int answer = timed(
        "unlock",
        [&] {
          EXPECT_EQ(f.d.commands_in_flight(), 1u);
          f.fake.advance(c.ran);
          return 42;
        },
        f.d);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(f.d.commands_in_flight(), 0u);
    EXPECT_EQ(texts(f.log()), c.lines) << c.ran.count();
  }
}

TEST(DiagTimed, AFailedCommandLeavesTheTableWithoutATookLine) {
  LogFolder f;
  ASSERT_TRUE(f.d.open(f.dir));
  EXPECT_THROW(timed(
                   "history",
                   [&]() -> int {
                     f.fake.advance(35s);
                     f.d.watchdog_pass();
                     throw std::runtime_error("failed");
                   },
                   f.d),
               std::runtime_error);
  EXPECT_EQ(f.d.commands_in_flight(), 0u);
  EXPECT_EQ(texts(f.log()), (std::vector<std::string>{"started", "command history waiting 35s",
                                                      "command history answered after 35s"}));
}

TEST(DiagWatchdog, WaitingStuckAndCrowdLinesInOrder) {
  LogFolder f;
  ASSERT_TRUE(f.d.open(f.dir));
  auto sync = f.d.register_thread("sync loop");
  auto price = f.d.register_thread("price thread");
  auto idle = f.d.register_thread("xmr thread");
  sync->enter("sync");
  f.fake.advance(2s);
  price->enter("price_tick");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(f.d.command_started(i == 0 ? "overview" : "notices"));

  f.fake.advance(27s);  // t = 29 s: sync at 29 s; the crowd begins at this pass
  f.d.watchdog_pass();
  f.fake.advance(1s);  // t = 30 s: sync at 30 s, price and the commands at 28 s
  f.d.watchdog_pass();
  f.fake.advance(5s);  // t = 35 s: price and the commands at 33 s
  f.d.watchdog_pass();
  f.fake.advance(24s);  // t = 59 s: the crowd 30 s after its first pass
  f.d.watchdog_pass();
  f.fake.advance(5s);  // t = 64 s: nothing new
  f.d.watchdog_pass();
  sync->leave();
  f.d.command_finished(ids[0]);
  f.d.command_finished(ids[0]);  // an id no longer in the table
  f.d.command_finished(ids[1]);
  f.fake.advance(5s);
  f.d.watchdog_pass();  // 23 commands: the crowd ends
  for (int i = 0; i < 2; ++i) ids.push_back(f.d.command_started("status"));
  f.fake.advance(5s);
  f.d.watchdog_pass();  // 25 again: a new crowd, not yet 30 s old
  f.fake.advance(30s);
  f.d.watchdog_pass();
  (void)idle;  // an idle thread is never reported

  // Threads in registration order, then commands by id, then the crowd.
  std::vector<std::string> want = {"started", "sync loop stuck 30s in sync",
                                   "price thread stuck 33s in price_tick", "command overview waiting 33s"};
  for (int i = 1; i < 25; ++i) want.push_back("command notices waiting 33s");
  want.push_back("25 commands in flight for 30s");
  want.push_back("sync loop sync ended after 64s");
  want.push_back("command overview answered after 62s");
  want.push_back("command notices answered after 62s");
  want.push_back("command status waiting 35s");
  want.push_back("command status waiting 35s");
  want.push_back("25 commands in flight for 30s");
  EXPECT_EQ(texts(f.log()), want);
}

TEST(DiagStage, AStageThatEndsUnreportedLeavesNoLine) {
  LogFolder f;
  ASSERT_TRUE(f.d.open(f.dir));
  auto chat = f.d.register_thread("chat thread");
  chat->enter("chat_tick");
  f.fake.advance(29s);
  f.d.watchdog_pass();
  chat->enter("chat_tick");  // the same label again is a new stage
  f.fake.advance(29s);
  f.d.watchdog_pass();
  chat->leave();
  f.fake.advance(300s);
  f.d.watchdog_pass();
  EXPECT_EQ(texts(f.log()), std::vector<std::string>{"started"});
}

}  // namespace
}  // namespace tallwick::app_core::diag
