/*
 * Runs the safety operations on real wallets in temporary folders and compares what they return
 * with what safety.json, the pin in the wallet database and the rollback record then hold. The
 * first group of tests damages, removes or swaps one of these pieces and checks whether the next
 * load accepts the state, resets it or fails. The second group starts from a saved chain time and
 * drives limits, prices, holds and scheduled payments through the load, change and save cycle.
 * Many checks compare the file's bytes or generation before and after a call, since a refusal or a
 * change without effect must write nothing.
 */
#include "components/wallet-core/safety/wallet_safety.h"

#include <gtest/gtest.h>

#include "components/wallet-core/session/safety_file_testing.h"

namespace tallwick::wallet_core::safety {
namespace {

using namespace testing;

// The folder is named after the running test, so tests do not share files. A wallet held by a test
// body or by a derived fixture is destroyed before this destructor removes the folder under it.
struct SafetyFile : ::testing::Test {
  fs::path dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ~SafetyFile() override { fs::remove_all(dir); }
  // The records lie beside the wallet folder, not in it, so a test can alter the wallet's files
  // without touching them.
  std::shared_ptr<PinStore> folder_store() { return std::make_shared<FolderStore>(dir / "pins"); }
};

TEST_F(SafetyFile, VerdictsWithTheRecordInTheFolderStore) {
  auto store = folder_store();
  OpenWallet o = make_wallet(dir / "w", kPhrase, store);
  OpenWallet other = make_wallet(dir / "other", kOtherPhrase, nullptr);
  // The last argument tells the shared checks whether this wallet has a rollback record: true
  // here, false for the wallet made without a store.
  check_verdicts(o, other, true);
  EXPECT_FALSE(o.session.pin_disabled);
  // The record holds the folder's latest generation.
  const SafetyState st = load(o);
  auto rec = rollback_pin::load(o.session.rollback->ctx).value();
  // File and record must name the same generation after all the saves made by the checks, or the
  // next rollback check would compare against a stale number.
  EXPECT_EQ(rollback_pin::folder_generation(rec.record, *st.folder), st.generation);
  EXPECT_EQ(st.pinned_on, o.session.rollback->ctx.install);
  EXPECT_EQ(o.wallet.rollback_folder().value(), st.folder);
}

TEST_F(SafetyFile, VerdictsWithThePinAlone) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  OpenWallet other = make_wallet(dir / "other", kOtherPhrase, nullptr);
  check_verdicts(o, other, false);
}

TEST_F(SafetyFile, FileFormatPinAndGenerations) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  const std::string text = slurp(dir / "w" / "safety.json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // also fixes the order of the first two keys.
  EXPECT_EQ(text.rfind(R"({"version":2,"nonce":")", 0), 0u);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const SafetyContext& ctx = o.session.ctx;
  EXPECT_EQ(ctx.associated, "tallwick-safety-v2|regtest");
  SafetyState st = load(o);
  EXPECT_EQ(st.generation, 1u);
  // A wallet made without a record differs from a default state in its generation alone, so a new
  // default that creation changes would show up here.
  SafetyState fresh;
  fresh.generation = 1;
  EXPECT_EQ(st, fresh);
  // Two saves raise the generation by two; the pin follows.
  st.chain_time = 5;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  st.chain_time = 6;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  // The wallet starts at 1 and the saves make it 2, then 3. The second save needs no reload
  // because save_safety updates the caller's state to what it wrote.
  EXPECT_EQ(st.generation, 3u);
  EXPECT_EQ(pin_matches(ctx, *o.wallet.meta_value("safety_pin").value()), 3u);
  // A save that changes nothing writes nothing.
  const auto before = fs::last_write_time(dir / "w" / "safety.json");
  const std::string bytes = slurp(dir / "w" / "safety.json");
  // Releasing an unknown id and cancelling when nothing is pending both succeed. They leave the
  // state equal to the file's, so the generation stays at 3.
  ASSERT_TRUE(release_spend(o.wallet, o.session, 999, std::nullopt));
  ASSERT_TRUE(cancel_safety_change(o.wallet, o.session));
  EXPECT_EQ(slurp(dir / "w" / "safety.json"), bytes);
  EXPECT_EQ(fs::last_write_time(dir / "w" / "safety.json"), before);
  EXPECT_EQ(load(o).generation, 3u);

  // A pin can be worked out from the context and the generation alone. Matching returns the
  // generation it carries, and a pin that is cut, lengthened or altered in one byte gives no
  // generation at all.
  const Pin pin = pin_value(ctx, 3);
  EXPECT_EQ(pin_matches(ctx, pin), 3u);
  EXPECT_FALSE(pin_matches(ctx, ByteView(pin.data(), 39)));
  Bytes longer(pin.begin(), pin.end());
  longer.push_back(0);
  EXPECT_FALSE(pin_matches(ctx, longer));
  Bytes forged(pin.begin(), pin.end());
  forged[0] = 4;
  EXPECT_FALSE(pin_matches(ctx, forged));
  // Another network's context opens neither file nor pin.
  const SafetyContext main_ctx =
      SafetyContext::make(dir / "w", Secret<64>(o.wallet.keys().seed), common::Network::Mainnet);
  // The folder and seed are the same here; only the network differs, and that is enough to make
  // the file read as damaged, not as missing.
  EXPECT_FALSE(pin_matches(main_ctx, pin));
  EXPECT_EQ(read_file(main_ctx).error().kind, SafetyError::Kind::FileDamaged);
}

TEST_F(SafetyFile, OtherReadFailuresChangeNothing) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  const Bytes pin = *o.wallet.meta_value("safety_pin").value();
  fs::rename(dir / "w" / "safety.json", dir / "kept.json");
  fs::create_directories(dir / "w" / "safety.json" / "inside");
  // A directory in the file's place is a read failure, not a missing file. It must come back as an
  // error, because a missing file would reset the limits of a wallet that has had one.
  auto st = load_safety(o.wallet, o.session);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("could not read or write the safety settings: ", 0), 0u)
      << st.error().text();
  SafetyState fresh;
  EXPECT_FALSE(save_safety(o.wallet, o.session, fresh));  // the rename onto it fails
  // The failed save must not leave a raised pin behind, since the kept file still carries the old
  // generation.
  EXPECT_EQ(*o.wallet.meta_value("safety_pin").value(), pin);
  fs::remove_all(dir / "w" / "safety.json");
  fs::rename(dir / "kept.json", dir / "w" / "safety.json");
  EXPECT_FALSE(is_reset(load(o)));  // the old file and the old pin still agree
}

