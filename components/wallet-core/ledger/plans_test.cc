// Inheritance plans as the chain brings them in: plan notes found by the
// block scan, plan rows that keep their used flag, ended plans carried into
// the safety state, and a reorganisation taking a plan's start back.
#include "components/wallet-core/ledger/plans.h"

#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/safety/state.h"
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

Key33 pub_of(const store::KeySet& keys, store::KeyChain chain, uint32_t idx) {
  return *store::wallet::public_key_of(*store::wallet::derive_chain_key(keys, chain, idx));
}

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
  TempDir dir;
  store::Wallet w = store::Wallet::create(dir.path, kNet, kPhrase, "password1", kFast, false).value();

  std::string query(const std::string& sql) { return store::rows_text(w.db(), sql); }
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
  void scan(const std::vector<Transaction>& txs, uint64_t height) {
    consensus::Block b;
    b.transactions = txs;
    auto r = scan_block(w, b, height, false, 0);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string plan_rows() {
    return query("SELECT chain, idx, hex(lock), used FROM addresses WHERE chain = 3");
  }
};

Transaction spending(std::vector<OutPoint> prevs, std::vector<TxOutput> outs) {
  Transaction t;
  for (const auto& p : prevs) t.inputs.push_back(TxInput{p, {}});
  t.outputs = std::move(outs);
  return t;
}

std::string hex_upper(const Hash32& h) {
  std::string s = hex::encode(h);
  for (auto& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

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
  FakeSafety safety;
  Ledger ledger(o.w, safety);
  const auto plans = ledger.inheritance_plans().value();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].on());
  EXPECT_EQ(ledger.active_plan().value()->number, 4u);
}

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
  Owner o;
  const InheritancePlan p = plan_with(5);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  const Hash32 mine = *o.w.receive_address();
  const auto start = spending({o.have(1, 900, mine)},
                              {TxOutput{800, lock, OutputKind{}}, o.note_output(NoteKind::Start, p)});
  o.scan({start}, 9);
  const Hash32 change = *o.w.change_address();
  const auto end = spending({OutPoint{consensus::tx::txid(start), 0}},
                            {TxOutput{700, change, OutputKind{}}, o.note_output(NoteKind::End, p)});
  o.scan({end}, 10);
  EXPECT_EQ(o.plan_rows(), "3,5," + hex_upper(lock) + ",1;");
  EXPECT_EQ(o.w.load_safety().value().ended_plans, std::vector<uint32_t>{5});
  o.scan({end}, 10);
  EXPECT_EQ(o.w.load_safety().value().ended_plans, std::vector<uint32_t>{5});
  EXPECT_TRUE(o.w.held_locks().empty());
}

// Coins paid to the lock of a plan naming this wallet as heir are recorded
// and labelled, without counting as the wallet's own money.
TEST(PlanScan, CoinsAtAClaimLockAreFoundAndLabelledInheritance) {
  Owner o;
  const store::KeySet owner_keys(seed_of(kOtherPhrase), kNet);
  store::Claim c;
  c.owner_key = pub_of(owner_keys, store::KeyChain::Plan, 0);
  c.heir_key_index = 3;
  c.wait_blocks = 62;
  const Hash32 lock = *store::wallet::claim_lock(o.w.keys(), c);
  o.w.set_claims({store::ClaimEntry{c, lock}});
  ASSERT_TRUE(o.w.repair_addresses());
  Hash32 foreign{};
  foreign.fill(0x32);
  const auto paid = spending({OutPoint{foreign, 0}}, {TxOutput{600, lock, OutputKind{}}});
  o.scan({paid}, 12);
  EXPECT_EQ(o.query("SELECT amount, height FROM coins"), "600,12;");
  EXPECT_EQ(o.query("SELECT received, sent, label FROM history"), "0,0,inheritance;");
  EXPECT_EQ(o.query("SELECT chain, used FROM addresses WHERE lock = x'" + hex::encode(lock) + "'"), "5,1;");
}

// The same lock the owner's wallet computes for its plan.
TEST(PlanScan, ClaimLockEqualsTheOwnersPlanLock) {
  const store::KeySet owner(seed_of(kOtherPhrase), kNet), heir(seed_of(kPhrase), kNet);
  InheritancePlan p;
  p.number = 9;
  p.heir_key_index = 11;
  p.heir_key = pub_of(heir, store::KeyChain::Heir, 11);
  p.wait_blocks = 100;
  store::Claim c{pub_of(owner, store::KeyChain::Plan, 9), 11, 100, 0};
  EXPECT_EQ(*plan_lock(owner, p), *store::wallet::claim_lock(heir, c));
}

struct PlanChain : ::testing::Test {
  ct::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource source{chain};
  Owner o;
  FakeSafety safety;
  Ledger ledger{o.w, safety};
  ChainFollower follower{o.w};
  Hash32 ours = *o.w.receive_address();
  Hash32 theirs{0x77};

  void mine(int n, const Hash32& to, std::vector<Transaction> txs = {}) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(chain_source::testing::mine_block(chain, to, i == 0 ? txs : std::vector<Transaction>{}),
                std::nullopt);
    }
  }
  void sync() {
    auto r = follower.apply_blocks(source);
    ASSERT_TRUE(r) << r.error().text();
    ledger.drop_plan_cache();
  }
};

TEST_F(PlanChain, ReorganisationTakesThePlansStartBack) {
  mine(102, ours);
  sync();
  const InheritancePlan p = plan_with(0);
  const Hash32 lock = *plan_lock(o.w.keys(), p);
  auto move = ledger.move_all_coins(lock, PlanNote{NoteKind::Start, p});
  ASSERT_TRUE(move) << move.error().text();
  ASSERT_TRUE(ledger.note_broadcast_transaction(*move, source));
  ledger.drop_plan_cache();
  EXPECT_FALSE(ledger.inheritance_plans().value().at(0).started);
  source.forget_pending();
  mine(1, theirs, {move->transaction});
  sync();
  const uint64_t at = chain.height();
  EXPECT_EQ(o.query("SELECT height FROM plan_notes"), std::to_string(at) + ";");
  EXPECT_TRUE(ledger.inheritance_plans().value().at(0).started);
  EXPECT_EQ(o.query("SELECT COUNT(*) FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "1;");

  ASSERT_TRUE(chain.reorganise_to(chain.at(at - 1).id));
  mine(3, theirs);
  // The replaced block's transaction is back among the network's pending ones.
  ASSERT_TRUE(source.submit_tx(move->transaction));
  sync();
  EXPECT_EQ(o.query("SELECT height FROM plan_notes"), "NULL;");
  EXPECT_FALSE(ledger.inheritance_plans().value().at(0).started);
  EXPECT_EQ(o.query("SELECT COUNT(*) FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "0;");
  // The plan's row stays: its note is still the wallet's.
  EXPECT_EQ(o.plan_rows(), "3,0," + hex_upper(lock) + ",1;");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
