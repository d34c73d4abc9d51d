// A wallet with its safety session in a folder of its own, and the checks of
// what loading makes of a safety.json put back, deleted, swapped or flipped,
// shared by the folder-store tests and the keychain peer tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"

namespace tallwick::wallet_core::safety::testing {

namespace fs = std::filesystem;

inline constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr const char* kOtherPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
inline constexpr const char* kPassword = "correct horse";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

inline fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("tw-safety-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

struct OpenWallet {
  fs::path folder;
  Wallet wallet;
  SafetySession session;
};

// A new wallet (password file, wallet.db, first safety file), with the
// rollback record in `store` when one is given.
inline OpenWallet make_wallet(const fs::path& folder, const char* phrase, std::shared_ptr<PinStore> store,
                              common::Network net = common::Network::Regtest) {
  auto w = session::create(folder, net, phrase, kPassword, KdfParams{8, 1, 1}, false);
  EXPECT_TRUE(w) << w.error().text();
  SafetySession s = SafetySession::for_wallet(*w, folder);
  if (store) {
    auto ctx = rollback_pin::open(store, Secret<64>(w->keys().seed), net);
    EXPECT_TRUE(ctx) << ctx.error().text();
    auto loaded = rollback_pin::load(*ctx);
    EXPECT_TRUE(loaded);
    RollbackLink link{*ctx, std::nullopt, folder};
    if (loaded && loaded->kind == LoadedPin::Kind::Present) link.record = loaded->record;
    s.rollback = std::move(link);
  }
  auto first = write_first_file(*w, s);
  EXPECT_TRUE(first) << first.error().text();
  s.pin_active = store != nullptr;
  return OpenWallet{folder, std::move(*w), std::move(s)};
}

inline SafetyState load(OpenWallet& o) {
  auto st = load_safety(o.wallet, o.session);
  EXPECT_TRUE(st) << st.error().text();
  return st ? *st : SafetyState();
}

inline bool is_reset(const SafetyState& s) { return s.paused_until == kNever && s.pause_from_sync; }

// Yesterday's file (stricter limit, a swap number) put back after today's
// saves, with wallet.db's pin put back too: only the rollback record can
// tell. A deleted file, another wallet's and a flipped byte reset always.
inline void check_verdicts(OpenWallet& o, OpenWallet& other, bool with_record) {
  const fs::path file = o.folder / "safety.json";
  SafetyState st = load(o);
  ASSERT_FALSE(is_reset(st));
  st.settings.daily_limit = 5;
  st.swap_next = 77;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  const std::string yesterday = slurp(file);
  const Bytes yesterday_pin = *o.wallet.meta_value("safety_pin").value();

  st.settings.daily_limit = 9;  // looser than yesterday
  st.swap_next = 80;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  const uint64_t today = st.generation;
  st = load(o);
  EXPECT_EQ(st.generation, today);
  EXPECT_FALSE(is_reset(st));

  // Older copy and an older pin.
  put(file, yesterday);
  ASSERT_TRUE(o.wallet.put_meta("safety_pin", yesterday_pin));
  st = load(o);
  if (with_record) {
    EXPECT_TRUE(is_reset(st));
    EXPECT_EQ(st.settings.daily_limit, 5u);  // the stricter of the default and yesterday's
    EXPECT_EQ(st.swap_next, 80u);            // the record's next swap number folded in
    EXPECT_GT(st.generation, today);
  } else {
    EXPECT_FALSE(is_reset(st));  // nothing outside the folder remembers today
    EXPECT_EQ(st.settings.daily_limit, 5u);
  }

  // Older copy, pin left as it is: the pin alone catches it.
  st = load(o);
  st.settings.daily_limit = 3;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  const std::string before = slurp(file);
  st.settings.daily_limit = 2;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  put(file, before);
  st = load(o);
  EXPECT_TRUE(is_reset(st));
  EXPECT_EQ(st.settings.daily_limit, 3u);

  // Deleted.
  fs::remove(file);
  st = load(o);
  EXPECT_TRUE(is_reset(st));
  EXPECT_EQ(st.settings, (SafetySettings{kDefaultDailyLimit, kDefaultLargeSend}));
  EXPECT_TRUE(fs::exists(file));

  // Another wallet's file.
  st = load(o);
  st.paused_until.reset();
  st.pause_from_sync = false;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  EXPECT_FALSE(is_reset(load(o)));
  put(file, slurp(other.folder / "safety.json"));
  EXPECT_TRUE(is_reset(load(o)));

  // One flipped byte of the ciphertext.
  st = load(o);
  st.paused_until.reset();
  st.pause_from_sync = false;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  std::string text = slurp(file);
  const std::size_t at = text.size() - 10;
  text[at] = text[at] == '0' ? '1' : '0';
  put(file, text);
  EXPECT_TRUE(is_reset(load(o)));
}

}  // namespace tallwick::wallet_core::safety::testing
