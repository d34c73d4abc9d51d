#include "components/wallet-core/ledger/finality_signing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/finality_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;
using consensus::AttestationData;
using K = FinalitySigningStatus::Kind;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-ffg-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

ByteArray<64> test_seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

Bytes duties(uint64_t count, uint64_t last) {
  Bytes b(16);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(count >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(last >> (8 * i));
  }
  return b;
}

AttestationData vote(uint64_t source, uint64_t target, uint8_t tag = 0) {
  AttestationData d;
  d.slot = target * 5;
  d.source_epoch = source;
  d.source_id.fill(static_cast<uint8_t>(source + tag));
  d.target_epoch = target;
  d.target_id.fill(static_cast<uint8_t>(target + 0x40 + tag));
  return d;
}

struct Finality : ::testing::Test {
  TempDir dir;
  Wallet w = open(common::Network::Regtest);
  MemoryMarks marks;

  Wallet open(common::Network n, const char* name = "wallet.db") {
    return std::move(store::Wallet::open_database_at(dir.path / name, n, test_seed(), true, true).value());
  }
  int64_t count(Wallet& wl, const std::string& sql) {
    return wl.db().query_row<int64_t>(sql, {}, store::read_integer).value();
  }
  void remove_signer_row(Wallet& wl) { ASSERT_TRUE(wl.db().exec("DELETE FROM ffg_signer")); }
  // Signing on: a finished normal watch from epoch 0.
  void signing_on(Wallet& wl) {
    ASSERT_TRUE(set_ffg_signer(wl, true, 0, false));
    ASSERT_TRUE(wl.put_meta("ffg_extra", Bytes{0}));
    ASSERT_TRUE(wl.put_meta("ffg_duties", duties(2, 1)));
  }
};

TEST_F(Finality, StatusFollowsSignerRowWatchLengthAndDuties) {
  struct Case {
    const char* name;
    FfgSigner signer;
    std::optional<Bytes> extra, lng, duty;
    uint64_t epoch;
    FinalitySigningStatus want;
  };
  const Case cases[] = {
      {"no watch", {}, {}, {}, {}, 100, {K::Watching, 102}},
      {"extra capped at 2", {}, Bytes{0x07}, {}, {}, 100, {K::Watching, 104}},
      {"empty extra counts 0", {}, Bytes{}, {}, {}, 100, {K::Watching, 102}},
      {"long needs the exact byte", {}, {}, Bytes{0x01, 0x00}, {}, 100, {K::Watching, 102}},
      {"long watch", {}, Bytes{1}, Bytes{0x01}, {}, 100, {K::Watching, 137}},
      {"one duty short", {true, 50, false}, {}, {}, duties(1, 51), 53, {K::Watching, 54}},
      {"enough duties and epochs", {true, 50, false}, {}, {}, duties(2, 52), 53, {K::On}},
      {"duties but too early", {true, 50, false}, {}, {}, duties(2, 52), 51, {K::Watching, 52}},
      {"duties of another length", {true, 50, false}, {}, {}, Bytes(15, 9), 60, {K::Watching, 62}},
      {"off", {false, 50, false}, {}, {}, duties(2, 52), 53, {K::Off}},
      {"stopped", {true, 50, true}, {}, {}, duties(2, 52), 53, {K::Stopped}},
      {"off wins over stopped", {false, 50, true}, {}, {}, {}, 53, {K::Off}},
      {"saturates", {}, {}, {}, {}, UINT64_MAX - 1, {K::Watching, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_ffg_signer(w, c.signer.enabled, c.signer.watch_from, c.signer.stopped));
    for (auto [key, value] : {std::pair{"ffg_extra", c.extra}, {"ffg_long", c.lng}, {"ffg_duties", c.duty}}) {
      if (value && value->empty())
        ASSERT_TRUE(w.db().exec(std::string("INSERT OR REPLACE INTO meta VALUES ('") + key + "', x'')"));
      else if (value)
        ASSERT_TRUE(w.put_meta(key, *value));
      else
        ASSERT_TRUE(w.delete_meta(key));
    }
    EXPECT_EQ(finality_signing_status(w, c.epoch).value(), c.want);
  }
}

TEST_F(Finality, MissingSignerRowReadsEnabledWithNoWatch) {
  remove_signer_row(w);
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, std::nullopt, false}));
  EXPECT_EQ(finality_signing_status(w, 100).value(), (FinalitySigningStatus{K::Watching, 102}));
  // A negative stored start reads as 0.
  ASSERT_TRUE(w.db().exec("INSERT INTO ffg_signer VALUES (1, 1, -5, 0)"));
  EXPECT_EQ(ffg_signer_state(w).value().watch_from, 0u);
}

