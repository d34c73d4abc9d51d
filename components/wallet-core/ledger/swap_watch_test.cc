/*
 * Runs the swap watch against a wallet database in a temporary directory, and the decoding of a
 * single coin row without any wallet. The wallet tests put a lock on the watch, hand transactions
 * to record_swap_coins with a made-up height, and read the result back through swap_coins or plain
 * SQL counts. The watch has to come first, because outputs at an unwatched lock are passed over.
 * No blocks are scanned: heights are just arguments, and block rows are written only where a test
 * needs a tip.
 */
#include "components/wallet-core/ledger/swap_watch.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/wallet-core/ledger/swap_keys.h"
#include "components/wallet-core/ledger/swap_spend.h"
#include "components/wallet-core/store/store_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using consensus::OutputKind;
using consensus::Transaction;
using store::testing::TempDir;

// Each test gets its own fixture, so no rows carry over between tests. Members are built in the
// order written and destroyed in reverse: the wallet needs dir and seed to open, and it is gone
// before dir's destructor runs.
struct SwapWatch : ::testing::Test {
  TempDir dir;
  ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  Wallet w = std::move(
      Wallet::open_database_at(dir.path / "wallet.db", store::Network::Regtest, seed, true, true).value());
  Hash32 lock{0x50};

  // Fills in rows 1 to h. The block id repeats one byte of the height, so ids stay distinct only
  // up to 255. A failed ASSERT here leaves this helper, not the test that called it.
  void tip_at(uint64_t h) {
    for (uint64_t i = 1; i <= h; ++i)
      ASSERT_TRUE(
          w.db().run("INSERT OR REPLACE INTO blocks VALUES (?1, ?2, ?3)", {i, Hash32{uint8_t(i)}, Hash32{}}));
  }
  // Gives none both when the marker is absent and when it isn't exactly 8 bytes long.
  std::optional<uint64_t> rescan_from() {
    const auto v = w.meta_value("swap_rescan_from").value();
    if (!v || v->size() != 8) return std::nullopt;
    uint64_t s = 0;
    // The marker is little-endian, so the loop starts at the last byte: {20, 0, 0, 0, 0, 0, 0, 0}
    // stays 0 until i = 0 and ends as 20.
    for (int i = 7; i >= 0; --i) s = s << 8 | (*v)[i];
    return s;
  }
  int64_t from_height(const Hash32& l) {
    return w.db()
        .query_row<int64_t>("SELECT from_height FROM swap_watch WHERE lock = ?1", {l}, store::read_integer)
        .value();
  }
  int64_t count(const char* sql) { return w.db().query_row<int64_t>(sql, {}, store::read_integer).value(); }
};

