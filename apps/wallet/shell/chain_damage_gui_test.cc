// The program itself started on a regtest chain folder of five blocks,
// damaged each way a folder is met damaged: it sets the folder aside whole
// as chain.damaged-<seconds>, says so in one line on standard error and one
// line of the activity log, and starts on a new store beside it; a sound
// folder keeps its blocks and nothing is said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "components/consensus/pow/pow.h"
#include "components/node/services/node.h"
#include "components/node/store/chain.h"
#include "components/node/store/chain_db.h"
#include "components/node/switch/chain_switch.h"
#include "platform/webview/testapp/webdriver.h"
#include "web/page_testing.h"

// POSIX leaves this declaration to the program; the Program constructor copies the environment
// from it.
extern char** environ;

namespace tallwick::shell {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using platform::webview::testing::wait_for;
using platform::webview::testing::WebDriver;

// A file that can't be opened gives an empty string, so this can be used freely in failure
// messages.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "name size" of every entry, in name order; folders as "name dir".
std::string listing(const stdfs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : stdfs::directory_iterator(dir))
    lines.push_back(e.path().filename().string() +
                    (e.is_regular_file() ? " " + std::to_string(e.file_size()) : std::string(" dir")));
  // Directory iteration has no fixed order, so two listings can be compared as text only once
  // sorted. They compare names and sizes, not contents.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

stdfs::path file_named(const stdfs::path& dir, std::string_view prefix) {
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) return e.path();
  // The function returns a value, so it can't use a fatal assertion. It records the failure and
  // returns a path that the caller's next file operation won't find.
  ADD_FAILURE() << "no " << prefix << " in\n" << listing(dir);
  return dir / "missing";
}