TEST_F(Finality, RestoredUnconfirmedWalletSignsOnlyAfterALongWatch) {
  for (auto net : {common::Network::Testnet, common::Network::Regtest}) {
    SCOPED_TRACE(common::Network::Testnet == net ? "testnet" : "regtest");
    TempDir d;
    Wallet r = std::move(
        store::Wallet::open_database_at(d.path / "wallet.db", net, test_seed(), true, true).value());
    ASSERT_TRUE(r.mark_restored());
    const bool strict = net != common::Network::Regtest;
    EXPECT_EQ(finality_signing_status(r, 10).value(), (FinalitySigningStatus{K::Watching, 12}));
    // A finished normal watch.
    ASSERT_TRUE(set_ffg_signer(r, true, 10, false));
    ASSERT_TRUE(r.put_meta("ffg_duties", duties(5, 20)));
    const FinalitySigningStatus after_normal =
        strict ? FinalitySigningStatus{K::Watching, 12} : FinalitySigningStatus{K::On};
    EXPECT_EQ(finality_signing_status(r, 100).value(), after_normal);
    // A finished long one.
    ASSERT_TRUE(r.put_meta("ffg_long", Bytes{1}));
    ASSERT_TRUE(r.put_meta("ffg_duties", duties(36, 60)));
    EXPECT_EQ(finality_signing_status(r, 46).value(), (FinalitySigningStatus{K::On}));
    // Once confirmed, a normal watch does again.
    ASSERT_TRUE(r.delete_meta("ffg_long"));
    ASSERT_TRUE(r.set_restore_confirmed());
    EXPECT_EQ(finality_signing_status(r, 100).value(), (FinalitySigningStatus{K::On}));
  }
}

TEST_F(Finality, DutiesCountEachEpochOfTheWatchOnce) {
  ASSERT_TRUE(note_ffg_duty(w, 7));  // no watch: nothing
  EXPECT_FALSE(w.meta_value("ffg_duties").value());
  ASSERT_TRUE(set_ffg_signer(w, true, 50, false));
  ASSERT_TRUE(note_ffg_duty(w, 49));
  EXPECT_FALSE(w.meta_value("ffg_duties").value());
  ASSERT_TRUE(note_ffg_duty(w, 50));
  ASSERT_TRUE(note_ffg_duty(w, 50));
  ASSERT_TRUE(note_ffg_duty(w, 52));
  ASSERT_TRUE(note_ffg_duty(w, 51));  // older than the last counted
  EXPECT_EQ(ffg_duties(w).value(), (std::pair<uint64_t, uint64_t>{2, 52}));
  EXPECT_EQ(w.meta_value("ffg_duties").value(), duties(2, 52));
}

TEST_F(Finality, WatchStopsOnAnUnsignedVoteFromItsStartAndLearnsOlderOnes) {
  EXPECT_FALSE(observe_ffg_votes(w, std::vector{vote(1, 2)}).value());  // no watch: nothing stored
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signed"), 0);

  ASSERT_TRUE(record_ffg_vote(w, marks, 20, 19, false, [] { return std::optional<uint8_t>{4}; }));
  const auto older = vote(10, 12);
  EXPECT_FALSE(observe_ffg_votes(w, std::vector{older, older, vote(10, 12, 1)}).value());
  EXPECT_EQ(
      w.db()
          .query_row<Bytes>("SELECT data FROM ffg_signed WHERE target_epoch = 12", {}, store::read_bytes)
          .value(),
      older.to_bytes());
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, 20, false}));

  // The floor row at the watch start is no vote of this wallet's.
  EXPECT_TRUE(observe_ffg_votes(w, std::vector{vote(19, 20), vote(20, 21)}).value());
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, 20, true}));
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signed WHERE target_epoch >= 20"), 1);
  EXPECT_FALSE(observe_ffg_votes(w, std::vector{vote(20, 22)}).value());  // already stopped
  EXPECT_EQ(finality_signing_status(w, 100).value(), (FinalitySigningStatus{K::Stopped}));
}

TEST_F(Finality, WatchIgnoresItsOwnSignedVote) {
  signing_on(w);
  const auto v = vote(3, 4);
  ASSERT_TRUE(sign_finality_vote(w, marks, v, 4).value());
  EXPECT_FALSE(observe_ffg_votes(w, std::vector{v}).value());
  EXPECT_TRUE(observe_ffg_votes(w, std::vector{vote(3, 4, 1)}).value());
}

