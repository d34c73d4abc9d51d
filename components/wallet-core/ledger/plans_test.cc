// Inheritance plans as the chain brings them in: plan notes found by the
// block scan, plan rows that keep their used flag, ended plans carried into
// the safety state, and a reorganisation taking a plan's start back.
#include "components/wallet-core/ledger/plans.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/address.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/wallet_admission.h"
#include "components/wallet-core/safety/state.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/db_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::OutPoint;
using consensus::OutputKind;
using consensus::Transaction;
using consensus::TxInput;
using consensus::TxOutput;
namespace ct = consensus::chain_testing;

constexpr auto kNet = common::Network::Regtest;
constexpr KdfParams kFast{8, 1, 1};

// Both results are dereferenced unchecked, so this suits only keys and indexes known to derive.
Key33 pub_of(const store::KeySet& keys, store::KeyChain chain, uint32_t idx) {
  return *store::wallet::public_key_of(*store::wallet::derive_chain_key(keys, chain, idx));
}

// The heir key comes from the other phrase at index 7, while the wallets under test mostly use
// kPhrase, so the plan names a different wallet as heir. The default wait of 62 is the shortest
// that prepare_plan takes on regtest.
InheritancePlan plan_with(uint32_t number, uint32_t wait = 62) {
  InheritancePlan p;
  p.number = number;
  p.wait_blocks = wait;
  p.heir_key_index = 7;
  p.heir_key = pub_of(store::KeySet(seed_of(kOtherPhrase), kNet), store::KeyChain::Heir, 7);
  p.made_at_height = 3;
  return p;
}

// A wallet with its folder, so that its safety state is real.
struct Owner {
  // Must stay above the wallet: members are built in this order and the wallet is created inside
  // the folder, then closed before the folder goes.
  TempDir dir;
  store::Wallet w = session::create(dir.path, kNet, kPhrase, "password1", kFast, false).value();

