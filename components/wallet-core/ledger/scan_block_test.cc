/*
 * Runs scan_block on hand-built blocks against an in-memory wallet and compares the resulting
 * coin, history, address and burned key rows as text. A test plants earlier coins with have,
 * builds transactions around them, applies the block with scan and reads the rows back with coin,
 * history or query. The wallet and the block last for one test, so a second scan within a test
 * works on the rows the first one left.
 */
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/store/db_testing.h"

#include <gtest/gtest.h>

#include <sstream>

#include "components/consensus/model/tx.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

using consensus::Block;
using consensus::OutPoint;
using consensus::OutputKind;
using consensus::Transaction;
using consensus::TxInput;
using consensus::TxOutput;

constexpr uint64_t kCoin = 100'000'000;

// Each SQLite open of ":memory:" makes a separate empty database, so tests share no rows. The
// fixed phrase gives the same seed, and so the same wallet locks, on every run.
Wallet in_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  const auto seed = *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  return std::move(
      store::Wallet::open_database(store::Db(raw), common::Network::Regtest, seed, true, true).value());
}

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

TxOutput pay(uint64_t amount, const Hash32& lock) { return TxOutput{amount, lock, OutputKind{}}; }
TxOutput stake_out(uint64_t amount, const Hash32& lock, const Hash32& reward_lock) {
  OutputKind::Stake s;
  s.reward_lock = reward_lock;
  return TxOutput{amount, lock, OutputKind{s}};
}

// The inputs carry only their outpoints; the second field stays empty, as the scan looks at
// nothing but in.prev.
Transaction spending(std::vector<OutPoint> prevs, std::vector<TxOutput> outs) {
  Transaction t;
  for (const auto& p : prevs) t.inputs.push_back(TxInput{p, {}});
  t.outputs = std::move(outs);
  return t;
}

struct Scan : ::testing::Test {
  Wallet w = in_memory();
  // Must stay below w: members are initialised in declaration order, and lock_at reads the address
  // rows of the opened wallet.
  Hash32 a = lock_at(0), b = lock_at(1), c = lock_at(2);
  Hash32 theirs = filled(0x55);
  Block block;

