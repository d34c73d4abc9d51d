// Create and open with the safety file: the first file, what is moved aside,
// the rollback check and its notices, the claims list and family pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/texts/phrase.h"

namespace tallwick::wallet_core::store {
namespace {

using safety::SafetyState;

namespace fs = std::filesystem;
using testing::kPhrase;
using testing::kZeroPhrase;
using testing::TempDir;

constexpr KdfParams kFast{8, 1, 1};
constexpr const char* kPassword = "password1";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

bool is_reset(const SafetyState& s) { return s.paused_until == safety::kNever && s.pause_from_sync; }

// A store that reads like the folder store and fails every write once told to.
struct FailingStore : PinStore {
  explicit FailingStore(fs::path dir) : inner(std::move(dir)) {}
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override {
    return inner.read(name);
  }
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override {
    if (fail_writes && name != "install") return fail(PinStoreError{PinStoreError::Kind::NoAnswer, {}});
    return inner.write(name, text);
  }
  uint8_t kind() const override { return 0; }
  FolderStore inner;
  bool fail_writes = false;
};

struct WalletRecords : ::testing::Test {
  TempDir tmp;
  fs::path folder = tmp.path / "wallet";
  Network net = Network::Regtest;
  std::shared_ptr<PinStore> pins = std::make_shared<FolderStore>(tmp.path / "pins");