TEST_F(Finality, TurningSigningOnClearsStopAndWatchOffKeepsThem) {
  ASSERT_TRUE(set_ffg_signer(w, true, 30, true));
  ASSERT_TRUE(set_finality_signing(w, false));
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{false, 30, true}));
  EXPECT_EQ(finality_signing_status(w, 40).value(), (FinalitySigningStatus{K::Off}));
  ASSERT_TRUE(set_finality_signing(w, true));
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, std::nullopt, false}));
}

TEST_F(Finality, FloorStartsAWatchAndRaisesTheMark) {
  ASSERT_TRUE(w.put_meta("ffg_duties", duties(3, 3)));
  ASSERT_TRUE(record_ffg_vote(w, marks, 40, 39, true, [] { return std::optional<uint8_t>{200}; }));
  EXPECT_EQ(w.meta_value("ffg_extra").value(), Bytes{200 % 3});
  EXPECT_FALSE(w.meta_value("ffg_duties").value());
  EXPECT_EQ(w.meta_value("ffg_long").value(), Bytes{1});
  EXPECT_EQ(
      w.db()
          .query_row<Bytes>("SELECT data FROM ffg_signed WHERE target_epoch = 40", {}, store::read_bytes)
          .value(),
      (Bytes{'f', 'l', 'o', 'o', 'r'}));
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, 40, false}));
  EXPECT_EQ(marks.mark, (FinalityMark{40, 39}));
  EXPECT_EQ(finality_wait_epochs(w).value(), 38u);

  // A lower floor keeps the mark, saves nothing, and makes a normal watch.
  ASSERT_TRUE(record_ffg_vote(w, marks, 30, 39, false, [] { return std::optional<uint8_t>{0}; }));
  EXPECT_EQ(marks.saves, 1);
  EXPECT_FALSE(w.meta_value("ffg_long").value());
  EXPECT_EQ(ffg_signer_state(w).value().watch_from, 30u);
  // One field higher is saved field by field.
  ASSERT_TRUE(record_ffg_vote(w, marks, 35, 41, false, [] { return std::optional<uint8_t>{0}; }));
  EXPECT_EQ(marks.mark, (FinalityMark{40, 41}));

  // Ending the watch.
  ASSERT_TRUE(w.put_meta("ffg_duties", duties(1, 35)));
  ASSERT_TRUE(w.put_meta("ffg_long", Bytes{1}));
  ASSERT_TRUE(restart_ffg_watch(w));
  EXPECT_FALSE(w.meta_value("ffg_duties").value());
  EXPECT_FALSE(w.meta_value("ffg_long").value());
  EXPECT_EQ(ffg_signer_state(w).value(), (FfgSigner{true, std::nullopt, false}));
}

TEST_F(Finality, FloorWritesNothingWhenRandomnessOrTheSafetyFileFails) {
  auto err = record_ffg_vote(w, marks, 40, 39, false, [] { return std::optional<uint8_t>{}; });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "the operating system's random number generator failed");
  marks.fail_save = true;
  err = record_ffg_vote(w, marks, 40, 39, false, [] { return std::optional<uint8_t>{1}; });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, WalletError::Kind::Safety);
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signed"), 0);
  EXPECT_FALSE(w.meta_value("ffg_extra").value());
  EXPECT_FALSE(ffg_signer_state(w).value().watch_from);
  EXPECT_FALSE(marks.mark);
}

