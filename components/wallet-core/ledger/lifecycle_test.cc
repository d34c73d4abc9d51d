/*
 * Runs the entry points against wallet databases in temporary directories and reads the outcome
 * back from the tables or the safety state, beyond the returned value. StakeEntry mines a regtest
 * chain in memory and copies the wallet's outputs into its coins table, so a prepared stake can be
 * judged by the consensus rules. Submissions has no chain: coins are inserted by hand and the
 * source accepts whatever it is given. Both use FakeSafety, while OwnSafety creates a wallet with
 * a password and admits spends through its real safety session.
 */
#include "components/wallet-core/ledger/lifecycle.h"

#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/address.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/wallet_admission.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::OutputKind;
using consensus::chain_testing::Chain;
namespace tx = consensus::tx;

// Units in one TLWK: 4 * kCoin shows as 4.00000000 TLWK in messages.
constexpr uint64_t kCoin = 100'000'000;
// Passed in as the wall clock, so the safety tests do not depend on the time they run.
constexpr uint64_t kNow = 1'800'000'000;
constexpr const char* kPassword = "correct horse";

// Uses the wallet's own network prefix, so even a stranger's lock becomes an address this wallet
// can decode.
std::string text_of(store::Wallet& w, const Hash32& lock) {
  return *common::address::encode(w.params().address_prefix, lock);
}

