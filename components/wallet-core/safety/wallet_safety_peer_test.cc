// The safety file's verdicts with the rollback record in a real Secret
// Service: gnome-keyring in its own D-Bus session with a fresh home. The
// outer test runs this binary again inside that session; the inner test
// skips when run on its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "components/wallet-core/keys/keychain_session_testing.h"
#include "components/wallet-core/session/safety_file_testing.h"

namespace tallwick::wallet_core::safety {
namespace {

using namespace testing;

using keychain_testing::inside_session;
using keychain_testing::run;

TEST(SafetyKeychainPeer, VerdictsWithTheRecordInTheKeychain) {
  const auto r = keychain_testing::run_in_session(fresh_dir("keychain-home"), "SafetyKeychainInner.*", 120);
  EXPECT_EQ(r.status, 0) << r.command;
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
