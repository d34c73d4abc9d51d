/*
 * Signs coins of several kinds and hands the results to the consensus rules, so a signature counts
 * as good only when the chain's own checks take it. The fixture holds a wallet database and a coin
 * view; put_coin is given both, so the signer and the validator work on the same coin. Most tests
 * go through sign_inputs, which needs an address row for each coin's lock and, for plans and
 * claims, a matching entry in the plan list or the stored claims. The last two tests call the
 * per-input functions directly on a hand-built transaction.
 */
#include "components/wallet-core/ledger/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/ledger_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::CoinView;
using consensus::TxOutput;
namespace tx = consensus::tx;
namespace validate = consensus::validate;

// Derives the secret at this chain and index, then its public key. Passing a KeySet made from the
// other phrase gives a key whose secret this wallet doesn't hold.
Key33 pub_of(const store::KeySet& keys, store::KeyChain chain, uint32_t idx) {
  return *store::wallet::public_key_of(*store::wallet::derive_chain_key(keys, chain, idx));
}

// Signing finds a coin's key through its address row, so a lock outside the wallet's usual
// addresses needs one first. The lock is returned so that the call can stand directly in
// put_coin's arguments.
Hash32 put_address(store::Wallet& w, uint32_t chain, uint32_t idx, const Hash32& lock) {
  EXPECT_TRUE(w.db().run("INSERT OR REPLACE INTO addresses (chain, idx, lock, used) VALUES (?1, ?2, ?3, 1)",
                         {chain, idx, lock}));
  return lock;
}

// The directory is declared before the wallet that opens a file in it, so the wallet is destroyed
// first. plan_list reads plans when it is called, so a plan pushed later in a test is still seen.
struct Signing : ::testing::Test {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  CoinView view;
  std::vector<InheritancePlan> plans;
  PlanList plan_list = [this]() -> WalletResult<std::vector<InheritancePlan>> { return plans; };

  // A plan this wallet owns: the heir key comes from the other phrase, and heir_key_index repeats
  // the 3 it was derived at.
  InheritancePlan plan(uint32_t number, uint32_t wait) {
    InheritancePlan p;
    p.number = number;
    p.wait_blocks = wait;
    p.heir_key = pub_of(store::KeySet(seed_of(kOtherPhrase), w.network()), store::KeyChain::Heir, 3);
    p.heir_key_index = 3;
    p.started = true;
    return p;
  }

  // A claim on another wallet's plan whose heir key is ours at index 2.
  Hash32 claim(uint32_t wait) {
    store::ClaimEntry e;
    e.claim.owner_key = pub_of(store::KeySet(seed_of(kOtherPhrase), w.network()), store::KeyChain::Plan, 0);
    e.claim.heir_key_index = 2;
    e.claim.wait_blocks = wait;
    e.lock = tx::policy_lock_id(*claim_policy(w.keys(), e.claim));
    // set_claims takes the whole list, so the stored claims are read, extended and written back.
    auto claims = w.claims();
    claims.push_back(e);
    w.set_claims(claims);
    // The address index is the claim's position in the list: the first claim gets 0, the second 1.
    return put_address(w, store::kClaimChain, static_cast<uint32_t>(claims.size() - 1), e.lock);
  }

  // The lock is filler, since no test here spends the output.
  TxOutput pay(uint64_t amount) {
    TxOutput o;
    o.amount = amount;
    o.lock.fill(0x42);
    return o;
  }
};

