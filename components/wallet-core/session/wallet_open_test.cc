// Creating and opening wallets in real folders: every open gives its result
// and loses nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {
namespace {

using safety::SafetyState;

namespace fs = std::filesystem;

const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const char* kZeroPhraseText = testing::kZeroPhrase;
// Passed to each create and restore in these tests; the opens take only the password and read the
// rest from the folder.
constexpr KdfParams kFast{8, 1, 1};

using testing::TempDir;

// A file that can't be opened gives empty bytes, not an error, so compare against contents known
// to be there.
Bytes file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A failed stat gives
// 0, which matches neither 0700 nor 0600, so a missing file fails the mode checks.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

int64_t count(Wallet& w, const std::string& sql) {
  return w.db().query_row<int64_t>(sql, {}, read_integer).value();
}

struct Opens : ::testing::Test {
  TempDir tmp;
  // Initialised from tmp, so tmp must stay declared above it. Nothing here makes the two folder
  // levels: the create has to, and the first test checks the mode of both.
  fs::path folder = tmp.path / "regtest" / "wallet";
  Network net = Network::Regtest;
};

TEST_F(Opens, NewWalletIsPrivateAndNotYetBackedUp) {
  {
    Wallet w = session::create_new(folder, net, "password1", kFast).value();
    EXPECT_FALSE(w.backup_confirmed().value());
    // The stored byte is checked besides the accessor: the entry must exist and hold one zero
    // byte, not merely be absent.
    EXPECT_EQ(w.meta_value("backup_confirmed").value(), Bytes{0x00});
    EXPECT_EQ(w.meta_value("safety_file").value(), Bytes{0x01});
    EXPECT_FALSE(w.restored().value());
    // The outer value is the read's success, the inner optional whether the phrase was ever
    // checked. The restored wallet in the next test has it set.
    EXPECT_EQ(w.phrase_checked().value(), std::nullopt);
    EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signer"), 0);
    EXPECT_TRUE(w.moved_aside().empty());
  }
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  for (const char* f : {"wallet.json", "wallet.db"}) EXPECT_EQ(mode_of(folder / f), 0600u) << f;
  Wallet again = session::open(folder, net, "password1").value();
  // 20 addresses on chain 0, the number the next test counts there, and 20 on other chains.
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM addresses"), 40);
  // Asked while the wallet is open and with its right password: an existing wallet is refused all
  // the same.
  EXPECT_EQ(session::create_new(folder, net, "password1", kFast).error().text(),
            "a wallet already exists here; refusing to overwrite it");
}

TEST_F(Opens, TableOfOpens) {
  // A restored wallet, with its keys derived from the typed phrase.
  std::string first_address;
  {
    // The last argument marks the wallet as restored. It makes the backup count as confirmed,
    // records the phrase as checked and gives ffg_signer its enabled row, none of which a new
    // wallet has.
    Wallet w = session::create(folder, net, kPhrase, "password1", kFast, true).value();
    EXPECT_TRUE(w.backup_confirmed().value());
    EXPECT_TRUE(w.restored().value());
    EXPECT_TRUE(w.phrase_checked().value().has_value());
    EXPECT_EQ(count(w, "SELECT enabled FROM ffg_signer WHERE id = 1"), 1);
    first_address = w.receive_address_string().value();
    // A name can't be derived from the phrase, so finding this row after a schema change shows it
    // was kept and not rebuilt.
    ASSERT_TRUE(w.db().exec("INSERT INTO address_book VALUES (x'01', 'Ann')"));
  }
  const fs::path db = folder / "wallet.db";
  // Call it only while no Wallet is open on the folder: in SQLite's WAL mode, committed data can
  // sit in wallet.db-wal and not yet in wallet.db.
  auto closed_bytes = [&] { return std::make_pair(file_bytes(folder / "wallet.json"), file_bytes(db)); };

  // Wrong password: refused, nothing changed.
  auto before = closed_bytes();
  EXPECT_EQ(session::open(folder, net, "password2").error().text(),
            "wrong password, or the wallet file is damaged");
  EXPECT_EQ(closed_bytes(), before);

  // No wallet here.
  EXPECT_EQ(session::open(tmp.path / "nothing", net, "password1").error().text(),
            "no wallet exists in this folder yet");

  // Schema 6 and 8: the chain tables go, the user's names stay.
  for (int v : {6, 8}) {
    {
      // The inner scope closes the wallet, so that the open after it meets the altered version. 6
      // is below the current 7 and 8 above it; both must end at 7, which also resets the start for
      // the second pass.
      Wallet w = session::open(folder, net, "password1").value();
      ASSERT_TRUE(w.db().exec("PRAGMA user_version = " + std::to_string(v)));
    }
    Wallet w = session::open(folder, net, "password1").value();
    EXPECT_EQ(count(w, "PRAGMA user_version"), 7);
    EXPECT_EQ(count(w, "SELECT COUNT(*) FROM address_book"), 1);
    EXPECT_EQ(w.receive_address_string().value(), first_address);
  }

  // wallet.db of another network beside this network's password file.
  {
    // Both wallets have the same phrase and password, so the network is what sets the copied
    // database apart.
    const fs::path other = tmp.path / "testnet";
    { Wallet t = session::create(other, Network::Testnet, kPhrase, "password1", kFast, true).value(); }
    fs::copy_file(db, other / "wallet.db", fs::copy_options::overwrite_existing);
    // The testnet wallet's own side files must go, or SQLite could apply its old WAL to the
    // database just copied in.
    for (const char* side : {"wallet.db-wal", "wallet.db-shm"}) fs::remove(other / side);
    const Bytes copied = file_bytes(other / "wallet.db");
    EXPECT_EQ(session::open(other, Network::Testnet, "password1").error().text(),
              "wallet data is damaged: wallet.db is damaged or isn't this wallet's");
    EXPECT_EQ(file_bytes(other / "wallet.db"), copied);
  }

  // Damaged pages: refused, the file left as it was.
  {
    const fs::path damaged = tmp.path / "damaged";
    fs::create_directories(damaged);
    fs::copy_file(folder / "wallet.json", damaged / "wallet.json");
    fs::copy_file(db, damaged / "wallet.db");
    Bytes b = file_bytes(damaged / "wallet.db");
    // More than 12288 bytes means the loop below changes at least the bytes at 4196 and 8292. The
    // first page, with SQLite's header, stays whole, so the file still looks like a database.
    ASSERT_GT(b.size(), 3 * 4096u);
    // Every page after the first: whatever the open reads is damaged.
    for (std::size_t page = 4096; page + 4096 <= b.size(); page += 4096) b[page + 100] ^= 0x5a;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the open reads it.
    std::ofstream(damaged / "wallet.db", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    auto r = session::open(damaged, net, "password1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().kind == WalletError::Kind::Database || r.error().kind == WalletError::Kind::Damaged)
        << r.error().text();
    EXPECT_EQ(file_bytes(damaged / "wallet.db"), b);
  }

  // A missing wallet.db beside a good password file: a new database with the same addresses.
  for (const char* f : {"wallet.db", "wallet.db-wal", "wallet.db-shm"}) fs::remove(folder / f);
  // The side files were removed with wallet.db, so nothing of the old database remains and the
  // addresses must come from the password file.
  Wallet w = session::open(folder, net, "password1").value();
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM addresses WHERE chain = 0"), 20);
  ASSERT_TRUE(w.confirm_backup());
  EXPECT_EQ(w.receive_address_string().value(), first_address);
}

// Something planted at a file the open reads: refused at once (a FIFO
// would block the open for ever, an over-size file would be read whole
// first), and left where it is.
TEST_F(Opens, PlantedFilesAreRefusedUnreadAndLeftInPlace) {
  { Wallet w = session::create(folder, net, kPhrase, "password1", kFast, true).value(); }
  // Good copies, put back after each case so that only one file is wrong at a time.
  const fs::path keep = tmp.path / "keep";
  fs::create_directories(keep);
  for (const char* f : {"wallet.json", "safety.json"}) fs::copy_file(folder / f, keep / f);
  struct Case {
    const char* file;
    bool fifo;
    std::string text;
  };
  // The messages hold the full path, which depends on the temporary folder.
  const auto at = [&](const char* f) { return (folder / f).string(); };
  const Case cases[] = {
      {"safety.json", true,
       "could not read or write the safety settings: read " + at("safety.json") + ": not a regular file"},
      {"safety.json", false,
       "could not read or write the safety settings: read " + at("safety.json") +
           ": larger than 16777216 bytes"},
      {"wallet.json", true,
       "could not read or write the wallet file: read " + at("wallet.json") + ": not a regular file"},
      {"wallet.json", false,
       "could not read or write the wallet file: read " + at("wallet.json") + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " as a FIFO" : " over its limit"));
    const fs::path p = folder / c.file;
    // mkfifo fails if the path already exists.
    fs::remove(p);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      std::ofstream(p).put('{');
      // 64 MiB is 67108864 bytes, over both the 16777216 limit of safety.json and the 1048576
      // limit of wallet.json.
      fs::resize_file(p, 64 * 1024 * 1024);
    }
    auto r = session::open(folder, net, "password1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // The type is checked after the refusal: a FIFO that had been replaced or moved aside would
    // not show as one here.
    EXPECT_EQ(fs::status(p).type(), c.fifo ? fs::file_type::fifo : fs::file_type::regular);
    fs::remove(p);
    fs::copy_file(keep / c.file, p);
  }
  EXPECT_TRUE(session::open(folder, net, "password1"));
}

TEST_F(Opens, CreateMovesAnOldDatabaseAsideInsteadOfDeletingIt) {
  { Wallet w = session::create(folder, net, kPhrase, "password1", kFast, true).value(); }
  const Bytes old_db = file_bytes(folder / "wallet.db");
  // With wallet.json gone the folder no longer counts as holding a wallet, so the create goes
  // ahead and meets the leftover wallet.db.
  fs::remove(folder / "wallet.json");
  Wallet w = session::create(folder, net, kPhrase, "password1", kFast, false).value();
  ASSERT_FALSE(w.moved_aside().empty());
  const fs::path aside = w.moved_aside()[0];
  // rfind from position 0 tests for a prefix; the rest of the name is left open.
  EXPECT_EQ(aside.filename().string().rfind("wallet.db.damaged-", 0), 0u);
  EXPECT_EQ(file_bytes(aside), old_db);
  // The phrase is the same but restored is false, and no flag is carried over from the database
  // moved aside.
  EXPECT_FALSE(w.backup_confirmed().value());
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signer"), 0);
}

// A keychain in memory: entries in a map, kind 0, and a switch that makes
// every call fail as a keychain that stopped answering does.
struct MemoryKeychain final : PinStore {
  std::map<std::string, std::string> entries;
  bool broken = false;
  // Three outcomes stay apart: an error when broken, success with an empty optional for an unknown
  // name, and success with the text.
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override {
    if (broken) return fail(PinStoreError{PinStoreError::Kind::NoAnswer, {}});
    auto it = entries.find(std::string(name));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // A failed write leaves the entries as they were; a repeated name overwrites.
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override {
    if (broken) return fail(PinStoreError{PinStoreError::Kind::NoAnswer, {}});
    entries[std::string(name)] = std::string(text);
    return {};
  }
  uint8_t kind() const override { return 0; }
};

TEST_F(Opens, CreateNewHandsOutItsPhraseAndRestoreMarksTheWallet) {
  std::string phrase;
  Hash32 first_address{};
  {
    Wallet w = session::create_new(folder, net, "password1", kFast).value();
    phrase = std::string(w.new_phrase());
    first_address = w.receive_address().value();
    EXPECT_FALSE(w.restored().value());
  }
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_EQ(wallet::open_password_file(folder, net, "password1").value().phrase, phrase);
  // The phrase is still in the password file, but only the wallet object that create_new returned
  // hands it out.
  EXPECT_EQ(session::open(folder, net, "password1").value().new_phrase(), "");

  const fs::path other = tmp.path / "restored";
  // Folder and password both differ from the first wallet's, so the equal address below must come
  // from the phrase.
  auto rr = session::restore(other, net, phrase, "password2", kFast);
  ASSERT_TRUE(rr) << rr.error().text();
  Wallet r = std::move(*rr);
  EXPECT_TRUE(r.restored().value());
  EXPECT_EQ(r.meta_value("restored").value(), Bytes{0x01});
  // Separate from the backup flag: restoring proves the user has the phrase, yet the restore
  // itself still awaits confirmation.
  EXPECT_FALSE(r.restore_confirmed().value());
  EXPECT_TRUE(r.backup_confirmed().value());
  EXPECT_EQ(r.new_phrase(), "");
  EXPECT_EQ(r.receive_address().value(), first_address);

  // A phrase that does not check out writes nothing.
  const fs::path bad = tmp.path / "bad";
  // Each word is in the BIP39 list, but the checksum fails. The check must come before any disk
  // work, since not even the folder may appear.
  EXPECT_EQ(session::restore(bad, net,
                             "abandon abandon abandon abandon abandon abandon abandon abandon "
                             "abandon abandon abandon abandon",
                             "password1", kFast)
                .error()
                .text(),
            "could not derive a key from the recovery phrase");
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(Opens, RollbackProtectionLevelAndTheRestoreConfirmationMarker) {
  auto keychain = std::make_shared<MemoryKeychain>();
  const fs::path pins = tmp.path / "pins";
  struct Case {
    const char* name;
    std::shared_ptr<PinStore> store;
    uint8_t level;
  };
  // The keychain case must stay first: the end of the test reopens its folder, w0. A null store
  // has to behave like NoStore.
  const Case cases[] = {
      {"keychain", keychain, 0},
      {"settings folder", std::make_shared<FolderStore>(pins), 1},
      {"no store", std::make_shared<NoStore>(), 2},
      {"none given", nullptr, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = tmp.path / ("w" + std::to_string(n++));
    {
      Wallet w = session::restore(f, net, kPhrase, "password1", kFast, c.store).value();
      EXPECT_EQ(safety::rollback_protection_level(w), c.level);
      EXPECT_FALSE(safety::restore_confirmed_here(w));
      safety::note_restore_confirmed(w);
      // True even at level 2, because the open wallet remembers it without a store.
      EXPECT_TRUE(safety::restore_confirmed_here(w));
    }
    // The marker outlives the open wallet only where there is a pin store.
    Wallet w = session::open(f, net, "password1", c.store).value();
    EXPECT_EQ(safety::restore_confirmed_here(w), c.level < 2);
    if (c.store) {
      // Another wallet's marker is not this one's.
      Wallet x = session::restore(tmp.path / ("x" + std::to_string(n)), net, kZeroPhraseText, "password1",
                                  kFast, c.store)
                     .value();
      EXPECT_FALSE(safety::restore_confirmed_here(x));
    }
  }
  // Read once: a keychain that stops answering later changes nothing, and
  // one that does not answer at open counts as no.
  Wallet w = session::open(tmp.path / "w0", net, "password1", keychain).value();
  // This first question reads the marker from the keychain; the later answers come from what this
  // wallet remembers.
  EXPECT_TRUE(safety::restore_confirmed_here(w));
  keychain->broken = true;
  EXPECT_TRUE(safety::restore_confirmed_here(w));
  safety::note_restore_confirmed(w);  // the failed write is ignored
  keychain->broken = false;
  Wallet fresh = session::open(tmp.path / "w0", net, "password1", keychain).value();
  // Broken after the open but before fresh is first asked. The marker is still among the entries,
  // so the false below shows it is read at the first question and not during the open.
  keychain->broken = true;
  EXPECT_FALSE(safety::restore_confirmed_here(fresh));
}

}  // namespace
}  // namespace tallwick::wallet_core::store
