// crash.log: the line format, the last-line rule that tells an unclosed run,
// the append limit, and a fatal error in a child process writing its line.
#include "apps/wallet/shell/crash_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fatal.h"

namespace tallwick::shell::crash_log {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tw-shell-crash-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

TEST(CrashLog, ALineIsTheSecondsTheVersionAndTheText) {
  EXPECT_EQ(line(1700000000, "started"), "1700000000 0.2.4 started\n");
  EXPECT_EQ(line(0, "closed"), "0 0.2.4 closed\n");
  EXPECT_EQ(panic_text("sync loop", "a.cc:1:2"), "sync loop: panicked at a.cc:1:2");
  EXPECT_EQ(panic_text("", "a.cc:1:2"), "unnamed thread: panicked at a.cc:1:2");
}

TEST(CrashLog, OnlyALastStartedLineTellsAnUnclosedRun) {
  struct Case {
    std::string contents;
    bool unclosed;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"1 0.2.4 started\n", true},
      {"1 0.2.4 started", true},
      {"1 0.2.4 started\r\n", true},
      {"1 0.2.4 started\n2 0.2.4 closed\n", false},
      {"1 0.2.4 started\n2 0.2.4 main: panicked at a.cc:1:1\n", false},
      {"1 0.2.4 closed\n2 0.2.4 started\n", true},
      {" started", true},  // exactly 8 bytes
      {"started", false},  // shorter than 8 bytes
      {"1 0.2.4 restarted\n", false},
      {"1 0.2.4 started\n\n", false},  // the last line is the empty one
  };
  for (const Case& c : cases)
    EXPECT_EQ(last_run_unclosed(c.contents), c.unclosed) << "[" << c.contents << "]";
}

TEST(CrashLog, TheFileGrowsOnlyWhileBelowItsLimit) {
  TempDir dir;
  struct Case {
    uint64_t size;
    bool appended;
  };
  const std::vector<Case> cases = {{0, true}, {65535, true}, {65536, false}, {70000, false}};
  for (const Case& c : cases) {
    const stdfs::path p = dir.path() / ("log-" + std::to_string(c.size));
    if (c.size) std::ofstream(p, std::ios::binary) << std::string(c.size, 'x');
    append_to(p, 5, "closed");
    const std::string got = slurp(p);
    if (c.appended) {
      EXPECT_EQ(got, std::string(c.size, 'x') + "5 0.2.4 closed\n") << c.size;
    } else {
      EXPECT_EQ(got.size(), c.size) << c.size;
    }
  }
  // A missing file is created.
  append_to(dir.path() / "new.log", 9, "started");
  EXPECT_EQ(slurp(dir.path() / "new.log"), "9 0.2.4 started\n");
}

// Runs `body` in a child with the process log set to `path`; its status.
template <class F>
int in_child(const stdfs::path& path, F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    set_path(path);
    install_hooks();
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(CrashLog, AStartAfterAnUnclosedRunWritesTheNoteFirst) {
  TempDir dir;
  const stdfs::path p = dir.path() / kFile;
  in_child(p, [] { mark_start(); });
  in_child(p, [] { mark_start(); });  // neither of these two runs closed
  in_child(p, [] {
    mark_start();
    append(kClosed);
  });
  in_child(p, [] { mark_start(); });
  std::istringstream lines(slurp(p));
  std::vector<std::string> texts;
  for (std::string l; std::getline(lines, l);) texts.push_back(l.substr(l.find(" 0.2.4 ") + 7));
  EXPECT_EQ(texts,
            (std::vector<std::string>{kStarted, kNoPanic, kStarted, kNoPanic, kStarted, kClosed, kStarted}));
}

// A log at or over its limit starts a new file at the next start, the old
// one kept as the older generation; only its end is read for the rule.
TEST(CrashLog, AFullLogStartsANewFileAndOnlyItsEndIsRead) {
  TempDir dir;
  const stdfs::path p = dir.path() / kFile;
  struct Case {
    uint64_t filler;
    const char* last;
    std::vector<std::string> want;
    bool rotated;
  };
  const std::vector<Case> cases = {
      {kLimit, "1 0.2.4 started\n", {kNoPanic, kStarted}, true},
      {kLimit, "1 0.2.4 closed\n", {kStarted}, true},
      {uint64_t{1} << 30, "1 0.2.4 started\n", {kNoPanic, kStarted}, true},
      {100, "1 0.2.4 started\n", {"x", kNoPanic, kStarted}, false},
  };
  for (const Case& c : cases) {
    stdfs::remove(p);
    stdfs::remove(p.string() + ".1");
    {
      std::ofstream out(p, std::ios::binary);
      out << "x\n";
    }
    stdfs::resize_file(p, c.filler);
    std::ofstream(p, std::ios::binary | std::ios::app) << "\n" << c.last;
    const uint64_t before = stdfs::file_size(p);
    in_child(p, [] { mark_start(); });
    std::vector<std::string> texts;
    std::istringstream lines(slurp(p).substr(c.rotated ? 0 : before));
    for (std::string l; std::getline(lines, l);) texts.push_back(l.substr(l.find(" 0.2.4 ") + 7));
    if (!c.rotated) texts.insert(texts.begin(), "x");
    EXPECT_EQ(texts, c.want) << c.filler;
    EXPECT_EQ(stdfs::exists(p.string() + ".1"), c.rotated) << c.filler;
    if (c.rotated) {
      EXPECT_EQ(stdfs::file_size(p.string() + ".1"), before);
    }
  }
}

// A pipe at the name would hold the start for ever and a link would be
// written through: either is moved aside as damaged and a new log started.
TEST(CrashLog, APipeOrALinkAtTheNameIsSetAsideAndNeverWrittenThrough) {
  for (const bool pipe : {true, false}) {
    TempDir dir;
    const stdfs::path p = dir.path() / kFile;
    const stdfs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "1 0.2.4 started\n";
    if (pipe) {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    } else {
      stdfs::create_symlink(target, p);
    }
    const int status = in_child(p, [] {
      const auto aside = mark_start();
      _exit(aside && aside->filename().string().starts_with("crash.log.damaged-") ? 0 : 3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pipe << " " << status;
    EXPECT_EQ(slurp(target), "1 0.2.4 started\n");
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(p))) << pipe;
    EXPECT_EQ(slurp(p).substr(slurp(p).find(" 0.2.4 ") + 7), "started\n") << pipe;
    // Appends never write through a link planted later either.
    stdfs::remove(p);
    stdfs::create_symlink(target, p);
    append_to(p, 5, "closed");
    EXPECT_EQ(slurp(target), "1 0.2.4 started\n");
  }
}

TEST(CrashLog, AnUncaughtFatalErrorWritesItsThreadAndPlace) {
  TempDir dir;
  const stdfs::path p = dir.path() / kFile;
  const int status = in_child(p, [] {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "sync loop");
      TW_FATAL("the chain store is gone");
    });
    t.join();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  const std::string got = slurp(p);
  const std::string want = "sync loop: panicked at " + std::string(__FILE__) + ":";
  EXPECT_NE(got.find(want), std::string::npos) << got;
  // One line only: the abort that follows is not a second failure.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

TEST(CrashLog, AFatalSignalWritesAPanicLine) {
  TempDir dir;
  const stdfs::path p = dir.path() / kFile;
  const int status = in_child(p, [] { raise(SIGSEGV); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_NE(slurp(p).find(": panicked at signal:11:0"), std::string::npos) << slurp(p);
}

}  // namespace
}  // namespace tallwick::shell::crash_log