// Each step signs or refuses one vote after the ones before it.
TEST_F(Finality, SignerRefusesDoubleAndSurroundVotesAndVotesBelowTheFloorOrMark) {
  struct Step {
    const char* name;
    AttestationData vote;
    bool signed_;
  };
  struct Story {
    const char* name;
    std::optional<FinalityMark> mark;
    std::optional<std::pair<uint64_t, uint64_t>> floor;  // (target, source)
    std::vector<Step> steps;
  };
  const Story stories[] = {
      {"stored votes",
       {},
       {},
       {{"first", vote(10, 11), true},
        {"source below", vote(9, 12), false},
        {"surrounded target", vote(11, 11), false},
        {"double vote", vote(10, 11, 1), false},
        {"same vote again", vote(10, 11), true},
        {"next", vote(10, 12), true},
        {"skips one", vote(10, 14), true},
        {"gap below the newest", vote(10, 13), false},
        {"surrounds the newest", vote(9, 15), false}}},
      {"floor",
       {},
       std::pair<uint64_t, uint64_t>{10, 5},
       {{"at the floor", vote(5, 10), false}, {"one above", vote(5, 11), true}}},
      {"mark with no rows",
       FinalityMark{30, 29},
       {},
       {{"at the mark", vote(29, 30), false},
        {"source below the mark", vote(28, 31), false},
        {"above", vote(29, 31), true}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    TempDir d;
    Wallet s = std::move(store::Wallet::open_database_at(d.path / "wallet.db", common::Network::Regtest,
                                                         test_seed(), true, true)
                             .value());
    MemoryMarks m;
    m.mark = story.mark;
    if (story.floor) {
      ASSERT_TRUE(record_ffg_vote(s, m, story.floor->first, story.floor->second, false,
                                  [] { return std::optional<uint8_t>{0}; }));
    }
    signing_on(s);
    const auto key = hd::finality_vote_key(hd::make_seed(Secret<64>(test_seed()), common::Network::Regtest));
    for (const auto& step : story.steps) {
      SCOPED_TRACE(step.name);
      const int64_t rows = count(s, "SELECT COUNT(*) FROM ffg_signed");
      const auto sig = sign_finality_vote(s, m, step.vote, 1000).value();
      ASSERT_EQ(sig.has_value(), step.signed_);
      if (sig.has_value()) {
        EXPECT_TRUE(consensus::ffg::verify_bls(
            key, consensus::ffg_signing_hash(s.params(), "vote", step.vote.to_bytes()), *sig));
        EXPECT_GE(m.mark->target, step.vote.target_epoch);
      } else {
        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM ffg_signed"), rows);
      }
    }
  }
}

TEST_F(Finality, SigningTheSameVoteTwiceGivesTheSameSignatureAndWritesOnce) {
  signing_on(w);
  const auto a = sign_finality_vote(w, marks, vote(3, 4), 4).value();
  const auto b = sign_finality_vote(w, marks, vote(3, 4), 4).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signed"), 1);
  EXPECT_EQ(marks.saves, 1);
  EXPECT_EQ(marks.mark, (FinalityMark{4, 3}));
}

TEST_F(Finality, SignerSignsNothingUnlessOnAndNothingWhenTheMarkCannotBeSaved) {
  EXPECT_FALSE(sign_finality_vote(w, marks, vote(3, 4), 4).value());  // watching
  signing_on(w);
  ASSERT_TRUE(set_finality_signing(w, false));
  EXPECT_FALSE(sign_finality_vote(w, marks, vote(3, 4), 4).value());
  signing_on(w);
  marks.fail_save = true;
  EXPECT_FALSE(sign_finality_vote(w, marks, vote(3, 4), 4));
  EXPECT_EQ(count(w, "SELECT COUNT(*) FROM ffg_signed"), 0);
  // The connection is back in autocommit.
  EXPECT_TRUE(sqlite3_get_autocommit(w.db().raw()));
}

TEST_F(Finality, WithdrawableHeightFromTheRowOrAnEstimate) {
  Wallet main = open(common::Network::Mainnet, "main.db");
  const Hash32 txid{1};
  // No row: the estimate from the coin's height.
  EXPECT_EQ(withdrawable_height(main, txid, 0, 1000), 11'260u);
  // Regtest: E = 5, U = 31, W = 4, S = 10.
  EXPECT_EQ(withdrawable_height(w, txid, 0, 1000), std::max<uint64_t>(1031, (1010 / 5 + 6) * 5));
  ASSERT_TRUE(w.db().run("INSERT INTO withdrawable VALUES (?1, 0, 0), (?1, 1, 300), (?1, 2, -1), (?1, 3, -2)",
                         {txid}));
  EXPECT_EQ(withdrawable_height(w, txid, 0, 1000), 1031u);
  EXPECT_EQ(withdrawable_height(w, txid, 1, 1000), 1500u);
  // Pending or gone: from the tip (only the genesis block is stored).
  EXPECT_EQ(withdrawable_height(w, txid, 2, 1000), 1031u);
  ASSERT_TRUE(w.db().run("INSERT INTO blocks VALUES (2000, x'00', x'00')"));
  EXPECT_EQ(withdrawable_height(w, txid, 2, 1000), (2000u / 5 + 6) * 5);
  EXPECT_EQ(withdrawable_height(w, txid, 3, 1000), (2000u / 5 + 6) * 5);
  EXPECT_EQ(withdrawable_height(w, txid, 4, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
