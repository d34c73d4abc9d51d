/*
 * Runs swap locks, claims, refunds and offer fees against a test chain and asks that chain's own
 * rules whether the results are valid. The fixture supplies a wallet, a payer, a safety state and
 * a chain source; tests build payments with lock_swap_funds, mine them, and then spend the locked
 * coins or read back what the wallet's scan stored. Several tests depend on exact heights and on
 * the order of calls, because mining or unwinding a block changes what the next call may do.
 * Others alter stored rows or transactions by hand to reach refusals that the normal path doesn't
 * produce.
 */
#include "components/wallet-core/ledger/swap_spend.h"

#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/swap_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using consensus::TxRuleError;
using store::Network;
using store::testing::TempDir;
using testing::kAmount;
using testing::kTheirs;
using testing::kWait;
using testing::MemorySafety;
using testing::SwapChain;
using testing::to_hash;

// Two locks are mined in the same block H, one to be claimed and one to be refunded. The test then
// walks the chain to the last block before the timeout, to the timeout itself, and back again by
// unwinding.
TEST_F(SwapChain, LockClaimAndRefundUnderTheChainsOwnRules) {
  const SpendPolicy lock1 = own_swap_lock(w.keys(), 3, terms_of(3)).value();
  const SpendPolicy lock2 = own_swap_lock(w.keys(), 4, terms_of(4)).value();
  const consensus::Transaction pay1 =
      lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).value().transaction;
  const consensus::Transaction pay2 =
      lock_swap_funds(w, safety, payer, 4, terms_of(4), kAmount).value().transaction;
  // The lock output and the 80-byte note that rebuilds it.
  ASSERT_EQ(pay1.outputs[0].lock, tx::lock_id_v2(lock1));
  const auto* note = pay1.outputs[1].kind.get<consensus::OutputKind::Data>();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->payload().size(), 80u);
  EXPECT_EQ(swap_note::open_note(note->payload(), Secret<64>(seed), Network::Regtest, 3), terms_of(3));
  EXPECT_EQ(safety.locked, (std::set<uint32_t>{3, 4}));
  // Locking 3 and then 4 leaves the stored next number one past the highest, so 5.
  EXPECT_EQ(stored_swap_next(w.db()).value(), 5u);

  mine({pay1, pay2});
  const uint64_t H = chain.height();
  const consensus::OutPoint coin1{tx::txid(pay1), 0}, coin2{tx::txid(pay2), 0};
  ASSERT_EQ(swap_coins(w, tx::lock_id_v2(lock1)).value().size(), 1u);
  while (chain.height() < H + kWait - 2) mine();

  // One block before the timeout: the claim goes in, the refund does not.
  const Secret<32> secret = swap_preimage(w.keys(), 3);
  // The tip is now H + kWait - 2, so a new spend would enter block H + kWait - 1, one short of the
  // timeout. The claim is signed with the key of number kTheirs, which is the one in the lock's
  // claim branch.
  const SwapSpend claim = build_swap_spend(w, kTheirs, lock1, coin1, SwapSpendKind::claim(to_hash(secret)),
                                           kAmount, std::nullopt, source)
                              .value();
  EXPECT_TRUE(claim.claim);
  EXPECT_TRUE(chain_accepts_at(claim.tx, H + kWait - 1));

  const auto early = build_swap_spend(w, 4, lock2, coin2, SwapSpendKind::refund(), std::nullopt, 1, source);
  EXPECT_EQ(early.error().text(), "the refund can be made from block " + std::to_string(H + kWait));
  const auto key4 = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, 4).value();
  const auto change = w.change_address().value();
  const consensus::TxOutput out2 = pay2.outputs[0];
  // build_lock_spend doesn't look at the tip, so it gets past the wallet's own wait check. The
  // chain must then refuse the early refund by itself.
  const auto forced = build_lock_spend(coin2, out2, lock2, change, 500, std::nullopt, key4, params).value();
  EXPECT_EQ(chain_accepts_at(forced, H + kWait - 1).error().kind, TxRuleError::Kind::TooSoon);

  // A claim signed by the wrong key, and one with the wrong secret.
  SpendPolicy wrong = lock1;
  // Changing the claim key changes the lock id, so the altered policy no longer matches the real
  // coin and the builder stops with ConditionMismatch.
  wrong.claim.keys = {swap_public_key(w.keys(), 4).value()};
  auto by_wrong_key =
      build_lock_spend(coin1, pay1.outputs[0], wrong, change, 500, to_hash(secret), key4, params);
  ASSERT_EQ(by_wrong_key.error().kind, store::KeyError::Kind::ConditionMismatch);
  // Giving a copy of the output the altered lock gets the forgery past the builder. Putting the
  // real policy back into the witness then makes the program match the coin on the chain, which
  // leaves the signature as the part that fails.
  consensus::TxOutput disguised = pay1.outputs[0];
  disguised.lock = tx::lock_id_v2(wrong);
  consensus::Transaction forged =
      build_lock_spend(coin1, disguised, wrong, change, 500, to_hash(secret), key4, params).value();
  auto* prog = std::get_if<consensus::Witness::Program>(&forged.inputs[0].witness.form);
  ASSERT_TRUE(prog);
  prog->program = lock1.encode();
  EXPECT_EQ(chain_accepts_at(forged, H + kWait - 1).error().kind, TxRuleError::Kind::BadSignature);

  consensus::Transaction bad_secret = claim.tx;
  const auto* claim_prog = claim.tx.inputs[0].witness.get<consensus::Witness::Program>();
  // The good signatures are reused and one bit of the secret is flipped, so the chain's complaint
  // is about the secret and not about the signature.
  const auto sigs = consensus::Witness::parse_signatures(claim_prog->data).value().signatures;
  Hash32 not_it = to_hash(secret);
  not_it[5] ^= 0x40;
  bad_secret.inputs[0].witness = tx::hash_lock_claim_witness(lock1, not_it, sigs);
  EXPECT_EQ(chain_accepts_at(bad_secret, H + kWait - 1).error().kind, TxRuleError::Kind::WrongSecret);

  // Mining the claim moves the tip to H + kWait - 1. The next block is H + kWait, the first that
  // may hold the refund.
  mine({claim.tx});
  ASSERT_EQ(chain.height(), H + kWait - 1);

  // At exactly the timeout the refund goes in.
  const SwapSpend refund =
      build_swap_spend(w, 4, lock2, coin2, SwapSpendKind::refund(), std::nullopt, std::nullopt, source)
          .value();
  EXPECT_FALSE(refund.claim);
  // No rate was given, so the default of 2 per byte applies. The equality also shows that the
  // final transaction is as long as the draft its fee was measured on.
  EXPECT_EQ(refund.fee, 2 * tx::encoded_size(refund.tx));
  EXPECT_EQ(refund.payout + refund.fee, kAmount);
  EXPECT_TRUE(chain_accepts_at(refund.tx, H + kWait));
  struct History final : SwapHistory {
    std::vector<std::string> labels;
    WalletResult<void> record_sent(const Hash32&, const consensus::Transaction&, uint64_t, uint64_t,
                                   const std::string& label) override {
      labels.push_back(label);
      return {};
    }
  } history;
  EXPECT_EQ(send_swap_spend(refund, source, history).value(), tx::txid(refund.tx));
  EXPECT_EQ(history.labels, std::vector<std::string>{"swap"});
  mine({refund.tx});

  // The scan saw both spends; only the claim revealed a secret.
  const auto c1 = swap_coins(w, tx::lock_id_v2(lock1)).value();
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_TRUE(c1[0].spend);
  // The secret is read back from the claim's witness on the chain, which is how the other side of
  // a swap learns it.
  EXPECT_EQ(c1[0].secret, to_hash(secret));
  EXPECT_EQ(c1[0].spend->reveal->path, consensus::HashLockData::Path::Claim);
  EXPECT_EQ(known_swap_secret(w.db(), terms_of(3).hash).value(), to_hash(secret));
  const auto c2 = swap_coins(w, tx::lock_id_v2(lock2)).value();
  ASSERT_TRUE(c2[0].spend);
  EXPECT_EQ(c2[0].secret, std::nullopt);
  EXPECT_EQ(c2[0].spend->reveal->path, consensus::HashLockData::Path::Refund);
  // The spent check comes before the timeout check, so a second refund is told that the coin is
  // gone.
  EXPECT_EQ(
      build_swap_spend(w, 4, lock2, coin2, SwapSpendKind::refund(), std::nullopt, 1, source).error().text(),
      "that swap coin is already spent");

  // A reorganisation that takes the claim back puts the coin back to waiting; the secret stays known.
  ASSERT_TRUE(unwind_swaps(w.db(), H + kWait - 1));
  // The claim was in the first unwound block, while the lock payment in block H stays, so the coin
  // is still listed but without a spend.
  const auto back = swap_coins(w, tx::lock_id_v2(lock1)).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].spend);
  EXPECT_EQ(back[0].secret, std::nullopt);
  EXPECT_EQ(known_swap_secret(w.db(), terms_of(3).hash).value(), to_hash(secret));

  // A number whose secret is out can't lock again.
  safety.locked.clear();
  // The fake safety state was just emptied and no longer objects to number 3, so the refusal has
  // to come from what the wallet's database remembers.
  EXPECT_EQ(lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).error().text(),
            "that swap number was used before; start the swap again for a new one");
}