TEST_F(SwapWatch, WatchLowersFromHeightAndAsksForARescan) {
  tip_at(100);
  ASSERT_TRUE(upsert_swap_watch(w.db(), lock, 40));
  // 50 is above the 40 already held, so nothing earlier needs reading: the height stays and no
  // rescan is asked for.
  ASSERT_TRUE(watch_swap_lock(w, lock, 50));
  EXPECT_EQ(from_height(lock), 40);
  EXPECT_EQ(rescan_from(), std::nullopt);
  ASSERT_TRUE(watch_swap_lock(w, lock, 30));
  EXPECT_EQ(from_height(lock), 30);
  EXPECT_EQ(rescan_from(), 30u);
  // A rescan from 20 already covers one from 25, so the later request must not raise the marker,
  // or heights 20 to 24 would be skipped.
  ASSERT_TRUE(w.put_meta("swap_rescan_from", Bytes{20, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(watch_swap_lock(w, lock, 25));
  EXPECT_EQ(rescan_from(), 20u);

  // Clears the marker so that the checks below see only what the new locks ask for.
  ASSERT_TRUE(w.delete_meta("swap_rescan_from"));
  ASSERT_TRUE(watch_swap_lock(w, Hash32{0x51}, 101));  // above the tip: the scan will get there
  EXPECT_EQ(from_height(Hash32{0x51}), 101);
  EXPECT_EQ(rescan_from(), std::nullopt);
  ASSERT_TRUE(watch_swap_lock(w, Hash32{0x52}, 100));  // exactly the tip
  EXPECT_EQ(rescan_from(), 100u);
}

// Inputs alone make the difference: an ordinary payment gets one dummy input, whose outpoint no
// test records as a coin, and a coinbase has none.
Transaction paying(std::vector<consensus::TxOutput> outs, bool coinbase = false) {
  Transaction t;
  if (!coinbase) t.inputs.push_back({consensus::OutPoint{Hash32{0x99}, 0}, {}});
  t.outputs = std::move(outs);
  return t;
}

TEST_F(SwapWatch, WhichOutputsAreSwapCoins) {
  ASSERT_TRUE(upsert_swap_watch(w.db(), lock, 1));
  const Transaction t = paying({
      {0, lock, {}},                                   // no amount
      {5, lock, *OutputKind::extension(9, Bytes{1})},  // an extension
      {6, lock, *OutputKind::data(Bytes{1, 2})},       // data with an amount counts
      {7, Hash32{0x01}, {}},                           // not watched
      {8, lock, {}},
  });
  // The result tells of spends, not of new coins: this transaction adds two coins and still gives
  // false.
  EXPECT_FALSE(record_swap_coins(w.db(), t, tx::txid(t), 10).value());
  const auto coins = swap_coins(w, lock).value();
  ASSERT_EQ(coins.size(), 2u);
  // The vout is the position in the whole transaction, not among the accepted outputs, so the two
  // coins keep 2 and 4.
  EXPECT_EQ(coins[0].vout, 2u);
  EXPECT_EQ(coins[1].vout, 4u);
  EXPECT_EQ(coins[1].output.amount, 8u);
  EXPECT_FALSE(coins[1].coinbase);

  const Transaction cb = paying({{9, lock, {}}}, true);
  ASSERT_TRUE(record_swap_coins(w.db(), cb, tx::txid(cb), 11));
  EXPECT_EQ(count("SELECT coinbase FROM swap_coins WHERE height = 11"), 1);
}

TEST_F(SwapWatch, ClaimsRevealSecretsRefundsDontAndUnwindingTakesSpendsBack) {
  const auto& params = w.params();
  const auto their = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, 900).value();
  const auto own = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, 1).value();
  SwapLockTerms terms;
  // The same index, 1, gives the preimage further down, so the claim's secret fits this hash.
  terms.hash = swap_secret(w.keys(), 1);
  terms.amount = 1000;
  terms.timeout = 5;
  terms.their_key = *store::wallet::public_key_of(their);
  const SpendPolicy p = own_swap_lock(w.keys(), 1, terms).value();
  const Hash32 l = tx::lock_id_v2(p);
  ASSERT_TRUE(upsert_swap_watch(w.db(), l, 1));

  // Two equal outputs at one lock let the test claim one and refund the other.
  const Transaction pay = paying({{1000, l, {}}, {1000, l, {}}});
  const Hash32 pid = tx::txid(pay);
  ASSERT_TRUE(record_swap_coins(w.db(), pay, pid, 10));
  const Secret<32> s = swap_preimage(w.keys(), 1);
  Hash32 secret;
  std::copy(s.data(), s.data() + 32, secret.begin());
  // The keys pick the branches: `their` with the secret claims output 0, `own` without one refunds
  // output 1.
  const Transaction claim =
      build_lock_spend({pid, 0}, pay.outputs[0], p, Hash32{1}, 10, secret, their, params).value();
  const Transaction refund =
      build_lock_spend({pid, 1}, pay.outputs[1], p, Hash32{1}, 10, std::nullopt, own, params).value();
  EXPECT_EQ(claim_secret_in_input(claim.inputs[0], l), secret);
  EXPECT_EQ(claim_secret_in_input(refund.inputs[0], l), std::nullopt);
  EXPECT_EQ(claim_secret_in_input(claim.inputs[0], Hash32{0x33}), std::nullopt);

  // A refund counts as a spend but leaves no secret behind.
  EXPECT_TRUE(record_swap_coins(w.db(), refund, tx::txid(refund), 12).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_secrets"), 0);
  EXPECT_TRUE(record_swap_coins(w.db(), claim, tx::txid(claim), 15).value());
  EXPECT_EQ(known_swap_secret(w.db(), terms.hash).value(), secret);
  tip_at(15);
  auto coins = swap_coins(w, l).value();
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].secret, secret);
  EXPECT_EQ(coins[0].spend->height, 15);
  EXPECT_EQ(coins[1].spend->reveal, (HashLockReveal{consensus::HashLockData::Path::Refund, std::nullopt}));

  // The same block again: one row per coin, the spend kept.
  ASSERT_TRUE(record_swap_coins(w.db(), pay, pid, 10));
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins WHERE spent_tx IS NOT NULL"), 2);

  // A bad secret row reads as none.
  ASSERT_TRUE(w.db().run("INSERT INTO swap_secrets VALUES (?1, ?2)", {Hash32{0x77}, Hash32{0x78}}));
  EXPECT_EQ(known_swap_secret(w.db(), Hash32{0x77}).value(), std::nullopt);

  // Unwinding from 13 takes back the claim at 15 but keeps the refund at 12 and both coins, paid
  // at 10.
  ASSERT_TRUE(unwind_swaps(w.db(), 13));
  coins = swap_coins(w, l).value();
  EXPECT_FALSE(coins[0].spend);
  EXPECT_EQ(coins[0].secret, std::nullopt);
  EXPECT_TRUE(coins[1].spend);  // spent at 12, below the unwinding
  // A secret once revealed stays known even though the claim that showed it was unwound.
  EXPECT_EQ(known_swap_secret(w.db(), terms.hash).value(), secret);
  // The height given is itself unwound, so the coins paid at 10 go, while the lock stays watched.
  ASSERT_TRUE(unwind_swaps(w.db(), 10));
  EXPECT_TRUE(swap_coins(w, l).value().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_watch"), 1);
}

TEST_F(SwapWatch, ForgettingALockDropsItsCoins) {
  ASSERT_TRUE(upsert_swap_watch(w.db(), lock, 1));
  const Transaction t = paying({{8, lock, {}}});
  ASSERT_TRUE(record_swap_coins(w.db(), t, tx::txid(t), 3));
  ASSERT_TRUE(forget_swap_lock(w, lock));
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_watch"), 0);
  // Forgetting a lock that was never watched succeeds and changes nothing.
  EXPECT_TRUE(forget_swap_lock(w, Hash32{0x66}));
}

// Takes one bad row through both paths: first a two-byte lock met while recording a spend, then a
// one-byte output met while reading coins.
TEST_F(SwapWatch, DamagedRows) {
  ASSERT_TRUE(w.db().run(
      "INSERT INTO swap_coins (txid, vout, lock, height, coinbase, output) VALUES (?1, 0, ?2, 1, 0, "
      "x'00')",
      {Hash32{0x10}, Bytes{1, 2}}));
  // The input has to name the damaged row's outpoint, since that is how recording comes to read
  // its lock.
  Transaction spend;
  spend.inputs.push_back({consensus::OutPoint{Hash32{0x10}, 0}, {}});
  EXPECT_EQ(record_swap_coins(w.db(), spend, tx::txid(spend), 2).error().text(),
            "wallet data is damaged: address lock has the wrong length");
  // With the lock mended the row is found by it, and the output x'00' is what fails to decode.
  ASSERT_TRUE(w.db().run("UPDATE swap_coins SET lock = ?1", {lock}));
  EXPECT_EQ(swap_coins(w, lock).error().kind, WalletError::Kind::Damaged);
}

TEST(SwapCoinView, ConfirmationsCutoffAndPartialSpends) {
  Bytes out;
  tx::encode_output(out, consensus::TxOutput{5, Hash32{3}, {}});
  Transaction spender;
  spender.inputs.push_back({consensus::OutPoint{Hash32{1}, 0}, {}});
  Bytes spent_tx;
  spender.encode(spent_tx);
  SwapCoinRow row{Bytes(32, 1), 0, out, 120, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A tip below the coin's height gives 0 and doesn't wrap around; at the coin's own height the
  // count is 120 - 120 + 1 = 1.
  EXPECT_EQ(swap_coin_from_row(row, 119, 0).value().confirmations, 0u);
  EXPECT_EQ(swap_coin_from_row(row, 120, 0).value().confirmations, 1u);
  // A cutoff of 0 means no marker, so even a deep coin isn't before it. With 121 and the tip at
  // 500, height 120 is.
  EXPECT_FALSE(swap_coin_from_row(row, 500, 0).value().before_cutoff);
  EXPECT_TRUE(swap_coin_from_row(row, 500, 121).value().before_cutoff);
  EXPECT_FALSE(
      swap_coin_from_row(row, 120, 121).value().before_cutoff);  // the tip hasn't reached the cut-off
  row.spent_tx = spent_tx;
  EXPECT_FALSE(swap_coin_from_row(row, 130, 0).value().spend);  // no input index: unspent
  // The spending transaction has one input, so index 4 points past its end: the spend is still
  // reported, only without a reveal.
  row.spent_input = 4;
  row.spent_height = 125;
  const SwapCoin c = swap_coin_from_row(row, 130, 126).value();
  ASSERT_TRUE(c.spend);
  // Spent at 125, below the cutoff of 126, with the tip at 130 already past it.
  EXPECT_TRUE(c.spend->spent_before_cutoff);
  EXPECT_FALSE(c.spend->reveal);
  // The stored output must be used up exactly; one extra byte makes the row damaged.
  row.output.push_back(0);
  EXPECT_EQ(swap_coin_from_row(row, 130, 0).error().text(),
            "wallet data is damaged: trailing bytes after value");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
