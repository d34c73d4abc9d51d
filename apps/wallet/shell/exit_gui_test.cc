// How the real program starts and ends, started by the test itself (so that
// its exit status is the test's to read) with a temporary HOME and data
// folder: each ending signal takes the ordinary exit with its wallet open and
// a peer linked; a second start on a locked folder writes nothing; an
// unknown network is refused; pipes, links and a huge log in the data folder
// neither hang the start nor get written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/wallet/shell/xdo_testing.h"
#include "platform/webview/testapp/webdriver.h"
#include "tests/net/net_process.h"
#include "web/page_testing.h"

extern char** environ;

namespace tallwick::shell {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using platform::webview::testing::free_port;
using platform::webview::testing::wait_for;
using platform::webview::testing::WebDriver;

// A regular file's bytes; nothing for a pipe, which a plain read would wait on.
std::string slurp(const stdfs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Whether the program of `pid` shows a window whose title matches `title`,
// waited for (bounded); other tests' windows may be up beside it.
bool shows_window(pid_t pid, const std::string& title) {
  const std::string cmd = "timeout 5 xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                          " --name '" + title + "' 2>/dev/null";
  return wait_for(
      [&] {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return false;
        char line[64];
        bool any = false;
        while (fgets(line, sizeof line, p)) any = any || line[0] != '\n';
        pclose(p);
        return any;
      },
      30000);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The texts of a crash.log's lines, without time and version.
std::vector<std::string> crash_texts(const stdfs::path& file) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(slurp(file))) {
    const auto at = l.find(" 0.2.4 ");
    out.push_back(at == std::string::npos ? l : l.substr(at + 7));
  }
  return out;
}

// The program in a process group of its own, with the test's environment
// and some variables of its own; its standard error kept in a file.
class Program {
 public:
  Program(const std::map<std::string, std::string>& env, const stdfs::path& err, bool automation = false)
      : err_(err) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string v(*e);
      if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 2);
      const char* argv[] = {TW_TALLWICK, automation ? "--automation" : nullptr, nullptr};
      execve(TW_TALLWICK, const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The web processes it started go with its group.
    if (pid_ > 0) kill(-pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }
  // The wait status once it ended, waited for up to `ms`.
  std::optional<int> ended(int ms) {
    wait_for(
        [&] {
          int st = 0;
          if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        ms);
    return status_;
  }
  std::string err() const { return slurp(err_); }

 private:
  stdfs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ProgramLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-shell-exit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ / "data" / "regtest";
    // A home and an unlocked keychain of its own, so that the wallet's
    // rollback pin is stored without the desktop's prompt.
    home_ = std::make_unique<web::testing::PrivateHome>(dir_ / "home");
    ASSERT_TRUE(home_->ready()) << "no keychain in this session";
  }
  void TearDown() override {
    home_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> env(const std::string& network = "regtest") const {
    return {{"HOME", (dir_ / "home").string()},
            {"TALLWICK_DATA_DIR", (dir_ / "data").string()},
            {"TALLWICK_NETWORK", network},
            {"XDG_DATA_HOME", (dir_ / "home" / "data").string()}};
  }

  stdfs::path dir_;
  stdfs::path data_;
  std::unique_ptr<web::testing::PrivateHome> home_;
};

// The page's outcome of one command: {"ok": reply} or {"error": text}.
json outcome(WebDriver& d, const std::string& name, const std::string& args_js) {
  return d.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__tw_invoke(arguments[0], " +
          args_js + ").then((r) => done({ok: r}), (e) => done({error: String(e)}));",
      json::array({name}));
}

TEST_F(ProgramLifeTest, EachEndingSignalTakesTheOrdinaryExitWithTheWalletOpenAndAPeerLinked) {
  net_test::TempDir peer_dir;
  net_test::NodeProcess peer(peer_dir.path(), "127.74.1.1");
  ASSERT_TRUE(peer.started()) << peer.stderr_text();
  bool made = false;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int port = free_port();
    ASSERT_GT(port, 0);
    auto vars = env();
    vars["TALLWICK_CONNECT"] = peer.addr().to_string();
    vars["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
    vars["LD_PRELOAD"] = TW_THREAD_REPORT_LIB;
    vars["TW_THREAD_REPORT"] = (dir_ / "threads").string();
    stdfs::remove(dir_ / "threads");
    Program program(vars, dir_ / "stderr", true);
    WebDriver driver("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(driver.ready()) << driver.last_error();
    ASSERT_TRUE(wait_for([&] { return driver.attach_session(); }, 30000)) << driver.last_error();
    ASSERT_TRUE(wait_for(
        [&] {
          return driver.execute(
                     "return typeof window.__tw_invoke === 'function' && "
                     "document.readyState === 'complete';") == true;
        },
        30000));
    const std::string pw = "{password: 'a long test password'}";
    ASSERT_EQ(outcome(driver, made ? "unlock" : "create_wallet", pw), json({{"ok", nullptr}}));
    made = true;
    ASSERT_TRUE(
        wait_for([&] { return outcome(driver, "node_info", "{}")["ok"]["peers"].size() >= 1; }, 30000))
        << outcome(driver, "node_info", "{}").dump() << program.err();
    // The book on disk is the one this exit saves.
    stdfs::remove(data_ / "peers.dat");
    ASSERT_EQ(kill(program.pid(), sig), 0);
    const auto status = program.ended(60000);
    ASSERT_TRUE(status) << program.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << program.err();
    const auto texts = crash_texts(data_ / "crash.log");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "closed");
    EXPECT_EQ(
        std::count(texts.begin(), texts.end(), "the last run ended without closing (no panic recorded)"), 0);
    EXPECT_TRUE(stdfs::exists(data_ / "peers.dat"));
    // No thread the program started is left at its very end.
    const std::string threads = slurp(dir_ / "threads");
    EXPECT_TRUE(threads.ends_with("end\n")) << threads;
    for (const std::string& l : lines_of(threads)) EXPECT_FALSE(l.starts_with("left ")) << threads;
  }
}

// The session id of a process (the sixth field of its stat line).
long session_of(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

// The pid of the shown window titled exactly "Tallwick" of a program on
// `data_dir`, other than `not_pid` (other tests' windows may be up too).
long window_pid(long not_pid, const stdfs::path& data_dir) {
  const std::string mine = "TALLWICK_DATA_DIR=" + data_dir.string();
  long found = 0;
  wait_for(
      [&] {
        FILE* p = popen(
            "timeout 5 xdotool search --onlyvisible --name '^Tallwick$' getwindowpid %@ 2>/dev/null", "r");
        if (!p) return false;
        char line[64];
        while (fgets(line, sizeof line, p)) {
          const long pid = std::atol(line);
          if (pid <= 0 || pid == not_pid) continue;
          std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
          std::replace(env.begin(), env.end(), '\0', '\n');
          if (("\n" + env + "\n").find("\n" + mine + "\n") != std::string::npos) found = pid;
        }
        pclose(p);
        return found != 0;
      },
      30000);
  return found;
}

TEST_F(ProgramLifeTest, TheRestartedProgramRunsInASessionOfItsOwn) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  auto vars = env();
  vars["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
  Program program(vars, dir_ / "stderr", true);
  {
    WebDriver driver("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(driver.ready()) << driver.last_error();
    ASSERT_TRUE(wait_for([&] { return driver.attach_session(); }, 30000)) << driver.last_error();
    ASSERT_TRUE(wait_for(
        [&] { return driver.execute("return typeof window.__tw_invoke === 'function';") == true; }, 30000));
    // The page may be gone before the script's own answer comes back.
    (void)driver.execute("window.__tw_invoke('restart_app', {}); return true;");
    const auto status = program.ended(60000);
    ASSERT_TRUE(status) << program.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.err();
  }
  const long again = window_pid(program.pid(), dir_ / "data");
  ASSERT_GT(again, 0) << program.err();
  // A terminal's hang-up goes to its session; this one has its own.
  EXPECT_EQ(session_of(again), again) << slurp("/proc/" + std::to_string(again) + "/cmdline");
  EXPECT_NE(session_of(again), session_of(getpid()));
  ASSERT_EQ(kill(static_cast<pid_t>(again), SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return kill(static_cast<pid_t>(again), 0) != 0; }, 60000));
  EXPECT_EQ(crash_texts(data_ / "crash.log"),
            (std::vector<std::string>{"started", "closed", "started", "closed"}));
}

TEST_F(ProgramLifeTest, ASecondStartOnTheSameFolderSaysSoAndWritesNothing) {
  Program first(env(), dir_ / "first-stderr");
  ASSERT_TRUE(shows_window(first.pid(), "^Tallwick$")) << first.err();
  ASSERT_TRUE(wait_for([&] { return stdfs::exists(data_ / "diag.log"); }, 20000));
  const std::string crash = slurp(data_ / "crash.log");
  const std::string diag = slurp(data_ / "diag.log");
  Program second(env(), dir_ / "second-stderr");
  const std::string dialog = testing::shown_window("^Tallwick is already running$");
  ASSERT_FALSE(dialog.empty()) << second.err();
  EXPECT_TRUE(testing::press(dialog, "Return", 0));
  const auto status = second.ended(20000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(second.err().find("Tallwick is already running with the data folder " + data_.string()),
            std::string::npos)
      << second.err();
  EXPECT_EQ(slurp(data_ / "crash.log"), crash);
  EXPECT_EQ(slurp(data_ / "diag.log"), diag);
  // The first runs on and ends as usual.
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  const auto first_status = first.ended(60000);
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << first.err();
  EXPECT_EQ(crash_texts(data_ / "crash.log"), (std::vector<std::string>{"started", "closed"}));
}

TEST_F(ProgramLifeTest, AnUnknownNetworkIsRefusedWithOneLineAndNothingWritten) {
  for (const char* value : {"Regtest", " regtest", "", "mainnet2"}) {
    Program p(env(value), dir_ / "stderr");
    const auto status = p.ended(20000);
    ASSERT_TRUE(status) << value;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << value << " " << *status;
    EXPECT_EQ(p.err(),
              "TALLWICK_NETWORK is not a network Tallwick knows: set it to mainnet, testnet or regtest, or "
              "leave it unset for testnet.\n")
        << value;
    EXPECT_FALSE(stdfs::exists(dir_ / "data")) << value;
  }
}

// What sits at a name the start reads or appends to, and what the start
// makes of it: a pipe or a link at a log is set aside and a new log started;
// a pipe at the node key is refused with its sentence; a huge crash.log is
// kept as the older generation. None of them holds the start.
TEST_F(ProgramLifeTest, PipesLinksAndAHugeLogInTheDataFolderNeitherHangNorAreWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool starts;
    std::function<void()> check;
  };
  const stdfs::path outside = dir_ / "outside.txt";
  const auto fifo = [&](const char* name) { ASSERT_EQ(mkfifo((data_ / name).c_str(), 0600), 0); };
  const auto aside_of = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : stdfs::directory_iterator(data_))
      if (e.path().filename().string().starts_with(name + ".damaged-")) found.push_back(e.path().string());
    return found;
  };
  const std::vector<Case> cases = {
      {"a pipe at crash.log", [&] { fifo("crash.log"); }, true,
       [&] {
         EXPECT_EQ(aside_of("crash.log").size(), 1u);
         EXPECT_EQ(crash_texts(data_ / "crash.log"), (std::vector<std::string>{"started", "closed"}));
       }},
      {"a pipe at diag.log", [&] { fifo("diag.log"); }, true,
       [&] {
         EXPECT_EQ(aside_of("diag.log").size(), 1u);
         EXPECT_NE(slurp(data_ / "diag.log").find(" started"), std::string::npos);
       }},
      {"a link at diag.log",
       [&] {
         std::ofstream(outside) << "kept\n";
         stdfs::create_symlink(outside, data_ / "diag.log");
       },
       true,
       [&] {
         EXPECT_EQ(slurp(outside), "kept\n");
         EXPECT_EQ(aside_of("diag.log").size(), 1u);
         EXPECT_FALSE(stdfs::is_symlink(data_ / "diag.log"));
       }},
      {"a link at crash.log",
       [&] {
         std::ofstream(outside) << "kept\n";
         stdfs::create_symlink(outside, data_ / "crash.log");
       },
       true,
       [&] {
         EXPECT_EQ(slurp(outside), "kept\n");
         EXPECT_EQ(aside_of("crash.log").size(), 1u);
       }},
      {"a huge crash.log",
       [&] {
         std::ofstream(data_ / "crash.log") << "1 0.2.4 started\n";
         stdfs::resize_file(data_ / "crash.log", 1ull << 30);
         std::ofstream(data_ / "crash.log", std::ios::app) << "\n2 0.2.4 started\n";
       },
       true,
       [&] {
         EXPECT_GT(stdfs::file_size(data_ / "crash.log.1"), 1ull << 30);
         EXPECT_EQ(crash_texts(data_ / "crash.log"),
                   (std::vector<std::string>{"the last run ended without closing (no panic recorded)",
                                             "started", "closed"}));
       }},
      {"a pipe at node_key", [&] { fifo("node_key"); }, false, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(dir_ / "data", ec);
    stdfs::remove(outside, ec);
    stdfs::create_directories(data_);
    c.plant();
    Program p(env(), dir_ / "stderr");
    if (c.starts) {
      ASSERT_TRUE(shows_window(p.pid(), "^Tallwick$")) << p.err();
      ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
      const auto status = p.ended(60000);
      ASSERT_TRUE(status) << p.err();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.err();
    } else {
      const auto status = p.ended(30000);
      ASSERT_TRUE(status) << p.err();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << p.err();
      EXPECT_NE(p.err().find((data_ / "node_key").string() + " is not a regular file"), std::string::npos)
          << p.err();
    }
    c.check();
  }
}

}  // namespace
}  // namespace tallwick::shell
