// The marks that the rollback pin keeps, the older-copy check at open, the
// sealed-history mark and the shortest plan wait.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/wallet.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;
using safety::SafetyMarks;

// pin() and each session::create or open here must start from this same phrase: both sides derive
// the seed that rollback_pin::open takes, so a record planted under another phrase would not be
// the one the wallet looks up.
constexpr char kPhrase[] = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr KdfParams kFast{8, 1, 1};
const Network net = Network::Regtest;

// The pin folder lies beside the wallet folder, not inside it, so a test can change or remove
// wallet files while the rollback record stays. The wallet folder itself is not made here;
// session::create or old_password_file does that.
struct Upkeep : ::testing::Test {
  fs::path root;
  fs::path folder;
  std::shared_ptr<PinStore> pins;
  void SetUp() override {
    char tmpl[] = "/tmp/tw-upkeep-XXXXXX";
    root = mkdtemp(tmpl);
    folder = root / "wallet";
    fs::create_directories(root / "pins");
    pins = std::make_shared<FolderStore>(root / "pins");
  }
  void TearDown() override { fs::remove_all(root); }

  // Plants a record directly in the store, without going through an open wallet. It has to run
  // before the session::open that should see it, since open loads the record once, at its start.
  void pin(const Stored& r) {  // written as this install
    auto ctx = rollback_pin::open(pins, Secret<64>(*platform::bitcoin::bip39::phrase_to_seed(kPhrase)), net);
    ASSERT_TRUE(ctx) << ctx.error().text();
    Stored update = r;
    update.install = ctx->install;
    ASSERT_TRUE(rollback_pin::store(*ctx, update));
  }
  // A version-2 password file: the history is not sealed yet.
  void old_password_file() {
    fs::create_directories(folder);
    auto entropy = platform::bitcoin::bip39::phrase_to_entropy(kPhrase);
    ASSERT_TRUE(keystore::create(folder / "wallet.json", *entropy, "password1", net, kFast, 2));
  }
};

TEST_F(Upkeep, PinMarksRaiseTheStateComponentByComponent) {
  { Wallet w = session::create(folder, net, kPhrase, "password1", kFast, true).value(); }
  // No pin store is passed, so open skips check_rollback_pin; the snapshot then returns false and
  // leaves the caller's marks as they were.
  Wallet unpinned = session::open(folder, net, "password1").value();
  SafetyMarks untouched{FinalityMark{12, 8}, 3};
  EXPECT_FALSE(safety::rollback_pin_snapshot(unpinned, untouched));
  EXPECT_EQ(untouched.finality_mark, (FinalityMark{12, 8}));

  Stored r;
  r.finality = FinalityMark{10, 9};
  r.swap_next = 5;
  pin(r);
  Wallet w = session::open(folder, net, "password1", pins).value();
  ASSERT_TRUE(safety::pin_record(w));
  SafetyMarks state{FinalityMark{12, 8}, 3};
  // Each part takes the larger value by itself: {12, 8} against the record's {10, 9} gives {12,
  // 9}, and swap number 3 against 5 gives 5. The result is true because something rose; a second
  // call finds nothing left to raise and returns false.
  EXPECT_TRUE(safety::rollback_pin_snapshot(w, state));
  EXPECT_EQ(state.finality_mark, (FinalityMark{12, 9}));
  EXPECT_EQ(state.swap_next, 5u);
  EXPECT_FALSE(safety::rollback_pin_snapshot(w, state));
  SafetyMarks none;
  EXPECT_TRUE(safety::rollback_pin_snapshot(w, none));
  EXPECT_EQ(none.finality_mark, (FinalityMark{10, 9}));
}

TEST_F(Upkeep, ASealedPinRefusesAPlainDatabaseBesideAnOlderPasswordFile) {
  old_password_file();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "wallet.db").c_str(), &db), SQLITE_OK);
    // SQLite writes no header until something is stored, so a table is created to make this a real
    // plain database file.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Stored r;
  r.sealed = true;
  pin(r);
  auto before = std::make_pair(fs::file_size(folder / "wallet.json"), fs::file_size(folder / "wallet.db"));
  // The refusal comes before upgrade_if_old runs, so a refused open must leave the password file
  // at version 2; the sizes taken before and after check that.
  EXPECT_EQ(session::open(folder, net, "password1", pins).error().kind, WalletError::Kind::OlderCopy);
  EXPECT_EQ(before,
            std::make_pair(fs::file_size(folder / "wallet.json"), fs::file_size(folder / "wallet.db")));

  // Without the database the password file is brought up to version 3.
  fs::remove(folder / "wallet.db");
  Wallet w = session::open(folder, net, "password1", pins).value();
  EXPECT_TRUE(w.key_store_upgraded());
  EXPECT_TRUE(w.history_sealed());
  // Reads the password file again from disk, so the upgrade is shown to be stored and not just
  // flagged in the open wallet.
  EXPECT_TRUE(wallet::open_password_file(folder, net, "password1")->history_sealed);
}

TEST_F(Upkeep, MarkHistorySealedUpgradesThePasswordFileOnce) {
  old_password_file();
  Wallet w = session::open(folder, net, "password1", pins).value();
  EXPECT_FALSE(w.history_sealed());
  // The check at open wrote the first record; it does not say sealed yet.
  ASSERT_TRUE(safety::pin_record(w));
  EXPECT_FALSE(safety::pin_record(w)->sealed);
  // A failed password must change nothing: the wallet still reports an unsealed history
  // afterwards, and the right password then succeeds.
  EXPECT_EQ(safety::mark_history_sealed(w, "wrong password").error().text(),
            "wrong password, or the wallet file is damaged");
  EXPECT_FALSE(w.history_sealed());
  ASSERT_TRUE(safety::mark_history_sealed(w, "password1"));
  EXPECT_TRUE(w.history_sealed());
  EXPECT_TRUE(wallet::open_password_file(folder, net, "password1")->history_sealed);
  // The pin now says so too, and a later open reads it back.
  ASSERT_TRUE(safety::pin_record(w));
  EXPECT_TRUE(safety::pin_record(w)->sealed);
  const Wallet again = session::open(folder, net, "password1", pins).value();
  EXPECT_TRUE(safety::pin_record(again)->sealed);
  // The early return comes before the password is checked, which is why a wrong one passes here.
  EXPECT_TRUE(safety::mark_history_sealed(w, "anything"));  // already sealed: nothing to do
}

TEST(PlanWait, ShortestWaitPerNetwork) {
  EXPECT_EQ(shortest_plan_wait(Params::for_network(Network::Regtest)), 62u);
  EXPECT_EQ(shortest_plan_wait(Params::for_network(Network::Mainnet)), 129'600u);
  EXPECT_EQ(shortest_plan_wait(Params::for_network(Network::Testnet)), 129'600u);
}

}  // namespace
}  // namespace tallwick::wallet_core::store