// A second wallet scans the chain without the first one's database, so the notes in the data
// outputs are all it has to rebuild the swaps from. Numbers 3 and 9 leave a gap to show that the
// numbers needn't follow each other.
TEST_F(SwapChain, RestoredWalletFindsEverySwapFromItsNotes) {
  std::vector<consensus::Transaction> pays;
  for (uint32_t n : {3u, 9u})
    pays.push_back(lock_swap_funds(w, safety, payer, n, terms_of(n), kAmount).value().transaction);
  mine(pays);
  const uint64_t H = chain.height();

  TempDir other;
  Wallet r = open(other.path);
  ASSERT_TRUE(r.mark_restored());
  testing::scan_into(r, chain, 1);
  const std::vector<NoteSwap> found = swaps_from_notes(r).value();
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const uint32_t n = i == 0 ? 3 : 9;
    EXPECT_EQ(found[i].counter, n);
    EXPECT_EQ(found[i].terms, terms_of(n));
    EXPECT_EQ(found[i].lock, own_swap_lock(r.keys(), n, terms_of(n)).value());
    EXPECT_EQ(found[i].txid, tx::txid(pays[i]));
    // The position is that of the lock output, 0, and not that of the note beside it, which is
    // output 1.
    EXPECT_EQ(found[i].vout, 0u);
    EXPECT_EQ(found[i].height, H);
    // Its lock is watched again and its coin found.
    EXPECT_EQ(swap_coins(r, tx::lock_id_v2(found[i].lock)).value().size(), 1u);
  }
  // The restored wallet's next number clears the notes by the floor's gap.
  MemorySafety fresh;
  // The fresh safety state knows no numbers, so the floor comes from the notes: the highest is 9,
  // the one after it is 10, and 110 lies 100 beyond that.
  EXPECT_EQ(reserve_swap_number(r, fresh, {}, 1000).value(), 110u);

  // Unwinding the block drops the notes with it.
  ASSERT_TRUE(unwind_swaps(r.db(), H));
  EXPECT_TRUE(swaps_from_notes(r).value().empty());
}

