#include "components/wallet-core/ledger/swap_rescan.h"

#include <gtest/gtest.h>

#include "components/wallet-core/ledger/swap_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using testing::kAmount;
using testing::kTheirs;
using testing::kWait;
using testing::SwapChain;

struct SwapRescan : SwapChain {
  std::optional<uint64_t> rescan_from() {
    const auto v = w.meta_value("swap_rescan_from").value();
    if (!v || v->size() != 8) return std::nullopt;
    uint64_t s = 0;
    for (int i = 7; i >= 0; --i) s = s << 8 | (*v)[i];
    return s;
  }
  void set_rescan_from(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    ASSERT_TRUE(w.put_meta("swap_rescan_from", b));
  }
  int64_t count(const char* sql) { return w.db().query_row<int64_t>(sql, {}, store::read_integer).value(); }

  // A lock paid at H and refunded at H + kWait, mined while the wallet
  // doesn't watch it; then the wallet is told about it.
  Hash32 paid_and_refunded_unseen(uint64_t& paid_at) {
    const SpendPolicy lock = own_swap_lock(w.keys(), 3, terms_of(3)).value();
    const Hash32 id = tx::lock_id_v2(lock);
    const consensus::Transaction pay = lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).value();
    mine({pay});
    paid_at = chain.height();
    while (chain.height() < paid_at + kWait - 1) mine();
    const auto key = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, 3).value();
    const consensus::Transaction refund = build_lock_spend({tx::txid(pay), 0}, pay.outputs[0], lock,
                                                           Hash32{0x01}, 400, std::nullopt, key, params)
                                              .value();
    mine({refund});
    mine();
    // As if the scan never knew the lock: its note found nothing to rebuild.
    EXPECT_TRUE(forget_swap_lock(w, id));
    EXPECT_TRUE(w.db().exec("DELETE FROM swap_notes"));
    return id;
  }
};

TEST_F(SwapRescan, ALateLockIsFoundWithItsLaterSpend) {
  uint64_t H = 0;
  const Hash32 lock = paid_and_refunded_unseen(H);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
  ASSERT_TRUE(watch_swap_lock(w, lock, H - 5));
  EXPECT_EQ(rescan_from(), H - 5);
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(rescan_from(), std::nullopt);
  const auto coins = swap_coins(w, lock).value();
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].height, static_cast<int64_t>(H));
  ASSERT_TRUE(coins[0].spend);  // its block matched only through the coin's outpoint
  EXPECT_EQ(coins[0].spend->height, static_cast<int64_t>(H + kWait));
}

TEST_F(SwapRescan, FromZeroAnchorsOnGenesisAndNoMatchWritesNothing) {
  ASSERT_TRUE(upsert_swap_watch(w.db(), Hash32{0x5a}, 0));
  set_rescan_from(0);
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(rescan_from(), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
}

TEST_F(SwapRescan, AboveTheTipIsDroppedWithoutReading) {
  set_rescan_from(chain.height() + 1);
  source.fail_with("offline");
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(rescan_from(), std::nullopt);
}

TEST_F(SwapRescan, FailuresKeepTheKeyForTheNextSync) {
  uint64_t H = 0;
  const Hash32 lock = paid_and_refunded_unseen(H);
  ASSERT_TRUE(watch_swap_lock(w, lock, H));
  source.fail_with("offline");
  EXPECT_EQ(rescan_swap_locks(w, source).error().text(), "could not reach the network: offline");
  source.fail_with(std::nullopt);
  EXPECT_EQ(rescan_from(), H);

  // The wallet's tip isn't the source's: the chain moved on or changed.
  const uint64_t tip = w.tip().value();
  ASSERT_TRUE(w.db().run("UPDATE blocks SET hash = ?1 WHERE height = ?2", {Hash32{0xee}, tip}));
  EXPECT_EQ(rescan_swap_locks(w, source).error().text(),
            "the chain data received does not check out (the chain changed while reading swap locks; sync "
            "again); not using it");
  EXPECT_EQ(rescan_from(), H);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
  ASSERT_TRUE(w.db().run("UPDATE blocks SET hash = ?1 WHERE height = ?2", {chain.at(tip).id, tip}));
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(swap_coins(w, lock).value().size(), 1u);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
