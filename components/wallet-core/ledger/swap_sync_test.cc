// Swaps through the whole wallet: lock payments funded, held and signed by
// the ledger over the sealed safety state, sent and recorded like any
// payment, then found by the chain sync alone, also by a wallet restored
// from its phrase.
#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/hash.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/swap_notes.h"
#include "components/wallet-core/ledger/swap_safety.h"
#include "components/wallet-core/ledger/swap_spend.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/wallet_admission.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/safety_file_testing.h"
#include "components/wallet-core/session/session.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
namespace st = safety::testing;
using chain_source::testing::mine_block;

constexpr uint64_t kAmount = 300'000'000;
constexpr uint32_t kWait = 10;
constexpr uint32_t kTheirs = 900;  // the other side's swap key, held by the same seed for the test

Hash32 elsewhere() {
  Hash32 h;
  h.fill(0x77);
  return h;
}

// One wallet folder with its sealed safety state, the ledger over it and its chain follower.
struct Opened {
  st::OpenWallet o;
  WalletAdmission admission{o.wallet, o.session};
  WalletSwapSafety swaps{o.wallet, o.session};
  Ledger ledger{o.wallet, admission};
  ChainFollower follower{o.wallet};

  explicit Opened(st::OpenWallet opened) : o(std::move(opened)) {}
  Wallet& w() { return o.wallet; }

  // The state a new wallet starts in waits for a day after its first sync.
  void allow_payments() {
    auto s = st::load(o);
    s.paused_until.reset();
    s.pause_from_sync = false;
    s.chain_time = unix_now();
    s.settings = {};
    ASSERT_TRUE(safety::save_safety(o.wallet, o.session, s));
  }
};

st::OpenWallet restored_wallet(const std::filesystem::path& folder) {
  auto w =
      session::create(folder, common::Network::Regtest, st::kPhrase, st::kPassword, KdfParams{8, 1, 1}, true);
  EXPECT_TRUE(w) << w.error().text();
  safety::SafetySession s = safety::SafetySession::for_wallet(*w, folder);
  EXPECT_TRUE(safety::write_first_file(*w, s));
  return st::OpenWallet{folder, std::move(*w), std::move(s)};
}

struct SwapSync : ::testing::Test {
  const consensus::Params& params = consensus::Params::for_network(common::Network::Regtest);
  consensus::chain_testing::Chain chain{params};
  chain_source::testing::MemoryChainSource source{chain};
  std::filesystem::path dir = st::fresh_dir("swap-sync");
  Opened a{st::make_wallet(dir / "a", st::kPhrase, nullptr)};

  ~SwapSync() override { std::filesystem::remove_all(dir); }

  void SetUp() override {
    const Hash32 mine_to = a.ledger.receive_address().value();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mine_block(chain, mine_to), std::nullopt);
    while (chain.height() < 104) ASSERT_EQ(mine_block(chain, elsewhere()), std::nullopt);
    sync(a);
    a.allow_payments();
  }

  void sync(Opened& o) {
    auto r = o.follower.apply_blocks(source);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->caught_up);
  }
  void mine(std::vector<consensus::Transaction> txs = {}) {
    ASSERT_EQ(mine_block(chain, elsewhere(), std::move(txs)), std::nullopt);
    source.forget_pending();
    sync(a);
  }

  SwapLockTerms terms_of(uint32_t n) {
    SwapLockTerms t;
    t.hash = swap_secret(a.w().keys(), n);
    t.amount = kAmount;
    t.timeout = kWait;
    t.their_timeout = 20;
    t.their_key = swap_public_key(a.w().keys(), kTheirs).value();
    t.kind = 1;
    return t;
  }

  // Locks swap n from the wallet's own coins and hands the payment to the network.
  PreparedPayment lock_and_send(uint32_t n, const SwapLockTerms& terms) {
    LedgerSwapPayer payer(a.ledger, a.admission);
    auto p = lock_swap_funds(a.w(), a.swaps, payer, n, terms, kAmount);
    EXPECT_TRUE(p) << p.error().text();
    auto sent = a.ledger.note_broadcast_transaction(*p, source);
    EXPECT_TRUE(sent) << sent.error().text();
    return *p;
  }

  struct HistoryRow {
    std::optional<int64_t> height;
    int64_t sent = 0, received = 0;
    std::optional<int64_t> fee;
    std::optional<Bytes> recipient;
    std::string label;  // empty for none
  };
  std::optional<HistoryRow> history_of(Wallet& w, const Hash32& txid) {
    auto r = w.db().query_row<HistoryRow>(
        "SELECT height, sent, received, fee, recipient, COALESCE(label, '') FROM history WHERE txid = ?1",
        {txid}, [](const store::Row& row) -> store::DbResult<HistoryRow> {
          HistoryRow h;
          h.height = TW_TRY(row.opt_integer(0));
          h.sent = TW_TRY(row.integer(1));
          h.received = TW_TRY(row.integer(2));
          h.fee = TW_TRY(row.opt_integer(3));
          h.recipient = TW_TRY(row.opt_bytes(4));
          h.label = TW_TRY(row.text(5));
          return h;
        });
    if (!r) return std::nullopt;
    return *r;
  }
};

