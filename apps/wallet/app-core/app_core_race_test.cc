// Races inside the core, made with barriers: a check-up overtaken while it
// reads the password file, two closes at once, and a create that must wait
// for an unlock in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;

TEST(AppCoreRaces, ACheckupOvertakenWhileItReadsThePasswordFileIsStopped) {
  const struct {
    const char* what;
    std::function<void(AppCore&, const stdfs::path& wallet)> overtake;
  } cases[] = {
      {"a cancel", [](AppCore& core, const stdfs::path&) { core.cancel_checkup(); }},
      {"a second start",
       [](AppCore& core, const stdfs::path&) { ASSERT_TRUE(core.start_checkup(kPassword)); }},
      {"a create",
       [](AppCore& core, const stdfs::path& wallet) {
         core.closed();
         stdfs::rename(wallet, wallet.string() + ".before");
         ASSERT_TRUE(core.create_wallet(kPassword));
       }},
  };
  for (const auto& c : cases) {
    CoreFolder* folder = nullptr;
    // Only the first start steps aside; the second start of its case runs through.
    std::atomic<int> reads{0};
    CoreOptions o;
    o.after_checkup_read = [&] {
      if (reads.fetch_add(1) == 0) c.overtake(*folder->core, folder->wallet());
    };
    CoreFolder f("checkup-race", o);
    folder = &f;
    ASSERT_TRUE(f.core->create_wallet(kPassword));
    EXPECT_EQ(f.core->start_checkup(kPassword).error(), kCheckupStopped) << c.what;
    // The second start's check-up stands; the others left none.
    const auto finished = f.core->finish_checkup({});
    const bool none = !finished && finished.error() == kStartCheckupAgain;
    EXPECT_EQ(none, std::string(c.what) != "a second start") << c.what;
  }
}

TEST(AppCoreRaces, TwoClosesAtOnceLeaveOneClosedCore) {
  CoreFolder f("close-race");
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  f.core->add_notices({{"before", NoticeKind::Security, ""}});
  std::barrier go(2);
  auto close = [&] {
    go.arrive_and_wait();
    f.core->closed();
  };
  std::thread a(close), b(close);
  a.join();
  b.join();
  EXPECT_FALSE(f.core->status()->unlocked);
  EXPECT_TRUE(f.core->notices().empty());
  EXPECT_EQ(f.core->logs().error(), kLocked);
  ASSERT_TRUE(f.core->unlock(kPassword));
}

// A settings-folder store whose reads can be held at a barrier.
class HeldStore : public wallet_core::FolderStore {
 public:
  using FolderStore::FolderStore;
  std::atomic<bool> hold{false};
  std::barrier<>* reached = nullptr;
  std::barrier<>* release = nullptr;
  Result<std::optional<std::string>, wallet_core::PinStoreError> read(std::string_view name) override {
    if (hold.exchange(false)) {
      reached->arrive_and_wait();
      release->arrive_and_wait();
    }
    return FolderStore::read(name);
  }
};

TEST(AppCoreRaces, ACreateWaitsForAnUnlockInProgress) {
  const stdfs::path root = fresh_dir("create-race");
  auto store = std::make_shared<HeldStore>(root / "pins");
  std::barrier reached(2), release(2);
  store->reached = &reached;
  store->release = &release;
  CoreOptions o;
  o.pin_store = [store](const stdfs::path&) { return store; };
  CoreFolder f("create-race", o);
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  f.core->closed();

  store->hold = true;
  std::thread unlocking([&] { EXPECT_TRUE(f.core->unlock(kPassword)); });
  reached.arrive_and_wait();  // the unlock holds the wallet-operation lock, inside its open
  std::atomic<bool> released{false}, created{false};
  std::thread creating([&] {
    auto r = f.core->create_wallet(kOtherPassword);
    created = true;
    // It could only answer once the unlock had finished.
    EXPECT_TRUE(released.load());
    EXPECT_EQ(r.error(), "a wallet already exists here; refusing to overwrite it");
  });
  // Let the create run up to the lock it waits on.
  for (int i = 0; i < 1000 && !created; ++i) std::this_thread::yield();
  EXPECT_FALSE(created.load());
  released = true;
  release.arrive_and_wait();
  unlocking.join();
  creating.join();
  EXPECT_TRUE(f.core->status()->unlocked);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace tallwick::app_core