TEST_F(SafetyFile, RemoveFileTakesAMissingFileForDone) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  const SafetyContext& ctx = o.session.ctx;
  ASSERT_TRUE(remove_file(ctx));
  EXPECT_FALSE(fs::exists(ctx.path));
  EXPECT_TRUE(remove_file(ctx));
  // The entry inside makes the directory impossible to remove as a single file, which gives the
  // system's own error text.
  fs::create_directories(ctx.path / "inside");
  auto r = remove_file(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RemoveError::Kind::Io);
  EXPECT_EQ(r.error().text(), "Directory not empty");
}

TEST_F(SafetyFile, MissingPinWithoutRecord) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  SafetyState st = load(o);
  st.generation = 0;  // as a state never saved with a pin
  // Writing directly goes round save_safety, which would have raised the generation above 0.
  ASSERT_TRUE(write_file(o.session.ctx, st));
  ASSERT_TRUE(o.wallet.delete_meta("safety_pin"));
  st = load(o);
  EXPECT_FALSE(is_reset(st));
  // Generation 0 without a pin is accepted, and the load itself writes the pin that was absent.
  EXPECT_EQ(pin_matches(o.session.ctx, *o.wallet.meta_value("safety_pin").value()), 0u);
  st.chain_time = 1;
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  // The save raised the generation to 1, so a pin must have existed; its absence now means a
  // reset.
  ASSERT_TRUE(o.wallet.delete_meta("safety_pin"));
  EXPECT_TRUE(is_reset(load(o)));
}

