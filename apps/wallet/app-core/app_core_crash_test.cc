// Kills while the core creates a wallet, changes its password and saves the
// settings files: a child does it in a loop and is killed with SIGKILL at
// random moments. wallet.json then opens with the old password or the new
// one, never with neither; each settings file reads as the document before
// the write or the one after it, never as the defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "components/common/fs.h"
#include "components/common/testing/crash.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
namespace crash = common::crash;

constexpr uint32_t kNone = UINT32_MAX;
constexpr int kChanges = 4;

std::string password(int k) { return "password number " + std::to_string(k); }

std::shared_ptr<AppCore> memory_core(const stdfs::path& folder) {
  auto node = std::make_shared<node::Node>(node::chain::testing::memory_chain());
  CoreOptions o;
  o.pin_store = [](const stdfs::path&) { return std::make_shared<wallet_core::NoStore>(); };
  return AppCore::new_full(node, folder, kFastKdf, o);
}

bool opens_with(const stdfs::path& folder, int k) {
  return bool(wallet_core::store::wallet::open_password_file(folder, common::Network::Regtest, password(k)));
}

// Folder after folder: create with password 0, then change it to 1, 2, ...;
// after each commit reports folder * 10 + the password now in force.
void wallet_writer(const stdfs::path& base, const std::function<void(uint32_t)>& report) {
  for (uint32_t i = 0;; ++i) {
    auto core = memory_core(base / std::to_string(i));
    if (!core->create_wallet(password(0))) ::_exit(3);
    report(i * 10);
    for (int k = 1; k <= kChanges; ++k) {
      if (!core->change_password(password(k - 1), password(k))) ::_exit(4);
      report(i * 10 + static_cast<uint32_t>(k));
    }
  }
}

TEST(AppCoreCrash, WalletJsonOpensWithTheOldOrTheNewPassword) {
  const stdfs::path base = fresh_dir("crash-wallet");
  const auto one = crash::time_of([&] {
    auto core = memory_core(base / "probe");
    ASSERT_TRUE(core->create_wallet(password(0)));
    ASSERT_TRUE(core->change_password(password(0), password(1)));
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto window = std::max(2 * one, std::chrono::microseconds(20'000));
  std::mt19937 rng(4242);
  int kills = 0, in_change = 0, in_create = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 300 && (round < 100 || std::chrono::steady_clock::now() < deadline); ++round) {
    stdfs::remove_all(base);
    stdfs::create_directories(base);
    const uint32_t last =
        crash::run_and_kill(rng, window, kNone, [&](auto report) { wallet_writer(base, report); });
    ++kills;
    const uint32_t folder = last == kNone ? 0 : last / 10;
    // Every folder before the last reported one finished its changes.
    for (uint32_t i = 0; i < folder; ++i) EXPECT_TRUE(opens_with(base / std::to_string(i), kChanges));
    const stdfs::path current = base / std::to_string(folder);
    if (last == kNone) {
      // Killed in the first create: no password file, or one under password 0.
      if (wallet_core::store::wallet::password_file_exists(current)) {
        EXPECT_TRUE(opens_with(current, 0));
      }
      ++in_create;
      continue;
    }
    const int k = static_cast<int>(last % 10);
    if (k == kChanges) {
      // The next folder's create may have begun.
      const stdfs::path next = base / std::to_string(folder + 1);
      EXPECT_TRUE(opens_with(current, kChanges));
      if (wallet_core::store::wallet::password_file_exists(next)) {
        EXPECT_TRUE(opens_with(next, 0));
      }
      ++in_create;
      continue;
    }
    const bool old_one = opens_with(current, k), new_one = opens_with(current, k + 1);
    EXPECT_TRUE(old_one || new_one) << "folder " << folder << " after password " << k;
    EXPECT_FALSE(old_one && new_one);
    ++in_change;
  }
  stdfs::remove_all(base);
  EXPECT_GE(kills, 100);
  EXPECT_GT(in_change, 0);
  EXPECT_GT(in_create, 0);
}

Preferences preferences_of(uint32_t k) {
  Preferences p;
  p.advanced = true;
  p.text_size = k % 2 ? TextSize::Large : TextSize::Larger;
  p.theme = k % 2 ? Theme::Dark : Theme::Light;
  return p;
}

ConnectionSettings connection_of(uint32_t k) {
  return {Mode::Light, {"node" + std::to_string(k % 2) + ".example:39333"}, false, true, false};
}

TEST(AppCoreCrash, SettingsFilesAreOldOrNewNeverDefaults) {
  const stdfs::path dir = fresh_dir("crash-settings");
  const auto one = crash::time_of([&] {
    ASSERT_TRUE(preferences::save(dir, preferences_of(0)));
    ASSERT_TRUE(connection::save_settings(connection_of(0), dir));
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto window = std::max(8 * one, std::chrono::microseconds(5'000));
  std::mt19937 rng(777);
  int kills = 0;
  for (int round = 0; round < 300; ++round) {
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const uint32_t last = crash::run_and_kill(rng, window, kNone, [&](auto report) {
      for (uint32_t k = 0;; ++k) {
        if (!preferences::save(dir, preferences_of(k))) ::_exit(3);
        if (!connection::save_settings(connection_of(k), dir)) ::_exit(4);
        report(k);
      }
    });
    ++kills;
    if (last == kNone) continue;
    // Written k + 1 (or k) last: either one, never the defaults.
    const auto p = preferences::parse([&] {
      auto b = common::fs::read_all(dir / kPreferencesFile, 1 << 20);
      return b ? std::string(b->begin(), b->end()) : std::string();
    }());
    ASSERT_TRUE(p) << "round " << round;
    EXPECT_TRUE(*p == preferences_of(last) || *p == preferences_of(last + 1));
    const ConnectionSettings c = connection::load_settings(dir);
    EXPECT_TRUE(c == connection_of(last) || c == connection_of(last + 1)) << "round " << round;
  }
  stdfs::remove_all(dir);
  EXPECT_GE(kills, 100);
}

}  // namespace
}  // namespace tallwick::app_core