TEST_F(Signing, EveryKeyChainSignsWhatTheChainAccepts) {
  const auto& keys = w.keys();
  struct Case {
    const char* name;
    Hash32 lock;
    uint32_t version;
  };
  std::vector<Case> cases;
  cases.push_back({"receive", address_lock(w, 0), 2});
  cases.push_back({"change", address_lock(w, 1), 2});
  // These chains use a plain public key lock, so the key derived at index 5 must match the index
  // stored in the row.
  for (uint32_t chain : {2u, 4u, 6u})
    cases.push_back(
        {"derived",
         put_address(w, chain, 5,
                     store::wallet::public_key_lock(pub_of(keys, static_cast<store::KeyChain>(chain), 5))),
         2});
  // The plan's number, 4, is also the index of its address row on chain 3.
  plans.push_back(plan(4, 10));
  cases.push_back({"plan owner", put_address(w, 3, 4, *plan_lock(keys, plans[0])), 3});
  // With the coin at height 5 and a wait of 7, the claim opens around height 12, well before the
  // 20 used in the check below.
  cases.push_back({"claim after the wait", claim(7), 3});

  uint32_t n = 1;
  for (const auto& c : cases) {
    const OwnCoin coin = put_coin(w, view, 100'000, c.lock, n++, 5);
    auto t = sign_inputs(w, plan_list, {coin}, {pay(99'000)}, {});
    ASSERT_TRUE(t) << c.name << ": " << t.error().text();
    EXPECT_EQ(t->version, c.version) << c.name;
    EXPECT_TRUE(validate::check_tx_sanity(*t)) << c.name;
    auto fee = validate::check_tx_inputs(*t, view, 20, w.params());
    ASSERT_TRUE(fee) << c.name << ": " << fee.error().text();
    // The fee is what the inputs leave over: 100,000 - 99,000 = 1,000.
    EXPECT_EQ(*fee, 1'000u);
    // Deterministic nonces: the same inputs sign to the same bytes.
    EXPECT_EQ(*sign_inputs(w, plan_list, {coin}, {pay(99'000)}, {}), *t) << c.name;
  }
}

// The version belongs to the transaction, not to an input, so the ordinary coin must also pass the
// chain's checks under version 3 when a plan coin sits beside it.
TEST_F(Signing, OnePlanCoinMakesTheWholeTransactionVersion3) {
  plans.push_back(plan(0, 10));
  const OwnCoin a = put_coin(w, view, 50'000, address_lock(w, 0), 1, 3);
  const OwnCoin b = put_coin(w, view, 50'000, put_address(w, 3, 0, *plan_lock(w.keys(), plans[0])), 2, 3);
  auto t = sign_inputs(w, plan_list, {a, b}, {pay(99'000)}, {});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->version, 3u);
  EXPECT_TRUE(validate::check_tx_inputs(*t, view, 20, w.params()));
}

// Signing succeeds whether or not the wait is over; only the chain enforces it. The coin is at
// height 10 with a wait of 50, so height 20 falls short of 60 and height 60 reaches it.
TEST_F(Signing, ClaimBeforeTheWaitIsSignedButRefusedByTheChain) {
  const OwnCoin coin = put_coin(w, view, 100'000, claim(50), 1, 10);
  auto t = sign_inputs(w, plan_list, {coin}, {pay(99'000)}, {});
  ASSERT_TRUE(t);
  EXPECT_FALSE(validate::check_tx_inputs(*t, view, 20, w.params()));
  EXPECT_TRUE(validate::check_tx_inputs(*t, view, 60, w.params()));
}

TEST_F(Signing, Refusals) {
  Hash32 stranger{};
  stranger.fill(7);
  const OwnCoin good = put_coin(w, view, 10'000, address_lock(w, 0), 1);
  // No address row names this lock. The good coin ahead of it doesn't help: one unknown coin fails
  // the whole call.
  const OwnCoin unknown = put_coin(w, view, 10'000, stranger, 2);
  auto r = sign_inputs(w, plan_list, {good, unknown}, {pay(1)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WalletError::Kind::Database);

  Hash32 orphan_plan{};
  orphan_plan.fill(8);
  // The row exists but the plan list is empty, so the lookup fails one step later than for the
  // stranger.
  put_address(w, 3, 9, orphan_plan);
  r = sign_inputs(w, plan_list, {put_coin(w, view, 10'000, orphan_plan, 3)}, {pay(1)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wallet data is damaged: unknown inheritance plan");

  Hash32 lost_claim{};
  lost_claim.fill(9);
  // Same idea for claims: the row points at index 4 while the wallet has no claims stored.
  put_address(w, store::kClaimChain, 4, lost_claim);
  r = sign_inputs(w, plan_list, {put_coin(w, view, 10'000, lost_claim, 4)}, {pay(1)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wallet data is damaged: unknown inheritance");

  Hash32 odd{};
  odd.fill(10);
  // The lock is known here, but its row names a chain that signing has no rule for.
  put_address(w, 7, 0, odd);
  r = sign_inputs(w, plan_list, {put_coin(w, view, 10'000, odd, 5)}, {pay(1)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wallet data is damaged: unknown key chain");
}

TEST_F(Signing, ThresholdAndPolicyErrors) {
  const auto& keys = w.keys();
  const Key33 k0 = pub_of(keys, store::KeyChain::Receive, 0);
  const Key33 other = pub_of(store::KeySet(seed_of(kOtherPhrase), w.network()), store::KeyChain::Receive, 0);
  // Both keys are required and only the first one's secret is passed below, hence "1 of the 2".
  const consensus::KeySet two{2, {k0, other}};
  const OwnCoin coin = put_coin(w, view, 10'000, tx::lock_id_v0(two), 1);
  consensus::Transaction t;
  t.inputs.push_back({coin.outpoint(), {}});
  t.outputs.push_back(pay(1));
  std::vector<SecretKey> secrets{*store::wallet::derive_chain_key(keys, store::KeyChain::Receive, 0)};
  auto r = sign_key_input(t, 0, coin, two, secrets, w.params());
  ASSERT_FALSE(r);
  EXPECT_EQ(WalletError::from(r.error()).text(), "have 1 of the 2 keys needed to sign");
  // The transaction has one input, so index 1 is already past the end.
  EXPECT_EQ(sign_key_input(t, 1, coin, two, secrets, w.params()).error().kind,
            KeyError::Kind::InputIndexOutOfRange);
  // The coin's lock commits to the two-key condition, so a condition with k0 alone doesn't hash to
  // it.
  EXPECT_EQ(sign_key_input(t, 0, coin, tx::single_key_condition(k0), secrets, w.params()).error().kind,
            KeyError::Kind::ConditionMismatch);

  const auto single = tx::single_key_condition(k0);
  // A wait of 0 and two identical branches are both refused when the policy is built, with the
  // same message.
  for (auto bad : {two_branch_policy(single, tx::single_key_condition(other), 0),
                   two_branch_policy(single, single, 5)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(WalletError::from(bad.error()).text(), "a policy has no such branch, or isn't well formed");
  }
  const auto policy = *two_branch_policy(single, tx::single_key_condition(other), 5);
  // Only the lock is swapped. The view still holds the old coin, which is fine because the
  // validator isn't run in this test.
  OwnCoin pc = coin;
  pc.output.lock = tx::policy_lock_id(policy);
  // t still has its default version here; setting it to 3 is the only change before the same call
  // succeeds.
  EXPECT_EQ(sign_policy_input(t, 0, pc, policy, 0, secrets, w.params()).error().kind,
            KeyError::Kind::PolicyNeedsVersion3);
  t.version = 3;
  EXPECT_TRUE(sign_policy_input(t, 0, pc, policy, 0, secrets, w.params()));
  // Branches count from 0, so 2 is one past the last of the two.
  EXPECT_EQ(sign_policy_input(t, 0, pc, policy, 2, secrets, w.params()).error().kind,
            KeyError::Kind::BadPolicy);
}

TEST_F(Signing, HashLockClaimAndRefund) {
  const auto& keys = w.keys();
  const Key33 claim_key = pub_of(keys, store::KeyChain::Swap, 1);
  const Key33 refund_key = pub_of(keys, store::KeyChain::Swap, 2);
  Hash32 secret{};
  secret.fill(0x5A);
  consensus::SpendPolicy policy;
  // The lock stores the SHA-256 of the secret, so a claim has to reveal the 32 bytes that hash to
  // it.
  crypto_hash_sha256(policy.hash.data(), secret.data(), secret.size());
  policy.claim = tx::single_key_condition(claim_key);
  policy.refund = tx::single_key_condition(refund_key);
  policy.timeout = 10;
  const OwnCoin coin = put_coin(w, view, 10'000, tx::lock_id_v2(policy), 1, 2);
  consensus::Transaction t;
  t.version = 3;
  t.inputs.push_back({coin.outpoint(), {}});
  t.outputs.push_back(pay(9'000));
  std::vector<SecretKey> claimer{*store::wallet::derive_chain_key(keys, store::KeyChain::Swap, 1)};
  std::vector<SecretKey> refunder{*store::wallet::derive_chain_key(keys, store::KeyChain::Swap, 2)};

  Hash32 wrong = secret;
  // One flipped bit is enough to change the hash, and the signer refuses before the chain is
  // asked.
  wrong[0] ^= 1;
  auto r = sign_hash_lock_input(t, 0, coin, policy, wrong, claimer, w.params());
  ASSERT_FALSE(r);
  EXPECT_EQ(WalletError::from(r.error()).text(), "that secret doesn't match the hash lock");

  ASSERT_TRUE(sign_hash_lock_input(t, 0, coin, policy, secret, claimer, w.params()));
  EXPECT_TRUE(validate::check_tx_inputs(t, view, 5, w.params()));
  // Without a secret the refund side is signed. It signs the same input again, so the claim made
  // above no longer counts: height 5, which accepted the claim, now refuses, and 20 is past the
  // timeout of 10.
  ASSERT_TRUE(sign_hash_lock_input(t, 0, coin, policy, std::nullopt, refunder, w.params()));
  EXPECT_FALSE(validate::check_tx_inputs(t, view, 5, w.params()));
  EXPECT_TRUE(validate::check_tx_inputs(t, view, 20, w.params()));
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
