// The rollback report against a real Secret Service: gnome-keyring inside
// its own D-Bus session, with a fresh home, started unlocked. The outer
// test runs this binary again inside that session; the inner tests skip
// when run on their own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "components/wallet-core/keys/keychain_session_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;

using keychain_testing::inside_session;
using keychain_testing::run;
using keychain_testing::session_daemon;

std::vector<std::string> titles(AppCore& core) {
  std::vector<std::string> out;
  for (const Notice& n : core.notices()) out.push_back(n.title);
  return out;
}

bool logged(AppCore& core, std::string_view line) {
  auto l = core.logs();
  return l && std::any_of(l->begin(), l->end(), [&](const LogEntry& e) { return e.text == line; });
}

TEST(AppCoreKeychainPeer, RealSecretService) {
  const auto r = keychain_testing::run_in_session(fresh_dir("keychain"), "AppCoreKeychainInner.*", 170);
  EXPECT_EQ(r.status, 0) << r.command;
}

TEST(AppCoreKeychainInner, TheKeychainsRecordRemovedOrSilentIsTold) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the keychain session";
  const stdfs::path root = stdfs::path(std::getenv("HOME")) / "tallwick" / "regtest";
  auto node = disk_node(root / "chain");
  auto core = AppCore::new_full(node, root / "wallet", kFastKdf);

  // Full protection: nothing to tell.
  ASSERT_TRUE(core->create_wallet(kPassword));
  EXPECT_TRUE(titles(*core).empty());
  core->closed();
  ASSERT_TRUE(core->unlock(kPassword));
  EXPECT_TRUE(titles(*core).empty());
  core->closed();

  // The wallet's record removed from the keychain.
  std::istringstream items(run("secret-tool search --all service Tallwick 2>&1"));
  int cleared = 0;
  for (std::string line; std::getline(items, line);) {
    const std::string key = "attribute.username = ";
    if (line.rfind(key, 0) == 0 && line.find("wallet-", key.size()) == key.size()) {
      run("secret-tool clear service Tallwick username " + line.substr(key.size()));
      ++cleared;
    }
  }
  ASSERT_EQ(cleared, 1);
  ASSERT_TRUE(core->unlock(kPassword));
  const auto after = titles(*core);
  EXPECT_NE(std::find(after.begin(), after.end(), "This computer's record of your wallet was removed"),
            after.end());
  EXPECT_TRUE(logged(*core, "This computer's record of the wallet's files was missing"));
  core->closed();

  // A keychain that stops answering: the wallet opens, and the log says so.
  const pid_t daemon = session_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto opened = core->unlock(kPassword);
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(
      logged(*core,
             "The computer's keychain didn't answer: rollback protection is on the wallet folder alone this "
             "session"));
  core->closed();
}

}  // namespace
}  // namespace tallwick::app_core
