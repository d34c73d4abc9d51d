// The safety file's verdicts with the rollback record in a real Secret
// Service: gnome-keyring in its own D-Bus session with a fresh home. The
// outer test runs this binary again inside that session; the inner test
// skips when run on its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "components/wallet-core/session/safety_file_testing.h"

namespace tallwick::wallet_core::safety {
namespace {

using namespace testing;

bool inside_session() { return std::getenv("TW_KEYCHAIN_SESSION") != nullptr; }

std::string run(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

TEST(SafetyKeychainPeer, VerdictsWithTheRecordInTheKeychain) {
  const fs::path home = fresh_dir("keychain-home");
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::string cmd = fmt::format(
      "env HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CONFIG_HOME='{0}/config' XDG_RUNTIME_DIR='{0}/run' "
      "TW_KEYCHAIN_SESSION=1 timeout 120 dbus-run-session -- sh -c "
      "'printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
      "--gtest_filter=SafetyKeychainInner.*' /proc/{1}/exe",
      home.string(), ::getpid());
  const int rc = std::system(cmd.c_str());
  fs::remove_all(home);
  EXPECT_EQ(rc, 0) << cmd;
}

TEST(SafetyKeychainInner, Verdicts) {
  if (!inside_session()) GTEST_SKIP() << "runs inside the keychain session";
  const fs::path home = std::getenv("HOME");
  auto store = rollback_pin::open_store(home / "w");
  ASSERT_EQ(store->kind(), 0);  // the keychain answered
  OpenWallet o = make_wallet(home / "w", kPhrase, store);
  OpenWallet other = make_wallet(home / "other", kOtherPhrase, nullptr);
  check_verdicts(o, other, true);
  EXPECT_FALSE(o.session.pin_disabled);
  // The record is the keychain's item, seen by secret-tool too.
  const std::string item =
      run("secret-tool lookup service Tallwick username " + o.session.rollback->ctx.entry);
  const SafetyState st = load(o);
  ASSERT_TRUE(st.folder);
  EXPECT_NE(item.find(*st.folder), std::string::npos) << item;
  auto rec = rollback_pin::load(o.session.rollback->ctx).value();
  EXPECT_EQ(rollback_pin::folder_generation(rec.record, *st.folder), st.generation);
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
