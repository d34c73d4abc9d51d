/*
 * Checks what the ledger reports and stores: contacts, labels, balances, history, transaction
 * details, addresses, signatures and rewards. The Views fixture writes rows by hand with helpers
 * and raw SQL, so a test fixes the exact table contents before asking the ledger. SyncedViews
 * instead builds a chain in memory and lets ChainFollower fill the tables, so its expectations
 * follow from blocks. In both, a FakeSafety stands behind the ledger for spend admission, and its
 * recorded holds can be compared with the payment that was prepared.
 */
#include <gtest/gtest.h>

#include <limits>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/address.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/sync_testing.h"
#include "components/wallet-core/texts/message.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::CoinView;
using consensus::OutputKind;
namespace tx = consensus::tx;

constexpr uint64_t kCoin = 100'000'000;

// Member order matters: the wallet opens inside dir, and the ledger is built over the wallet and
// safety. Destruction runs in reverse, so the directory goes last, after the wallet has been
// destroyed.
struct Views : ::testing::Test {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  CoinView view;

  std::string text_of(const Hash32& lock) {
    return *common::address::encode(w.params().address_prefix, lock);
  }
  // Gives a lock of one repeated byte, which the tests use as somebody else's because the wallet
  // did not derive it.
  Hash32 foreign(uint8_t b) {
    Hash32 l{};
    l.fill(b);
    return l;
  }
};

TEST_F(Views, NamesAreTidiedAndAtMostFortyCharacters) {
  const std::string a = text_of(foreign(1));
  const std::string forty(40, 'x');
  // One character over the limit is refused, not cut to fit.
  EXPECT_EQ(ledger.save_contact(a, std::string(41, 'x')).error().text(), "a name needs 1 to 40 characters");
  // A name made of blanks tidies to nothing, so it fails the same length rule as one that is too
  // long.
  EXPECT_EQ(ledger.save_contact(a, "  \t ").error().kind, WalletError::Kind::NameLength);
  // The raw name has 43 characters: 10+2+10+2+10+2+7. Collapsing the double spaces leaves
  // 10+1+10+1+10+1+7 = 40, so it passes because the length is measured after tidying. The blanks
  // around the address are dropped too.
  auto saved = ledger.save_contact("  " + a + " ", "xxxxxxxxxx  xxxxxxxxxx  xxxxxxxxxx  xxxxxxx");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->name.size(), 40u);
  EXPECT_EQ(saved->address, a);
  ASSERT_TRUE(ledger.save_contact(text_of(foreign(2)), "bob"));
  ASSERT_TRUE(ledger.save_contact(text_of(foreign(3)), "Alice"));
  auto book = ledger.address_book().value();
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].name, "Alice");
  EXPECT_EQ(book[1].name, "bob");
  ASSERT_TRUE(ledger.remove_contact(text_of(foreign(2))));
  // Removing a contact that is already gone succeeds, so callers need not look first.
  ASSERT_TRUE(ledger.remove_contact(text_of(foreign(2))));
  EXPECT_EQ(ledger.address_book()->size(), 2u);
  EXPECT_EQ(ledger.save_contact("tlwk1nonsense", "x").error().kind, WalletError::Kind::Address);
}