  Wallet create(const char* phrase = kPhrase, bool restored = false,
                std::shared_ptr<PinStore> store = nullptr) {
    auto w = session::create(folder, net, phrase, kPassword, kFast, restored, std::move(store));
    EXPECT_TRUE(w) << w.error().text();
    return std::move(*w);
  }
  Wallet open(std::shared_ptr<PinStore> store) {
    auto w = session::open(folder, net, kPassword, std::move(store));
    EXPECT_TRUE(w) << w.error().text();
    return std::move(*w);
  }
  void remove_wallet_files() {
    fs::remove(folder / "wallet.json");
    for (const char* f : {"wallet.db", "wallet.db-wal", "wallet.db-shm"}) fs::remove(folder / f);
  }
};

TEST_F(WalletRecords, CreateWritesTheFirstSafetyFileAndPinsIt) {
  Wallet w = create();
  ASSERT_TRUE(fs::exists(folder / "safety.json"));
  auto* s = w.safety_session();
  ASSERT_NE(s, nullptr);
  const auto read = safety::read_file(s->ctx);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->generation, 0u);
  EXPECT_EQ((*read)->settings,
            (safety::SafetySettings{safety::kDefaultDailyLimit, safety::kDefaultLargeSend}));
  EXPECT_EQ(safety::pin_matches(s->ctx, *w.meta_value("safety_pin").value()), 0u);
  EXPECT_TRUE(w.moved_aside().empty());
  // The file the create wrote is accepted as it is.
  const SafetyState st = safety::load_safety(w).value();
  EXPECT_FALSE(is_reset(st));
}

TEST_F(WalletRecords, DamagedOrForeignSafetyFilesAreMovedAsideAndAnOwnOneKept) {
  // Another seed's file, then a damaged one: each is moved aside, never deleted.
  { Wallet other = create(kZeroPhrase); }
  const std::string foreign = slurp(folder / "safety.json");
  remove_wallet_files();
  Wallet w = create();
  ASSERT_EQ(w.moved_aside().size(), 1u);
  const fs::path aside = w.moved_aside()[0];
  EXPECT_EQ(aside.parent_path(), folder);
  EXPECT_EQ(aside.filename().string().rfind("safety.json.damaged-", 0), 0u) << aside;
  EXPECT_EQ(slurp(aside), foreign);
  EXPECT_FALSE(is_reset(safety::load_safety(w).value()));

  SafetyState st = safety::load_safety(w).value();
  st.chat_generation = 7;  // something a restore must keep
  ASSERT_TRUE(safety::save_safety(w, st));
  const std::string own = slurp(folder / "safety.json");

  // Restoring the same phrase keeps its own file as it is.
  remove_wallet_files();
  {
    Wallet again = create(kPhrase, true);
    EXPECT_TRUE(again.moved_aside().empty());
    EXPECT_EQ(slurp(folder / "safety.json"), own);
    const SafetyState kept = safety::load_safety(again).value();
    EXPECT_EQ(kept.chat_generation, 7u);
    EXPECT_FALSE(is_reset(kept));
  }

  // A flipped byte: moved aside too, a fresh file written.
  std::string damaged = own;
  damaged[damaged.size() - 5] = damaged[damaged.size() - 5] == '0' ? '1' : '0';
  put(folder / "safety.json", damaged);
  remove_wallet_files();
  Wallet third = create();
  ASSERT_EQ(third.moved_aside().size(), 1u);
  EXPECT_EQ(slurp(third.moved_aside()[0]), damaged);
  EXPECT_TRUE(fs::exists(aside));  // the earlier one is still there
  EXPECT_FALSE(safety::load_safety(third).value().chat_generation);
}

TEST_F(WalletRecords, RollbackCheckAtOpenGivesItsVerdictAndNotice) {
  {
    Wallet w = create(kPhrase, false, pins);
    EXPECT_EQ(safety::rollback_verdict(w), RollbackVerdict::Fine);
    EXPECT_TRUE(safety::rollback_notices(w).empty());
    ASSERT_TRUE(safety::pin_record(w));  // the create wrote the first record
  }
  // Yesterday's folder, whole: safety.json with wallet.db and its pin.
  const fs::path yesterday = tmp.path / "yesterday";
  fs::copy(folder, yesterday, fs::copy_options::recursive);
  {
    Wallet w = open(pins);
    EXPECT_EQ(safety::rollback_verdict(w), RollbackVerdict::Fine);
    EXPECT_TRUE(safety::rollback_notices(w).empty());
    SafetyState st = safety::load_safety(w).value();
    st.chat_generation = 3;
    ASSERT_TRUE(safety::save_safety(w, st));
  }
  // Put back: only the record outside the folder can tell.
  fs::remove_all(folder);
  fs::copy(yesterday, folder, fs::copy_options::recursive);
  {
    Wallet w = open(pins);
    EXPECT_EQ(safety::rollback_verdict(w), RollbackVerdict::OlderCopy);
    EXPECT_EQ(safety::rollback_notices(w),
              std::vector<std::string>{"This wallet's files went back to an older copy"});
    EXPECT_TRUE(is_reset(safety::load_safety(w).value()));
  }
  // The record removed from the store: this computer had pinned the file.
  for (const auto& e : fs::directory_iterator(tmp.path / "pins"))
    if (e.path().filename().string().rfind("wallet-", 0) == 0) fs::remove(e.path());
  {
    Wallet w = open(pins);
    EXPECT_EQ(safety::rollback_verdict(w), RollbackVerdict::RecordMissing);
    EXPECT_EQ(safety::rollback_notices(w),
              std::vector<std::string>{"This computer's record of your wallet was removed"});
  }
  // The record is back; the next open is fine again.
  Wallet w = open(pins);
  EXPECT_EQ(safety::rollback_verdict(w), RollbackVerdict::Fine);
  // Without a store there is no protection, and the user is told.
  Wallet bare = open(nullptr);
  EXPECT_EQ(safety::rollback_notices(bare),
            std::vector<std::string>{"Rollback protection is off on this computer"});
}

TEST_F(WalletRecords, AFailingPinStoreIsANoticeNotASuccess) {
  auto failing = std::make_shared<FailingStore>(tmp.path / "pins");
  failing->fail_writes = true;
  {
    Wallet w = create(kPhrase, false, failing);
    EXPECT_TRUE(safety::no_pin_mode(w));
    EXPECT_EQ(safety::rollback_notices(w),
              std::vector<std::string>{"The computer's keychain didn't answer: rollback protection is on the "
                                       "wallet folder alone this session"});
    EXPECT_FALSE(safety::pin_record(w));
  }
  {
    // The same at open: the save stands, the record is skipped and said so.
    Wallet w = open(failing);
    EXPECT_TRUE(safety::no_pin_mode(w));
    EXPECT_FALSE(safety::rollback_notices(w).empty());
    SafetyState st = safety::load_safety(w).value();
    st.chat_generation = 9;
    ASSERT_TRUE(safety::save_safety(w, st));
    EXPECT_EQ(safety::load_safety(w).value().chat_generation, 9u);
  }
  failing->fail_writes = false;
  Wallet w = open(failing);
  EXPECT_FALSE(safety::no_pin_mode(w));
  EXPECT_TRUE(safety::pin_record(w));
}

Claim claim_at(Wallet& w, uint32_t height) {
  const auto owner = wallet::public_key_of(*wallet::derive_chain_key(w.keys(), KeyChain::Receive, 0));
  return Claim{*owner, 5, 100, height};
}

int64_t claim_rows(Wallet& w) {
  return w.db()
      .query_row<int64_t>("SELECT COUNT(*) FROM addresses WHERE chain = ?1", {kClaimChain}, read_integer)
      .value();
}

TEST_F(WalletRecords, ClaimsAreKeptInTheSafetyStateAndComeBackWithARescan) {
  std::string code;
  Claim claim;
  {
    Wallet w = create();
    claim = claim_at(w, 42);
    code = inheritance::encode_claim_code(claim, w.params()).value();
    EXPECT_FALSE(w.claim_rescan_from().value());
    ASSERT_TRUE(safety::add_claim_code(w, code));
    ASSERT_EQ(w.claims().size(), 1u);
    EXPECT_EQ(w.claims()[0].claim, claim);
    EXPECT_EQ(w.claims()[0].lock, wallet::claim_lock(w.keys(), claim).value());
    EXPECT_EQ(safety::load_safety(w).value().claims, std::vector<std::string>{code});
    EXPECT_EQ(claim_rows(w), 1);
    // The blocks since the plan was made must be read for the new lock.
    EXPECT_EQ(w.claim_rescan_from().value(), 42u);
    ASSERT_TRUE(w.clear_claim_rescan_from());
    // A coin seen at the claim's lock.
    ASSERT_TRUE(
        w.db().run("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) "
                   "VALUES (?1, 0, 5, ?2, 50, 0, 0, x'00')",
                   {Bytes(32, 1), w.claims()[0].lock}));
  }
  {
    // Rebuilt at open from the safety state: nothing lost, no rescan.
    Wallet w = open(nullptr);
    ASSERT_EQ(w.claims().size(), 1u);
    EXPECT_EQ(claim_rows(w), 1);
    EXPECT_FALSE(w.claims_lost().value());
    EXPECT_FALSE(w.claim_rescan_from().value());
    EXPECT_EQ(w.db().query_row<int64_t>("SELECT COUNT(*) FROM coins", {}, read_integer).value(), 1);
  }
  // The safety file is lost: the claim leaves the list and its coin the view.
  fs::remove(folder / "safety.json");
  {
    Wallet w = open(nullptr);
    EXPECT_TRUE(w.claims().empty());
    EXPECT_TRUE(w.claims_lost().value());
    EXPECT_EQ(claim_rows(w), 0);
    EXPECT_EQ(w.db().query_row<int64_t>("SELECT COUNT(*) FROM coins", {}, read_integer).value(), 0);
    // Added again: the sync is told to read from the claim's height, so the coin comes back.
    ASSERT_TRUE(safety::add_claim_code(w, code));
    EXPECT_FALSE(w.claims_lost().value());
    EXPECT_EQ(claim_rows(w), 1);
    EXPECT_EQ(w.claim_rescan_from().value(), 42u);
    // A second claim made earlier lowers the height, a later one does not raise it.
    Claim early = claim;
    early.heir_key_index = 6;
    early.made_at_height = 10;
    ASSERT_TRUE(safety::add_claim_code(w, inheritance::encode_claim_code(early, w.params()).value()));
    EXPECT_EQ(w.claim_rescan_from().value(), 10u);
    Claim late = claim;
    late.heir_key_index = 7;
    late.made_at_height = 90;
    ASSERT_TRUE(safety::add_claim_code(w, inheritance::encode_claim_code(late, w.params()).value()));
    EXPECT_EQ(w.claim_rescan_from().value(), 10u);
    EXPECT_EQ(w.claims().size(), 3u);
  }
  // Codes that do not decode are left out of the list.
  {
    Wallet w = open(nullptr);
    SafetyState st = safety::load_safety(w).value();
    st.claims.insert(st.claims.begin(), "not a claim code");
    ASSERT_TRUE(safety::save_safety(w, st));
    ASSERT_TRUE(safety::refresh_claims(w));
    EXPECT_EQ(w.claims().size(), 3u);
    // A claim this wallet could never spend is refused before it is kept.
    Claim none = claim;
    none.wait_blocks = 0;
    EXPECT_FALSE(safety::add_claim_code(w, inheritance::encode_claim_code(none, w.params()).value()));
    EXPECT_EQ(safety::load_safety(w).value().claims.size(), 4u);
  }
}

TEST_F(WalletRecords, FamilyPagesRecordMarkingAndDeleting) {
  Wallet w = create();
  const fs::path pages = tmp.path / "pages";
  fs::create_directories(pages);
  const std::vector<std::string> names{"Ann", "Bob", "Cy"};
  const auto made = safety::make_family_pieces(w, kPhrase, 2, 3, names, pages.string());
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(made->size(), 3u);
  for (const auto& p : *made) EXPECT_TRUE(fs::exists(p));
  auto record = safety::family_record(w).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->threshold, 2u);
  EXPECT_EQ(record->count, 3u);
  EXPECT_EQ(record->files, *made);
  EXPECT_EQ(record->holders.size(), 3u);

