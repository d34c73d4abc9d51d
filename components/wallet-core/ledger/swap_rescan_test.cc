/*
 * Tests the swap rescan against a small chain built in the test, with blocks scanned into a real
 * wallet as they are mined. SwapRescan makes the state a rescan is for, a lock paid and refunded
 * on chain that the wallet has forgotten, and reads or sets the stored start height. LyingSource
 * passes on the chain's answers with one block's filter or header altered. CancelledRescan adds
 * three voting stakes, so that a block can cancel its parent's body. The tests then check both the
 * coins recorded and whether the start height was cleared or kept.
 */
#include "components/wallet-core/ledger/swap_rescan.h"

#include <gtest/gtest.h>

#include <map>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/wallet-core/ledger/swap_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using testing::kAmount;
using testing::kTheirs;
using testing::kWait;
using testing::SwapChain;

struct SwapRescan : SwapChain {
  // The stored height is eight bytes, lowest first, so it is rebuilt from the last byte down. A
  // missing value and one of another length both read as none.
  std::optional<uint64_t> rescan_from() {
    const auto v = w.meta_value("swap_rescan_from").value();
    if (!v || v->size() != 8) return std::nullopt;
    uint64_t s = 0;
    for (int i = 7; i >= 0; --i) s = s << 8 | (*v)[i];
    return s;
  }
  // Writes the key directly, which lets a test use heights such as 0 or one above the tip without
  // registering a lock.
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
    // Building the payment also makes the wallet watch the lock, which is why the lock has to be
    // forgotten again at the end.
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
    // One block on top keeps the refund out of the tip, so the rescan goes through the vote check
    // for it as for any buried block.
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
  // Starting five blocks early makes the rescan pass over blocks before the payment as well.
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
  // No output pays this lock, so the whole chain is read and checked and the key is cleared with
  // no coin recorded.
  ASSERT_TRUE(upsert_swap_watch(w.db(), Hash32{0x5a}, 0));
  set_rescan_from(0);
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(rescan_from(), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
}

TEST_F(SwapRescan, AboveTheTipIsDroppedWithoutReading) {
  set_rescan_from(chain.height() + 1);
  // The source fails every request from here on, so success shows that the rescan returned before
  // asking it anything.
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
  // The source works again; the start height must still be H, because the failed call gave up
  // before its batch.
  source.fail_with(std::nullopt);
  EXPECT_EQ(rescan_from(), H);

  // The wallet's tip isn't the source's: the chain moved on or changed.
  const uint64_t tip = w.tip().value();
  // Only the wallet's record of its tip is changed. Every block from the source still checks out,
  // so the refusal comes from the comparison after the loop, when coins have been found but not
  // yet written.
  ASSERT_TRUE(w.db().run("UPDATE blocks SET hash = ?1 WHERE height = ?2", {Hash32{0xee}, tip}));
  EXPECT_EQ(rescan_swap_locks(w, source).error().text(),
            "the chain data received does not check out (the chain changed while reading swap locks; sync "
            "again); not using it");
  EXPECT_EQ(rescan_from(), H);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
  // With the true id back, the same stored height is enough for the rescan to succeed, with no new
  // registration of the lock.
  ASSERT_TRUE(w.db().run("UPDATE blocks SET hash = ?1 WHERE height = ?2", {chain.at(tip).id, tip}));
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_EQ(swap_coins(w, lock).value().size(), 1u);
}

// The harness's answers, with one height's filter or header changed.
class LyingSource final : public chain_source::testing::ForwardingSource {
 public:
  LyingSource(chain_source::ChainSource& inner, consensus::BlockId target)
      : ForwardingSource(inner), target_(target) {}
  // Both are off at first, so the source is honest until a test turns one on.
  bool bad_filter = false, bad_header = false;
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(
      const consensus::BlockId& id) override {
    auto r = inner.header_info(id);
    // A header with another time no longer gives the id asked for, so the rescan fetches the whole
    // block. That block is honest, its header differs from this one, and the mismatch is refused.
    // Errors and empty answers pass through as they are.
    if (bad_header && id == target_ && r && *r) (*r)->header.time += 1;
    return r;
  }
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(
      const consensus::BlockId& id) override {
    auto r = inner.block_filter(id);
    // One more byte gives the filter another id, so it no longer chains to the header's
    // filter_root.
    if (bad_filter && id == target_ && r && *r) (*r)->data.push_back(0);
    return r;
  }