// Each edit damages one column of the row of swap 3, and swaps_from_notes must then leave out that
// row while still returning swaps 4 and 5.
TEST_F(SwapChain, NoteRowsThatDontCheckOutAreLeftOut) {
  std::vector<consensus::Transaction> pays;
  for (uint32_t n : {3u, 4u, 5u})
    pays.push_back(lock_swap_funds(w, safety, payer, n, terms_of(n), kAmount).value().transaction);
  mine(pays);
  ASSERT_EQ(swaps_from_notes(w).value().size(), 3u);
  const Hash32 t3 = tx::txid(pays[0]), t4 = tx::txid(pays[1]);
  struct Case {
    const char* sql;
  };
  for (const char* edit :
       {"UPDATE swap_notes SET note = CAST(x'00' || substr(note, 2) AS BLOB) WHERE txid = ?1",
        "UPDATE swap_notes SET height = height + 1 WHERE txid = ?1",
        "UPDATE swap_notes SET vout = 2 WHERE txid = ?1",
        "UPDATE swap_notes SET lock = zeroblob(32) WHERE txid = ?1",
        "UPDATE swap_notes SET mac = substr(mac, 1, 31) WHERE txid = ?1"}) {
    // The savepoint undoes each edit, so every case starts from the intact row and tests one kind
    // of damage.
    ASSERT_TRUE(w.db().exec("SAVEPOINT e"));
    ASSERT_TRUE(w.db().run(edit, {t3}));
    const auto left = swaps_from_notes(w).value();
    ASSERT_EQ(left.size(), 2u) << edit;
    EXPECT_EQ(left[0].counter, 4u);
    ASSERT_TRUE(w.db().exec("ROLLBACK TO e; RELEASE e"));
  }
  // A row whose MAC is right but whose note is another swap's: it rebuilds another lock.
  const Bytes note4 =
      w.db().query_row<Bytes>("SELECT note FROM swap_notes WHERE txid = ?1", {t4}, store::read_bytes).value();
  const Bytes lock3 =
      w.db().query_row<Bytes>("SELECT lock FROM swap_notes WHERE txid = ?1", {t3}, store::read_bytes).value();
  Hash32 l3;
  std::copy(lock3.begin(), lock3.end(), l3.begin());
  const uint64_t h = chain.height();
  // The MAC is made with the wallet's own keys over the changed row, so it holds. What gives the
  // row away is that the note of swap 4 doesn't rebuild the lock stored for swap 3.
  const Hash32 mac = swap_note_row_mac(w.keys(), t3, 3, 0, l3, h, note4);
  ASSERT_TRUE(w.db().run("UPDATE swap_notes SET note = ?1, mac = ?2 WHERE txid = ?3", {note4, mac, t3}));
  EXPECT_EQ(swaps_from_notes(w).value().size(), 2u);
}

