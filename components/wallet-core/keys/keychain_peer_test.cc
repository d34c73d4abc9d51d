// The keychain store against a real Secret Service: gnome-keyring inside its
// own D-Bus session, with a fresh home, started unlocked. The outer test
// runs this binary again inside that session; the inner tests skip when run
// on their own.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "components/wallet-core/keys/keychain_session_testing.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/keys/rollback_pin.h"

namespace tallwick::wallet_core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using keychain_testing::inside_session;
using keychain_testing::run;
using keychain_testing::session_daemon;

Secret<64> seed() {
  Secret<64> s;
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(i * 5);
  return s;
}

TEST(KeychainPeer, RealSecretService) {
  const fs::path home = fs::temp_directory_path() / ("tw-keychain-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const auto r = keychain_testing::run_in_session(home, "KeychainInner.*", 120);
  EXPECT_EQ(r.status, 0) << r.command;
}

TEST(KeychainInner, ReadWriteBesideSecretTool) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the keychain session";
  KeychainStore store;
  auto absent = store.read("never-written");
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(store.write("install", "0123456789abcdef0123456789abcdef").has_value());
  EXPECT_EQ(**store.read("install"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(run("secret-tool lookup service Tallwick username install"), "0123456789abcdef0123456789abcdef");
  run("secret-tool store --label=t service Tallwick username from-tool", "written by the tool");
  EXPECT_EQ(**store.read("from-tool"), "written by the tool");
  ASSERT_TRUE(store.write("install", "replaced").has_value());
  EXPECT_EQ(run("secret-tool lookup service Tallwick username install"), "replaced");
}

TEST(KeychainInner, RecordLivesInTheKeychain) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the keychain session";
  fs::path wallet = fs::path(std::getenv("HOME")) / "wallet";
  auto store = rollback_pin::open_store(wallet);
  EXPECT_EQ(store->kind(), 0);
  auto ctx = rollback_pin::open(store, seed(), common::Network::Regtest);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  Stored u;
  u.generations[std::string(32, 'a')] = 4;
  u.install = ctx->install;
  u.sealed = true;
  {
    auto stored = rollback_pin::store(*ctx, u);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
  }
  auto loaded = rollback_pin::load(*ctx);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->kind, LoadedPin::Kind::Present);
  EXPECT_EQ(run("secret-tool lookup service Tallwick username install"), ctx->install);
  // Removing the item of a wallet pinned here is noticed at the next open.
  run("secret-tool clear service Tallwick username " + ctx->entry);
  loaded = rollback_pin::load(*ctx);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->kind, LoadedPin::Kind::Absent);
  SafetyFacts safety{true, std::string(32, 'a'), 4, ctx->install};
  EXPECT_EQ(rollback_pin::verdict(*ctx, *loaded, false, safety, {}), RollbackVerdict::RecordMissing);
}

TEST(KeychainInner, StoppedDaemonCostsOneWait) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the keychain session";
  KeychainStore store;
  ASSERT_TRUE(store.read("install").has_value());  // connected and answering
  pid_t daemon = session_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto t0 = Clock::now();
  auto first = store.read("install");
  auto waited = Clock::now() - t0;
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, PinStoreError::Kind::NoAnswer);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(8));
  // While that call hangs, the next fails at once.
  t0 = Clock::now();
  auto second = store.write("install", "x");
  EXPECT_EQ(second.error().kind, PinStoreError::Kind::NoAnswer);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  // Once the hung call ends, the store answers again.
  bool answered = false;
  for (auto until = Clock::now() + std::chrono::seconds(40); !answered && Clock::now() < until;) {
    answered = store.read("install").has_value();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
}

// The settings folder is taken, without a question to the user, wherever
// the keychain cannot serve: each case runs this binary in an environment of
// its own. With a locked or missing default collection the Secret Service
// would raise its own password prompt; no bus must not make one be launched
// (a dbus-launch on the path that only leaves a mark tells).
TEST(KeychainPeer, TheFolderIsTakenWheneverTheKeychainCannotServe) {
  struct Case {
    std::string name;
    std::string run;   // how the binary ({bin}) is started, in the case's home ({home})
    std::string want;  // "folder" or "none"
  };
  const std::string session = "dbus-run-session -- ";
  const std::string keyring = "printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null";
  const std::vector<Case> cases = {
      {"no bus", "env -u DBUS_SESSION_BUS_ADDRESS {bin}", "folder"},
      {"a bus without a keyring daemon", "dbus-run-session --config-file={home}/bus.conf -- {bin}", "folder"},
      {"a locked collection",
       session + "sh -c '" + keyring +
           " && timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path "
           "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
           "\"[objectpath \\\"/org/freedesktop/secrets/collection/login\\\"]\" >/dev/null && exec \"$0\" "
           "\"$@\"' {bin}",
       "folder"},
      {"no default collection", session + "{bin}", "folder"},
      {"a read-only settings folder",
       "unshare --user --map-root-user --mount sh -c 'mount --bind {home}/config {home}/config && "
       "mount -o remount,bind,ro {home}/config && exec " +
           session + "\"$0\" \"$@\"' {bin}",
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = fs::temp_directory_path() / ("tw-keychain-case-" + std::to_string(::getpid()));
    fs::remove_all(home);
    for (const char* sub : {"data", "config", "run", "bin"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::ofstream(home / "bin" / "dbus-launch") << "#!/bin/sh\ntouch \"$HOME/launched\"\nexit 1\n";
    fs::permissions(home / "bin" / "dbus-launch", fs::perms::owner_all);
    // A session bus with no services to start.
    std::ofstream(home / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << home.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string how = c.run;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{home}", home.string()},
          {"{bin}", fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=KeychainCannotServe.*"}}) {
      for (size_t at; (at = how.find(key)) != std::string::npos;) how.replace(at, key.size(), value);
    }
    const std::string cmd = fmt::format(
        "env HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CONFIG_HOME='{0}/config' XDG_RUNTIME_DIR='{0}/run' "
        "PATH='{0}/bin':\"$PATH\" DISPLAY=:0 TW_KEYCHAIN_WANT={1} timeout 60 {2}",
        home.string(), c.want, how);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_FALSE(fs::exists(home / "launched")) << "a session bus was launched";
    std::error_code ec;  // the bus's socket may go at the same moment
    fs::remove_all(home, ec);
  }
}

TEST(KeychainCannotServe, TakesTheFolderOrNone) {
  const char* want = std::getenv("TW_KEYCHAIN_WANT");
  if (!want) GTEST_SKIP() << "runs in the environment of a case";
  const fs::path home = std::getenv("HOME");
  const auto t0 = Clock::now();
  auto store = rollback_pin::open_store(home / "wallet");
  auto ctx = rollback_pin::open(store, seed(), common::Network::Regtest);
  // A prompt would hold the call until the keychain's wait ran out.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(store->kind(), 1);
  if (std::string(want) == "folder") {
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    EXPECT_TRUE(fs::exists(home / "config" / "tallwick" / "pins" / "install.pin"));
  } else {
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().text(), "no keychain, and no settings folder apart from the wallet's");
  }
}

}  // namespace
}  // namespace tallwick::wallet_core