// Makes recognisable locks and txids that do not come from the wallet's address list.
Hash32 filled(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// The optional fields keep an empty column apart from a zero, which matters for an inheritance:
// its fee is empty, not 0.
struct HistoryRow {
  int64_t sent = 0, received = 0;
  std::optional<int64_t> fee, moved;
  std::optional<std::string> label;
  bool operator==(const HistoryRow&) const = default;
};

// An empty result means no such row. A failed query also returns empty but marks the test as
// failed first.
std::optional<HistoryRow> history_row(store::Wallet& w, const Hash32& txid) {
  auto r = store::optional_row(w.db().query_row<HistoryRow>(
      "SELECT sent, received, fee, moved, label FROM history WHERE txid = ?1", {txid},
      [](const store::Row& r) -> store::DbResult<HistoryRow> {
        HistoryRow h{TW_TRY(r.integer(0)), TW_TRY(r.integer(1)), TW_TRY(r.opt_integer(2)),
                     TW_TRY(r.opt_integer(3)), std::nullopt};
        // The label is read as text only when present, since an empty column is a valid outcome
        // here.
        if (sqlite3_column_type(r.raw(), 4) != SQLITE_NULL) h.label = TW_TRY(r.text(4));
        return h;
      }));
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

// ---- stakes on the regtest chain ----

struct StakeEntry : ::testing::Test {
  // Declaration order matters: the ledger is built from w and safety, the source from chain, and
  // the directory has to outlive the open database.
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db", kOtherPhrase);
  FakeSafety safety;
  Ledger ledger{w, safety};
  Chain chain{consensus::Params::for_network(common::Network::Regtest)};
  chain_source::testing::MemoryChainSource source{chain};

  // Mines n blocks paying the finder's share to the wallet's first receive
  // address and records those coins as the scan would.
  void mine_to_wallet(int n) {
    // Read once before the loop, so all n rewards go to the same address.
    const Hash32 lock = w.receive_address().value();
    for (int i = 0; i < n; ++i) {
      // An ASSERT in a helper leaves only the helper; the calling test carries on.
      ASSERT_EQ(chain_source::testing::mine_block(chain, lock), std::nullopt);
      record(chain.tip());
    }
  }

  // Enters one mined block the way a scan would: first the block row, then a coins row for each
  // output at one of the wallet's addresses. Repeating it is harmless, since the block row is
  // replaced and existing coins are kept.
  void record(const consensus::chain_testing::Stored& s) {
    ASSERT_TRUE(w.db().run("INSERT OR REPLACE INTO blocks VALUES (?1, ?2, ?3)",
                           {s.height, s.id, s.block.header.filter_root}));
    for (const auto& t : s.block.transactions) {
      const auto id = tx::txid(t);
      for (uint32_t v = 0; v < t.outputs.size(); ++v) {
        const auto& o = t.outputs[v];
        // v still advances past foreign outputs, as it must stay the output's index within the
        // transaction.
        if (!w.is_own_address(o.lock).value()) continue;
        Bytes enc;
        tx::encode_output(enc, o);
        // The coinbase flag is found by address: t is a reference into the block's list, so it
        // equals the first element only for the first transaction. Looping by value would break
        // this.
        ASSERT_TRUE(
            w.db().run("INSERT OR IGNORE INTO coins VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, 0)",
                       {id, v, o.amount, o.lock, s.height, uint8_t{&t == &s.block.transactions[0]},
                        uint8_t{o.kind.get<OutputKind::Stake>() ? uint8_t{1} : uint8_t{0}}, enc}));
      }
    }
  }
};

// Follows one stake through preparing, a failed submission, a successful one and mining. The
// stages depend on each other: the same prepared transaction is submitted twice, and the later
// checks need its history row and raised vote index.
TEST_F(StakeEntry, DepositPassesTheChainsRulesIsRecordedOnSubmitAndIsFoundAgain) {
  mine_to_wallet(103);  // three mature rewards cover the least stake
  const uint64_t min = w.params().min_stake;
  // One unit under the minimum is refused.
  EXPECT_EQ(prepare_stake_entry(ledger, min - 1).error().text(),
            "the smallest amount you can stake is 10.00000000 TLWK");
  auto prepared = prepare_stake_entry(ledger, min);
  ASSERT_TRUE(prepared) << prepared.error().text();
  const PreparedStake p = std::move(*prepared);
  EXPECT_EQ(p.vote_index, 0u);
  // Not written: a second one uses the same vote key index.
  EXPECT_EQ(prepare_stake_entry(ledger, min).value().vote_index, 0u);
  EXPECT_TRUE(safety.admitted.empty());  // the money stays the wallet's: no hold

  // Judged at the height of the next block, the first that could contain it. The rules work out
  // the fee from the coins themselves, so comparing it with p.fee checks the wallet's own
  // arithmetic.
  auto fee = consensus::validate::check_tx_inputs(p.transaction, chain.tip().state.coins, chain.height() + 1,
                                                  chain.params());
  ASSERT_TRUE(fee) << fee.error().text();
  EXPECT_EQ(*fee, p.fee);
  // Output 0 is the stake and output 1 the change. The checks below read output 1, so there must
  // be change.
  ASSERT_TRUE(p.change > 0);
  // The change never pays the stake's own lock.
  EXPECT_NE(p.transaction.outputs[1].lock, p.transaction.outputs[0].lock);
  EXPECT_EQ(p.transaction.outputs[1].lock, w.second_unused_address(1).value());

  // Not handed over: nothing is recorded.
  const Hash32 id = tx::txid(p.transaction);
  // The source keeps failing until this is cleared with nullopt below.
  source.fail_with("connection refused");
  EXPECT_EQ(submit_stake_transaction(ledger, StakeSubmission::of(p), source).error().text(),
            "could not reach the network: connection refused");
  EXPECT_EQ(history_row(w, id), std::nullopt);
  EXPECT_EQ(w.next_vote_index().value(), 0u);
  source.fail_with(std::nullopt);

  ASSERT_EQ(submit_stake_transaction(ledger, StakeSubmission::of(p), source).value(), id);
  // Stake and change both remain the wallet's, so received is their sum and sent adds just the
  // fee.
  const int64_t kept = static_cast<int64_t>(p.amount + p.change);
  EXPECT_EQ(history_row(w, id),
            (HistoryRow{kept + static_cast<int64_t>(p.fee), kept, static_cast<int64_t>(p.fee),
                        static_cast<int64_t>(p.amount), "stake"}));
  EXPECT_EQ(w.next_vote_index().value(), 1u);
  EXPECT_EQ(ledger.sent_last_day(unix_now()).value(), p.fee);  // only the fee left the wallet

  ASSERT_EQ(chain_source::testing::mine_block(chain, Hash32{}, {p.transaction}), std::nullopt);
  const auto* st = p.transaction.outputs[0].kind.get<OutputKind::Stake>();
  // Shows the wallet its stake as found in a block. The index stays 1 because submission had
  // already moved it past key 0; finding the stake must not count it twice.
  ASSERT_TRUE(w.note_own_stakes({p.transaction}));
  EXPECT_EQ(w.next_vote_index().value(), 1u);
  // The address the stake's rewards go to now counts as used.
  EXPECT_EQ(w.db()
                .query_row<int64_t>("SELECT used FROM addresses WHERE lock = ?1", {st->reward_lock},
                                    store::read_integer)
                .value(),
            1);

  // The wallet signs block votes for its stake, and only for its keys.
  const consensus::OutPoint op{id, 0};
  auto vote = w.sign_stake_vote(op, st->voting_key, chain.tip().id, 1).value();
  ASSERT_TRUE(vote);
  EXPECT_TRUE(
      consensus::vote::verify_vote_signature(*vote, st->voting_key, consensus::vote::magic_u32(w.params())));
  // A voting key that is not the wallet's gives an empty vote, not an error.
  EXPECT_EQ(w.sign_stake_vote(op, Key33{0x02, 0x79}, chain.tip().id, 1).value(), std::nullopt);
}

// ---- submissions recorded without a chain ----

// Takes every transaction and fails everything else.
struct TakingSource final : chain_source::ChainSource {
  template <class T>
  using R = chain_source::SourceResult<T>;
  // The returned error converts to a result of any type, so one helper serves all the failing
  // overrides.
  static Unexpected<chain_source::SourceError> no() {
    return fail(chain_source::SourceError{chain_source::SourceError::Kind::Failed, "not here"});
  }
  R<chain_source::Tip> tip() override { return no(); }
  R<std::optional<consensus::BlockId>> id_at(uint64_t) override { return no(); }
  R<std::optional<chain_source::HeaderInfo>> header_info(const consensus::BlockId&) override { return no(); }
  R<std::optional<consensus::BlockFilter>> block_filter(const consensus::BlockId&) override { return no(); }
  R<std::optional<consensus::Block>> block(const consensus::BlockId&) override { return no(); }
  R<bool> block_votes(const consensus::BlockId&) override { return no(); }
  R<std::vector<Transaction>> pending() override { return no(); }
  // Works out the id locally and checks nothing, so the tests can submit transactions no chain
  // would accept.
  R<consensus::Txid> submit_tx(const Transaction& t) override { return tx::txid(t); }
  R<chain_source::CoinState> coin(const OutPoint&) override { return no(); }
  R<std::vector<consensus::Evidence>> block_part(const consensus::BlockId&) override { return no(); }
  R<std::optional<std::vector<BlsKey48>>> period_state(const consensus::BlockId&) override { return no(); }
};

struct Submissions : ::testing::Test {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  consensus::CoinView view;
  TakingSource source;

  // Builds just enough to be recorded: witnesses are empty and each output is one kCoin whatever
  // the inputs hold. The locks in `to` shape the txid, so different locks give different
  // transactions.
  Transaction spending(const std::vector<OwnCoin>& coins, const std::vector<Hash32>& to) {
    Transaction t;
    t.version = 2;
    for (const auto& c : coins) t.inputs.push_back(consensus::TxInput{c.outpoint(), consensus::Witness{}});
    for (const auto& l : to) {
      consensus::TxOutput o;
      o.amount = kCoin;
      o.lock = l;
      t.outputs.push_back(o);
    }
    return t;
  }
};

TEST_F(Submissions, EachKindIsRecordedUnderItsLabel) {
  const Hash32 claim = filled(0x42);
  store::ClaimEntry e;
  e.lock = claim;
  // Must come before the submissions, since the inputs' locks are compared with this list to
  // recognise an inheritance.
  w.set_claims({e});
  const Hash32 own = address_lock(w, 0);
  const OwnCoin at_claim_a = put_coin(w, view, 12 * kCoin, claim, 1);
  const OwnCoin at_claim_b = put_coin(w, view, 3 * kCoin, claim, 2);
  const OwnCoin plain = put_coin(w, view, 5 * kCoin, own, 3);
  const OwnCoin plain_b = put_coin(w, view, 5 * kCoin, own, 4);
  const OwnCoin at_claim_c = put_coin(w, view, 2 * kCoin, claim, 5);

  // want is the complete history row, including which columns must be empty.
  struct Case {
    const char* name;
    std::vector<OwnCoin> inputs;
    StakeAction action;
    std::optional<uint32_t> vote_index;
    HistoryRow want;
  };
  const std::vector<Case> cases = {
      // Claim-lock inputs only: zero amounts, even with change, and no vote key noted.
      {"inheritance unstake",
       {at_claim_a, at_claim_b},
       StakeAction::Unstake,
       9,
       {0, 0, std::nullopt, std::nullopt, "inheritance"}},
      {"unstake", {plain}, StakeAction::Unstake, std::nullopt, {1'000 + 300 + 7, 1'300, 7, 1'000, "unstake"}},
      {"stake mixing a claim coin with an own one",
       {at_claim_c, plain_b},
       StakeAction::Stake,
       4,
       {1'000 + 300 + 7, 1'300, 7, 1'000, "stake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transaction's outputs are one kCoin each, yet the rows show 1,300 and 1,307: the
    // recorded amounts come from the submission, not from the outputs.
    StakeSubmission s{spending(c.inputs, {claim, own}), c.action, 1'000, 300, 7, c.vote_index};
    const Hash32 id = submit_stake_transaction(ledger, s, source).value();
    EXPECT_EQ(history_row(w, id), c.want);
    // Every input must be marked as spent by this transaction, for an inheritance too; otherwise
    // the wallet would offer those coins again.
    for (const auto& in : c.inputs)
      EXPECT_EQ(
          w.db()
              .query_row<Bytes>("SELECT spent_txid FROM coins WHERE txid = ?1", {in.txid}, store::read_bytes)
              .value(),
          Bytes(id.begin(), id.end()));
  }
  // From the stake with index 4. Had the inheritance's 9 been noted, this would be 10.
  EXPECT_EQ(w.next_vote_index().value(), 5u);
}

TEST_F(Submissions, TheNextVoteIndexOnlyRises) {
  const OwnCoin c = put_coin(w, view, 5 * kCoin, address_lock(w, 0), 9);
  // Pairs of submitted index and expected stored value. No index leaves 0; 3 stores 4; 1 would
  // give 2, which is lower, so 4 stays; the largest index cannot be raised and is stored as it is;
  // 7 then changes nothing.
  const std::pair<std::optional<uint32_t>, uint32_t> steps[] = {
      {std::nullopt, 0}, {3, 4}, {1, 4}, {UINT32_MAX, UINT32_MAX}, {7, UINT32_MAX}};
  uint8_t n = 0;
  for (const auto& [index, want] : steps) {
    // The same coin is spent each time, but the changing output lock gives every submission its
    // own txid.
    StakeSubmission s{spending({c}, {filled(++n)}), StakeAction::Stake, 1, 0, 1, index};
    ASSERT_TRUE(submit_stake_transaction(ledger, s, source));
    EXPECT_EQ(w.next_vote_index().value(), want);
  }
  // Reads the raw bytes, to check the full four-byte width as well as the decoded number.
  EXPECT_EQ(*w.meta_value("next_vote_index").value(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- views ----

TEST_F(Submissions, CombiningIsSuggestedAboveFiveHundredWorthwhileCoinsInTheBalancesWalk) {
  // With the tip at 200, coins from height 1 are spendable, while the coinbase put in at height
  // 200 is still maturing.
  put_tip(w, 200);
  struct Case {
    uint32_t count;
    uint64_t amount;
    CombineHint want;
  };
  // Both edges: 501 coins is one over the limit and 500 is exactly at it, while 2,859 is one unit
  // below a worthwhile coin, so 501 of those count as none.
  const Case cases[] = {{501, 2'860, {501, true}}, {500, 2'860, {500, false}}, {501, 2'859, {0, false}}};
  // Runs on across the cases, so no txid repeats.
  uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_TRUE(w.db().exec("DELETE FROM coins"));
    // One database transaction around some 500 inserts; otherwise SQLite would commit each one
    // separately.
    ASSERT_TRUE(w.db().exec("BEGIN"));
    for (uint32_t i = 0; i < c.count; ++i) put_coin(w, view, c.amount, address_lock(w, 0), n++);
    // Not spendable now, so never counted: maturing, staked, spent.
    put_coin(w, view, kCoin, address_lock(w, 0), n++, 200, {}, true);
    OutputKind::Stake stake;
    put_coin(w, view, kCoin, address_lock(w, 0), n++, 10, OutputKind(stake));
    const OwnCoin spent = put_coin(w, view, kCoin, address_lock(w, 0), n++);
    // Any id in spent_txid marks the coin as spent, so its own will do.
    ASSERT_TRUE(w.db().run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?1", {spent.txid}));
    ASSERT_TRUE(w.db().exec("COMMIT"));
    // One walk gives both: the hint and the balances as the ledger's own.
    const BalancesWithHint got = balances_with_combine_hint(ledger).value();
    EXPECT_EQ(got.combine, c.want);
    EXPECT_EQ(got.balances, ledger.balances().value());
    // Small coins are left out of the hint but not out of the balance: the last case still has 501
    // * 2,859 = 1,432,359 units spendable.
    EXPECT_EQ(got.balances.spendable, c.count * c.amount);
    EXPECT_EQ(got.balances.maturing, kCoin);
    EXPECT_EQ(got.balances.staked, kCoin);
  }
}

TEST_F(Submissions, SignRequestsCheckTheAddressFirst) {
  const std::string receive = text_of(w, address_lock(w, 0)), change = text_of(w, address_lock(w, 1));
  const std::string stranger = text_of(w, filled(7));
  // The expected texts come from the message code itself, so rewording them there does not break
  // this test.
  const std::string empty = message::TextError{message::TextError::Kind::Empty}.text();
  const std::string long_text = message::TextError{message::TextError::Kind::TooLong}.text();
  struct Case {
    std::string address, text, want;  // no text wanted: accepted
  };
  // Spaces and line breaks around an address are accepted, and both receive and change addresses
  // may sign. The stranger's address with an empty text has two faults, and reporting the address
  // shows which check runs first.
  const Case cases[] = {
      {receive, "hello", ""},
      {" " + change + "\n", "I own this", ""},
      {stranger, "", "that address does not belong to this wallet"},
      {stranger, "hello", "that address does not belong to this wallet"},
      {text_of(w, w.change_address().value()), "", empty},
      {receive, "", empty},
      {receive, std::string(1'001, 'a'), long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.text.substr(0, 10));
    auto r = check_sign_request(ledger, c.address, c.text);
    if (c.want.empty())
      EXPECT_TRUE(r) << r.error().text();
    else
      EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
  // The kinds differ as well as the texts: an empty text is a Message error, but behind an address
  // that does not decode it is never reached.
  EXPECT_EQ(check_sign_request(ledger, receive, "").error().kind, WalletError::Kind::Message);
  EXPECT_EQ(check_sign_request(ledger, "tlwk1nonsense", "").error().kind, WalletError::Kind::Address);
}

// ---- the own coin's safety settings, on the sealed safety file ----

struct OwnSafety : ::testing::Test {
  TempDir dir;
  // Created through a session instead of open_wallet, because the admission below dereferences the
  // safety session and loosening a limit needs a password to check against.
  store::Wallet w = std::move(
      session::create(dir.path / "w", common::Network::Regtest, kPhrase, kPassword, KdfParams{8, 1, 1}, false)
          .value());
  WalletAdmission admission{w, *w.safety_session()};
  Ledger ledger{w, admission};

  // Loads afresh on each call, so comparing two results shows what was really saved.
  safety::SafetyState state() { return safety::load_safety(w).value(); }
  // Loads, edits and saves in one step, to set up clocks and limits that the entry points would
  // not allow directly.
  void change(const std::function<void(safety::SafetyState&)>& f) {
    safety::SafetyState st = state();
    f(st);
    ASSERT_TRUE(safety::save_safety(w, st));
  }
  // Received is 0, so the whole amount counts as gone. The id fills the txid and must differ
  // between rows.
  void sent(uint64_t amount, uint64_t time, uint8_t id) {
    ASSERT_TRUE(
        w.db().run("INSERT INTO history (txid, height, time, received, sent) VALUES (?1, 5, ?2, 0, ?3)",
                   {filled(id), time, amount}));
  }
};

TEST_F(OwnSafety, AllowanceLeftTodayCountsTheLargerOfHoldsAndHistory) {
  // The 4 held within the day and the 3 scheduled make 7. The 50 is 90,000 seconds old, past the
  // 86,400 of a day, and drops out.
  change([](safety::SafetyState& st) {
    st.chain_time = kNow;
    st.settings.daily_limit = 10 * kCoin;
    st.spends.push_back({1, kNow - 100, 4 * kCoin, filled(1), true});
    st.spends.push_back({2, kNow - 90'000, 50 * kCoin, filled(1), true});  // older than a day
    st.scheduled.push_back({3, "x", 3 * kCoin, kNow - 200, kNow + 86'000});
  });
  // History says 8, more than the 7 in holds, so 2 of the 10 remain.
  sent(8 * kCoin, kNow - 300, 1);
  EXPECT_EQ(own_left_today(ledger, kNow).value(), (Allowance{true, 2 * kCoin}));
  // History is now 28 against a limit of 10.
  sent(20 * kCoin, kNow - 300, 2);  // more than the limit: nothing left, never negative
  EXPECT_EQ(own_left_today(ledger, kNow).value(), (Allowance{true, 0}));
  // With no history the holds decide: 10 less 7 leaves 3.
  ASSERT_TRUE(w.db().exec("DELETE FROM history"));
  EXPECT_EQ(own_left_today(ledger, kNow).value(), (Allowance{true, 3 * kCoin}));
  change([](safety::SafetyState& st) { st.settings.daily_limit.reset(); });
  EXPECT_EQ(own_left_today(ledger, kNow).value(), (Allowance{false, 0}));
}

TEST_F(OwnSafety, LooseningWaitsADayAndNeedsThePasswordTighteningApplies) {
  change([](safety::SafetyState& st) {
    st.chain_time = kNow + 500;  // the later of the two clocks counts
    st.settings = {100 * kCoin, 10 * kCoin};
  });
  const safety::SafetySettings raised{200 * kCoin, 10 * kCoin};
  const safety::SafetyState before = state();
  // A missing password gives the same answer as a wrong one, and neither attempt may alter the
  // saved state.
  EXPECT_EQ(change_own_limits(ledger, raised, std::nullopt, kNow).error().text(),
            "wrong password, or the wallet file is damaged");
  EXPECT_EQ(change_own_limits(ledger, raised, "not it", kNow).error().text(),
            "wrong password, or the wallet file is damaged");
  EXPECT_EQ(state(), before);

  // The day runs from the chain's clock, 500 seconds ahead of now. Until it is over, the old
  // limits stay in force and the request waits in pending.
  EXPECT_EQ(change_own_limits(ledger, raised, kPassword, kNow).value(),
            (LimitsChange{true, kNow + 500 + 86'400}));
  EXPECT_EQ(state().settings, (safety::SafetySettings{100 * kCoin, 10 * kCoin}));
  EXPECT_EQ(state().pending, (safety::PendingChange{raised, kNow + 500 + 86'400}));

  // Lowering the limit needs no password and also drops the waiting increase. Now is the later
  // clock here, so the returned time counts from kNow + 1,000.
  EXPECT_EQ(change_own_limits(ledger, {50 * kCoin, 10 * kCoin}, std::nullopt, kNow + 1'000).value(),
            (LimitsChange{false, kNow + 1'000 + 86'400}));
  EXPECT_EQ(state().settings, (safety::SafetySettings{50 * kCoin, 10 * kCoin}));
  EXPECT_EQ(state().pending, std::nullopt);

  // Removing the large-send value loosens; the daily limit given lower still applies at once.
  EXPECT_EQ(change_own_limits(ledger, {40 * kCoin, std::nullopt}, std::nullopt, kNow).error().kind,
            WalletError::Kind::Keystore);
  EXPECT_EQ(change_own_limits(ledger, {40 * kCoin, std::nullopt}, kPassword, kNow).value().pending, true);
  // The request was split: the daily limit is already 40, while the large-send value keeps its 10
  // until the wait is over.
  EXPECT_EQ(state().settings, (safety::SafetySettings{40 * kCoin, 10 * kCoin}));
  // Once the day is over on both clocks the loosening applies.
  change([](safety::SafetyState& st) { st.chain_time = kNow + 90'000; });
  // The loosening fell due at kNow + 86,900, a day after the later clock, so 90,000 is past it on
  // both clocks. Nothing was sent, so the full 40 is left.
  EXPECT_EQ(own_left_today(ledger, kNow + 90'000).value(), (Allowance{true, 40 * kCoin}));
  EXPECT_EQ(safety::load_safety(w).value().pending.has_value(), true);  // a view never saves
}

TEST_F(OwnSafety, SchedulingAPayment) {
  const std::string to = text_of(w, filled(9));
  // The wallet has no chain time yet, but a bad address and then a zero amount are reported before
  // that.
  EXPECT_EQ(schedule_own_send(ledger, "tlwk1nonsense", kCoin, kNow).error().kind, WalletError::Kind::Address);
  EXPECT_EQ(schedule_own_send(ledger, to, 0, kNow).error().text(), "the amount must be more than zero");
  EXPECT_EQ(schedule_own_send(ledger, to, kCoin, kNow).error().text(),
            "the wallet has not synced yet; try again once it has");
  change([](safety::SafetyState& st) {
    st.chain_time = kNow;
    st.settings.daily_limit = 10 * kCoin;
  });
  sent(6 * kCoin, kNow - 10, 1);
  const safety::SafetyState before = state();
  // 6 of the 10 are already in the history, so 5 is one too many; the message names the 4 that
  // remain and nothing is saved.
  EXPECT_EQ(schedule_own_send(ledger, to, 5 * kCoin, kNow).error().text(),
            "this would go over your sending limit; you can still send 4.00000000 TLWK in the next 24 hours");
  EXPECT_EQ(state(), before);

  // Exactly the remaining 4 is accepted: the limit may be reached, just not passed.
  const safety::ScheduledSend s = schedule_own_send(ledger, to, 4 * kCoin, kNow).value();
  EXPECT_EQ(s.address, to);
  EXPECT_EQ(s.amount, 4 * kCoin);
  EXPECT_EQ(s.ready_at, kNow + 86'400);
  EXPECT_EQ(state().scheduled, (std::vector<safety::ScheduledSend>{s}));
  // The payment took the next free id, and the raised counter was saved with it, so a later one
  // cannot get the same id.
  EXPECT_EQ(state().next_id, s.id + 1);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
