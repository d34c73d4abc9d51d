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
    const consensus::Transaction pay =
        lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).value().transaction;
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

// The harness's answers, with one height's filter or header changed.
class LyingSource final : public chain_source::ChainSource {
 public:
  LyingSource(chain_source::ChainSource& inner, consensus::BlockId target) : inner_(inner), target_(target) {}
  bool bad_filter = false, bad_header = false;
  chain_source::SourceResult<chain_source::Tip> tip() override { return inner_.tip(); }
  chain_source::SourceResult<std::optional<consensus::BlockId>> id_at(uint64_t h) override {
    return inner_.id_at(h);
  }
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(
      const consensus::BlockId& id) override {
    auto r = inner_.header_info(id);
    if (bad_header && id == target_ && r && *r) (*r)->header.time += 1;
    return r;
  }
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(
      const consensus::BlockId& id) override {
    auto r = inner_.block_filter(id);
    if (bad_filter && id == target_ && r && *r) (*r)->data.push_back(0);
    return r;
  }
  chain_source::SourceResult<std::optional<consensus::Block>> block(const consensus::BlockId& id) override {
    return inner_.block(id);
  }
  chain_source::SourceResult<bool> block_votes(const consensus::BlockId& id) override {
    return inner_.block_votes(id);
  }
  chain_source::SourceResult<std::vector<consensus::Transaction>> pending() override {
    return inner_.pending();
  }
  chain_source::SourceResult<consensus::Txid> submit_tx(const consensus::Transaction& t) override {
    return inner_.submit_tx(t);
  }
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint& o) override {
    return inner_.coin(o);
  }
  chain_source::SourceResult<std::vector<consensus::Evidence>> block_part(
      const consensus::BlockId& id) override {
    return inner_.block_part(id);
  }
  chain_source::SourceResult<std::optional<std::vector<BlsKey48>>> period_state(
      const consensus::BlockId& id) override {
    return inner_.period_state(id);
  }

 private:
  chain_source::ChainSource& inner_;
  consensus::BlockId target_;
};

TEST_F(SwapRescan, ChainDataThatDoesntCheckOutIsRefused) {
  uint64_t H = 0;
  const Hash32 lock = paid_and_refunded_unseen(H);
  ASSERT_TRUE(watch_swap_lock(w, lock, H - 2));
  LyingSource lying(source, chain.at(H).id);
  lying.bad_filter = true;
  EXPECT_EQ(
      rescan_swap_locks(w, lying).error().text(),
      "the chain data received does not check out (block filter does not match the header); not using it");
  lying.bad_filter = false;
  lying.bad_header = true;
  EXPECT_EQ(rescan_swap_locks(w, lying).error().text(),
            "the chain data received does not check out (headers do not link up; sync and try again); not "
            "using it");
  EXPECT_EQ(rescan_from(), H - 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