TEST_F(SwapSync, ALockPaymentIsAWalletPaymentHeldAndRecordedLikeAnyOther) {
  const auto before = a.ledger.balances().value();
  const PreparedPayment p = lock_and_send(3, terms_of(3));
  const Hash32 lock = tx::lock_id_v2(own_swap_lock(a.w().keys(), 3, terms_of(3)).value());
  const consensus::Transaction& t = p.transaction;
  // Paid from the wallet's own coins, with change, and the note as the extra output.
  EXPECT_EQ(p.recipient, lock);
  EXPECT_EQ(p.amount, kAmount);
  ASSERT_EQ(t.outputs.size(), 3u);
  EXPECT_EQ(t.outputs[0].lock, lock);
  EXPECT_TRUE(a.w().is_own_address(t.outputs[1].lock).value());
  EXPECT_EQ(t.outputs[2].kind.get<consensus::OutputKind::Data>()->payload().size(), 80u);
  ASSERT_TRUE(consensus::validate::check_tx_inputs(t, chain.tip().state.coins, chain.height() + 1, params));

  // The spend is held in the sealed state and the number is locked there.
  const auto state = st::load(a.o);
  ASSERT_EQ(state.spends.size(), 1u);
  EXPECT_EQ(state.spends[0].id, p.hold);
  EXPECT_EQ(state.spends[0].amount, kAmount + p.fee);
  EXPECT_EQ(state.spends[0].to, lock);
  EXPECT_FALSE(state.spends[0].known);
  EXPECT_TRUE(state.swap_number_taken(3));

  // In the history as a payment on its way, then confirmed by the scan.
  const Hash32 txid = tx::txid(t);
  auto row = history_of(a.w(), txid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->height, std::nullopt);
  EXPECT_EQ(row->recipient, Bytes(lock.begin(), lock.end()));
  EXPECT_EQ(row->sent - row->received, static_cast<int64_t>(kAmount + p.fee));
  mine({t});
  row = history_of(a.w(), txid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->height, static_cast<int64_t>(chain.height()));
  EXPECT_EQ(row->fee, static_cast<int64_t>(p.fee));
  EXPECT_EQ(row->recipient, Bytes(lock.begin(), lock.end()));
  EXPECT_EQ(row->label, "");
  EXPECT_EQ(before.total - a.ledger.balances().value().total, kAmount + p.fee);

  // The scan found its own note and the coin at the lock.
  EXPECT_EQ(swap_coins(a.w(), lock).value().size(), 1u);
  const auto notes = swaps_from_notes(a.w()).value();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].counter, 3u);
  EXPECT_EQ(notes[0].txid, txid);
}

TEST_F(SwapSync, APaymentTheWalletCantFundHoldsNothingAndLocksNoNumber) {
  const uint64_t all = a.ledger.balances().value().total;
  SwapLockTerms terms = terms_of(7);
  terms.amount = all;
  LedgerSwapPayer payer(a.ledger, a.admission);
  const auto r = lock_swap_funds(a.w(), a.swaps, payer, 7, terms, all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WalletError::Kind::InsufficientFunds);
  const auto state = st::load(a.o);
  EXPECT_TRUE(state.spends.empty());
  EXPECT_FALSE(state.swap_number_taken(7));
  EXPECT_EQ(stored_swap_next(a.w().db()).value(), std::nullopt);
}