TEST_F(SwapChain, LockPaymentRefusals) {
  EXPECT_EQ(lock_swap_funds(w, safety, payer, 3, terms_of(3), 0).error().text(),
            "the amount must be more than zero");
  // The limit itself is already too large; the highest amount allowed is one below it.
  EXPECT_EQ(lock_swap_funds(w, safety, payer, 3, terms_of(3), swap_note::kAmountLimit).error().text(),
            "that swap amount is too large");
  EXPECT_TRUE(safety.locked.empty());
  // A signing failure releases the hold but the number stays locked.
  payer.refuse_sign = "no";
  // Signing comes after the number is taken and the next number stored, so both survive the
  // failure: 3 stays locked and the next number is 4. The hold on the funds is given back.
  EXPECT_FALSE(lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount));
  EXPECT_EQ(payer.released.size(), 1u);
  EXPECT_TRUE(safety.locked.contains(3));
  EXPECT_EQ(stored_swap_next(w.db()).value(), 4u);
}

TEST_F(SwapChain, MainnetRefusesLocksAndOffers) {
  TempDir main_dir;
  Wallet m = open(main_dir.path, Network::Mainnet);
  SwapLockTerms t = terms_of(3);
  t.hash = swap_secret(m.keys(), 3);
  const auto r = lock_swap_funds(m, safety, payer, 3, t, kAmount);
  EXPECT_EQ(r.error().kind, WalletError::Kind::Swap);
  EXPECT_EQ(r.error().text(), kNoHashLocksText);
  // The network check comes before the number is taken, so a refused lock doesn't use up number 3.
  EXPECT_TRUE(safety.locked.empty());
  EXPECT_EQ(pay_offer_fee(m, payer, Hash32{1}, 1000).error().text(), kNoHashLocksText);
  EXPECT_FALSE(hash_locks_checked(m.params(), 1'000'000));
  // Tip 0 is enough on the test network, which means its hash locks are checked from block 1 at
  // the latest.
  EXPECT_TRUE(hash_locks_checked(params, 0));
}

// Each call spoils one argument of a claim that is otherwise good, and the last call shows that
// the same claim goes through at the highest rate allowed.
TEST_F(SwapChain, ClaimChecksTheOtherSidesCoin) {
  const consensus::Transaction pay =
      lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).value().transaction;
  mine({pay});
  const SpendPolicy lock = own_swap_lock(w.keys(), 3, terms_of(3)).value();
  const consensus::OutPoint coin{tx::txid(pay), 0};
  const auto s = SwapSpendKind::claim(to_hash(swap_preimage(w.keys(), 3)));
  const std::string not_agreed = "the other side's lock isn't on the chain as agreed; not claiming it";
  EXPECT_EQ(build_swap_spend(w, kTheirs, lock, coin, s, std::nullopt, 1, source).error().text(),
            "a claim needs the agreed amount to check");
  EXPECT_EQ(build_swap_spend(w, kTheirs, lock, coin, s, kAmount + 1, 1, source).error().text(), not_agreed);
  // Output 1 of the payment is the note, which isn't a coin at the watched lock, so the lookup
  // finds no row for it.
  EXPECT_EQ(build_swap_spend(w, kTheirs, lock, {coin.txid, 1}, s, kAmount, 1, source).error().text(),
            "that swap coin hasn't been seen at a watched lock");
  SpendPolicy other = own_swap_lock(w.keys(), 4, terms_of(4)).value();
  EXPECT_EQ(build_swap_spend(w, kTheirs, other, coin, s, kAmount, 1, source).error().text(),
            "that coin isn't at this swap's lock");
  // 0 and 1001 lie just outside the allowed range of 1 to 1000.
  for (uint64_t rate : {0u, 1001u})
    EXPECT_EQ(build_swap_spend(w, kTheirs, lock, coin, s, kAmount, rate, source).error().kind,
              WalletError::Kind::FeeRateRange);
  // A claim has to fetch the block from the source, so an unreachable source stops it even though
  // the wallet has already stored the coin.
  source.fail_with("offline");
  EXPECT_EQ(build_swap_spend(w, kTheirs, lock, coin, s, kAmount, 1, source).error().text(),
            "could not reach the network: offline");
  source.fail_with(std::nullopt);
  EXPECT_TRUE(build_swap_spend(w, kTheirs, lock, coin, s, kAmount, 1000, source));
}

