#include "components/wallet-core/ledger/ledger.h"

#include <gtest/gtest.h>

#include <functional>

#include "components/common/address.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/ledger_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::CoinView;
using consensus::OutputKind;
using consensus::TxOutput;
namespace tx = consensus::tx;
namespace validate = consensus::validate;

// Base units in one TLWK.
constexpr uint64_t kCoin = 100'000'000;

Key33 pub_of(const store::KeySet& keys, store::KeyChain chain, uint32_t idx) {
  return *store::wallet::public_key_of(*store::wallet::derive_chain_key(keys, chain, idx));
}

// The wallet under test with its surroundings. Member order matters: the wallet file lies inside
// dir, and ledger keeps references to w and safety, so these must be built before it and destroyed
// after it.
struct Shelf {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  CoinView view;
  // Shared by coins and plan notes so that their txids never collide. The first coin planted in a
  // fresh shelf gets txid_of(1), which some tests name directly.
  uint32_t next_tx = 1;
  static constexpr uint64_t kTip = 300;

  Shelf() { put_tip(w, kTip); }

  // Plants a confirmed coin in both the wallet and the view. The defaults give a plain coin at the
  // first receive address with 291 confirmations at tip 300, enough to be past the waits used
  // here.
  OwnCoin coin(uint64_t amount, std::optional<Hash32> lock = std::nullopt, OutputKind kind = {},
               uint64_t height = 10) {
    return put_coin(w, view, amount, lock ? *lock : address_lock(w, 0), next_tx++, height, kind);
  }
  // The same byte gives the same address each time, which is how a test pays one recipient twice.
  std::string stranger_address(uint8_t b = 0x42) {
    Hash32 l{};
    l.fill(b);
    return *common::address::encode(w.params().address_prefix, l);
  }
  // Gives a lock its (chain, idx) row, from which the signer learns which key to use. A row
  // already at that position is replaced.
  Hash32 put_address(uint32_t chain, uint32_t idx, const Hash32& lock) {
    EXPECT_TRUE(w.db().run("INSERT OR REPLACE INTO addresses (chain, idx, lock, used) VALUES (?1, ?2, ?3, 1)",
                           {chain, idx, lock}));
    return lock;
  }
  // Records the coins as the inputs of one dropped payment, which makes them a single group. The
  // coins themselves stay unspent.
  void drop(const Hash32& dropped, const std::vector<OwnCoin>& coins) {
    for (const auto& c : coins)
      EXPECT_TRUE(w.db().run("INSERT INTO dropped (dropped_txid, txid, vout) VALUES (?1, ?2, ?3)",
                             {dropped, c.txid, c.vout}));
  }
  // A plan of this wallet whose start note is in a block.
  InheritancePlan start_plan(uint32_t number, std::optional<uint64_t> height = 5, uint32_t wait = 50) {
    InheritancePlan p;
    p.number = number;
    p.wait_blocks = wait;
    p.heir_key_index = 1;
    // The heir key comes from another phrase, so this wallet holds only the owner's side of the
    // plan.
    p.heir_key = pub_of(store::KeySet(seed_of(kOtherPhrase), w.network()), store::KeyChain::Heir, 1);
    note(PlanNote{NoteKind::Start, p}, height);
    // Plan locks live on chain 3 with the plan number as index.
    put_address(3, number, *plan_lock(w.keys(), p));
    return p;
  }
  // Stores a note sealed with the key derived from this wallet's own seed, as only such notes open
  // again. No height means the note's transaction is not in a block yet.
  void note(const PlanNote& n, std::optional<uint64_t> height) {
    const Secret<64> seed(w.keys().seed);
    const Bytes sealed = *plan_note::seal(n, hd::plan_note_key(seed, w.network()));
    Hash32 t = txid_of(next_tx++);
    EXPECT_TRUE(w.db().run("INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, ?3)",
                           {sealed, t, height ? store::Param(*height) : store::Param(std::nullopt)}));
    // The row went in behind the ledger's back, so a plan list cached earlier would miss it.
    ledger.drop_plan_cache();
  }
  // Makes this wallet the heir of a plan owned by the other phrase, and returns the lock of that
  // claim. The claim list is set to this single entry, with its address row at index 0 of the
  // claim chain.
  Hash32 claim(uint32_t wait) {
    store::ClaimEntry e;
    e.claim.owner_key = pub_of(store::KeySet(seed_of(kOtherPhrase), w.network()), store::KeyChain::Plan, 0);
    e.claim.heir_key_index = 2;
    e.claim.wait_blocks = wait;
    e.lock = tx::policy_lock_id(*claim_policy(w.keys(), e.claim));
    w.set_claims({e});
    return put_address(store::kClaimChain, 0, e.lock);
  }
  // A stake whose rewards go to the given lock. The finality key is fixed, so all stakes made here
  // share it and burning that key touches each of them.
  OutputKind stake_kind(const Hash32& reward) {
    OutputKind::Stake s;
    s.voting_key = pub_of(w.keys(), store::KeyChain::Vote, 0);
    s.reward_lock = reward;
    s.finality_key.fill(0x11);
    return OutputKind(s);
  }
};