TEST_F(Views, TheBookHoldsAThousandPeopleAndRenamingStillWorks) {
  // One transaction wraps the thousand inserts, so they are committed together and not row by row.
  ASSERT_TRUE(w.db().exec("BEGIN"));
  for (uint32_t i = 0; i < 1'000; ++i)
    ASSERT_TRUE(w.db().run("INSERT INTO address_book (lock, name) VALUES (?1, 'n')", {txid_of(i)}));
  ASSERT_TRUE(w.db().exec("COMMIT"));
  EXPECT_EQ(ledger.save_contact(text_of(foreign(9)), "new").error().text(),
            "the address book is full (1000 people); remove someone first");
  // txid_of(5) is the lock of a row inserted above. Saving it changes a name and adds no row, so
  // the full book does not stand in the way.
  EXPECT_TRUE(ledger.save_contact(text_of(txid_of(5)), "renamed"));
}

TEST_F(Views, LabelsAndStakeNames) {
  const std::string own = text_of(address_lock(w, 0));
  ASSERT_TRUE(ledger.set_address_label(own, "savings"));
  // This lock is on the wallet's own change chain, yet it gets the same refusal as a stranger's
  // lock: being derived by the wallet is not enough for a label.
  EXPECT_EQ(ledger.set_address_label(text_of(address_lock(w, 1)), "x").error().text(),
            "that address does not belong to this wallet");
  EXPECT_EQ(ledger.set_address_label(text_of(foreign(4)), "x").error().kind,
            WalletError::Kind::NotOurAddress);
  // A blank label deletes the stored one. The row count proves that the row is gone and not merely
  // left with empty text.
  ASSERT_TRUE(ledger.set_address_label(own, "   "));
  EXPECT_EQ(*w.db().query_row<int64_t>("SELECT COUNT(*) FROM address_labels", {}, store::read_integer), 0);

  const std::string id(64, 'a');
  ASSERT_TRUE(ledger.set_stake_name(id, "  my   stake "));
  // Lookup tolerates a leading blank, upper-case hex and an output suffix such as ":3", and still
  // finds the name saved under the bare lower-case id.
  EXPECT_EQ(ledger.stake_name(" " + std::string(64, 'A') + ":3").value(), "my stake");
  // A malformed id reads as having no name, while writing under it is an error.
  EXPECT_EQ(ledger.stake_name("zz").value(), std::nullopt);
  EXPECT_EQ(ledger.set_stake_name("zz", "x").error().kind, WalletError::Kind::StakeNotFound);
  ASSERT_TRUE(ledger.set_stake_name(id, ""));
  EXPECT_EQ(ledger.stake_name(id).value(), std::nullopt);
  // Text already in storage is cut to 40 characters, unlike a new name of that length, which
  // save_contact refuses.
  EXPECT_EQ(tidy_stored_name(std::string(45, 'y')), std::string(40, 'y'));
}

// Amounts double from one status to the next, so no two sets of them add up to the same sum and a
// coin in the wrong bucket shows up at once.
TEST_F(Views, BalancesBucketEveryStatus) {
  put_tip(w, 300);
  const Hash32 own = address_lock(w, 0);
  put_coin(w, view, 1'000, own, 1, 10);
  // A coinbase coin at height 295 under a tip of 300 is still too young to spend, whereas the
  // plain coin at height 10 is ready.
  put_coin(w, view, 2'000, own, 2, 295, {}, true);
  OutputKind::Stake s;
  s.finality_key.fill(3);
  put_coin(w, view, 4'000, own, 3, 10, OutputKind(s));
  put_coin(w, view, 8'000, own, 4, 295, OutputKind::Unbonding{});
  ASSERT_TRUE(
      w.db().run("INSERT INTO incoming (txid, amount, first_seen) VALUES (?1, 16000, 5)", {txid_of(5)}));
  // An unconfirmed payment has no coin row for its change yet, so the 32000 must come from the
  // history row's change column.
  ASSERT_TRUE(
      w.db().run("INSERT INTO history (txid, height, time, received, sent, change) VALUES (?1, NULL, 5, "
                 "32000, 40000, 32000)",
                 {txid_of(6)}));
  auto b = ledger.balances().value();
  EXPECT_EQ(b.spendable, 1'000u);
  EXPECT_EQ(b.maturing, 2'000u);
  EXPECT_EQ(b.staked, 4'000u);
  EXPECT_EQ(b.unbonding, 8'000u);
  EXPECT_EQ(b.incoming, 16'000u);
  EXPECT_EQ(b.pending_change, 32'000u);
  // The sum is 47000. Pending change counts towards it, but the 16000 incoming does not, since
  // that payment is not yet confirmed.
  EXPECT_EQ(b.total, 1'000u + 2'000 + 4'000 + 8'000 + 32'000);
}

TEST_F(Views, HistoryListsIncomingFirstThenUnconfirmedThenByHeight) {
  ASSERT_TRUE(w.db().run("INSERT INTO incoming (txid, amount, first_seen) VALUES (?1, 7, 50)", {txid_of(1)}));
  // The rows share the same time, so only the height, or the lack of one, can decide their order.
  // An ASSERT that fails in here leaves the lambda and not the test.
  auto put = [&](uint32_t n, std::optional<int64_t> height, const char* label) {
    ASSERT_TRUE(
        w.db().run("INSERT INTO history (txid, height, time, received, sent, label, moved) VALUES (?1, ?2, "
                   "9, 1, 2, ?3, 5)",
                   {txid_of(n), height ? store::Param(*height) : store::Param(std::nullopt),
                    label ? store::Param(label) : store::Param(std::nullopt)}));
  };
  put(2, 10, "stake");
  put(3, std::nullopt, "Stake");
  put(4, 20, "reward");
  // A limit of zero gives an empty list, not an unlimited one.
  EXPECT_TRUE(ledger.history(0)->empty());
  EXPECT_EQ(ledger.history(1)->size(), 1u);
  auto h = ledger.history(10).value();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].txid, txid_of(1));
  EXPECT_EQ(h[0].received, 7u);
  EXPECT_EQ(h[1].txid, txid_of(3));
  // Labels are matched by exact case: "Stake" is ordinary text, while the lower-case "stake" below
  // marks a stake action.
  EXPECT_FALSE(h[1].stake_action);
  EXPECT_EQ(h[2].txid, txid_of(4));
  EXPECT_TRUE(h[2].reward);
  // The second half of the pair is the row's moved column, 5, and not its sent or received amount.
  EXPECT_EQ(h[3].stake_action, std::pair(StakeAction::Stake, uint64_t{5}));
}

// A minimal block scan for the test: own outputs become coins, inputs spend
// them, and the history row of an own transaction gets its height.
void scan(store::Wallet& w, consensus::chain_testing::Chain& chain, uint64_t from) {
  // Starts at the given height so a later call can add new blocks without inserting the coins of
  // earlier ones again.
  for (uint64_t h = from; h <= chain.height(); ++h) {
    for (const auto& t : chain.at(h).block.transactions) {
      const auto id = tx::txid(t);
      // Inputs that spend somebody else's coins match no row, and the update still succeeds.
      // Transactions go in block order, so a coin created earlier in the same block is already
      // there to be marked spent.
      for (const auto& in : t.inputs)
        ASSERT_TRUE(
            w.db().run("UPDATE coins SET spent_txid = ?1, spent_height = ?2 WHERE txid = ?3 AND vout = ?4",
                       {id, h, in.prev.txid, in.prev.index}));
      for (uint32_t v = 0; v < t.outputs.size(); ++v) {
        if (!*w.is_own_address(t.outputs[v].lock)) continue;
        Bytes out;
        tx::encode_output(out, t.outputs[v]);
        // The coinbase flag is set for a transaction without inputs or for the block's first one.
        // The latter is found by comparing addresses, so t has to stay a reference into the
        // chain's block; a copy would not match.
        ASSERT_TRUE(
            w.db().run("INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES "
                       "(?1, ?2, ?3, ?4, "
                       "?5, ?6, ?7, ?8)",
                       {id, v, t.outputs[v].amount, t.outputs[v].lock, h,
                        int64_t{t.inputs.empty() || &t == &chain.at(h).block.transactions[0]},
                        int64_t{t.outputs[v].kind.tag()}, out}));
      }
      // Change is set to zero once the block is in, because the change output now has its own coin
      // row and would otherwise be counted twice in the balance.
      ASSERT_TRUE(w.db().run("UPDATE history SET height = ?1, change = 0 WHERE txid = ?2", {h, id}));
    }
    put_tip(w, h);
  }
}

TEST_F(Views, EndToEndOnTheRegtestChain) {
  consensus::chain_testing::Chain chain{w.params()};
  chain_source::testing::MemoryChainSource source{chain};
  const Hash32 mine_to = address_lock(w, 0);
  ASSERT_EQ(chain_source::testing::mine_block(chain, mine_to), std::nullopt);
  Hash32 elsewhere{};
  elsewhere.fill(0x99);
  // A hundred blocks paid elsewhere bury the reward of block 1 under a tip of 101, which is deep
  // enough for it to be spendable.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(chain_source::testing::mine_block(chain, elsewhere), std::nullopt);
  scan(w, chain, 1);
  const auto before = ledger.unspent_coins().value();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(ledger.coin_status(before[0], *ledger.tip()).value(), CoinStatus::Spendable);

  auto p = ledger.prepare_send(text_of(elsewhere), kCoin, {});
  ASSERT_TRUE(p) << p.error().text();
  // The later steps check and spend this change, so a payment without change would make them
  // meaningless.
  ASSERT_GT(p->change, 0u);
  auto id = ledger.note_broadcast_transaction(*p, source);
  ASSERT_TRUE(id) << id.error().text();
  // Once the broadcast succeeds, the hold taken in prepare_send is reported to the safety side as
  // paid.
  EXPECT_EQ(safety.noted, std::vector<uint64_t>{p->hold});
  EXPECT_TRUE(ledger.unspent_coins()->empty());  // held by the payment
  EXPECT_EQ(ledger.balances()->pending_change, p->change);

  ASSERT_EQ(chain_source::testing::mine_block(chain, elsewhere, source.pending().value()), std::nullopt);
  // Scans just the new block; the earlier ones are already in the tables.
  scan(w, chain, chain.height());
  const auto after = ledger.unspent_coins().value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].txid, *id);
  EXPECT_EQ(after[0].amount(), p->change);
  // The change can be spent in the block that confirms it, because waiting to mature applies to
  // coinbase coins and not to ordinary outputs.
  EXPECT_EQ(ledger.coin_status(after[0], *ledger.tip()).value(), CoinStatus::Spendable);
  auto details = ledger.transaction_details(*id).value();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->height, chain.height());
  EXPECT_EQ(details->recipient, elsewhere);
  EXPECT_EQ(details->amount, kCoin);
  EXPECT_FALSE(details->to_self);
  EXPECT_TRUE(details->addresses.empty());  // the change went to key chain 1

  // The change spends in turn.
  source.forget_pending();
  // Half of the change leaves room for the fee, so the payment can be funded from this one coin.
  auto again = ledger.prepare_send(text_of(elsewhere), p->change / 2, {});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(ledger.note_broadcast_transaction(*again, source));
  ASSERT_EQ(chain_source::testing::mine_block(chain, elsewhere, source.pending().value()), std::nullopt);

  source.fail_with("connection refused");
  // Gives the wallet a new coin to pay from. The previous payment holds the change, and its block
  // was mined but not scanned.
  put_coin(w, view, 5 * kCoin, address_lock(w, 0), 77, 2);
  // Preparing does not use the source, so it succeeds while the network is down; the failure
  // appears at broadcast.
  auto down = ledger.prepare_send(text_of(elsewhere), kCoin, {});
  ASSERT_TRUE(down);
  auto r = ledger.note_broadcast_transaction(*down, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not reach the network: connection refused");
  // A failed broadcast gives the hold back, so a payment that was not sent does not go on using up
  // the allowance.
  EXPECT_EQ(safety.released.back(), down->hold);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;

TEST_F(Views, TransactionDetailsSayWhatATransactionMeant) {
  const Hash32 own = address_lock(w, 0, 2);
  // Empty optionals and a null label are stored as SQL NULL, which lets a case leave out the
  // columns its kind of transaction does not have.
  auto hist = [&](uint32_t n, std::optional<int64_t> height, uint64_t received, uint64_t sent,
                  std::optional<uint64_t> fee, std::optional<Bytes> recipient, const char* label,
                  std::optional<uint64_t> moved) {
    ASSERT_TRUE(
        w.db().run("INSERT INTO history (txid, height, time, received, sent, fee, recipient, label, moved) "
                   "VALUES (?1, ?2, 9, "
                   "?3, ?4, ?5, ?6, ?7, ?8)",
                   {txid_of(n), height ? store::Param(*height) : store::Param(std::nullopt), received, sent,
                    fee ? store::Param(*fee) : store::Param(std::nullopt), store::Param(recipient),
                    label ? store::Param(label) : store::Param(std::nullopt),
                    moved ? store::Param(*moved) : store::Param(std::nullopt)}));
  };
  const Bytes foreign_lock(32, 0x31);
  // The amount is sent less fee less what came back: 4 coins + 500 - 500 - 1 coin = 3 coins.
  hist(1, 5, kCoin, 4 * kCoin + 500, 500, foreign_lock, nullptr, std::nullopt);
  // This coin is the change. It sits on chain 1, so it is not listed among the addresses that were
  // paid.
  put_coin(w, view, kCoin, address_lock(w, 1), 1, 5, {}, false, 1);
  auto d = ledger.transaction_details(txid_of(1)).value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->amount, 3 * kCoin);
  EXPECT_FALSE(d->to_self);
  EXPECT_TRUE(d->addresses.empty());

  // The recipient is the wallet's own lock. Taking off what came back would give zero here, so the
  // amount is what was sent less the fee: 2 coins + 400 - 400.
  hist(2, 6, 2 * kCoin, 2 * kCoin + 400, 400, Bytes(own.begin(), own.end()), nullptr, std::nullopt);
  put_coin(w, view, 2 * kCoin, own, 2, 6);
  d = ledger.transaction_details(txid_of(2)).value();
  EXPECT_TRUE(d->to_self);
  EXPECT_EQ(d->amount, 2 * kCoin);
  EXPECT_EQ(d->addresses, std::vector<Hash32>{own});

  // With a stake label the amount is the moved column, 800, even though the row says 900 was sent.
  hist(3, 7, 0, 900, 100, std::nullopt, "stake", 800);
  d = ledger.transaction_details(txid_of(3)).value();
  EXPECT_EQ(d->kind, 0);
  EXPECT_EQ(d->amount, 800u);

  hist(4, 8, 5'000, 0, std::nullopt, std::nullopt, "reward", std::nullopt);
  d = ledger.transaction_details(txid_of(4)).value();
  EXPECT_TRUE(d->reward);
  EXPECT_EQ(d->amount, 5'000u);

  // A transaction known just from the incoming table takes its time from first_seen and has no
  // height.
  ASSERT_TRUE(
      w.db().run("INSERT INTO incoming (txid, amount, first_seen) VALUES (?1, 77, 1234)", {txid_of(5)}));
  d = ledger.transaction_details(txid_of(5)).value();
  EXPECT_EQ(d->time, 1234u);
  EXPECT_EQ(d->amount, 77u);
  EXPECT_FALSE(d->height);

  // A recipient must be a full 32-byte lock. Twenty bytes are reported as damaged data and not
  // padded or skipped.
  hist(6, 8, 0, 10, 1, Bytes(20, 1), nullptr, std::nullopt);
  EXPECT_EQ(ledger.transaction_details(txid_of(6)).error().text(),
            "wallet data is damaged: bad recipient in history");
  // An unknown id is an empty answer, not an error.
  EXPECT_EQ(ledger.transaction_details(txid_of(99)).value(), std::nullopt);
}

TEST_F(Views, ReceiveAddressesHandedOutWithLabels) {
  EXPECT_EQ(ledger.new_receive_address("x").error().text(),
            "confirm your recovery phrase before receiving money");
  ASSERT_TRUE(w.confirm_backup());
  auto first = ledger.new_receive_address("rent");
  ASSERT_TRUE(first) << first.error().text();
  // Index 0 is the wallet's current address from the start, so the first one handed out is index
  // 1.
  EXPECT_EQ(*first, text_of(address_lock(w, 0, 1)));
  auto list = ledger.own_addresses().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, *first);
  EXPECT_EQ(list[0].label, "rent");
  EXPECT_FALSE(list[0].current);
  EXPECT_TRUE(list[1].current);
  EXPECT_EQ(list[1].address, text_of(address_lock(w, 0, 0)));
  // Nine more bring the unpaid handed-out addresses to ten, indexes 1 to 10, which is the limit.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(ledger.new_receive_address(""));
  EXPECT_EQ(ledger.new_receive_address("").error().text(),
            "10 of your addresses are still waiting to be paid; use one of those first");
  // A payment to index 10, the last one handed out, allows another address to be given.
  put_coin(w, view, 1'000, address_lock(w, 0, 10), 1);
  EXPECT_TRUE(ledger.new_receive_address(""));
}

TEST_F(Views, AddressPositionsAndSignedMessages) {
  const std::string receive = text_of(address_lock(w, 0, 3));
  // The flag is false for the receive chain and true for the change chain; the number is the index
  // on that chain. Blanks and line ends around the text are ignored.
  EXPECT_EQ(ledger.address_position(" " + receive + "\n").value(), (std::pair<bool, uint32_t>{false, 3}));
  EXPECT_EQ(ledger.address_position(text_of(address_lock(w, 1, 2))).value(),
            (std::pair<bool, uint32_t>{true, 2}));
  // A lock stored under chain 6 is in the addresses table but on neither the receive nor the
  // change chain, so it must be refused just like an unknown lock.
  ASSERT_TRUE(
      w.db().run("INSERT INTO addresses (chain, idx, lock, used) VALUES (6, 0, ?1, 0)", {foreign(5)}));
  for (const auto& other : {text_of(foreign(5)), text_of(foreign(6))})
    EXPECT_EQ(ledger.address_position(other).error().text(), "that address does not belong to this wallet");

  auto signed_text = ledger.sign_message(receive, "I own this address");
  ASSERT_TRUE(signed_text) << signed_text.error().text();
  EXPECT_TRUE(message::verify(w.params().magic, address_lock(w, 0, 3), "I own this address", *signed_text));
  // The signature belongs to the lock that signed: index 2 of the same wallet does not verify it.
  EXPECT_FALSE(message::verify(w.params().magic, address_lock(w, 0, 2), "I own this address", *signed_text));
  EXPECT_EQ(ledger.sign_message(receive, "").error().text(), "write a message to sign");
}

TEST_F(Views, VoteKeysAreFoundWithinTwentyAheadOfTheNextIndex) {
  auto vote = [&](uint32_t i) {
    return *store::wallet::public_key_of(
        *store::wallet::derive_chain_key(w.keys(), store::KeyChain::Vote, i));
  };
  // With the next index at 0 the search covers 0 to 19, so 19 is found and 20 is one too far.
  EXPECT_EQ(ledger.find_vote_key(vote(19)).value(), 19u);
  EXPECT_EQ(ledger.find_vote_key(vote(20)).value(), std::nullopt);
  // The index is stored as four bytes, lowest first, so this is 1. The window now reaches 20.
  ASSERT_TRUE(w.put_meta("next_vote_index", Bytes{1, 0, 0, 0}));
  EXPECT_EQ(ledger.find_vote_key(vote(20)).value(), 20u);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::OutputKind;
using consensus::Transaction;
using consensus::TxInput;
using consensus::TxOutput;

constexpr uint64_t kUnit = 100'000'000;

// A wallet brought up to a made-up chain of 104 blocks that pay it a coin
// of every kind: plain, mined (ripe and not), stakes (kept, burned by the
// chain's evidence, unstaked), an unbonding coin, a vote reward, a data
// output, coins at two claims' locks and one at a held lock.
struct SyncedViews : ::testing::Test {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  MadeUpChain chain{common::Network::Regtest};
  Hash32 claim_a = filled(0xA1), claim_b = filled(0xB2), held = filled(0x4E), theirs = filled(0x55);
  // Kept as members so that tests can name coins by transaction id.
  Transaction mined, paid, unstake, rewarded;

  static Hash32 filled(uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
  }
  static TxOutput pay(uint64_t amount, const Hash32& lock) { return {amount, lock, OutputKind{}}; }
  // The reward lock is index 2, where the vote reward in SetUp is paid. The key byte tells the
  // stakes apart, so evidence can burn a single one.
  TxOutput stake(uint64_t amount, const Hash32& lock, uint8_t key) {
    OutputKind::Stake s;
    s.reward_lock = address_lock(w, 0, 2);
    s.finality_key.fill(key);
    return {amount, lock, OutputKind(s)};
  }
  // The id is computed from the contents, so call this after the transaction is complete; a later
  // change would give a different outpoint.
  OutPoint at(const Transaction& t, uint32_t vout) { return {consensus::tx::txid(t), vout}; }

  // Claims and the held lock are set up before the blocks are applied, so the follower already
  // knows those locks when it meets their coins. Heights follow from the order in which blocks are
  // added.
  void SetUp() override {
    // The waits are 1000 and 10 blocks. Coins paid to both at height 1 are therefore ready at 1001
    // and 11, on either side of the final tip of 104.
    w.set_claims({store::ClaimEntry{store::Claim{{}, 0, 1'000, 0}, claim_a},
                  store::ClaimEntry{store::Claim{{}, 0, 10, 0}, claim_b}});
    // A used plan address of no plan: the repair (as at open) holds its lock.
    ASSERT_TRUE(w.db().run("INSERT INTO addresses (chain, idx, lock, used) VALUES (3, 9, ?1, 1)", {held}));
    ASSERT_TRUE(w.repair_addresses());

    mined.outputs = {pay(2 * kUnit, address_lock(w, 0, 4))};
    // Spends a coin that is not the wallet's, which keeps this transaction from looking like a
    // coinbase.
    paid.inputs = {TxInput{{theirs, 0}, {}}};
    TxOutput data{7 * kUnit, address_lock(w, 0, 3), *OutputKind::data(Bytes{1, 2, 3})};
    paid.outputs = {pay(5 * kUnit, address_lock(w, 0, 0)),
                    stake(20 * kUnit, address_lock(w, 0, 1), 0x11),
                    stake(30 * kUnit, address_lock(w, 0, 1), 0x22),
                    stake(40 * kUnit, address_lock(w, 0, 1), 0x33),
                    data,
                    pay(8 * kUnit, claim_a),
                    pay(9 * kUnit, claim_b),
                    stake(10 * kUnit, claim_b, 0x44),
                    pay(11 * kUnit, held)};
    chain.add({mined, paid});
    // Adds heights 2 to 99, so the unstake below lands at 100 and the reward at 102.
    for (int h = 2; h < 100; ++h) chain.add({});
    // Output 3 is the stake of 40 units with key 0x33. The unbonding output is 1000 smaller, which
    // is the fee.
    unstake.inputs = {TxInput{at(paid, 3), {}}};
    unstake.outputs = {{40 * kUnit - 1'000, address_lock(w, 0, 5), OutputKind(OutputKind::Unbonding{})}};
    chain.add({unstake});
    chain.add({});
    rewarded.outputs = {pay(kUnit, theirs), pay(kUnit, theirs), pay(3 * kUnit, address_lock(w, 0, 2))};
    // Both halves of the evidence name key 0x22, so the stake at output 2 is burned and its
    // neighbours are left alone.
    consensus::Evidence burn;
    burn.first.keys = {filled_key(0x22)};
    burn.second.keys = {filled_key(0x22)};
    chain.add({rewarded}, {consensus::Vote{at(paid, 1)}}, {burn});
    chain.add({});
    chain.add({});
    ChainFollower follower(w);
    auto synced = follower.apply_blocks(chain);
    ASSERT_TRUE(synced) << synced.error().text();
    ASSERT_EQ(ledger.tip().value(), 104u);
  }
  static BlsKey48 filled_key(uint8_t b) {
    BlsKey48 k;
    k.fill(b);
    return k;
  }
};

TEST_F(SyncedViews, EveryKindOfCoinHasItsStatus) {
  struct Case {
    const char* name;
    OutPoint coin;
    CoinStatus status;
  } cases[] = {
      {"plain", at(paid, 0), CoinStatus::Spendable},
      {"mined long ago", at(mined, 0), CoinStatus::Spendable},
      {"vote reward three blocks old", at(rewarded, 2), CoinStatus::Maturing},
      {"stake", at(paid, 1), CoinStatus::Staked},
      {"stake whose key the evidence burned", at(paid, 2), CoinStatus::Burned},
      {"unbonding", at(unstake, 0), CoinStatus::Unbonding},
      {"data output", at(paid, 4), CoinStatus::Unusable},
      {"at a claim's lock before its wait", at(paid, 5), CoinStatus::ClaimWaiting},
      {"at a claim's lock after its wait", at(paid, 6), CoinStatus::ClaimReady},
      {"stake at a claim's lock after its wait", at(paid, 7), CoinStatus::Staked},
      {"at a held lock", at(paid, 8), CoinStatus::Unusable},
  };
  const auto coins = ledger.unspent_coins().value();
  // The wallet receives twelve outputs and one, the unstaked stake, is spent. Eleven must remain,
  // so a coin missing from the table of cases fails here.
  ASSERT_EQ(coins.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto coin =
        std::find_if(coins.begin(), coins.end(), [&](const OwnCoin& o) { return o.outpoint() == c.coin; });
    ASSERT_NE(coin, coins.end()) << c.name;
    EXPECT_EQ(ledger.coin_status(*coin, 104).value(), c.status) << c.name;
  }
  const Balances b = ledger.balances().value();
  // 5 units from the plain coin and 2 from the mined one.
  EXPECT_EQ(b.spendable, 7 * kUnit);
  EXPECT_EQ(b.maturing, 3 * kUnit);
  EXPECT_EQ(b.staked, 20 * kUnit);
  EXPECT_EQ(b.unbonding, 40 * kUnit - 1'000);
  // 8 units at the first claim plus the 10 staked at the second: a stake at a claim's lock counts
  // as waiting here, although its own status is Staked.
  EXPECT_EQ(b.claims_waiting, 18 * kUnit);
  EXPECT_EQ(b.claims_ready, 9 * kUnit);
  EXPECT_EQ(b.burned, 30 * kUnit);
}

TEST_F(SyncedViews, ListsOfStakesUnbondingAndChoosableCoins) {
  // The burned stake, the unstaked one and the stake at a claim's lock are not the user's stakes.
  EXPECT_EQ(ledger.stakes().value(),
            (std::vector<StakeEntry>{{20 * kUnit, 1, 21, consensus::tx::txid(paid), 1}}));
  const auto unbonding = ledger.unbonding_coins().value();
  ASSERT_EQ(unbonding.size(), 1u);
  EXPECT_EQ(unbonding[0].txid, consensus::tx::txid(unstake));
  EXPECT_EQ(unbonding[0].amount, 40 * kUnit - 1'000);
  // Withdrawable from the unbonding period after its block at the earliest.
  EXPECT_GE(unbonding[0].spendable_at, 100u + 31);
  // The height may lie between 131 and 140, the upper end being counted from the tip with five
  // blocks to spare.
  EXPECT_LE(unbonding[0].spendable_at, 104u + 31 + 5);

  auto chooser = [&](const Transaction& t, uint32_t vout, uint64_t amount, uint32_t idx, uint64_t height,
                     CoinStatus status) {
    return ChooserCoin{{height, false}, amount, address_lock(w, 0, idx), height, consensus::tx::txid(t), vout,
                       status};
  };
  ChooserCoin unbonding_coin = chooser(unstake, 0, 40 * kUnit - 1'000, 5, 100, CoinStatus::Unbonding);
  // For an unbonding coin the ready height lies ahead and its flag is set; the other expected
  // coins carry their own block height with the flag clear.
  unbonding_coin.ready = {unbonding[0].spendable_at, true};
  // Largest first; stakes in force, claim coins and unusable coins are left out.
  EXPECT_EQ(ledger.chooser_coins().value(),
            (std::vector<ChooserCoin>{unbonding_coin, chooser(paid, 2, 30 * kUnit, 1, 1, CoinStatus::Burned),
                                      chooser(paid, 0, 5 * kUnit, 0, 1, CoinStatus::Spendable),
                                      chooser(rewarded, 2, 3 * kUnit, 2, 102, CoinStatus::Maturing),
                                      chooser(mined, 0, 2 * kUnit, 4, 1, CoinStatus::Spendable)}));
}

TEST_F(SyncedViews, EachClaimHoldsWhatWaitsAndWhatCanBeTaken) {
  PlanHoldings waiting;
  waiting.index = 0;
  waiting.wait = 1'000;
  waiting.waiting = 8 * kUnit;
  waiting.ready_height = 1 + 1'000;
  // The wait of 10 is over, so the plain coin can be claimed, while the stake at the same lock is
  // reported apart, with its outpoint.
  PlanHoldings ready;
  ready.index = 1;
  ready.wait = 10;
  ready.claimable = 9 * kUnit;
  ready.staked = 10 * kUnit;
  ready.stake_outpoints = {at(paid, 7)};
  EXPECT_EQ(ledger.plan_coins().value(), (std::vector<PlanHoldings>{waiting, ready}));
}

TEST_F(SyncedViews, RewardSumsAndSingleReads) {
  // The mined coin and the vote reward; the stake deposit and the unstake are no income.
  EXPECT_EQ(ledger.reward_income_since(0).value(), 5 * kUnit);
  // A start time between blocks 1 and 102 leaves out the mined coin's 2 units and keeps the vote
  // reward's 3.
  EXPECT_EQ(ledger.reward_income_since(chain.blocks[50].header.time).value(), 3 * kUnit);
  EXPECT_EQ(ledger.reward_income_since(chain.blocks[102].header.time + 1).value(), 0u);
  // The largest possible start time must give zero and not wrap round to an early one.
  EXPECT_EQ(ledger.reward_income_since(std::numeric_limits<uint64_t>::max()).value(), 0u);
  // The total covers vote rewards alone, so the mined coin's 2 units are not in it.
  EXPECT_EQ(ledger.reward_total().value(), 3 * kUnit);

  // 20 + 30 + 40 units. The stake of 10 at the claim's lock is not the user's own and stays out.
  EXPECT_EQ(ledger.stake_moved(consensus::tx::txid(paid)).value(), 90 * kUnit);
  EXPECT_EQ(ledger.stake_moved(consensus::tx::txid(unstake)).value(), 40 * kUnit - 1'000);
  EXPECT_EQ(ledger.stake_moved(consensus::tx::txid(mined)).value(), std::nullopt);
  EXPECT_EQ(ledger.stake_moved(theirs).value(), std::nullopt);

  // Sums the three outputs at this lock, including the one spent since, because it asks what the
  // transaction paid and not what is left.
  EXPECT_EQ(ledger.own_amount_to_lock(consensus::tx::txid(paid), address_lock(w, 0, 1)).value(), 90 * kUnit);
  EXPECT_EQ(ledger.own_amount_to_lock(consensus::tx::txid(paid), address_lock(w, 0, 0)).value(), 5 * kUnit);
  EXPECT_EQ(ledger.own_amount_to_lock(consensus::tx::txid(paid), theirs).value(), 0u);

  EXPECT_EQ(ledger.coin_amount(at(paid, 3)).value(), 40 * kUnit);  // spent, still the wallet's row
  EXPECT_EQ(ledger.coin_amount(at(paid, 4)).value(), 7 * kUnit);
  EXPECT_EQ(ledger.coin_amount({theirs, 0}).value(), std::nullopt);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