TEST_F(SafetyFile, MissingFileOfAWalletThatNeverHadOne) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  fs::remove(dir / "w" / "safety.json");
  // Both signs that a file is due have to go, the mark in the database and the session's flag,
  // before a missing file counts as a first one.
  ASSERT_TRUE(o.wallet.delete_meta("safety_file"));
  o.session.expects_safety_file = false;
  SafetyState st = load(o);
  EXPECT_FALSE(is_reset(st));
  // The load that starts the fresh state also leaves the mark, which is what turns the next
  // disappearance into a reset.
  EXPECT_TRUE(o.wallet.meta_value("safety_file").value().has_value());
  fs::remove(dir / "w" / "safety.json");
  EXPECT_TRUE(is_reset(load(o)));  // it has had one now
}

TEST_F(SafetyFile, ResetRequestedByTheRollbackCheckOnce) {
  OpenWallet o = make_wallet(dir / "w", kPhrase, folder_store());
  o.session.reset_requested = true;
  EXPECT_TRUE(is_reset(load(o)));
  EXPECT_FALSE(o.session.reset_requested);
  SafetyState st = load(o);
  EXPECT_TRUE(is_reset(st));  // the saved reset state, not a second reset
  // Loading a state that is already reset does not save it again, so the generation holds still
  // between loads.
  EXPECT_EQ(st.generation, load(o).generation);
}

TEST_F(SafetyFile, DamagedFileAtCreateIsKeptAside) {
  fs::create_directories(dir / "w");
  // The broken file has to be there before the wallet is made, since it is creation that moves it
  // aside and writes a fresh state.
  put(dir / "w" / "safety.json", "{not json");
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  EXPECT_FALSE(is_reset(load(o)));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir / "w"))
    if (e.path().filename().string().rfind("safety.json.damaged-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
}

TEST_F(SafetyFile, UnwritableRecordDisablesThePinForTheRun) {
  // Passes everything to a working store until told to fail, so that the wallet is created with a
  // good record and only later writes are refused.
  struct Failing : PinStore {
    std::shared_ptr<PinStore> inner;
    bool fail_writes = false;
    Result<std::optional<std::string>, PinStoreError> read(std::string_view n) override {
      return inner->read(n);
    }
    Result<void, PinStoreError> write(std::string_view n, std::string_view t) override {
      if (fail_writes) return fail(PinStoreError{PinStoreError::Kind::Failed, "locked"});
      return inner->write(n, t);
    }
    uint8_t kind() const override { return 1; }
  };
  auto failing = std::make_shared<Failing>();
  failing->inner = folder_store();
  OpenWallet o = make_wallet(dir / "w", kPhrase, failing);
  failing->fail_writes = true;
  SafetyState st = load(o);
  st.chain_time = 9;
  // The save succeeds although the record cannot be stored: the session drops the record for this
  // run, and the next load accepts the newer file instead of taking the lagging record for a
  // rollback.
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  EXPECT_TRUE(o.session.pin_disabled);
  EXPECT_EQ(load(o).chain_time, 9u);
}

// The wallet's operations: load, change, save; a refusal leaves the file.
struct SafetyOps : SafetyFile {
  // The base fixture is built first, so its folder exists as a path before the wallet is made in
  // it.
  OpenWallet o = make_wallet(dir / "w", kPhrase, nullptr);
  const uint64_t t = 1'700'000'000;
  fs::path file = dir / "w" / "safety.json";
  // Waiting periods are measured against the chain time in the state, so tests set it first. A
  // failed assertion here ends only this helper, not the test that called it.
  void synced(uint64_t chain_time) {
    SafetyState st = load(o);
    st.chain_time = chain_time;
    ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  }
};

TEST_F(SafetyOps, UsdSettingsNeedPasswordToLoosen) {
  synced(t);
  // Tightening both limits needs no password and applies at once, so nothing is pending.
  auto low = change_usd_safety(o.wallet, o.session, 500'000'000, 200'000'000, std::nullopt, t);
  ASSERT_TRUE(low) << low.error().text();
  EXPECT_FALSE(low->first);
  EXPECT_EQ(load(o).usd.settings, (UsdSettings{500'000'000, 200'000'000}));
  const std::string before = slurp(file);
  // An empty large-payment limit removes the 200'000'000 one, which is a loosening even though the
  // daily limit falls. Without the password the whole request is refused, the lower daily limit
  // included.
  auto no_pw = change_usd_safety(o.wallet, o.session, 400'000'000, std::nullopt, std::nullopt, t);
  ASSERT_FALSE(no_pw);
  EXPECT_EQ(no_pw.error().text(), "wrong password, or the wallet file is damaged");
  EXPECT_FALSE(change_usd_safety(o.wallet, o.session, 400'000'000, std::nullopt, "wrong", t));
  EXPECT_EQ(slurp(file), before);
  // Lower daily now, the whole request pending; the clock behind the chain counts from the chain.
  auto mixed = change_usd_safety(o.wallet, o.session, 400'000'000, 300'000'000, kPassword, t - 500);
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_TRUE(mixed->first);
  // The caller's clock says t - 500 but the chain is at t, so the day is added to the later of the
  // two.
  EXPECT_EQ(mixed->second, t + kDay);
  SafetyState st = load(o);
  EXPECT_EQ(st.usd.settings, (UsdSettings{400'000'000, 200'000'000}));
  EXPECT_EQ(st.usd.pending, (UsdPendingChange{{400'000'000, 300'000'000}, t + kDay}));
  ASSERT_TRUE(cancel_usd_safety_change(o.wallet, o.session));
  EXPECT_FALSE(load(o).usd.pending);
}

TEST_F(SafetyOps, PriceFeedSwitch) {
  synced(t);
  EXPECT_FALSE(set_price_feed(o.wallet, o.session, false, std::nullopt, t));
  auto off = set_price_feed(o.wallet, o.session, false, kPassword, t);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::pair(true, std::optional<uint64_t>(t + kDay)));
  // Asking again 50 seconds later keeps the first deadline; the wait is not restarted.
  EXPECT_EQ(set_price_feed(o.wallet, o.session, false, kPassword, t + 50).value().second, t + kDay);
  // The clock argument alone cannot end the wait: the saved chain time is still t, a day short.
  EXPECT_TRUE(price_feed_on(o.wallet, o.session, t + kDay).value());  // the chain has not got there
  // Turning the feed back on is the stricter direction, so it needs no password and drops the
  // pending switch-off.
  auto on = set_price_feed(o.wallet, o.session, true, std::nullopt, t + 60);
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->first);
  EXPECT_FALSE(load(o).usd.feed_off_at);
}