TEST_F(SwapSync, AnOfferFeeIsHeldAsAPaymentToTheFundUntilCancelled) {
  const Hash32 note{0x42, 0x43};
  LedgerSwapPayer payer(a.ledger, a.admission);
  const PreparedPayment p = pay_offer_fee(a.w(), payer, note, 25'000).value();
  EXPECT_TRUE(pays_offer_fee(p.transaction, params.dev_fund_lock_id, note, 25'000));
  ASSERT_TRUE(consensus::validate::check_tx_inputs(p.transaction, chain.tip().state.coins, chain.height() + 1,
                                                   params));
  auto state = st::load(a.o);
  ASSERT_EQ(state.spends.size(), 1u);
  EXPECT_EQ(state.spends[0].id, p.hold);
  EXPECT_EQ(state.spends[0].to, params.dev_fund_lock_id);
  EXPECT_TRUE(state.spends[0].known);
  EXPECT_EQ(state.spends[0].amount, 25'000 + p.fee);
  ASSERT_TRUE(a.ledger.cancel_prepared_send(p));
  EXPECT_TRUE(st::load(a.o).spends.empty());
}

TEST_F(SwapSync, ARestoredWalletFindsItsSwapsByTheScanAlone) {
  const PreparedPayment p3 = lock_and_send(3, terms_of(3));
  mine({p3.transaction});
  const PreparedPayment p12 = lock_and_send(12, terms_of(12));
  mine({p12.transaction});
  const uint64_t H = chain.height();
  const SpendPolicy lock3 = own_swap_lock(a.w().keys(), 3, terms_of(3)).value();
  const SpendPolicy lock12 = own_swap_lock(a.w().keys(), 12, terms_of(12)).value();
  // The other side claims swap 3 with its secret; the claim pays back to this wallet's change.
  const Secret<32> secret = swap_preimage(a.w().keys(), 3);
  Hash32 s3;
  std::copy(secret.data(), secret.data() + 32, s3.begin());
  while (chain.height() < H + 2) mine();
  const SwapSpend claim = build_swap_spend(a.w(), kTheirs, lock3, {tx::txid(p3.transaction), 0},
                                           SwapSpendKind::claim(s3), kAmount, std::nullopt, source)
                              .value();
  LedgerSwapHistory history(a.ledger);
  const Hash32 claim_id = send_swap_spend(claim, source, history).value();
  ASSERT_TRUE(history_of(a.w(), claim_id));
  EXPECT_EQ(history_of(a.w(), claim_id)->label, "swap");
  mine({claim.tx});
  EXPECT_EQ(history_of(a.w(), claim_id)->label, "swap");

  Opened r(restored_wallet(dir / "restored"));
  sync(r);
  const auto found = swaps_from_notes(r.w()).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].counter, 3u);
  EXPECT_EQ(found[0].terms, terms_of(3));
  EXPECT_EQ(found[0].lock, lock3);
  EXPECT_EQ(found[1].counter, 12u);
  EXPECT_EQ(found[1].lock, lock12);
  EXPECT_EQ(found[1].height, H);
  const auto c3 = swap_coins(r.w(), tx::lock_id_v2(lock3)).value();
  ASSERT_EQ(c3.size(), 1u);
  ASSERT_TRUE(c3[0].spend);
  EXPECT_EQ(c3[0].secret, s3);
  EXPECT_EQ(known_swap_secret(r.w().db(), terms_of(3).hash).value(), s3);
  const auto c12 = swap_coins(r.w(), tx::lock_id_v2(lock12)).value();
  ASSERT_EQ(c12.size(), 1u);
  EXPECT_FALSE(c12[0].spend);
  // The claim's payout came back to the restored wallet too, as a swap.
  const auto row = history_of(r.w(), claim_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, "swap");
  EXPECT_EQ(row->received, static_cast<int64_t>(claim.payout));

  // Its new swaps start past the notes by the restore floor, once.
  r.allow_payments();
  EXPECT_EQ(reserve_swap_number(r.w(), r.swaps, {}, unix_now()).value(), 113u);
  EXPECT_EQ(reserve_swap_number(r.w(), r.swaps, {113}, unix_now()).value(), 114u);
}

TEST_F(SwapSync, AReorganisationThatDropsTheClaimPutsTheCoinBackToWaiting) {
  const PreparedPayment p = lock_and_send(3, terms_of(3));
  mine({p.transaction});
  const SpendPolicy lock = own_swap_lock(a.w().keys(), 3, terms_of(3)).value();
  const Hash32 lock_id = tx::lock_id_v2(lock);
  const Secret<32> secret = swap_preimage(a.w().keys(), 3);
  Hash32 s;
  std::copy(secret.data(), secret.data() + 32, s.begin());
  const uint64_t fork = chain.height();
  const SwapSpend claim = build_swap_spend(a.w(), kTheirs, lock, {tx::txid(p.transaction), 0},
                                           SwapSpendKind::claim(s), kAmount, std::nullopt, source)
                              .value();
  mine({claim.tx});
  ASSERT_TRUE(swap_coins(a.w(), lock_id).value().at(0).spend);

  // A longer branch from before the claim, without it.
  ASSERT_TRUE(chain.reorganise_to(chain.at(fork).id));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(mine_block(chain, Hash32{0x55}), std::nullopt);
  sync(a);
  const auto back = swap_coins(a.w(), lock_id).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].spend);
  EXPECT_EQ(back[0].secret, std::nullopt);
  EXPECT_EQ(known_swap_secret(a.w().db(), terms_of(3).hash).value(), s);  // what was learnt stays
  EXPECT_EQ(swaps_from_notes(a.w()).value().size(), 1u);  // the lock payment is still in a block
}