  Hash32 lock_at(uint32_t idx) {
    const Bytes b = w.db()
                        .query_row<Bytes>("SELECT lock FROM addresses WHERE chain = 0 AND idx = ?1", {idx},
                                          store::read_bytes)
                        .value();
    Hash32 h{};
    std::copy(b.begin(), b.end(), h.begin());
    return h;
  }
  // A coin row as an earlier scan writes it.
  OutPoint have(uint8_t id, const TxOutput& out, uint64_t height = 1) {
    Bytes enc;
    // The encoded output is stored with the row because stake_reward_lock decodes it to learn
    // where a stake's rewards are paid.
    consensus::tx::encode_output(enc, out);
    const Hash32 txid = filled(id);
    EXPECT_TRUE(
        w.db().run("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (?1, "
                   "0, ?2, ?3, ?4, 0, "
                   "?5, ?6)",
                   {txid, out.amount, out.lock, height, int64_t{out.kind.tag()}, enc}));
    // Planted coins sit at output 0, so within one test they are told apart by id alone.
    return OutPoint{txid, 0};
  }
  // Columns are joined by commas and each row ends with a semicolon; no matching row gives an
  // empty string.
  std::string query(const std::string& sql) { return store::rows_text(w.db(), sql); }
  std::string history(const Transaction& t) {
    const auto id = consensus::tx::txid(t);
    return query(
        "SELECT height, time, received, sent, fee, change, label, moved FROM history WHERE txid = x'" +
        hex::encode(id) + "'");
  }
  std::string coin(const Transaction& t, uint32_t vout) {
    return query("SELECT amount, height, coinbase, kind, reward, spent_height FROM coins WHERE txid = x'" +
                 hex::encode(consensus::tx::txid(t)) + "' AND vout = " + std::to_string(vout));
  }
  // Block time 1000 and wall clock 5000 differ so that the time column shows which one was used. A
  // failed ASSERT here leaves only this helper, and the test goes on.
  void scan(uint64_t height = 7, bool fresh = false) {
    block.header.time = 1'000;
    auto r = scan_block(w, block, height, fresh, 5'000);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(Scan, PaymentToTheWalletBecomesACoinAndAHistoryRow) {
  const auto t = spending({{filled(9), 0}}, {pay(5 * kCoin, a), pay(3, theirs)});
  block.transactions = {t};
  scan();
  EXPECT_EQ(coin(t, 0), "500000000,7,0,0,0,NULL;");
  // mark_used finds no address row for the foreign lock, so the scan skips that output before
  // storing a coin.
  EXPECT_EQ(coin(t, 1), "");
  // The spent input is not the wallet's, so nothing counts as sent and the fee stays NULL.
  EXPECT_EQ(history(t), "7,1000,500000000,0,NULL,0,NULL,NULL;");
  EXPECT_EQ(query("SELECT used FROM addresses WHERE chain = 0 AND idx = 0"), "1;");
  // A live block takes the wall clock; scanning again gives the same rows.
  scan(7, true);
  EXPECT_EQ(history(t), "7,5000,500000000,0,NULL,0,NULL,NULL;");
  EXPECT_EQ(query("SELECT COUNT(*) FROM coins"), "1;");
}

TEST_F(Scan, OwnPaymentSpendsItsCoinsAndWorksOutTheFee) {
  const auto c1 = have(1, pay(100, a)), c2 = have(2, pay(200, a));
  const auto t = spending({c1, c2}, {pay(250, theirs), pay(40, b)});
  block.transactions = {t};
  scan();
  std::string id = hex::encode(consensus::tx::txid(t));
  // SQLite's hex() writes upper case, so the id is raised to match.
  for (auto& ch : id) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(query("SELECT hex(spent_txid), spent_height FROM coins WHERE height = 1"),
            id + ",7;" + id + ",7;");
  EXPECT_EQ(coin(t, 1), "40,7,0,0,0,NULL;");
  // Sent is 100 + 200 = 300 and the outputs total 250 + 40 = 290, which leaves a fee of 10. Only
  // the 40 paid to b counts as received.
  EXPECT_EQ(history(t), "7,1000,40,300,10,0,NULL,NULL;");
}

TEST_F(Scan, ForeignInputLeavesTheFeeUnknown) {
  const auto c1 = have(1, pay(100, a));
  // One of the two inputs is unknown to the wallet, so own_inputs is 1 against 2 inputs and no fee
  // is worked out, although the 100 spent is still recorded.
  const auto t = spending({c1, {filled(8), 3}}, {pay(250, theirs)});
  block.transactions = {t};
  scan();
  EXPECT_EQ(history(t), "7,1000,0,100,NULL,0,NULL,NULL;");
}

TEST_F(Scan, LabelsFollowWhatTheTransactionMoved) {
  const auto own_stake = have(3, stake_out(50 * kCoin, a, b));
  const auto staking = spending({have(4, pay(60 * kCoin, a))}, {stake_out(59 * kCoin, a, b)});
  const auto unstaking = spending({own_stake}, {pay(49 * kCoin, c)});
  // Neither output counts: the first has amount 0 and the second is an extension. With a foreign
  // input as well, nothing was sent or received and no history row is written.
  Transaction extension_only = spending({{filled(7), 0}}, {pay(0, a)});
  extension_only.outputs.push_back(TxOutput{9, a, *OutputKind::extension(9, Bytes{1})});
  block.transactions = {staking, unstaking, extension_only};
  scan();
  // The moved column holds the 59 coins staked, and the fee is 60 - 59 = 1 coin.
  EXPECT_EQ(history(staking), "7,1000,5900000000,6000000000,100000000,0,stake,5900000000;");
  // No new stake is made and a stake coin is spent, so moved holds the 49 coins received, not the
  // 50 released.
  EXPECT_EQ(history(unstaking), "7,1000,4900000000,5000000000,100000000,0,unstake,4900000000;");
  EXPECT_EQ(coin(staking, 0), "5900000000,7,0,1,0,NULL;");
  EXPECT_EQ(history(extension_only), "");
}

TEST_F(Scan, ClaimCoinsMoveWithoutCountingAndLabelTheRowInheritance) {
  const Hash32 claim = c;
  const auto held = have(5, pay(70, claim));
  const auto t = spending({held}, {pay(69, theirs)});
  block.transactions = {t};
  block.header.time = 1'000;
  // Claims have to be set before the scan, which copies their locks once at its start.
  w.set_claims({store::ClaimEntry{store::Claim{}, claim}});
  ASSERT_TRUE(scan_block(w, block, 7, false, 5'000));
  // Sent and received stay 0, so the row exists only because a claim coin was touched. Claim
  // inputs are not counted as own inputs, hence no fee.
  EXPECT_EQ(history(t), "7,1000,0,0,NULL,0,inheritance,NULL;");
  EXPECT_EQ(query("SELECT spent_height FROM coins WHERE height = 1"), "7;");
}

// The coinbase pays the voters in the order of the block's votes: an output
// is a reward when it pays the reward lock of the next vote of one of our
// stakes, whatever its amount or index.
TEST_F(Scan, CoinbaseRewardsAreMatchedToOurStakesInVoteOrder) {
  const auto s1 = have(1, stake_out(50 * kCoin, a, b));
  const auto s2 = have(2, stake_out(50 * kCoin, a, c));
  // No coin is planted under id 3, so this voter adds no reward lock to the candidates.
  const OutPoint foreign{filled(3), 0};
  struct Case {
    const char* name;
    std::vector<OutPoint> voters;
    std::vector<TxOutput> outs;
    std::vector<int> rewards;  // per output: 1 reward, 0 ours and not, -1 not ours
    std::string label;
  };
  // In the first case the candidates are b then c, and the outputs pay them in that order, so both
  // are rewards. In the second, the 500 paid to a matches no candidate, which makes the row more
  // than a pure reward and drops the label. In the third, c matches first and moves the search
  // past b, so the later payment to b is an ordinary coin.
  const Case cases[] = {
      {"two rewards of different amounts",
       {s1, foreign, s2},
       {pay(10, theirs), pay(10, filled(0x66)), pay(30, b), pay(31, theirs), pay(29, c), pay(500, theirs)},
       {-1, -1, 1, -1, 1, -1},
       "reward"},
      {"finder pays us too",
       {s1},
       {pay(10, theirs), pay(10, theirs), pay(30, b), pay(500, a)},
       {-1, -1, 1, 0},
       "NULL"},
      {"out of vote order",
       {s1, s2},
       {pay(10, theirs), pay(10, theirs), pay(30, c), pay(30, b)},
       {-1, -1, 1, 0},
       "NULL"},
      {"no votes", {}, {pay(10, theirs), pay(10, theirs), pay(30, b)}, {-1, -1, 0}, "NULL"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Transaction cb;
    cb.outputs = k.outs;
    cb.lock_time = static_cast<uint32_t>(k.outs.size());  // a txid of its own per case
    block.transactions = {cb};
    // The block is shared by the cases, and votes left from the previous one would add candidates.
    block.votes.clear();
    for (const auto& v : k.voters) block.votes.push_back(consensus::Vote{v, {}, 1, 0, {}});
    scan();
    for (uint32_t j = 0; j < k.outs.size(); ++j) {
      const std::string row = coin(cb, j);
      if (k.rewards[j] < 0) {
        EXPECT_EQ(row, "") << j;
      } else {
        // Coinbase is 1 and kind 0 in each stored row; only the amount and the reward flag vary.
        EXPECT_EQ(row, std::to_string(k.outs[j].amount) + ",7,1,0," + std::to_string(k.rewards[j]) + ",NULL;")
            << j;
      }
    }
    EXPECT_EQ(query("SELECT label FROM history WHERE txid = x'" + hex::encode(consensus::tx::txid(cb)) + "'"),
              k.label + ";");
  }
}

TEST_F(Scan, EvidenceBurnsKeysInBothVotesAtTheLowestHeight) {
  BlsKey48 k1, k2, k3;
  k1.fill(1);
  k2.fill(2);
  k3.fill(3);
  consensus::Evidence e;
  // k2 is the only key in both votes, so it alone is burned.
  e.first.keys = {k1, k2};
  e.second.keys = {k2, k3};
  block.evidence = {e};
  scan(9);
  EXPECT_TRUE(is_key_burned(w, k2));
  EXPECT_FALSE(is_key_burned(w, k1));
  EXPECT_FALSE(is_key_burned(w, k3));
  // Heights arrive as 9, 12, 5: the later 12 must not raise the stored height, and 5 must lower
  // it. The single value in the result also shows that repeats add no row.
  scan(12);
  scan(5);
  EXPECT_EQ(query("SELECT height FROM burned_keys"), "5;");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