TEST_F(SafetyOps, HoldsPricesAndScheduledPayments) {
  synced(t);
  ASSERT_TRUE(record_price(o.wallet, o.session, "BTC", 30'000'000'000, t));
  CoinPayment p;
  p.asset = "BTC";
  p.address = "bc1qx";
  p.amount_units = 100'000;
  p.fee_units = 1'000;
  p.decimals = 8;
  p.value = 1;  // ignored: the price is always used
  const uint64_t id = record_usd_spend(o.wallet, o.session, p, t).value();
  SafetyState st = load(o);
  ASSERT_EQ(st.usd.spends.size(), 1u);
  // The fee counts too: 101'000 units at 8 decimals and 30'000'000'000 per coin make 30'300'000,
  // and twice that is 60'600'000.
  EXPECT_EQ(st.usd.spends[0].value, 60'600'000u);  // doubled while new
  ASSERT_TRUE(note_usd_paid(o.wallet, o.session, id));
  // An unknown id is accepted and adds nothing, so the list below still has one entry.
  ASSERT_TRUE(note_usd_paid(o.wallet, o.session, 12345));
  EXPECT_EQ(load(o).usd.paid, (std::vector<Paid>{{st.usd.spends[0].to, st.usd.spends[0].time}}));
  ASSERT_TRUE(release_usd_spend(o.wallet, o.session, id));
  // Releasing the same hold twice succeeds, so a caller may repeat a release.
  ASSERT_TRUE(release_usd_spend(o.wallet, o.session, id));
  EXPECT_TRUE(load(o).usd.spends.empty());

  const UsdScheduledSend sch = add_scheduled_send(o.wallet, o.session, p, t).value();
  const std::string before = slurp(file);
  auto early = take_scheduled_send(o.wallet, o.session, sch.id, p, t);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "that scheduled payment's 24-hour wait has not ended yet (the wallet must also be synced)");
  EXPECT_EQ(slurp(file), before);
  // Unlike a release, cancelling an unknown scheduled payment is an error, both for dollar-valued
  // payments and for the own coin's.
  EXPECT_EQ(cancel_usd_scheduled(o.wallet, o.session, 4242).error().text(),
            "that scheduled payment was not found");
  EXPECT_EQ(cancel_scheduled(o.wallet, o.session, 4242).error().text(),
            "that scheduled payment was not found");
  EXPECT_EQ(slurp(file), before);
  ASSERT_TRUE(cancel_usd_scheduled(o.wallet, o.session, sch.id));

  // 999'000 is raised to 1'000'000 and 1'000'001 is brought down to it, while 1'000'002 is kept.
  // The rows run on one wallet, each recorded over the one before.
  for (auto [given, stored] :
       {std::pair<uint64_t, uint64_t>{999'000, 1'000'000}, {1'000'001, 1'000'000}, {1'000'002, 1'000'002}}) {
    ASSERT_TRUE(record_price(o.wallet, o.session, "USDC", given, t));
    EXPECT_EQ(load(o).limit_price("USDC", t)->per_coin, stored);
  }
  ASSERT_TRUE(mark_price_disputed(o.wallet, o.session, "USDC"));
  EXPECT_TRUE(load(o).limit_price("USDC", t)->disputed);
  ASSERT_TRUE(mark_price_disputed(o.wallet, o.session, "NONE"));
}

TEST_F(SafetyOps, UsdLeftToday) {
  synced(t);
  EXPECT_EQ(usd_left_today(o.wallet, o.session, 0, t).value(), kDefaultUsdDailyLimit);
  // History beyond the limit leaves 0; the unsigned subtraction must not wrap round to a huge
  // allowance.
  EXPECT_EQ(usd_left_today(o.wallet, o.session, 2'000'000'000, t).value(), 0u);
  SafetyState st = load(o);
  st.usd.settings.daily_limit.reset();
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  // No daily limit gives an empty value, which callers must keep apart from 0, nothing left.
  EXPECT_EQ(usd_left_today(o.wallet, o.session, 0, t).value(), std::nullopt);
}

TEST_F(SafetyOps, FamilyChatAndSwapNumbers) {
  EXPECT_EQ(family_record(o.wallet, o.session).value(), std::nullopt);
  EXPECT_EQ(mark_piece_given(o.wallet, o.session, 0, true).error().text(), "no such piece");
  SafetyState st = load(o);
  st.family = FamilyRecord{2, 2, 1, {{"Ann", false}, {"Bob", false}}, {}};
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  const std::string before = slurp(file);
  // Indexes count from 0, so with two holders 2 is the first one out of range.
  EXPECT_EQ(mark_piece_given(o.wallet, o.session, 2, true).error().text(), "no such piece");
  EXPECT_EQ(slurp(file), before);
  ASSERT_TRUE(mark_piece_given(o.wallet, o.session, 1, true));
  EXPECT_TRUE(family_record(o.wallet, o.session).value()->holders[1].given);

  ASSERT_TRUE(set_chat_generation(o.wallet, o.session, 7));
  EXPECT_EQ(chat_generation(o.wallet, o.session).value(), 7u);

  ASSERT_TRUE(raise_swap_next(o.wallet, o.session, 10));
  // The argument is a number already used and the state keeps the next free one, so 10 is stored
  // as 11.
  EXPECT_EQ(load(o).swap_next, 11u);
  const uint64_t g = load(o).generation;
  // Using 4 would make the next number 5, below 11. The mark only rises, so nothing is saved and
  // no swap number comes up twice.
  ASSERT_TRUE(raise_swap_next(o.wallet, o.session, 4));
  EXPECT_EQ(load(o).generation, g);
  // Number 10 is used: the first one not used is 11, in the wallet as in the state.
  EXPECT_EQ(*o.wallet.meta_value("swap_next").value(), (Bytes{11, 0, 0, 0}));
}

TEST_F(SafetyOps, ViewsApplyTheTimeStepWithoutSaving) {
  synced(t);
  SafetyState st = load(o);
  // The change is due at t and the chain stands exactly at t, so the moment itself already counts
  // as reached.
  st.pending = PendingChange{{1, 1}, t};
  ASSERT_TRUE(save_safety(o.wallet, o.session, st));
  EXPECT_EQ(safety_state(o.wallet, o.session, t).value().settings, (SafetySettings{1, 1}));
  // The view applied the change to its own copy; in the file it is still pending.
  EXPECT_TRUE(load(o).pending);
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