TEST_F(SwapSync, ALockWatchedAfterItsBlockIsFoundByTheNextSync) {
  const PreparedPayment p = lock_and_send(3, terms_of(3));
  mine({p.transaction});
  const uint64_t H = chain.height();
  mine();
  const Hash32 lock = tx::lock_id_v2(own_swap_lock(a.w().keys(), 3, terms_of(3)).value());
  // As if the lock had never been watched: the swap engine registers it at its next start.
  ASSERT_TRUE(forget_swap_lock(a.w(), lock));
  ASSERT_TRUE(watch_swap_lock(a.w(), lock, H - 1));
  EXPECT_TRUE(swap_coins(a.w(), lock).value().empty());
  sync(a);
  const auto coins = swap_coins(a.w(), lock).value();
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].height, static_cast<int64_t>(H));
  EXPECT_EQ(a.w().meta_value("swap_rescan_from").value(), std::nullopt);
}

TEST_F(SwapSync, AClaimStillInTheQueueTellsTheSecret) {
  // The secret is the other side's: this wallet learns it from their claim of its lock.
  Hash32 theirs_secret;
  theirs_secret.fill(0x3c);
  SwapLockTerms terms = terms_of(5);
  terms.hash = common::hash::sha256(theirs_secret);
  terms.secret_is_theirs = true;
  const PreparedPayment p = lock_and_send(5, terms);
  mine({p.transaction});
  const SpendPolicy lock = own_swap_lock(a.w().keys(), 5, terms).value();
  const auto their_key =
      store::wallet::derive_chain_key(a.w().keys(), store::KeyChain::Swap, kTheirs).value();
  const consensus::Transaction claim =
      build_lock_spend({tx::txid(p.transaction), 0}, p.transaction.outputs[0], lock, elsewhere(), 1'000,
                       theirs_secret, their_key, params)
          .value();
  ASSERT_TRUE(source.submit_tx(claim));
  EXPECT_EQ(known_swap_secret(a.w().db(), terms.hash).value(), std::nullopt);
  sync(a);
  EXPECT_EQ(known_swap_secret(a.w().db(), terms.hash).value(), theirs_secret);
  // Only the secret: the coin counts as spent once a block holds the claim.
  EXPECT_FALSE(swap_coins(a.w(), tx::lock_id_v2(lock)).value().at(0).spend);
  mine({claim});
  EXPECT_TRUE(swap_coins(a.w(), tx::lock_id_v2(lock)).value().at(0).spend);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