// Shelf is kept apart from the test fixture so that a table test can open a fresh one for each
// case.
struct Books : ::testing::Test, Shelf {};

// ---- funding ----

TEST_F(Books, FundingPicksTheLargestCoinAndSplitsChange) {
  coin(5 * kCoin);
  coin(3 * kCoin);
  coin(1 * kCoin);
  auto f = ledger.fund_transaction(4 * kCoin, 50, {});
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->coins.size(), 1u);
  EXPECT_EQ(f->coins[0].amount(), 5 * kCoin);
  // One input, the fixed part, the 50 extra bytes and a change output: 143 + 16 + 50 + 41 = 250
  // bytes, at the default rate of 2 gives 500.
  EXPECT_EQ(f->fee, 500u);
  EXPECT_EQ(f->change, kCoin - 500);
}

TEST_F(Books, FundingRefusals) {
  coin(10'000);
  coin(5'000);
  // Not spendable, so the refusal below still counts only 10,000 + 5,000. Its missing 768 is the
  // fee for two inputs and two outputs: (2 * 143 + 16 + 82) * 2.
  const OwnCoin stake = coin(kCoin, address_lock(w, 0), stake_kind(address_lock(w, 1)));
  struct Case {
    const char* name;
    uint64_t amount;
    SendOptions options;
    std::string text;
  } cases[] = {
      {"rate 0", 1, {0, {}}, "the fee must be between 1 and 1000 base units per byte"},
      {"rate 1001", 1, {1'001, {}}, "the fee must be between 1 and 1000 base units per byte"},
      {"all of it without the fee",
       15'000,
       {},
       "not enough money: you can spend 0.00015000 TLWK, but this needs "
       "0.00015768 TLWK including the fee"},
      {"a stake chosen", 1, {std::nullopt, {stake.outpoint()}}, "one of the chosen coins cannot be spent"},
      {"a coin twice",
       1,
       {std::nullopt, {OutPoint{txid_of(1), 0}, OutPoint{txid_of(1), 0}}},
       "the same coin was chosen twice"},
  };
  for (const auto& c : cases) {
    auto f = ledger.fund_transaction(c.amount, kOutputBytes, c.options);
    ASSERT_FALSE(f) << c.name;
    // Searching backwards from position 0 can match only at the start, so the expected text is a
    // prefix and the message may say more.
    EXPECT_EQ(f.error().text().rfind(c.text, 0), 0u) << c.name << ": " << f.error().text();
  }
}

TEST_F(Books, TooManySmallCoinsNamesWhatCanBeUsed) {
  // More coins than the 500 that one payment takes, so the money is there but out of reach for a
  // single transaction.
  for (int i = 0; i < 600; ++i) coin(kCoin);
  auto f = ledger.fund_transaction(550 * kCoin, kOutputBytes, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, WalletError::Kind::TooManySmallCoins);
  // What 500 coins can pay once their own fee is taken off: 71,598 bytes for the inputs, the
  // payment and the change cost 143,196.
  EXPECT_EQ(f.error().amount, 500 * kCoin - (500 * 143 + 16 + 82) * 2);
  auto ok = ledger.fund_transaction(400 * kCoin, kOutputBytes, {});
  ASSERT_TRUE(ok);
  // 400 coins would cover the amount exactly and leave nothing for the fee, so one more is needed.
  EXPECT_EQ(ok->coins.size(), 401u);
}

TEST_F(Books, DroppedPaymentsAreCoveredFirstAndStaleGroupsNeverBlock) {
  const OwnCoin big = coin(10 * kCoin);
  const OwnCoin small_a = coin(20'000), small_b = coin(30'000);
  Hash32 dropped{};
  dropped.fill(0xD0);
  drop(dropped, {small_a, small_b});
  auto f = ledger.fund_transaction(kCoin, kOutputBytes, {});
  ASSERT_TRUE(f);
  // One cover coin and one paying coin. A single coin of the group is enough, because spending it
  // makes the dropped payment a double spend; the other small coin stays out.
  ASSERT_EQ(f->coins.size(), 2u);
  EXPECT_EQ(f->coins[0], small_a);
  EXPECT_EQ(f->coins[1], big);

  // Once one of its coins is spent, the dropped payment can never confirm:
  // its group is gone and no longer asks for a cover coin.
  ASSERT_TRUE(w.db().run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?2", {txid_of(999), small_b.txid}));
  EXPECT_TRUE(ledger.dropped_coins()->empty());
  f = ledger.fund_transaction(kCoin, kOutputBytes, {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->coins.size(), 1u);
}

TEST_F(Books, DroppedPaymentWithOnlyMaturingCoinsBlocks) {
  coin(10 * kCoin);
  // A coinbase in the tip block is still maturing, so it cannot serve as the group's cover coin.
  const OwnCoin young = put_coin(w, view, 5 * kCoin, address_lock(w, 0), next_tx++, kTip, {}, true);
  Hash32 dropped{};
  dropped.fill(0xD1);
  drop(dropped, {young});
  auto f = ledger.fund_transaction(kCoin, kOutputBytes, {});
  ASSERT_FALSE(f);
  // The free 10 TLWK coin would pay easily, but the new payment would share no input with the
  // dropped one and both could confirm, so funding refuses.
  EXPECT_EQ(f.error().kind, WalletError::Kind::DroppedStillPending);
}

TEST_F(Books, ChosenCoinsComeFirstThenTheCoverCoins) {
  const OwnCoin big = coin(10 * kCoin), mid = coin(3 * kCoin);
  const OwnCoin cover = coin(20'000);
  Hash32 d{};
  d.fill(0xD2);
  drop(d, {cover});
  auto f = ledger.fund_transaction(kCoin, kOutputBytes, {std::nullopt, {mid.outpoint()}});
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->coins.size(), 2u);
  EXPECT_EQ(f->coins[0], mid);
  EXPECT_EQ(f->coins[1], cover);
  // Choosing coins limits the payment to them and the cover coins. The unchosen 10 TLWK coin is
  // not drawn in, even though it would close the gap.
  auto short_of = ledger.fund_transaction(5 * kCoin, kOutputBytes, {std::nullopt, {mid.outpoint()}});
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().kind, WalletError::Kind::InsufficientFunds);
  (void)big;
}

// ---- coin status ----

TEST_F(Books, CoinStatuses) {
  // With a wait of 50 blocks, a coin at height 290 is still inside the wait at tip 300, and one at
  // height 10 is far past it.
  const Hash32 claim_lock = claim(50);
  struct Case {
    const char* name;
    OwnCoin coin;
    CoinStatus want;
  };
  const Hash32 own = address_lock(w, 0);
  std::vector<Case> cases = {
      {"plain", coin(1'000, own), CoinStatus::Spendable},
      {"young coinbase", put_coin(w, view, 1'000, own, next_tx++, kTip - 10, {}, true), CoinStatus::Maturing},
      {"old coinbase", put_coin(w, view, 1'000, own, next_tx++, 10, {}, true), CoinStatus::Spendable},
      {"stake", coin(1'000, own, stake_kind(own)), CoinStatus::Staked},
      {"fresh unbonding", coin(1'000, own, OutputKind::Unbonding{}, kTip - 5), CoinStatus::Unbonding},
      {"old unbonding", coin(1'000, own, OutputKind::Unbonding{}, 10), CoinStatus::Spendable},
      {"data", coin(0, own, *OutputKind::data(Bytes{1, 2})), CoinStatus::Unusable},
      {"claim waiting", coin(1'000, claim_lock, {}, kTip - 10), CoinStatus::ClaimWaiting},
      {"claim ready", coin(1'000, claim_lock, {}, 10), CoinStatus::ClaimReady},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger.coin_status(c.coin, kTip).value(), c.want) << c.name;
  // A coinbase at exactly the maturity is spendable; one block younger is not.
  const uint64_t maturity = w.params().coinbase_maturity;
  EXPECT_EQ(
      ledger.coin_status(put_coin(w, view, 1, own, next_tx++, kTip + 1 - maturity, {}, true), kTip).value(),
      CoinStatus::Spendable);
  EXPECT_EQ(
      ledger.coin_status(put_coin(w, view, 1, own, next_tx++, kTip + 2 - maturity, {}, true), kTip).value(),
      CoinStatus::Maturing);
  ASSERT_TRUE(w.db().run("INSERT INTO burned_keys (key, height) VALUES (?1, 1)",
                         {stake_kind(own).get<OutputKind::Stake>()->finality_key}));
  // Relies on the stake being the fourth row of the table. A burned finality key outranks the
  // staked status the same coin had above.
  EXPECT_EQ(ledger.coin_status(cases[3].coin, kTip).value(), CoinStatus::Burned);
}

// ---- look-alikes ----

TEST(LooksLike, TwelveCharacterFingerprint) {
  const std::string base = "tlwk1qabcdefghijklmnopqrstuvwxyz234567";
  // Twelve places are compared one by one: the six characters after the first data character, and
  // the last six. Six equal places make two addresses alike. Against abcdef and 234567, the ends
  // abcdeX and 2XXXXX agree in 5 + 1 = 6 places, while abcdeX and XXXXXX agree in only 5.
  struct Case {
    std::string a, b;
    bool alike;
  } cases[] = {
      {base, base, false},
      {base, "tlwk1xabcdefZZZZZZZZZZZZZZZZZZZZZuvwxyz234567", true},  // first char and middle differ
      {base, "tlwk1qabcdeXXXXXXXXXXXXXXXXXXXXXXXxyz2XXXXXX", false},  // 5 equal
      {base, "tlwk1qabcdeXXXXXXXXXXXXXXXXXXXXXXXxyz2XXXXX", true},    // 6 equal
      {base, "tlwq1qabcdefghijklmnopqrstuvwxyz234567", false},        // other prefix
      {"tlwk1abcdefghijkl", "tlwk1abcdefghijkl", false},
      {"tlwk1abcdefghijk", "tlwk1abcdefghijz", false},  // data part of 12 or fewer
      {base, "tlwk1qabcdefghijklmnopqrstuvwxyz23456\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like(c.a, c.b), c.alike) << c.b;
  // The data part starts with q, which is skipped because it does not help to tell addresses apart
  // here.
  EXPECT_EQ(address_fingerprint(base)->second, "abcdef234567");
}

// ---- the table proof: every builder's transaction is one the chain takes ----

struct Built {
  Transaction t;
  uint64_t fee = 0;
};

TEST_F(Books, EveryBuiltTransactionPassesTheChainRulesWithThePromisedFee) {
  using Build = std::function<WalletResult<Built>(Shelf&)>;
  // Reduces a payment to what the table checks, as stake changes have a different type. An error
  // is passed on so that the failing case can print its text.
  auto payment = [](WalletResult<PreparedPayment> p) -> WalletResult<Built> {
    if (!p) return fail(p.error());
    return Built{p->transaction, p->fee};
  };
  struct Case {
    const char* name;
    Build build;
  };
  const std::vector<Case> cases = {
      {"send with change",
       [&](Shelf& b) {
         b.coin(5 * kCoin);
         return payment(b.ledger.prepare_send(b.stranger_address(), kCoin, {}));
       }},
      {"send without change",
       [&](Shelf& b) {
         // One input and one output are 200 bytes, or 400 at the default rate. The case is about
         // the other 999 being too little for a change output; without one they fall to the fee.
         b.coin(kCoin + 400 + 999);
         return payment(b.ledger.prepare_send(b.stranger_address(), kCoin, {}));
       }},
      {"send at rate 7 over many coins",
       [&](Shelf& b) {
         // The fee grows with each coin taken, as an input costs 143 * 7 = 1,001. The 27 largest
         // hold 270,432 but would need 277,426 even without change, so it takes at least 28.
         for (int i = 0; i < 30; ++i) b.coin(10'000 + i);
         return payment(b.ledger.prepare_send(b.stranger_address(), 250'000, {7, {}}));
       }},
      {"send with cover coins",
       [&](Shelf& b) {
         b.coin(5 * kCoin);
         const OwnCoin x = b.coin(40'000), y = b.coin(60'000);
         Hash32 d{};
         d.fill(0xDD);
         b.drop(d, {x, y});
         return payment(b.ledger.prepare_send(b.stranger_address(), kCoin, {}));
       }},
      {"send of chosen coins of every derived chain",
       [&](Shelf& b) {
         std::vector<OutPoint> chosen;
         // One coin per chain whose lock is a plain public key lock, all signed in one
         // transaction. Chain 3 is left out because plan locks are policies rather than single
         // keys.
         for (uint32_t chain : {0u, 1u, 2u, 4u, 6u}) {
           const Hash32 lock = b.put_address(
               chain, 9,
               store::wallet::public_key_lock(pub_of(b.w.keys(), static_cast<store::KeyChain>(chain), 9)));
           chosen.push_back(b.coin(100'000, lock).outpoint());
         }
         return payment(b.ledger.prepare_send(b.stranger_address(), 300'000, {std::nullopt, chosen}));
       }},
      {"send from a plan's lock while the plan is on",
       [&](Shelf& b) {
         const auto p = b.start_plan(0);
         b.coin(2 * kCoin, *plan_lock(b.w.keys(), p));
         // The plan's coin equals the amount sent, so this one is needed for the fee, and the
         // transaction must sign for a plan lock and a plain lock together.
         b.coin(50'000);
         return payment(b.ledger.prepare_send(b.stranger_address(), 2 * kCoin, {}));
       }},
      {"combine",
       [&](Shelf& b) {
         for (int i = 0; i < 12; ++i) b.coin(3'000 + i);
         b.coin(2'859);
         return payment(b.ledger.prepare_combine());
       }},
      {"unstake own stake",
       [&](Shelf& b) -> WalletResult<Built> {
         const OwnCoin s = b.coin(10 * kCoin, address_lock(b.w, 0), b.stake_kind(address_lock(b.w, 0)));
         auto r = b.ledger.prepare_unstake(s.outpoint());
         if (!r) return fail(r.error());
         return Built{r->transaction, r->fee};
       }},
      {"unstake a claimed plan's stake",
       [&](Shelf& b) -> WalletResult<Built> {
         const Hash32 lock = b.claim(20);
         const OwnCoin s = b.coin(10 * kCoin, lock, b.stake_kind(lock));
         auto r = b.ledger.prepare_unstake(s.outpoint());
         if (!r) return fail(r.error());
         // The money goes back to the claim's lock, not to one of the wallet's own addresses.
         EXPECT_EQ(r->transaction.outputs[0].lock, lock);
         return Built{r->transaction, r->fee};
       }},
      {"plan start with its note",
       [&](Shelf& b) {
         b.coin(3 * kCoin);
         b.coin(kCoin);
         // Not planted as a note beforehand: the payment itself carries the plan's start.
         InheritancePlan p;
         p.number = 0;
         p.wait_blocks = 100;
         p.heir_key = pub_of(store::KeySet(seed_of(kOtherPhrase), b.w.network()), store::KeyChain::Heir, 0);
         return payment(b.ledger.move_all_coins(*plan_lock(b.w.keys(), p), PlanNote{NoteKind::Start, p}));
       }},
      {"plan end",
       [&](Shelf& b) {
         const auto p = b.start_plan(1);
         b.coin(kCoin, *plan_lock(b.w.keys(), p));
         b.coin(kCoin);
         return payment(b.ledger.prepare_end_plan());
       }},
      {"plan refresh",
       [&](Shelf& b) {
         const auto p = b.start_plan(2);
         b.coin(kCoin, *plan_lock(b.w.keys(), p));
         return payment(b.ledger.prepare_plan_refresh());
       }},
      {"leftovers of an ended plan",
       [&](Shelf& b) {
         const auto p = b.start_plan(3);
         // Ends the plan in a block after its start at height 5, which turns the coin at its lock
         // into a leftover.
         b.note(PlanNote{NoteKind::End, p}, 7);
         b.coin(kCoin, *plan_lock(b.w.keys(), p));
         b.coin(kCoin);
         return payment(b.ledger.prepare_move_leftovers());
       }},
  };
  for (const auto& c : cases) {
    // A fresh wallet and view for each case, so that coins, plans and dropped groups do not carry
    // over. The builders must use the shelf they are handed, not the fixture's own.
    Shelf b;
    auto built = c.build(b);
    ASSERT_TRUE(built) << c.name << ": " << built.error().text();
    auto sane = validate::check_tx_sanity(built->t);
    EXPECT_TRUE(sane) << c.name << ": " << (sane ? "" : sane.error().text());
    // Judged as if mined in the next block. The result is the fee the chain sees, inputs minus
    // outputs, which must equal the fee the builder reported to the user.
    auto fee = validate::check_tx_inputs(built->t, b.view, kTip + 1, b.w.params());
    ASSERT_TRUE(fee) << c.name << ": " << fee.error().text();
    EXPECT_EQ(*fee, built->fee) << c.name;
  }
}

TEST_F(Books, PaymentDetails) {
  coin(5 * kCoin);
  auto p = ledger.prepare_send(stranger_address(), kCoin, {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->new_recipient);
  EXPECT_EQ(p->transaction.outputs.size(), 2u);
  EXPECT_EQ(p->transaction.outputs[1].lock, address_lock(w, 1));
  // One input and two outputs: (143 + 16 + 82) * 2.
  EXPECT_EQ(p->fee, 482u);
  EXPECT_EQ(p->hold, 1u);
  ASSERT_EQ(safety.admitted.size(), 1u);
  // The admission is asked for everything that leaves the wallet, fee included, but not the
  // change.
  EXPECT_EQ(safety.admitted[0].amount, kCoin + 482);
  EXPECT_FALSE(safety.admitted[0].known);
  EXPECT_FALSE(p->lookalike_of);

  // Sent is the full value of the inputs, 5 TLWK here, and received is the change that comes back.
  // Recording also marks the recipient as paid, which the second send checks.
  EXPECT_TRUE(ledger.record_sent_transaction(
      tx::txid(p->transaction), p->transaction,
      {kCoin + p->fee + p->change, p->change, p->fee, p->recipient, std::nullopt, std::nullopt}));
  // The first coin is now held by the recorded payment, so the second send needs a coin of its
  // own.
  coin(5 * kCoin);
  auto again = ledger.prepare_send(stranger_address(), kCoin, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_recipient);

  auto zero = ledger.prepare_send(stranger_address(), 0, {});
  EXPECT_EQ(zero.error().text(), "the amount must be more than zero");
  EXPECT_EQ(ledger.prepare_send("nonsense", 5, {}).error().kind, WalletError::Kind::Address);
}

TEST_F(Books, AFailureAfterTheAdmissionGivesTheHoldBack) {
  // A coin whose address row is missing cannot be signed.
  Hash32 lost{};
  lost.fill(0x77);
  coin(5 * kCoin, lost);
  auto p = ledger.prepare_send(stranger_address(), kCoin, {});
  ASSERT_FALSE(p);
  ASSERT_EQ(safety.released.size(), 1u);
  // The number released must be the hold that the admission handed out, or the amount would stay
  // reserved for a payment that never existed.
  EXPECT_EQ(safety.released[0], 1u);
  safety.refuse = true;
  coin(5 * kCoin);
  EXPECT_EQ(ledger.prepare_combine().error().kind, WalletError::Kind::Safety);
}

TEST_F(Books, ScheduledPaymentsWaitTheirDayAndGoBackOnFailure) {
  const uint64_t now = unix_now();
  safety.time = now;
  // Entry 7 fell due ten seconds ago and entry 8 falls due in a day.
  safety.schedule.push_back({7, stranger_address(), kCoin, now - 90'000, now - 10});
  safety.schedule.push_back({8, stranger_address(), kCoin, now, now + 86'400});
  EXPECT_EQ(ledger.prepare_scheduled(9).error().text(), "that scheduled payment was not found");
  EXPECT_EQ(ledger.prepare_scheduled(8).error().text(),
            "that scheduled payment's 24-hour wait has not ended yet (the wallet must also be synced)");
  safety.time = now - 100;  // due by the clock, not yet by the chain
  EXPECT_EQ(ledger.prepare_scheduled(7).error().kind, WalletError::Kind::Safety);
  safety.time = now;

  // A coin whose address row is gone: signing fails and the entry returns.
  Hash32 lost{};
  lost.fill(0x78);
  const OwnCoin bad = coin(5 * kCoin, lost);
  auto failed = ledger.prepare_scheduled(7);
  ASSERT_FALSE(failed);
  ASSERT_EQ(safety.put_back.size(), 1u);
  EXPECT_EQ(safety.put_back[0].id, 7u);
  // Left in place, this coin could be picked again and fail the next attempt in the same way.
  ASSERT_TRUE(w.db().run("DELETE FROM coins WHERE txid = ?1", {bad.txid}));

  coin(5 * kCoin);
  auto p = ledger.prepare_scheduled(7);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->saved_entry);
  EXPECT_EQ(p->saved_entry->id, 7u);
  EXPECT_EQ(p->amount, kCoin);
  auto fee = consensus::validate::check_tx_inputs(p->transaction, view, kTip + 1, w.params());
  ASSERT_TRUE(fee);
  EXPECT_EQ(*fee, p->fee);
  // Giving up a prepared scheduled payment must return its entry to the schedule, just as a failed
  // signing does.
  ASSERT_TRUE(ledger.cancel_prepared_send(*p));
  EXPECT_EQ(safety.put_back.back().id, 7u);
}

TEST_F(Books, ReplacedDroppedCountsEachCoveredGroup) {
  coin(5 * kCoin);
  Hash32 d1{}, d2{};
  d1.fill(1);
  d2.fill(2);
  // Two separate groups, so each needs its own cover coin, and the count is of groups rather than
  // coins.
  drop(d1, {coin(10'000)});
  drop(d2, {coin(20'000)});
  auto p = ledger.prepare_send(stranger_address(), kCoin, {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->replaced_dropped, 2u);
}

TEST_F(Books, CombineAndUnstakeRefusals) {
  // One base unit below ten times the 286 that spending an input costs at the combine rate of 2.
  coin(2'859);
  coin(5'000);
  EXPECT_EQ(ledger.prepare_combine().error().kind, WalletError::Kind::NothingToCombine);
  // This outpoint exists in the wallet but is a plain coin, not a stake.
  EXPECT_EQ(ledger.prepare_unstake(OutPoint{txid_of(1), 0}).error().kind, WalletError::Kind::StakeNotFound);
  const Hash32 lock = claim(1'000);
  // Four confirmations against a wait of 1,000 blocks.
  const OwnCoin s = coin(10 * kCoin, lock, stake_kind(lock), kTip - 3);
  EXPECT_EQ(ledger.prepare_unstake(s.outpoint()).error().text(), "this inheritance's wait isn't over yet");
}

TEST_F(Books, CombineTakesTheSmallestFiveHundred) {
  for (int i = 0; i < 600; ++i) coin(3'000);
  auto p = ledger.prepare_combine();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->transaction.inputs.size(), 500u);
  // Combining has a single output and no change, hence 41 bytes rather than 82.
  EXPECT_EQ(p->fee, (500 * 143 + 16 + 41) * 2u);
  // The money stays in the wallet, so only the fee counts as spent, and the destination is
  // reported as known.
  EXPECT_EQ(safety.admitted[0].amount, p->fee);
  EXPECT_TRUE(safety.admitted[0].known);
  // Equal amounts go by txid bytes: the 100 largest txids stay behind.
  EXPECT_EQ(p->transaction.inputs[0].prev.txid, txid_of(256));
  // A strict increase proves the order and also that no coin is used twice.
  for (std::size_t i = 1; i < 500; ++i)
    EXPECT_LT(p->transaction.inputs[i - 1].prev, p->transaction.inputs[i].prev);
}

// The steps build on one another: each added row sets off a refusal that is checked ahead of the
// previous one, so their order shows which reason the user is told first.
TEST_F(Books, PlanMoves) {
  EXPECT_EQ(ledger.prepare_end_plan().error().text(), "no plan is on");
  EXPECT_EQ(ledger.prepare_move_leftovers().error().text(), "no plan has ended");
  const auto p = start_plan(0);
  const Hash32 lock = *plan_lock(w.keys(), p);
  // While a plan is on, both change and new income go to its lock, so that the heir's claim covers
  // them.
  EXPECT_EQ(*ledger.change_address(), lock);
  EXPECT_EQ(*ledger.receive_address(), lock);
  EXPECT_EQ(ledger.prepare_plan_refresh().error().text(), "there is no spendable money to move yet");
  // 648 is the fee for moving one coin together with a note. The 999 left is one too few, as the
  // next test shows 1,000 passing.
  coin(648 + 999);
  EXPECT_EQ(ledger.prepare_end_plan().error().text(), "there is too little money to cover the fee");
  // Now the stake is named instead of the lack of money.
  coin(1, lock, stake_kind(lock));
  EXPECT_EQ(ledger.prepare_end_plan().error().text(),
            "unstake the plan's stakes first: their rewards would keep going to the plan");
  // A history row without a height is a pending transaction, and it is reported ahead of the
  // stake.
  ASSERT_TRUE(w.db().run(
      "INSERT INTO history (txid, height, time, received, sent) VALUES (?1, NULL, 1, 0, 0)", {txid_of(900)}));
  EXPECT_EQ(ledger.prepare_end_plan().error().text(), "wait until your pending transactions are in a block");
}

TEST_F(Books, APlanMoveCarriesItsSealedNote) {
  coin(648 + 1'000);
  InheritancePlan p;
  p.number = 4;
  p.wait_blocks = 10;
  p.heir_key = pub_of(w.keys(), store::KeyChain::Heir, 0);
  auto m = ledger.move_all_coins(*plan_lock(w.keys(), p), PlanNote{NoteKind::Start, p});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->fee, 648u);
  EXPECT_EQ(m->amount, 1'000u);
  ASSERT_EQ(m->transaction.outputs.size(), 2u);
  const auto* data = m->transaction.outputs[1].kind.get<OutputKind::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload().size(), 79u);
  const Secret<64> seed(w.keys().seed);
  // The key is derived again from the seed and network alone, so nothing else stored is needed to
  // read the note back.
  auto opened = plan_note::open(data->payload(), hd::plan_note_key(seed, w.network()));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->terms.same_terms(p));
}

TEST_F(Books, PlansFromTheirNotes) {
  InheritancePlan p;
  p.number = 2;
  p.wait_blocks = 10;
  p.heir_key = pub_of(w.keys(), store::KeyChain::Heir, 0);
  InheritancePlan other = p;
  other.wait_blocks = 99;
  // Both start notes claim number 2 with different terms. The lower block height decides, not the
  // order in which the rows were written.
  note(PlanNote{NoteKind::Start, other}, 9);  // later block: loses
  note(PlanNote{NoteKind::Start, p}, 3);
  auto plans = ledger.inheritance_plans().value();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].wait_blocks, 10u);
  EXPECT_TRUE(plans[0].on());
  // An end note still outside a block already stops the plan from being the active one, but the
  // plan does not count as ended until the note confirms.
  note(PlanNote{NoteKind::End, p}, std::nullopt);
  plans = ledger.inheritance_plans().value();
  EXPECT_TRUE(plans[0].end_seen);
  EXPECT_FALSE(plans[0].ended);
  EXPECT_FALSE(ledger.active_plan().value());
  // Rows that are no note of this wallet are passed over.
  ASSERT_TRUE(w.db().run("INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, 1)",
                         {Bytes(78, 1), txid_of(500)}));
  ASSERT_TRUE(w.db().run("INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, 1)",
                         {Bytes(79, 1), txid_of(501)}));
  InheritancePlan later = p;
  later.number = 9;
  // A start note not yet in a block still lists the plan and takes its number, but the plan is not
  // started.
  note(PlanNote{NoteKind::Start, later}, std::nullopt);
  plans = ledger.inheritance_plans().value();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_FALSE(plans[1].started);
  EXPECT_EQ(w.noted_plan_numbers().value(), (std::vector<uint32_t>{2, 9}));
  // With this flag set, the plan whose end note is only pending is reported as ended.
  safety.unreadable = true;
  // The cached list was made before the flag changed and would hide its effect.
  ledger.drop_plan_cache();
  EXPECT_TRUE(ledger.inheritance_plans().value()[0].ended);
}

// ---- recording ----

TEST_F(Books, RecordingABroadcastNeverUnconfirmsARowTheScanConfirmed) {
  coin(5 * kCoin);
  auto p = ledger.prepare_send(stranger_address(), kCoin, {});
  ASSERT_TRUE(p);
  const auto id = tx::txid(p->transaction);
  // The scan saw the transaction in block 301 before the record was written.
  ASSERT_TRUE(
      w.db().run("INSERT INTO history (txid, height, time, received, sent, change) VALUES (?1, 301, 55, ?2, "
                 "?3, 0)",
                 {id, p->change, kCoin + p->fee + p->change}));
  // The history row already exists, so this write has to merge with it: height 301 and the zero
  // change must survive, although the record has no height and the payment does have change.
  ASSERT_TRUE(ledger.record_sent_transaction(
      id, p->transaction,
      {kCoin + p->fee + p->change, p->change, p->fee, p->recipient, std::nullopt, std::nullopt}));
  auto h = w.db().query_row<std::pair<int64_t, int64_t>>(
      "SELECT height, change FROM history WHERE txid = ?1", {id},
      [](const store::Row& r) -> store::DbResult<std::pair<int64_t, int64_t>> {
        return std::pair<int64_t, int64_t>(*r.integer(0), *r.integer(1));
      });
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, 301);
  EXPECT_EQ(h->second, 0);
  // The spent coin is held by the payment.
  EXPECT_TRUE(ledger.unspent_coins()->empty());
}

TEST_F(Books, SentLastDayCountsOutgoingOnly) {
  const int64_t now = static_cast<int64_t>(unix_now());
  safety.time = static_cast<uint64_t>(now);
  auto put = [&](uint32_t n, int64_t time, uint64_t received, uint64_t sent, const char* label) {
    EXPECT_TRUE(w.db().run(
        "INSERT INTO history (txid, height, time, received, sent, label) VALUES (?1, 1, ?2, ?3, "
        "?4, ?5)",
        {txid_of(n), time, received, sent, label ? store::Param(label) : store::Param(std::nullopt)}));
  };
  // Counts as 1,100 - 100 = 1,000, since change coming back is not spending. The next row received
  // more than it sent and adds nothing.
  put(1, now - 100, 100, 1'100, nullptr);
  put(2, now - 100, 5'000, 1'000, nullptr);
  // Left out because of its label, although it only sends.
  put(3, now - 100, 0, 7'000, "inheritance");
  // Older than the 86,400 seconds of a day.
  put(4, now - 90'000, 0, 9'000, nullptr);
  EXPECT_EQ(ledger.sent_last_day(safety.time).value(), 1'000u);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