 private:
  consensus::BlockId target_;
};

TEST_F(SwapRescan, ChainDataThatDoesntCheckOutIsRefused) {
  uint64_t H = 0;
  const Hash32 lock = paid_and_refunded_unseen(H);
  // The start is two blocks before the altered one, so the rescan accepts good blocks first and
  // must still write nothing.
  ASSERT_TRUE(watch_swap_lock(w, lock, H - 2));
  LyingSource lying(source, chain.at(H).id);
  lying.bad_filter = true;
  EXPECT_EQ(
      rescan_swap_locks(w, lying).error().text(),
      "the chain data received does not check out (block filter does not match the header); not using it");
  lying.bad_filter = false;
  // The same block now has a good filter and a bad header, so the error text tells which check
  // refused it.
  lying.bad_header = true;
  EXPECT_EQ(rescan_swap_locks(w, lying).error().text(),
            "the chain data received does not check out (headers do not link up; sync and try again); not "
            "using it");
  EXPECT_EQ(rescan_from(), H - 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM swap_coins"), 0);
}

// The harness chain with three stakes that vote, so that a block can cancel
// its parent's body.
struct CancelledRescan : SwapRescan {
  // Both maps are keyed by public key, because the chain asks for each signature by the key of the
  // voter. finality holds the separate BLS keys that sign attestations and deposits.
  std::map<Key33, consensus::testing::TestKey> voters;
  std::map<BlsKey48, consensus::ffg_testing::TestBlsKey> finality;
  store::SecretKey funder{ByteArray<32>{0x11, 0x22, 0x33}};  // the payer's key

  void SetUp() override {
    SwapRescan::SetUp();
    // A fatal assertion only leaves the function it is in, so SetUp and its loops have to look for
    // the failure themselves or they would go on with a broken chain.
    if (HasFatalFailure()) return;
    // The height of the next coinbase to spend. It lives outside the loop over the stakes, so no
    // two stakes use the same coins.
    uint64_t next = 4;  // coinbases 1 to 3 are the payer's
    // Three stakes of three coinbases each, all of them grown up.
    while (chain.height() < 112 && !HasFatalFailure()) mine_voting();
    for (uint32_t i = 0; i < 3; ++i) {
      const auto voter = consensus::testing::test_key(11 + i);
      const auto fk = consensus::ffg_testing::bls_key(21 + i);
      voters[voter.pub] = voter;
      finality[fk.pub] = fk;
      std::vector<testing::FundingCoin> ins;
      uint64_t total = 0;
      // Gathers coinbase outputs that pay the payer until they cover the stake and a fee of 1'000.
      while (total < params.min_stake + 1'000) {
        const auto& cb = chain.at(next++).block.transactions[0];
        for (uint32_t j = 0; j < cb.outputs.size(); ++j)
          if (cb.outputs[j].lock == payer.lock()) {
            ins.push_back({{tx::txid(cb), j}, cb.outputs[j]});
            total += cb.outputs[j].amount;
          }
      }
      consensus::Transaction t;
      t.outputs.push_back(stake_output(voter, fk, params.min_stake));
      // The change is what is left after stake and fee: inputs of min_stake + 5'000 give back
      // 4'000.
      t.outputs.push_back({total - params.min_stake - 1'000, payer.lock(), {}});
      mine_voting({signed_by_funder(std::move(t), ins)});
      if (HasFatalFailure()) return;
    }
    while (chain.height() < 150 && !HasFatalFailure()) mine_voting();
  }

  consensus::TxOutput stake_output(const consensus::testing::TestKey& owner,
                                   const consensus::ffg_testing::TestBlsKey& fk, uint64_t amount) const {
    consensus::OutputKind::Stake s;
    s.voting_key = owner.pub;
    s.reward_lock = store::wallet::public_key_lock(owner.pub);
    s.finality_key = fk.pub;
    const Hash32 lock = store::wallet::public_key_lock(owner.pub);
    // The finality key signs over itself, both locks and the amount, so none of these may be
    // changed in the output after this point.
    const auto msg = tx::deposit_message(fk.pub, lock, s.reward_lock, amount);
    s.deposit_signature =
        consensus::ffg::bls_sign(fk.sk(), consensus::ffg_signing_hash(params, "deposit", msg));
    return consensus::TxOutput{amount, lock, consensus::OutputKind{s}};
  }

  consensus::Transaction signed_by_funder(consensus::Transaction t,
                                          const std::vector<testing::FundingCoin>& ins) {
    const Key33 pub = store::wallet::public_key_of(funder).value();
    // The inputs go in with empty witnesses first: each signature covers the transaction's id, so
    // the full list of inputs and outputs must be fixed before the first one is made. It also
    // covers the input's index and the output it spends, so signatures can't be swapped between
    // inputs.
    t.inputs.clear();
    for (const auto& c : ins) t.inputs.push_back(consensus::TxInput{c.outpoint, {}});
    const Hash32 id = tx::txid(t);
    for (uint32_t i = 0; i < ins.size(); ++i) {
      const Sig64 sig =
          testing::test_sign(funder, tx::sighash_v1(tx::magic_u32(params.magic), id, i, ins[i].output));
      t.inputs[i].witness = consensus::Witness::Plain{1, {pub}, {consensus::KeySignature{0, sig}}};
    }
    return t;
  }

  // One block at the tip carrying the votes of the stakes once they vote
  // (vote byte 0 cancels the parent's body), scanned into the wallet.
  void mine_voting(std::vector<consensus::Transaction> txs = {}, uint8_t vote = 1) {
    consensus::chain_testing::BlockPlan plan;
    plan.finder_lock = payer.lock();
    plan.transactions = std::move(txs);
    const uint64_t h = chain.height() + 1;
    // With fewer than three voters the block carries no votes and takes the longest wait as its
    // time step; with all three it comes after 60 seconds and carries their votes.
    if (chain.voters_at(chain.tip(), h).entries.size() >= 3) {
      plan.time_step = 60;
      plan.votes = chain.make_votes(
          plan.time_step,
          [&](const Key33& k, const Hash32& m) -> std::optional<Sig64> {
            const auto it = voters.find(k);
            // A key without a known secret gives no signature, so that voter is left out.
            if (it == voters.end()) return std::nullopt;
            return consensus::testing::sign(it->second, m);
          },
          vote);
    } else {
      plan.time_step = params.vote_wait_cap_secs;
    }
    // There may be nothing to attest at this height; the block is then made without an
    // attestation.
    if (auto a = chain.make_attestation([&](const BlsKey48& k, const Hash32& m) -> std::optional<BlsSig96> {
          const auto it = finality.find(k);
          if (it == finality.end()) return std::nullopt;
          return consensus::ffg::bls_sign(it->second.sk(), m);
        }))
      plan.attestations.push_back(*a);
    auto r = chain.store_and_connect(chain.make_block(plan));
    ASSERT_TRUE(r) << "height " << h << ": " << r.error().text();
    // The wallet scans every block as it is mined, so its tip keeps up with the chain and matches
    // where the rescan must end.
    testing::scan_into(w, chain, h);
  }

  // Forgets what the scan knew of the lock and registers it again from `from`.
  void watch_again(const Hash32& lock, uint64_t from) {
    ASSERT_TRUE(forget_swap_lock(w, lock));
    ASSERT_TRUE(w.db().exec("DELETE FROM swap_notes"));
    ASSERT_TRUE(watch_swap_lock(w, lock, from));
    ASSERT_EQ(rescan_from(), from);
  }
};

TEST_F(CancelledRescan, ABlockWhoseBodyIsCancelledCountsForNothingUnlessItIsTheTip) {
  const consensus::Transaction pay =
      lock_swap_funds(w, safety, payer, 3, terms_of(3), kAmount).value().transaction;
  const Hash32 lock = tx::lock_id_v2(own_swap_lock(w.keys(), 3, terms_of(3)).value());
  mine_voting({pay});
  const uint64_t h = chain.height();

  // At the tip the block is taken as it is: no child has voted on it yet.
  watch_again(lock, h);
  // The start is the tip itself, so the range is a single block and its votes are never asked for.
  ASSERT_TRUE(rescan_swap_locks(w, source));
  ASSERT_EQ(swap_coins(w, lock).value().size(), 1u);

  // The next block's votes cancel its body: the rescan leaves its transactions out.
  mine_voting({}, 0);
  // Makes sure the votes really cancelled the body; otherwise the empty result below would prove
  // nothing.
  ASSERT_EQ(chain.tip().outcome, consensus::VoteOutcome::CancelsParent);
  watch_again(lock, h);
  // The payment is now one below the tip, so its votes are asked for and its block is dropped
  // before it is fetched. The rescan still counts as done and clears its key.
  ASSERT_TRUE(rescan_swap_locks(w, source));
  EXPECT_TRUE(swap_coins(w, lock).value().empty());
  EXPECT_EQ(rescan_from(), std::nullopt);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