// The builder works from its arguments alone, so a made-up coin will do. A fee of 5000 equals the
// coin and is refused, while 4999 is the largest that passes and leaves an output of 1.
TEST_F(SwapChain, LockSpendShapeAndFeeEdge) {
  const SpendPolicy lock = own_swap_lock(w.keys(), 3, terms_of(3)).value();
  const consensus::TxOutput coin_out{5000, tx::lock_id_v2(lock), {}};
  const auto key = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, 3).value();
  const consensus::OutPoint op{Hash32{7}, 1};
  EXPECT_EQ(build_lock_spend(op, coin_out, lock, Hash32{9}, 5000, std::nullopt, key, params).error().text(),
            "the fee is as large as the coin");
  for (uint64_t fee : {1u, 4999u}) {
    const auto t = build_lock_spend(op, coin_out, lock, Hash32{9}, fee, std::nullopt, key, params).value();
    EXPECT_EQ(t.version, 3u);
    EXPECT_EQ(t.lock_time, 0u);
    ASSERT_EQ(t.inputs.size(), 1u);
    EXPECT_EQ(t.inputs[0].prev, op);
    ASSERT_EQ(t.outputs.size(), 1u);
    EXPECT_EQ(t.outputs[0], (consensus::TxOutput{5000 - fee, Hash32{9}, {}}));
    EXPECT_TRUE(t.extensions.empty());
  }
  Hash32 wrong{};
  // The secret is compared with the policy's hash before a branch is chosen, so the mismatch is
  // reported whatever key is given.
  EXPECT_EQ(build_lock_spend(op, coin_out, lock, Hash32{9}, 10, wrong, key, params).error().text(),
            "that secret doesn't match the hash lock");
}

TEST(SwapOfferFee, PaysOnlyWithTheWholeFeeAndTheExactNote) {
  const Hash32 to{0xaa}, id{0xbb};
  auto data = [](ByteView b) { return consensus::TxOutput{0, Hash32{}, *consensus::OutputKind::data(b)}; };
  // The right 32 bytes with one more at the end: comparing just the start would accept this note,
  // so the length has to count too.
  Bytes id33(id.begin(), id.end());
  id33.push_back(0);
  consensus::OutputKind unbonding = consensus::OutputKind::Unbonding{};
  struct Case {
    const char* name;
    std::vector<consensus::TxOutput> outs;
    bool pays;
  };
  // The first two cases put the outputs in opposite orders, as the order must not matter. The
  // others each break one condition, except the last, which has no outputs at all.
  const std::vector<Case> cases = {
      {"exact", {data(id), {1000, to, {}}}, true},
      {"more", {{1001, to, {}}, data(id)}, true},
      {"one short", {{999, to, {}}, data(id)}, false},
      {"note of 33 bytes", {{1000, to, {}}, data(id33)}, false},
      {"payment not plain", {{1000, to, unbonding}, data(id)}, false},
      {"split in halves", {{500, to, {}}, {500, to, {}}, data(id)}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    consensus::Transaction t;
    t.outputs = c.outs;
    EXPECT_EQ(pays_offer_fee(t, to, id, 1000), c.pays) << c.name;
  }
}

TEST_F(SwapChain, OfferFeeGoesToTheDevelopmentFund) {
  const Hash32 note{0x42, 0x43};
  EXPECT_EQ(pay_offer_fee(w, payer, note, 0).error().text(), "the amount must be more than zero");
  // The same payment must satisfy both sides: the check that looks for the fee and its note, and
  // the chain's rules for the next block.
  const consensus::Transaction t = pay_offer_fee(w, payer, note, 25'000).value().transaction;
  EXPECT_TRUE(pays_offer_fee(t, params.dev_fund_lock_id, note, 25'000));
  EXPECT_TRUE(chain_accepts_at(t, chain.height() + 1));
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