  std::string query(const std::string& sql) { return store::rows_text(w.db(), sql); }
  // The nonce is fixed by the note's kind, so the same plan and kind give the same bytes on each
  // run. The key comes from the wallet's own seed, as it must for the scan to open the note.
  Bytes sealed(NoteKind kind, const InheritancePlan& p) {
    const Secret<64> seed(w.keys().seed);
    return plan_note::seal_with_nonce(PlanNote{kind, p}, hd::plan_note_key(seed, w.network()),
                                      ByteArray<12>{static_cast<uint8_t>(kind)});
  }
  TxOutput note_output(NoteKind kind, const InheritancePlan& p) {
    TxOutput o;
    o.kind = *OutputKind::data(sealed(kind, p));
    return o;
  }
  // Writes a coin straight into the table, as if block 1 had paid it, and returns the outpoint for
  // a later input. The id fills the whole txid, so two coins in one test need different ids.
  OutPoint have(uint8_t id, uint64_t amount, const Hash32& lock) {
    TxOutput out{amount, lock, OutputKind{}};
    Bytes enc;
    consensus::tx::encode_output(enc, out);
    Hash32 txid{};
    txid.fill(id);
    EXPECT_TRUE(w.db().run(
        "INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (?1, 0, ?2, ?3, "
        "1, 0, 0, ?4)",
        {txid, amount, lock, enc}));
    return OutPoint{txid, 0};
  }
  // A failed ASSERT leaves just this helper and not the calling test, which goes on with its own
  // checks.
  void scan(const std::vector<Transaction>& txs, uint64_t height) {
    consensus::Block b;
    b.transactions = txs;
    auto r = scan_block(w, b, height, false, 0);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Chain 3 holds the locks of the wallet's plans, and idx is the plan's number.
  std::string plan_rows() {
    return query("SELECT chain, idx, hex(lock), used FROM addresses WHERE chain = 3");
  }
};

// The inputs carry nothing beside the outpoint they spend, which is enough here because the
// transactions go straight to scan_block.
Transaction spending(std::vector<OutPoint> prevs, std::vector<TxOutput> outs) {
  Transaction t;
  for (const auto& p : prevs) t.inputs.push_back(TxInput{p, {}});
  t.outputs = std::move(outs);
  return t;
}

// SQLite's hex() writes capital letters, so the expected text must too.
std::string hex_upper(const Hash32& h) {
  std::string s = hex::encode(h);
  for (auto& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// One transaction spends an own coin, pays the plan's lock and carries the start note. The scan
// must learn the lock from that note to record the 800 paid by the very same transaction.
TEST(PlanScan, OwnStartNoteRegistersThePlanAndItsCoins) {
  Owner o;
  const InheritancePlan p = plan_with(4);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  const Hash32 mine = *o.w.receive_address();
  const auto start = spending({o.have(1, 900, mine)},
                              {TxOutput{800, lock, OutputKind{}}, o.note_output(NoteKind::Start, p)});
  o.scan({start}, 9);
  EXPECT_EQ(o.query("SELECT height FROM plan_notes"), "9;");
  EXPECT_EQ(o.plan_rows(), "3,4," + hex_upper(lock) + ",1;");
  EXPECT_EQ(o.query("SELECT amount, height FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "800,9;");
  // The coin at the plan's lock is the owner's to spend, not held back.
  EXPECT_TRUE(o.w.held_locks().empty());
  // The fake knows no ended plans, so what the ledger reports here comes from the notes the scan
  // stored.
  FakeSafety safety;
  Ledger ledger(o.w, safety);
  const auto plans = ledger.inheritance_plans().value();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].on());
  EXPECT_EQ(ledger.active_plan().value()->number, 4u);
}

// The note is sealed with this wallet's own key and could be opened. It is ignored because the
// spent outpoint isn't among the wallet's coins.
TEST(PlanScan, NoteInATransactionNotSpendingOwnCoinsIsIgnored) {
  Owner o;
  const InheritancePlan p = plan_with(2);
  Hash32 foreign{};
  foreign.fill(0x31);
  o.scan({spending({OutPoint{foreign, 0}}, {o.note_output(NoteKind::Start, p)})}, 9);
  EXPECT_EQ(o.query("SELECT COUNT(*) FROM plan_notes"), "0;");
  EXPECT_EQ(o.plan_rows(), "");
}

// The end note's block rewrites the plan's row; the row stays used, and the
// ended plan is listed in the safety state once.
TEST(PlanScan, EndNoteKeepsThePlanRowUsedAndListsThePlanAsEnded) {
  // The plan is started in block 9, and block 10 spends the coin at its lock together with the end
  // note.
  Owner o;
  const InheritancePlan p = plan_with(5);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  const Hash32 mine = *o.w.receive_address();
  const auto start = spending({o.have(1, 900, mine)},
                              {TxOutput{800, lock, OutputKind{}}, o.note_output(NoteKind::Start, p)});
  o.scan({start}, 9);
  const Hash32 change = *o.w.change_address();
  // Output 0 of the start transaction is the 800 at the plan's lock, so this spend is the wallet's
  // own and its note counts.
  const auto end = spending({OutPoint{consensus::tx::txid(start), 0}},
                            {TxOutput{700, change, OutputKind{}}, o.note_output(NoteKind::End, p)});
  o.scan({end}, 10);
  EXPECT_EQ(o.plan_rows(), "3,5," + hex_upper(lock) + ",1;");
  EXPECT_EQ(safety::load_safety(o.w).value().ended_plans, std::vector<uint32_t>{5});
  // Scanning the same block a second time must not list plan 5 twice.
  o.scan({end}, 10);
  EXPECT_EQ(safety::load_safety(o.w).value().ended_plans, std::vector<uint32_t>{5});
  EXPECT_TRUE(o.w.held_locks().empty());
}

// Coins paid to the lock of a plan naming this wallet as heir are recorded
// and labelled, without counting as the wallet's own money.
TEST(PlanScan, CoinsAtAClaimLockAreFoundAndLabelledInheritance) {
  // The wallet called Owner plays the heir here; the plan belongs to the other phrase.
  Owner o;
  const store::KeySet owner_keys(seed_of(kOtherPhrase), kNet);
  store::Claim c;
  c.owner_key = pub_of(owner_keys, store::KeyChain::Plan, 0);
  c.heir_key_index = 3;
  c.wait_blocks = 62;
  const Hash32 lock = *store::wallet::claim_lock(o.w.keys(), c);
  o.w.set_claims({store::ClaimEntry{c, lock}});
  // The claim is set by hand, so its lock has to be put among the watched addresses before the
  // scan can recognise it.
  ASSERT_TRUE(o.w.repair_addresses());
  Hash32 foreign{};
  foreign.fill(0x32);
  const auto paid = spending({OutPoint{foreign, 0}}, {TxOutput{600, lock, OutputKind{}}});
  o.scan({paid}, 12);
  EXPECT_EQ(o.query("SELECT amount, height FROM coins"), "600,12;");
  // The 600 is recorded as a coin, yet the history shows nothing received until the heir claims
  // it.
  EXPECT_EQ(o.query("SELECT received, sent, label FROM history"), "0,0,inheritance;");
  // Claim locks sit on chain 5, apart from the wallet's own plans on chain 3.
  EXPECT_EQ(o.query("SELECT chain, used FROM addresses WHERE lock = x'" + hex::encode(lock) + "'"), "5,1;");
}

// The same lock the owner's wallet computes for its plan.
TEST(PlanScan, ClaimLockEqualsTheOwnersPlanLock) {
  // Each side has only its own secrets and the other's public key: the owner uses plan key 9 with
  // the heir's key, the heir uses heir key 11 with the owner's. Both must reach the same lock, or
  // the heir would watch the wrong place.
  const store::KeySet owner(seed_of(kOtherPhrase), kNet), heir(seed_of(kPhrase), kNet);
  InheritancePlan p;
  p.number = 9;
  p.heir_key_index = 11;
  p.heir_key = pub_of(heir, store::KeyChain::Heir, 11);
  p.wait_blocks = 100;
  store::Claim c{pub_of(owner, store::KeyChain::Plan, 9), 11, 100, 0};
  EXPECT_EQ(*plan_lock(owner, p), *store::wallet::claim_lock(heir, c));
}

// The plans are cached with the open wallet; a scan, an unwinding or a
// dropped own payment that changes the notes drops the cache.
TEST(PlanScan, ALedgerKeptAcrossAScanSeesThePlansItFound) {
  Owner o;
  FakeSafety safety;
  Ledger ledger(o.w, safety);
  // This first read fills the cache with an empty list. The later reads call no drop_plan_cache,
  // so they pass only if the scan and the unwinding drop it themselves.
  ASSERT_TRUE(ledger.inheritance_plans().value().empty());
  const InheritancePlan p = plan_with(4);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  const auto start = spending({o.have(1, 900, *o.w.receive_address())},
                              {TxOutput{800, lock, OutputKind{}}, o.note_output(NoteKind::Start, p)});
  o.scan({start}, 9);
  ASSERT_EQ(ledger.inheritance_plans().value().size(), 1u);
  // While the plan is on, new money is directed to its lock, so it is covered on arrival.
  EXPECT_EQ(ledger.receive_address().value(), lock);
  ASSERT_TRUE(unwind_height(o.w, 9));
  // Unwinding the block keeps the plan in the list and takes back only its started mark.
  EXPECT_FALSE(ledger.inheritance_plans().value().at(0).started);
}

// A safety state made anew (here: its file damaged) lists every plan the
// notes know as ended, so plans the user ended do not come back on.
TEST(PlanScan, AResetSafetyStateKeepsEndedPlansEnded) {
  // Both plans have start notes but no end notes. That they ended is known from the safety state
  // alone, which is the state the test then destroys.
  Owner o;
  const Hash32 mine = *o.w.receive_address();
  for (uint32_t number : {4u, 5u}) {
    const InheritancePlan p = plan_with(number);
    o.scan({spending(
               {o.have(static_cast<uint8_t>(number), 900, mine)},
               {TxOutput{800, *plan_lock(o.w.keys(), p), OutputKind{}}, o.note_output(NoteKind::Start, p)})},
           9);
  }
  auto state = safety::load_safety(o.w).value();
  state.ended_plans = {4, 5};
  ASSERT_TRUE(safety::save_safety(o.w, state));
  // The real admission is used in place of the fake, because the ended list must come from the
  // wallet's own safety file.
  WalletAdmission admission(o.w, *o.w.safety_session());
  Ledger ledger(o.w, admission);
  // Drops the cache on each call; otherwise the second check would repeat the answer from before
  // the file was damaged.
  auto ended = [&] {
    std::vector<bool> out;
    ledger.drop_plan_cache();
    const auto plans = ledger.inheritance_plans().value();
    for (const auto& p : plans) out.push_back(p.ended);
    return out;
  };
  ASSERT_EQ(ended(), (std::vector<bool>{true, true}));

  {
    // A lone brace is not complete JSON, so the state can't be read back.
    std::ofstream damaged(o.dir.path / "safety.json", std::ios::trunc);
    damaged << "{";
  }
  EXPECT_EQ(ended(), (std::vector<bool>{true, true}));
  // The new state lists 4 and 5 although no end note exists: each plan found in the notes is taken
  // as ended.
  EXPECT_EQ(safety::load_safety(o.w).value().ended_plans, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(ledger.active_plan().value(), std::nullopt);
}

// Joins a wallet to a chain held in memory. The members are built in this order, and the source,
// ledger and follower each take an earlier member, so the order matters.
struct PlanChain : ::testing::Test {
  ct::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource source{chain};
  Owner o;
  FakeSafety safety;
  Ledger ledger{o.w, safety};
  ChainFollower follower{o.w};
  Hash32 ours = *o.w.receive_address();
  Hash32 theirs{0x77};

  // The given transactions go into the first of the n blocks; the others carry none.
  void mine(int n, const Hash32& to, std::vector<Transaction> txs = {}) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(chain_source::testing::mine_block(chain, to, i == 0 ? txs : std::vector<Transaction>{}),
                std::nullopt);
    }
  }
  // The cache is dropped by hand, so these tests say nothing about when the follower would drop
  // it.
  void sync() {
    auto r = follower.apply_blocks(source);
    ASSERT_TRUE(r) << r.error().text();
    ledger.drop_plan_cache();
  }
};

TEST_F(PlanChain, ReorganisationTakesThePlansStartBack) {
  // Gives the wallet block rewards, enough of them old enough for move_all_coins to have something
  // to spend.
  mine(102, ours);
  sync();
  const InheritancePlan p = plan_with(0);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  // Calls move_all_coins directly, so the backup, wait and heir code checks of prepare_plan don't
  // apply.
  auto move = ledger.move_all_coins(lock, PlanNote{NoteKind::Start, p});
  ASSERT_TRUE(move) << move.error().text();
  ASSERT_TRUE(ledger.note_broadcast_transaction(*move, source));
  ledger.drop_plan_cache();
  // After the broadcast the plan is already known from its note, but it starts only when a block
  // holds that note.
  EXPECT_FALSE(ledger.inheritance_plans().value().at(0).started);
  // Empties the source's pending list, so that the transaction enters the chain just through the
  // block mined next.
  source.forget_pending();
  mine(1, theirs, {move->transaction});
  sync();
  const uint64_t at = chain.height();
  EXPECT_EQ(o.query("SELECT height FROM plan_notes"), std::to_string(at) + ";");
  EXPECT_TRUE(ledger.inheritance_plans().value().at(0).started);
  EXPECT_EQ(o.query("SELECT COUNT(*) FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "1;");

  // Goes back to the block before the plan's start and mines three, so the new branch ends two
  // blocks above the old one and the follower has to unwind.
  ASSERT_TRUE(chain.reorganise_to(chain.at(at - 1).id));
  mine(3, theirs);
  // The replaced block's transaction is back among the network's pending ones.
  ASSERT_TRUE(source.submit_tx(move->transaction));
  sync();
  // The note stays but loses its height, which is how a note outside any block is stored. The coin
  // at the lock goes, since no block pays it now.
  EXPECT_EQ(o.query("SELECT height FROM plan_notes"), "NULL;");
  EXPECT_FALSE(ledger.inheritance_plans().value().at(0).started);
  EXPECT_EQ(o.query("SELECT COUNT(*) FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "0;");
  // The plan's row stays: its note is still the wallet's.
  EXPECT_EQ(o.plan_rows(), "3,0," + hex_upper(lock) + ",1;");
}

// ---- the owner's and heir's operations over a wallet of stored rows ----

struct Shelf : ::testing::Test {
  // Works on rows written by hand, with no chain behind them, so each test picks its heights and
  // amounts freely. Every height in these tests is read against the fixed tip of 300.
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  consensus::CoinView view;
  uint32_t next_tx = 1;
  static constexpr uint64_t kTip = 300;
  const store::KeySet heir_keys{seed_of(kOtherPhrase), kNet};

  void SetUp() override { put_tip(w, kTip); }

  // Index 7 by default, the same heir index that plan_with writes into its plans.
  std::string heir_code(const store::KeySet& keys, uint32_t index = 7) {
    return *store::inheritance::encode_heir_code(pub_of(keys, store::KeyChain::Heir, index), index,
                                                 w.params());
  }
  // Stores a sealed note as the scan would. No height means the note is sent but not yet in a
  // block, and storing it again with a height plays its arrival.
  InheritancePlan noted(NoteKind kind, uint32_t number, std::optional<uint64_t> height,
                        std::optional<Key33> heir = std::nullopt, uint32_t wait = 90) {
    InheritancePlan p = plan_with(number, wait);
    if (heir) p.heir_key = *heir;
    const Secret<64> seed(w.keys().seed);
    const Bytes sealed = *plan_note::seal(PlanNote{kind, p}, hd::plan_note_key(seed, w.network()));
    EXPECT_TRUE(w.db().run(
        "INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, ?3)",
        {sealed, txid_of(next_tx++), height ? store::Param(*height) : store::Param(std::nullopt)}));
    // The note went in behind the ledger's back, so the plan's lock must be added to the addresses
    // and the cached plans dropped before the ledger sees it.
    EXPECT_TRUE(w.repair_addresses());
    ledger.drop_plan_cache();
    return p;
  }
  // Takes the next transaction number each time, so no two coins of a test share an outpoint. The
  // default height of 10 lies far below the tip.
  OwnCoin coin(uint64_t amount, const Hash32& lock, uint64_t height = 10, OutputKind kind = {},
               bool coinbase = false) {
    return put_coin(w, view, amount, lock, next_tx++, height, kind, coinbase);
  }
  std::string text(const WalletResult<PreparedPayment>& r) { return r ? "ok" : r.error().text(); }
};

TEST_F(Shelf, PreparingAPlanChecksBeforeItMovesTheMoney) {
  coin(5'000'000, address_lock(w, 0));
  const std::string code = heir_code(heir_keys);
  // The backup is checked first, so this refusal comes even though the code and the wait are good.
  EXPECT_EQ(text(ledger.prepare_plan(code, 62)), "confirm your recovery phrase before receiving money");
  ASSERT_TRUE(w.confirm_backup());
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string code;
    uint32_t wait;
    std::string text;
  };
  // The order counts: the cases share one wallet, and the last leaves plan notes behind that would
  // turn any later case into the same refusal.
  const Case cases[] = {
      {"wait below twice the unlock delay", [] {}, code, 61, "the wait must be at least 62 blocks"},
      {"typo", [] {}, code.substr(0, code.size() - 1) + (code.back() == 'q' ? "p" : "q"), 62,
       "that code isn't complete or has a typo"},
      {"own heir code", [] {}, heir_code(w.keys()), 62,
       "that is this wallet's own heir code; ask your heir for theirs"},
      {"numbers used up", [&] { safety.ended = {std::numeric_limits<uint32_t>::max()}; }, code, 62,
       "no plan numbers left"},
      {"a plan still ending",
       [&] {
         safety.ended.clear();
         noted(NoteKind::Start, 0, 5);
         noted(NoteKind::End, 0, std::nullopt);
       },
       code, 62, "a plan is already on, or still being set up or ended"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.set_up();
    EXPECT_EQ(text(ledger.prepare_plan(k.code, k.wait)), k.text);
    // A refused plan must not have asked the safety side for any spend.
    EXPECT_TRUE(safety.admitted.empty());
  }
}

// Numbers go on after the largest ended one even with every note gone, and
// the start note carries the plan's terms to the plan's lock.
TEST_F(Shelf, NewPlanTakesTheNextNumberAndCarriesItsStartNote) {
  ASSERT_TRUE(w.confirm_backup());
  // The whole set of checks passes here and only the money is missing, so the refusal comes from
  // the move itself.
  EXPECT_EQ(text(ledger.prepare_plan(heir_code(heir_keys), 62)), "there is no spendable money to move yet");
  coin(5'000'000, address_lock(w, 0));
  // No note mentions plan 3. The ended list alone must push the new number to 4.
  safety.ended = {3};
  auto p = ledger.prepare_plan(heir_code(heir_keys), 62);
  ASSERT_TRUE(p) << p.error().text();
  InheritancePlan want;
  want.number = 4;
  want.heir_key_index = 7;
  want.heir_key = pub_of(heir_keys, store::KeyChain::Heir, 7);
  want.wait_blocks = 62;
  // The plan is stamped with the current tip, from which the heir's watch later counts back.
  want.made_at_height = kTip;
  EXPECT_EQ(p->recipient, *plan_lock(w.keys(), want));
  const Secret<64> seed(w.keys().seed);
  std::optional<PlanNote> note;
  // The note travels as a data output of the payment that moves the money, and it opens with a key
  // derived from the seed alone.
  for (const auto& o : p->transaction.outputs)
    if (const auto* d = o.kind.get<OutputKind::Data>())
      note = plan_note::open(d->payload(), hd::plan_note_key(seed, kNet));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, NoteKind::Start);
  EXPECT_TRUE(note->terms.same_terms(want));

  // Once plan 4's end is in a block the next plan is 5.
  noted(NoteKind::Start, 4, 20);
  EXPECT_EQ(text(ledger.prepare_plan(heir_code(heir_keys), 62)),
            "a plan is already on, or still being set up or ended");
  noted(NoteKind::End, 4, 30);
  p = ledger.prepare_plan(heir_code(heir_keys), 62);
  ASSERT_TRUE(p) << p.error().text();
  // All other terms stay as they were, so the new recipient shows that the number alone changes
  // the lock.
  want.number = 5;
  EXPECT_EQ(p->recipient, *plan_lock(w.keys(), want));
}

// Tries both sides of the limit: 129,599 fails on the wait, and 129,600 gets past it to the
// missing money.
TEST(PlanWait, TestNetworkWaitIsAtLeast129600Blocks) {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db", kPhrase, common::Network::Testnet);
  FakeSafety safety;
  Ledger ledger(w, safety);
  ASSERT_TRUE(w.confirm_backup());
  const auto code = *store::inheritance::encode_heir_code(
      pub_of(store::KeySet(seed_of(kOtherPhrase), common::Network::Testnet), store::KeyChain::Heir, 1), 1,
      w.params());
  EXPECT_EQ(ledger.prepare_plan(code, 129'599).error().text(), "the wait must be at least 129600 blocks");
  // The wait passes; only the money is missing.
  EXPECT_EQ(ledger.prepare_plan(code, 129'600).error().text(), "there is no spendable money to move yet");
}

TEST_F(Shelf, OverviewSumsTheCoinsInsideAndOutsideThePlan) {
  EXPECT_FALSE(ledger.plan_overview().value());
  // A start note without a height: the plan already has an overview, though it hasn't started.
  const InheritancePlan p = noted(NoteKind::Start, 2, std::nullopt);
  auto o = ledger.plan_overview();
  ASSERT_TRUE(o && *o) << (o ? "none" : o.error().text());
  EXPECT_FALSE((*o)->started);  // still being set up
  noted(NoteKind::Start, 2, 8);
  const Hash32 lock = *plan_lock(w.keys(), p);
  OutputKind::Stake stake;
  stake.reward_lock = lock;
  // With a wait of 90 the coins from 250 and 220 can be claimed from 340 and 310, and the lower
  // height is shown. The stake from 230 gives 320 and is kept apart.
  coin(100, lock, 250);
  coin(200, lock, 220);
  coin(1'000, lock, 230, OutputKind{stake});
  coin(50, address_lock(w, 0));
  coin(70, address_lock(w, 0), 10, OutputKind{stake});
  coin(30, address_lock(w, 1), kTip, {}, true);  // a reward still maturing
  o = ledger.plan_overview();
  ASSERT_TRUE(o && *o);
  const PlanOverview& v = **o;
  EXPECT_TRUE(v.started);
  EXPECT_EQ(v.number, 2u);
  EXPECT_EQ(v.address, *common::address::encode(w.params().address_prefix, lock));
  const auto claim = *store::inheritance::decode_claim_code(v.claim_code, w.params());
  EXPECT_EQ(claim, (store::Claim{pub_of(w.keys(), store::KeyChain::Plan, 2), 7, 90, 3}));
  EXPECT_EQ(v.covered, 300u);
  EXPECT_EQ(v.claimable_from, 310u);
  EXPECT_EQ(v.covered_stakes, 1'000u);
  EXPECT_EQ(v.stakes_claimable_from, 320u);
  EXPECT_EQ(v.uncovered, 50u);
  EXPECT_EQ(v.staked_outside, 70u);
  EXPECT_EQ(v.uncovered_later, 30u);
  // On regtest the margin is a third of the wait: 310 - 30.
  EXPECT_EQ(v.refresh_from, 280u);
  // The tip is 300 and the refresh height 280, so it has been due for some time.
  EXPECT_TRUE(v.refresh_due);
}

// Two plans with start notes make no leftovers. Plan 0's money becomes one as soon as its end note
// exists, even outside a block, while the 80 at plan 1 stays out of the sum.
TEST_F(Shelf, LeftoversCountOnlyTheLocksOfEndingPlans) {
  coin(400, address_lock(w, 0));
  EXPECT_EQ(ledger.leftovers().value(), 0u);
  const InheritancePlan old = noted(NoteKind::Start, 0, 5);
  const InheritancePlan current = noted(NoteKind::Start, 1, 6);
  coin(120, *plan_lock(w.keys(), old));
  coin(80, *plan_lock(w.keys(), current));
  EXPECT_EQ(ledger.leftovers().value(), 0u);
  noted(NoteKind::End, 0, std::nullopt);
  EXPECT_EQ(ledger.leftovers().value(), 120u);
  EXPECT_EQ(ledger.plan_overview().value()->number, 1u);
}

TEST_F(Shelf, ClaimWatchStartsAThousandBlocksBeforeThePlan) {
  struct Case {
    uint32_t start;
    uint64_t from;
  };
  // The start height less 1,000: 400 stops at 0, 1,000 gives exactly 0, and 1,400 gives 400.
  for (const Case k : {Case{400, 0}, Case{1'000, 0}, Case{1'400, 400}}) {
    const auto code = *store::inheritance::encode_claim_code(
        store::Claim{pub_of(heir_keys, store::KeyChain::Plan, 0), 2, 90, k.start}, w.params());
    auto watch = ledger.begin_claim(code);
    ASSERT_TRUE(watch) << watch.error().text();
    EXPECT_EQ(watch->height, k.from) << k.start;
    EXPECT_EQ(watch->end, kTip);
    EXPECT_EQ(watch->items, std::vector<Bytes>{Bytes(watch->lock.begin(), watch->lock.end())});
  }
  // A plan of this wallet's naming itself as heir is not a claim.
  noted(NoteKind::Start, 3, 5, pub_of(w.keys(), store::KeyChain::Heir, 7));
  // The index, wait and height repeat those of the noted plan 3, so that the claim leads to that
  // plan's lock.
  const auto code = *store::inheritance::encode_claim_code(
      store::Claim{pub_of(w.keys(), store::KeyChain::Plan, 3), 7, 90, 3}, w.params());
  EXPECT_EQ(ledger.begin_claim(code).error().text(), "that is this wallet's own plan");
  EXPECT_EQ(ledger.begin_claim("tlwkclaim1x").error().text(), "that code isn't complete or has a typo");
}

// The claimed coins must leave at least 1,000 units beside the fee.
TEST_F(Shelf, ClaimPaysWhatIsLeftAfterTheFeeOrNothing) {
  store::Claim c{pub_of(heir_keys, store::KeyChain::Plan, 0), 2, 90, 0};
  const Hash32 lock = *store::wallet::claim_lock(w.keys(), c);
  w.set_claims({store::ClaimEntry{c, lock}});
  ASSERT_TRUE(w.repair_addresses());
  // The claim spends one coin through a policy and none by a plain key, hence 0 and 1; the amounts
  // below are set around this fee.
  const uint64_t fee = *estimate_fee(0, 1, kOutputBytes, kCombineRate);
  // Paid at 290 with a wait of 90, this coin is not ready at the tip of 300. It must stay out of
  // the claim below, which has a single input.
  coin(5'000, lock, kTip - 10);  // still waiting
  EXPECT_EQ(text(ledger.prepare_claim(0)), "nothing can be claimed yet");
  // Ready since 190, but the fee would leave 999, one unit short of the least payment.
  const OwnCoin ready = coin(fee + 999, lock, 100);
  EXPECT_EQ(text(ledger.prepare_claim(0)), "nothing can be claimed yet");
  // The row holds the amount twice, in its own column and inside the encoded output, so both are
  // raised together.
  ASSERT_TRUE(w.db().run("UPDATE coins SET amount = ?1 WHERE txid = ?2", {fee + 1'000, ready.txid}));
  ASSERT_TRUE(w.db().run("UPDATE coins SET output = ?1 WHERE txid = ?2",
                         {[&] {
                            Bytes b;
                            consensus::tx::encode_output(b, TxOutput{fee + 1'000, lock, OutputKind{}});
                            return b;
                          }(),
                          ready.txid}));
  auto p = ledger.prepare_claim(0);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->transaction.inputs.size(), 1u);
  EXPECT_EQ(p->transaction.outputs.size(), 1u);
  EXPECT_EQ(p->transaction.outputs[0].amount, 1'000u);
  EXPECT_EQ(p->fee, fee);
  // The coins go to the heir's own address, so the fee is all that is admitted as spent.
  EXPECT_EQ(safety.admitted.back().amount, fee);
  EXPECT_TRUE(safety.admitted.back().known);
  safety.refuse = true;
  // This text comes through as it is, which shows that prepare_claim replaces only errors of the
  // Inheritance kind.
  EXPECT_EQ(text(ledger.prepare_claim(0)), "refused");
}

// More claimable coins than one payment takes: the first claim takes 500,
// the rest stay for the next.
TEST_F(Shelf, ManyClaimableCoinsAreClaimedInPaymentsOf500) {
  store::Claim c{pub_of(heir_keys, store::KeyChain::Plan, 0), 2, 90, 0};
  const Hash32 lock = *store::wallet::claim_lock(w.keys(), c);
  w.set_claims({store::ClaimEntry{c, lock}});
  ASSERT_TRUE(w.repair_addresses());
  // One transaction around the 700 inserts spares SQLite a commit for each of them.
  ASSERT_TRUE(w.db().exec("BEGIN"));
  for (int i = 0; i < 700; ++i) coin(10'000 + i, lock, 100);
  ASSERT_TRUE(w.db().exec("COMMIT"));
  auto first = ledger.prepare_claim(0);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->transaction.inputs.size(), 500u);
  // The first payment is not broadcast, so its inputs are marked as spent by hand; otherwise the
  // second claim could pick the same coins.
  for (const auto& in : first->transaction.inputs)
    ASSERT_TRUE(w.db().run("UPDATE coins SET spent_txid = ?1 WHERE txid = ?2 AND vout = ?3",
                           {consensus::tx::txid(first->transaction), in.prev.txid, in.prev.index}));
  auto second = ledger.prepare_claim(0);
  ASSERT_TRUE(second) << second.error().text();
  // 700 less the 500 already taken: the coins cut from the first claim were still there to be
  // claimed.
  EXPECT_EQ(second->transaction.inputs.size(), 200u);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