  // Another wallet's phrase is refused and writes nothing.
  const auto other = safety::make_family_pieces(w, kZeroPhrase, 2, 3, names, (tmp.path / "x").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "that is not this wallet's recovery phrase");

  // The pieces of this phrase match, another's do not.
  const auto mine = *slip39::make_family_pieces(kPhrase, 2, 3);
  const auto match = w.pieces_match_wallet(std::span(mine).last(2));
  ASSERT_TRUE(match) << match.error().text();
  EXPECT_TRUE(*match);
  const auto theirs = *slip39::make_family_pieces(kZeroPhrase, 2, 3);
  const auto no_match = w.pieces_match_wallet(std::span(theirs).first(2));
  ASSERT_TRUE(no_match) << no_match.error().text();
  EXPECT_FALSE(*no_match);

  // Marking: an index at the holder count is no piece.
  const auto marked = safety::mark_piece_given(w, 1, true);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_TRUE(safety::family_record(w).value()->holders[1].given);
  const std::string before = slurp(folder / "safety.json");
  const auto past = safety::mark_piece_given(w, 3, true);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "no such piece");
  EXPECT_EQ(slurp(folder / "safety.json"), before);

  // A missing page, a foreign file and a real one: only the real one goes.
  fs::remove((*made)[0]);
  put((*made)[1], "<html>not one of ours</html>");
  const auto deleted = safety::delete_family_pages(w);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(fs::exists((*made)[2]));
  EXPECT_TRUE(fs::exists((*made)[1]));
  EXPECT_TRUE(safety::family_record(w).value()->files.empty());
  EXPECT_EQ(safety::delete_family_pages(w).value(), 0u);
}

TEST_F(WalletRecords, FamilyPagesAreRemovedWhenTheRecordCannotBeSaved) {
  Wallet w = create();
  const fs::path pages = tmp.path / "pages";
  fs::create_directories(pages);
  // safety.json replaced by a folder: it can be neither read nor replaced.
  fs::remove(folder / "safety.json");
  fs::create_directories(folder / "safety.json" / "inside");
  const std::vector<std::string> names{"Ann", "Bob", "Cy"};
  const auto made = safety::make_family_pieces(w, kPhrase, 2, 3, names, pages.string());
  ASSERT_FALSE(made);
  EXPECT_TRUE(fs::is_empty(pages));
}

}  // namespace
}  // namespace tallwick::wallet_core::store
