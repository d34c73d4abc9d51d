// What the rollback protection found, told at each open: the weaker notice
// once per computer, the off notice once per run, an older copy of the
// folder put back and the computer's record removed; and the files create
// found in its way, kept aside and told.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "components/common/clock.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::app_core {
namespace {

using namespace testing;

std::vector<std::string> titles(AppCore& core) {
  std::vector<std::string> out;
  for (const Notice& n : core.notices()) out.push_back(n.title);
  return out;
}

bool logged(AppCore& core, std::string_view line) {
  auto l = core.logs();
  return l && std::any_of(l->begin(), l->end(), [&](const LogEntry& e) { return e.text == line; });
}

constexpr char kWeaker[] = "Rollback protection is weaker on this computer";
constexpr char kOff[] = "Rollback protection is off on this computer";

TEST(AppCoreRollback, TheWeakerNoticeIsShownOncePerComputer) {
  const stdfs::path pins = fresh_dir("pins-shared");
  CoreFolder f("weaker", folder_pins(pins));
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  EXPECT_EQ(titles(*f.core), std::vector<std::string>{kWeaker});
  f.core->closed();
  ASSERT_TRUE(f.core->unlock(kPassword));
  EXPECT_TRUE(titles(*f.core).empty());
  // Another core of the same computer (the same settings folder) says nothing either.
  CoreFolder g("weaker-2", folder_pins(pins));
  ASSERT_TRUE(g.core->create_wallet(kPassword));
  EXPECT_TRUE(titles(*g.core).empty());
  stdfs::remove_all(pins);
}

TEST(AppCoreRollback, TheOffNoticeIsShownOncePerRun) {
  CoreOptions o;
  o.pin_store = [](const stdfs::path&) { return std::make_shared<wallet_core::NoStore>(); };
  CoreFolder f("off", o);
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  EXPECT_EQ(titles(*f.core), std::vector<std::string>{kOff});
  f.core->closed();
  ASSERT_TRUE(f.core->unlock(kPassword));
  EXPECT_TRUE(titles(*f.core).empty());
}

TEST(AppCoreRollback, ARemovedRecordAndAnOlderCopyAreTold) {
  const stdfs::path pins = fresh_dir("pins-told");
  CoreFolder f("told", folder_pins(pins));
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  f.core->closed();

  // An older copy: the folder as it is now, put back after a newer save.
  const stdfs::path copy = f.root / "copy";
  stdfs::copy(f.wallet(), copy, stdfs::copy_options::recursive);
  ASSERT_TRUE(f.core->unlock(kPassword));
  ASSERT_TRUE(f.core->with_wallet([](wallet_core::store::Wallet& w) {
    // A price mark is a change of the safety state: a newer generation.
    ASSERT_TRUE(wallet_core::safety::record_price(w, *w.safety_session(), "btc", 100, common::unix_now()));
  }));
  f.core->closed();
  stdfs::remove_all(f.wallet());
  stdfs::rename(copy, f.wallet());
  ASSERT_TRUE(f.core->unlock(kPassword));
  const auto older = titles(*f.core);
  EXPECT_NE(std::find(older.begin(), older.end(), "This wallet's files went back to an older copy"),
            older.end());
  EXPECT_TRUE(logged(*f.core, "This wallet's files were older than the last ones used on this computer"));
  f.core->closed();

  // The record removed from this computer.
  for (const auto& e : stdfs::directory_iterator(pins))
    if (e.path().filename().string().rfind("wallet-", 0) == 0) stdfs::remove(e.path());
  ASSERT_TRUE(f.core->unlock(kPassword));
  const auto missing = titles(*f.core);
  EXPECT_NE(std::find(missing.begin(), missing.end(), "This computer's record of your wallet was removed"),
            missing.end());
  EXPECT_TRUE(logged(*f.core, "This computer's record of the wallet's files was missing"));
  stdfs::remove_all(pins);
}

TEST(AppCoreRollback, FilesCreateMovedAsideAreTold) {
  CoreFolder f("aside");
  stdfs::create_directories(f.wallet());
  {
    std::FILE* db = std::fopen((f.wallet() / "wallet.db").c_str(), "w");
    ASSERT_TRUE(db);
    std::fputs("an earlier wallet's database", db);
    std::fclose(db);
  }
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  const auto notices = f.core->notices();
  const auto it = std::find_if(notices.begin(), notices.end(), [](const Notice& n) {
    return n.title == "Files of an earlier wallet were kept aside";
  });
  ASSERT_NE(it, notices.end());
  EXPECT_NE(it->body.find("wallet.db"), std::string::npos);
  bool kept = false;
  for (const auto& e : stdfs::directory_iterator(f.wallet()))
    kept = kept || (e.path().filename().string().rfind("wallet.db.", 0) == 0);
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tallwick::app_core
