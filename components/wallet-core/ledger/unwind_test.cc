/*
 * Checks block unwinding, the rebuild of the withdrawable table and the pending-queue sync against
 * a SQLite database held in memory. The fixture gives each test a new wallet; the test seeds rows
 * with raw SQL, calls the ledger function and compares the tables read back as text, with commas
 * between columns and a semicolon after each row. Network answers are scripted: coin lookups come
 * from a map and the pending list from a vector, on top of a source that forwards to an in-memory
 * chain.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "components/chain-source/chain_source_testing.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/sync_pending.h"
#include "components/wallet-core/store/db_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

// The phrase is fixed, so the seed is the same on each run. A wallet that cannot be opened stops
// the test here, through value().
Wallet in_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  const auto seed = *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  return std::move(
      store::Wallet::open_database(store::Db(raw), common::Network::Regtest, seed, true, true).value());
}

struct Unwind : ::testing::Test {
  Wallet w = in_memory();

  // The assertion returns from this helper, not from the calling test, so a failed statement is
  // reported with its SQL and the test runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(w.db().exec(sql)) << sql; }
  std::string query(const std::string& sql) { return store::rows_text(w.db(), sql); }
  // Coins at heights 4 and 5, one of height 4 spent at 5 and one spent by
  // a payment not yet in a block; a receipt and an own payment at 5; a
  // burned key and block rows up to 6.
  void fill() {
    // Coin 01 and history row 05 belong together: the payment spends the coin's 10 and receives 4
    // back, the 4 that unwinding later has to turn into change.
    exec(
        "INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output, spent_txid, "
        "spent_height) VALUES "
        "(x'01', 0, 10, x'aa', 4, 0, 0, x'', x'05', 5), (x'02', 0, 20, x'aa', 4, 0, 0, x'', x'09', NULL), "
        "(x'03', 0, 30, x'aa', 5, 1, 0, x'', NULL, NULL), (x'04', 0, 40, x'aa', 6, 0, 0, x'', NULL, NULL);"
        "INSERT INTO history (txid, height, time, received, sent, fee, change) VALUES "
        "(x'03', 5, 1, 30, 0, NULL, 0), (x'05', 5, 1, 4, 10, 1, 0), (x'06', 4, 1, 7, 0, NULL, 0);"
        "INSERT INTO burned_keys VALUES (x'bb', 5);"
        "INSERT INTO plan_notes VALUES (x'cc', x'05', 5);"
        "INSERT INTO blocks VALUES (4, x'04', x'04'), (5, x'05', x'05'), (6, x'06', x'06');");
  }
};

TEST_F(Unwind, CancelledBodyDropsItsCoinsAndReceiptsAndKeepsItsRowAndBurns) {
  fill();
  ASSERT_TRUE(unwind_height(w, 5));
  // Coin 03, made at height 5, is gone. Coin 01 keeps its spender 05 but loses the spent height,
  // so the payment counts as waiting again; coin 04 at height 6 is not touched.
  EXPECT_EQ(query("SELECT hex(txid), height, hex(spent_txid), spent_height FROM coins ORDER BY txid"),
            "01,4,05,NULL;02,4,09,NULL;04,6,,NULL;");
  // The receipt 03 sent nothing and goes with its block. The own payment 05 stays without a
  // height, and its received 4 is now change.
  EXPECT_EQ(query("SELECT hex(txid), height, change FROM history ORDER BY txid"), "05,NULL,4;06,4,0;");
  EXPECT_EQ(query("SELECT height FROM blocks WHERE height > 0"), "4;5;6;");
  EXPECT_EQ(query("SELECT height FROM burned_keys"), "5;");
  EXPECT_EQ(query("SELECT height FROM plan_notes"), "NULL;");
}

TEST_F(Unwind, UnwindFromRemovesEverythingAtAndAboveTheHeight) {
  fill();
  ASSERT_TRUE(unwind_from(w, 5));
  // Unlike the single-height unwind, this one also takes coin 04 at height 6, and further down the
  // block rows and the burned key.
  EXPECT_EQ(query("SELECT hex(txid), hex(spent_txid), spent_height FROM coins ORDER BY txid"),
            "01,05,NULL;02,09,NULL;");
  EXPECT_EQ(query("SELECT hex(txid), height, change FROM history ORDER BY txid"), "05,NULL,4;06,4,0;");
  EXPECT_EQ(query("SELECT height FROM blocks"), "0;4;");
  EXPECT_EQ(query("SELECT COUNT(*) FROM burned_keys"), "0;");
  // Height 0 never loses the genesis row.
  ASSERT_TRUE(unwind_from(w, 0));
  EXPECT_EQ(query("SELECT height FROM blocks"), "0;");
}

TEST_F(Unwind, AFailedUnwindLeavesEverythingAsItWas) {
  fill();
  const std::string before =
      query("SELECT * FROM coins") + query("SELECT * FROM history") + query("SELECT * FROM blocks");
  // ABORT undoes the refused DELETE but leaves an open transaction and its earlier changes in
  // place, so the rows match again only if the unwind itself rolls back.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON blocks BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(unwind_from(w, 5));
  // Autocommit is on only when no transaction is left open.
  EXPECT_TRUE(sqlite3_get_autocommit(w.db().raw()));
  EXPECT_EQ(query("SELECT * FROM coins") + query("SELECT * FROM history") + query("SELECT * FROM blocks"),
            before);
}

// Answers coin lookups from a table; everything else is the in-memory chain's.
struct AnswersChain {
  // Must be declared before memory, which is built from it.
  consensus::chain_testing::Chain chain{consensus::Params::for_network(common::Network::Regtest)};
  chain_source::testing::MemoryChainSource memory{chain};
};
// AnswersChain comes first among the bases because bases are built in order: memory has to exist
// when ForwardingSource receives it. As a plain member it would be built too late.
struct CoinAnswers : AnswersChain, chain_source::testing::ForwardingSource {
  CoinAnswers() : ForwardingSource(memory) {}
  std::map<uint8_t, chain_source::CoinState> states;
  // The first byte of the txid picks the answer. 0xee plays a network failure, and a txid not in
  // the map throws, so an unplanned lookup cannot pass for an answer.
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint& o) override {
    if (o.txid[0] == 0xee)
      return fail(chain_source::SourceError{chain_source::SourceError::Kind::Failed, "timed out"});
    return states.at(o.txid[0]);
  }
};

TEST_F(Unwind, WithdrawableRowsAreRebuiltFromTheSourcesAnswersAndKeptWhenUnchanged) {
  CoinAnswers source;
  using S = chain_source::CoinState;
  source.states = {
      {1, S::free()}, {2, S::at_epoch(70)}, {3, S::pending()}, {4, S::cannot_tell()}, {5, S::gone()}};
  for (int i = 1; i <= 5; ++i)
    exec("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (x'0" +
         std::to_string(i) + std::string(62, '0') + "', 1, 5, x'aa', 3, 0, 2, x'')");
  // A coin of kind 0 that has no entry in states: looking it up would throw.
  exec(
      "INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (x'07', 0, 5, "
      "x'aa', 3, 0, 0, x'')");
  // A leftover row without a coin, which the refresh has to remove.
  exec("INSERT INTO withdrawable VALUES (x'09', 0, 3)");
  ASSERT_TRUE(refresh_withdrawable(w, source));
  const std::string rows = "SELECT substr(hex(txid), 1, 2), vout, epoch FROM withdrawable ORDER BY txid";
  // Free is stored as 0, an epoch as itself, pending as -1 and gone as -2. Coin 04, for which the
  // source cannot tell, gets no row.
  EXPECT_EQ(query(rows), "01,1,0;02,1,70;03,1,-1;05,1,-2;");
  // The same answers again write nothing: an idle sync round commits
  // nothing to disk.
  const std::string changes = query("SELECT total_changes()");
  ASSERT_TRUE(refresh_withdrawable(w, source));
  // total_changes counts inserted, updated and deleted rows, so even deleting and rewriting equal
  // rows would show.
  EXPECT_EQ(query("SELECT total_changes()"), changes);
  source.states[2] = S::at_epoch(71);
  ASSERT_TRUE(refresh_withdrawable(w, source));
  EXPECT_EQ(query(rows), "01,1,0;02,1,71;03,1,-1;05,1,-2;");
  // A source that fails part-way leaves the last full answer.
  exec("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (x'ee" +
       std::string(62, '0') + "', 0, 5, x'aa', 9, 0, 2, x'')");
  // Coin 01 now has a new answer, yet its row must stay at 0 because the lookup of the 0xee coin
  // fails in the same round.
  source.states[1] = S::at_epoch(5);
  auto r = refresh_withdrawable(w, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not reach the network: timed out");
  EXPECT_EQ(query(rows), "01,1,0;02,1,71;03,1,-1;05,1,-2;");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger

namespace tallwick::wallet_core::ledger {
namespace {

consensus::Transaction tx(std::vector<consensus::OutPoint> ins, std::vector<consensus::TxOutput> outs) {
  consensus::Transaction t;
  for (auto& o : ins) t.inputs.push_back({o, {}});
  t.outputs = std::move(outs);
  return t;
}

struct FixedQueue : CoinAnswers {
  std::vector<consensus::Transaction> queue;
  chain_source::SourceResult<std::vector<consensus::Transaction>> pending() override { return queue; }
};

// Upper case, to match what SQLite's hex() returns.
std::string hexid(const consensus::Transaction& t) {
  std::string s = hex::encode(consensus::tx::txid(t));
  for (auto& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

TEST_F(Unwind, PendingQueueHoldsDropsAndListsIncomingPayments) {
  FixedQueue source;
  const Hash32 ours = w.receive_address().value();
  Hash32 c1{}, c2{}, c3{};
  c1[0] = 1;
  c2[0] = 2;
  c3[0] = 3;
  // spent_by is pasted into the statement as SQL text, so callers pass NULL or a blob literal.
  auto coin = [&](const Hash32& id, const char* spent_by) {
    ASSERT_TRUE(
        w.db().run("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output, spent_txid) "
                   "VALUES (?1, 0, 10, ?2, 3, 0, 0, x'', " +
                       std::string(spent_by) + ")",
                   {id, ours}));
  };
  const auto waiting = tx({{c1, 0}, {c3, 0}}, {consensus::TxOutput{5, Hash32{9}, {}}});
  const auto dropped = tx({{c2, 0}}, {consensus::TxOutput{6, Hash32{9}, {}}});
  coin(c1, "NULL");
  coin(c2, "NULL");
  coin(c3, "x'77'");  // held by another payment: keeps that mark
  ASSERT_TRUE(
      w.db().run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?2", {consensus::tx::txid(dropped), c2}));
  for (const auto* t : {&waiting, &dropped})
    ASSERT_TRUE(
        w.db().run("INSERT INTO history (txid, height, time, received, sent, change) VALUES (?1, NULL, 1, 0, "
                   "10, 0)",
                   {consensus::tx::txid(*t)}));
  const auto to_us =
      tx({{Hash32{8}, 0}}, {consensus::TxOutput{7, ours, {}}, consensus::TxOutput{8, ours, {}}});
  // Pays us but spends our own coin c1, so it must not be listed as incoming; c1 keeps the mark of
  // the payment queued before it.
  const auto to_us_and_ours = tx({{c1, 0}}, {consensus::TxOutput{7, ours, {}}});
  source.queue = {waiting, to_us, to_us_and_ours};
  ASSERT_TRUE(sync_pending(w, source, 1'000));
  EXPECT_EQ(query("SELECT substr(hex(txid), 1, 2), hex(spent_txid) FROM coins ORDER BY txid"),
            "01," + hexid(waiting) + ";02,;03,77;");
  EXPECT_EQ(query("SELECT hex(dropped_txid), substr(hex(txid), 1, 2) FROM dropped"), hexid(dropped) + ",02;");
  EXPECT_EQ(query("SELECT COUNT(*) FROM history"), "1;");
  EXPECT_EQ(query("SELECT hex(txid), amount, first_seen FROM incoming"), hexid(to_us) + ",15,1000;");

  // Seen again with another amount it keeps its first sighting; gone from the queue, it goes.
  source.queue = {to_us};
  // Plants a wrong amount, so the 15 read back has to come from the second sync.
  ASSERT_TRUE(w.db().exec("UPDATE incoming SET amount = 1"));
  ASSERT_TRUE(sync_pending(w, source, 2'000));
  EXPECT_EQ(query("SELECT amount, first_seen FROM incoming"), "15,1000;");
  source.queue = {};
  ASSERT_TRUE(sync_pending(w, source, 3'000));
  EXPECT_EQ(query("SELECT COUNT(*) FROM incoming"), "0;");

  // The dropped records go once a coin of theirs is spent 1,000 blocks deep.
  ASSERT_TRUE(w.db().exec("UPDATE coins SET spent_height = 10 WHERE substr(hex(txid), 1, 2) = '02'"));
  // 1009 - 10 is 999 blocks, one short of the limit, so the record stays.
  ASSERT_TRUE(w.db().exec("INSERT INTO blocks VALUES (1009, x'00', x'00')"));
  ASSERT_TRUE(sync_pending(w, source, 3'000));
  // The waiting payment left the queue too: it is dropped now.
  EXPECT_EQ(query("SELECT hex(dropped_txid) FROM dropped ORDER BY dropped_txid"),
            std::min(hexid(waiting), hexid(dropped)) + ";" + std::max(hexid(waiting), hexid(dropped)) + ";");
  // 1010 - 10 reaches 1,000 and the record of coin 02 goes. The other record stays, as neither of
  // its coins has a spent height.
  ASSERT_TRUE(w.db().exec("INSERT INTO blocks VALUES (1010, x'00', x'00')"));
  ASSERT_TRUE(sync_pending(w, source, 3'000));
  EXPECT_EQ(query("SELECT hex(dropped_txid) FROM dropped"), hexid(waiting) + ";");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