// A regtest chain of five blocks at `dir`, closed again.
void five_blocks(const stdfs::path& dir) {
  const auto& params = consensus::Params::for_network(common::Network::Regtest);
  auto chain = node::chain::Chain::open_at(dir, params, node::chain::block_acceptance());
  ASSERT_TRUE(chain) << chain.error().text();
  // The node takes over the chain and n is its owner here, so the store is closed on return,
  // before a case damages the folder or the program opens it.
  auto n = std::make_shared<node::Node>(std::move(*chain));
  Hash32 payout{};
  payout.fill(0x5a);
  for (int i = 0; i < 5; ++i) {
    auto b = n->block_template(payout);
    ASSERT_TRUE(b);
    // A template carries no valid proof of work yet; the nonce has to be found before accept_block
    // will take the block.
    ASSERT_TRUE(consensus::pow::grind_nonce(b->header, params));
    auto r = n->accept_block(*b);
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_EQ(n->chain.with_lock([](node::chain::Chain& c) { return c.tip_height(); }), 5u);
}

// The program with its own HOME and data folder, standard error to a file,
// its page reachable through the inspector server it is told to open.
class Program {
 public:
  Program(const stdfs::path& home, const stdfs::path& data, const stdfs::path& err) {
    const int port = platform::webview::testing::free_port();
    inspector_ = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> env;
    // The copied environment loses every variable that could lead the program to the user's own
    // home, data or settings, and those set again below, so no name appears twice with different
    // values.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("TALLWICK_") || v.starts_with("WEBKIT_INSPECTOR_SERVER=") ||
          v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME="))
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("TALLWICK_DATA_DIR=" + data.string());
    env.push_back("TALLWICK_NETWORK=regtest");
    env.push_back("WEBKIT_INSPECTOR_SERVER=" + inspector_);
    std::vector<char*> envp;
    // envp points into the strings of env, so it is filled only once env is complete; a later
    // push_back could move them and leave the pointers dangling.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = TW_TALLWICK, flag = "--automation";
    char* argv[] = {binary.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to a fresh file that the test reads after the program has ended;
    // standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The pid is unspecified after a failed spawn. Zero marks that no child exists, which started,
    // running and end all test for.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { end(); }

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so this never blocks.
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  // A session on the program's page once its channel is up.
  bool attach() {
    // The wait also stops when the program has ended, so a crash at start doesn't cost the full
    // timeout. In that case driver_ is empty, and the test after the wait turns it into a failure.
    // A driver that can't attach yet is dropped and a new one is made on the next try.
    if (!wait_for(
            [&] {
              if (!running()) return true;
              driver_ = std::make_unique<WebDriver>(inspector_);
              if (driver_->ready() && driver_->attach_session()) return true;
              driver_.reset();
              return false;
            },
            30000) ||
        !driver_)
      return false;
    // A session can exist before the page has loaded, so commands wait until the invoke function
    // is there and the document is complete.
    return wait_for(
        [&] {
          return driver_->execute(
                     "return typeof window.__tw_invoke === 'function' && document.readyState === "
                     "'complete';") == true;
        },
        30000);
  }
  // The command's name travels as a script argument, but args_js is pasted into the script as
  // source, so it must be a JavaScript expression such as {password: 'x'}. The result is {"ok":
  // value} or {"error": text}.
  json outcome(const std::string& name, const std::string& args_js) {
    return driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__tw_invoke(arguments[0], " +
            args_js + ").then((r) => done({ok: r}), (e) => done({error: String(e)}));",
        json::array({name}));
  }
  // The session goes first, while the program still runs. SIGKILL can't be handled, so the program
  // does no closing work, and waitpid collects it. A second call, as from the destructor, finds
  // pid_ at 0 and does nothing.
  void end() {
    driver_.reset();
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string inspector_;
  std::unique_ptr<WebDriver> driver_;
};

TEST(ProgramChainFolder, EachDamagedFolderIsSetAsideAndToldAndASoundOneKeepsItsBlocks) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> damage;  // none: the folder stays sound
  };
  // The first three kinds of damage hit RocksDB's own files. The last leaves a store that RocksDB
  // opens normally but that lacks the record of the chain's tip, so it has to be noticed a level
  // higher.
  const std::vector<Case> cases = {
      {"sound", {}},
      {"CURRENT removed", [](const stdfs::path& d) { stdfs::remove(d / "CURRENT"); }},
      {"MANIFEST cut to a seventh",
       [](const stdfs::path& d) {
         // The file's name carries a number, hence the search by prefix. The division rounds down:
         // 100 bytes would leave 14.
         const stdfs::path m = file_named(d, "MANIFEST-");
         stdfs::resize_file(m, stdfs::file_size(m) / 7);
       }},
      {"MANIFEST removed", [](const stdfs::path& d) { stdfs::remove(file_named(d, "MANIFEST-")); }},
      {"tip record deleted",
       [](const stdfs::path& d) {
         auto store = node::chain::RocksStore::open(d);
         ASSERT_TRUE(store) << store.error().text();
         std::vector<node::chain::BatchOp> ops;
         ops.push_back(node::chain::BatchOp::del(node::chain::cf::kMeta,
                                                 node::chain::meta::key(node::chain::meta::kTip)));
         ASSERT_TRUE(store->write(std::move(ops)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the chosen name into this array, so each round needs a new copy of the
    // template.
    char tmpl[] = "/tmp/tw-chain-damage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const stdfs::path dir = tmpl;
    const stdfs::path data = dir / "data", folder = data / "regtest", home = dir / "home";
    stdfs::create_directories(folder);
    // A home and an unlocked keychain of its own, so that the new wallet's
    // rollback record is stored without the desktop's prompt.
    web::testing::PrivateHome private_home(home);
    ASSERT_TRUE(private_home.ready()) << "no keychain in this session";
    // A fatal assertion inside five_blocks only leaves that function; the wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(five_blocks(folder / "chain"));
    if (c.damage) c.damage(folder / "chain");
    // Taken after the damage and before the program starts, as the measure for the folder that is
    // set aside.
    const std::string damaged = listing(folder / "chain");

    Program p(home, data, dir / "stderr");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.attach()) << slurp(dir / "stderr");
    ASSERT_EQ(p.outcome("create_wallet", "{password: 'a long test password'}"), json({{"ok", nullptr}}));
    const json info = p.outcome("node_info", "{}");
    const json logs = p.outcome("logs", "{}");
    // The program must be gone before the folder and its standard error are read, or they could
    // still change between the checks.
    p.end();

    const std::string after = listing(folder);
    SCOPED_TRACE("the data folder after the start:\n" + after);
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("chain.damaged-")) aside.push_back(e.path());
    std::vector<std::string> told;
    // Picks log lines by a phrase and not by the full sentence, so a differently worded or a
    // second line about the folder is caught by the checks below.
    for (const json& l : logs["ok"])
      if (l["text"].get<std::string>().find("chain folder") != std::string::npos) told.push_back(l["text"]);
    std::istringstream err(slurp(dir / "stderr"));
    std::vector<std::string> said;
    for (std::string l; std::getline(err, l);)
      if (l.find("damaged") != std::string::npos) said.push_back(l);
    EXPECT_TRUE(stdfs::is_directory(folder / "chain"));

    if (!c.damage) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(said.empty()) << said.front();
      EXPECT_TRUE(told.empty()) << logs.dump();
      // A height of 5 shows that the program opened the prepared chain and did not start a new
      // one.
      EXPECT_EQ(info["ok"]["chain_height"], 5) << info.dump();
    } else {
      ASSERT_EQ(aside.size(), 1u);
      // What follows the prefix must be digits only and not empty. The emptiness test is needed
      // because all_of is true for an empty range.
      const std::string secs = aside[0].filename().string().substr(std::string("chain.damaged-").size());
      EXPECT_TRUE(!secs.empty() && std::all_of(secs.begin(), secs.end(), ::isdigit)) << secs;
      EXPECT_EQ(listing(aside[0]), damaged) << "the damaged folder is kept as it was";
      ASSERT_EQ(said.size(), 1u) << slurp(dir / "stderr");
      // Standard error names the full path, while the activity log gives only the folder's name.
      EXPECT_NE(said[0].find(aside[0].string()), std::string::npos) << said[0];
      ASSERT_EQ(told.size(), 1u) << logs.dump();
      EXPECT_EQ(told[0], "The chain folder was damaged; it was set aside as " + aside[0].filename().string() +
                             " and the chain is synced again from the first block");
      // The new store starts at the first block, so none of the five old blocks were carried over.
      EXPECT_EQ(info["ok"]["chain_height"], 0) << info.dump();
    }
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing and hiding the result of the
    // case.
    stdfs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace tallwick::shell
