// Records at the tip: the cheap pre-check takes each record alone against
// the stored registry, the full check applies them in order; and a
// transaction's coins and fee at the tip.
#include "components/node/pools/tip_checks.h"

#include <gtest/gtest.h>

#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node::chain {
namespace {

namespace ct = consensus::testing;
using consensus::DelegationRecord;
using consensus::NodeAction;
using consensus::NodeRecord;
using consensus::OutPoint;
using consensus::Transaction;

// A branch whose service node (key 30) registered at height 251.
const std::vector<consensus::Block>& registered_blocks() {
  // The branch is built on the first call and then shared by reference, so growing it to height
  // 251 is paid for once. The vector is heap-allocated and never deleted, which keeps the
  // reference valid until the process ends.
  static const std::vector<consensus::Block>* b = [] {
    testing::BranchMaker m;
    m.grow_to(251);
    if (!m.failures().empty()) std::abort();
    return new std::vector<consensus::Block>(m.active_blocks());
  }();
  return *b;
}

// The record tests all get this one chain object, so a test that stored a block here would move
// the tip and the next height for the others. The tests that mine use a TemplateMiner of their
// own.
Chain& registered() {
  static Chain* c = [] {
    auto* out = new Chain(testing::memory_chain(testing::regtest_params()));
    // Each block's own time is passed as the current time, so the result does not depend on the
    // machine's clock.
    for (const auto& b : registered_blocks())
      if (!store_block(*out, b, b.header.time)) std::abort();
    return out;
  }();
  return *c;
}

const ct::TestKey kNode = ct::test_key(30);
const ct::TestKey kStaker = ct::test_key(11);
// Record signatures cover the first input of the transaction that carries them. carrying() spends
// this outpoint and both record makers hash it, so the two sides must keep using the same constant
// or the signatures stop matching.
const OutPoint kFirstInput{Hash32{7}, 1};

// A failed read and a key without a stake both give a default outpoint, not an error. The cases
// that expect a record to hold are the ones that show the stake was really found.
OutPoint stake_of(Chain& c, const Key33& voting_key) {
  const auto stakes = stakes_at_tip(c);
  if (!stakes) return {};
  for (const auto& e : stakes->entries)
    if (e.voting_key == voting_key) return e.outpoint;
  return {};
}

// These transactions go to the record checks alone, not to a pool or a block, so the input has
// nothing beyond its outpoint and the output amount is arbitrary.
Transaction carrying(std::vector<consensus::TxExtension> ext) {
  Transaction t;
  t.version = 3;
  t.inputs.push_back({kFirstInput, {}});
  t.outputs.push_back(ct::pay_output(1'000, Hash32{}));
  t.extensions = std::move(ext);
  return t;
}

// The signer is separate from the key the record names, so that a case can build a record that is
// well formed but signed by the wrong party.
consensus::TxExtension node_record(NodeAction action, const ct::TestKey& key, uint32_t sequence,
                                   uint32_t expiry, const ct::TestKey& signer) {
  NodeRecord r;
  r.action = action;
  r.node_key = key.pub;
  r.sequence = sequence;
  r.expiry = expiry;
  r.payout_lock = testing::lock_of(key.pub);
  r.commission_bps = 500;
  r.name = {'n'};
  // The hash is taken once the other fields are set, and the record is encoded only after it is
  // signed. A field changed between these steps would be encoded beside a signature made for
  // something else.
  r.signature = ct::sign(
      signer, consensus::delegation::node_record_hash(r, testing::regtest_params().magic, kFirstInput));
  consensus::TxExtension e{consensus::delegation::kNodeRecordExtension, {}};
  r.encode(e.data);
  return e;
}

// The target may be a default Key33, which makes the record an undelegation. As with node records,
// the signature is bound to the network magic and to the carrier's first input.
DelegationRecord delegation(const OutPoint& stake, const Key33& target, uint32_t sequence, uint32_t expiry,
                            const ct::TestKey& signer) {
  DelegationRecord d;
  d.stake = stake;
  d.node_key = target;
  d.sequence = sequence;
  d.expiry = expiry;
  d.signature = ct::sign(
      signer, consensus::delegation::delegate_record_hash(d, testing::regtest_params().magic, kFirstInput));
  return d;
}

consensus::TxExtension delegations(const std::vector<DelegationRecord>& list) {
  consensus::TxExtension e{consensus::delegation::kDelegationExtension, {}};
  consensus::delegation::encode_delegation_list(e.data, list);
  return e;
}

TEST(RecordPrecheck, EachRecordAloneAgainstTheStoredRegistry) {
  Chain& c = registered();
  // Heights start at 0, so the number of active blocks is the height of the next block: with the
  // tip at 251, n is 252.
  const uint32_t n = static_cast<uint32_t>(c.active().size());
  // On these parameters the same number bounds how far ahead an expiry may lie: the cases below
  // accept n + window and refuse n + window + 1.
  const uint32_t window = static_cast<uint32_t>(testing::regtest_params().voting_start_floor);
  const OutPoint stake = stake_of(c, kStaker.pub);
  // The first output of an early block gives an outpoint that the chain did create, so the case
  // about a coin that is no stake does not depend on an invented id.
  const auto early = c.load_block(c.active()[5]);
  ASSERT_TRUE(early && *early);
  const OutPoint plain{consensus::tx::txid((*early)->transactions[0]), 0};
  const ct::TestKey stranger = ct::test_key(12);
  struct Case {
    const char* name;
    std::vector<consensus::TxExtension> ext;
    bool holds;
  };
  // The node registered with sequence 1, so an update with 2 holds and one with 3 does not. Apart
  // from the bytes that do not decode, each refused delegation differs in one argument from the
  // accepted one with sequence 1 and expiry n, so its failure points at a single rule. Keep that
  // when adding cases.
  const std::vector<Case> cases = {
      {"update with the next sequence", {node_record(NodeAction::Update, kNode, 2, n + 1, kNode)}, true},
      {"update skipping a sequence", {node_record(NodeAction::Update, kNode, 3, n + 1, kNode)}, false},
      {"a second registration", {node_record(NodeAction::Register, kNode, 2, n + 1, kNode)}, false},
      {"a fresh registration needs sequence 1",
       {node_record(NodeAction::Register, stranger, 1, n, stranger)},
       true},
      {"retiring a key with no node", {node_record(NodeAction::Retire, stranger, 1, n, stranger)}, false},
      {"a node record signed by another key",
       {node_record(NodeAction::Update, kNode, 2, n, stranger)},
       false},
      {"expiry at the next height", {delegations({delegation(stake, kNode.pub, 1, n, kStaker)})}, true},
      {"expiry at the end of the window",
       {delegations({delegation(stake, kNode.pub, 1, n + window, kStaker)})},
       true},
      {"expiry past the window",
       {delegations({delegation(stake, kNode.pub, 1, n + window + 1, kStaker)})},
       false},
      {"expiry already past", {delegations({delegation(stake, kNode.pub, 1, n - 1, kStaker)})}, false},
      {"a delegation's second sequence first",
       {delegations({delegation(stake, kNode.pub, 2, n, kStaker)})},
       false},
      {"to the stake's own voting key",
       {delegations({delegation(stake, kStaker.pub, 1, n, kStaker)})},
       false},
      {"to a key with no node", {delegations({delegation(stake, stranger.pub, 1, n, kStaker)})}, false},
      {"of a coin that is no stake", {delegations({delegation(plain, kNode.pub, 1, n, kStaker)})}, false},
      {"signed by the node, not the stake",
       {delegations({delegation(stake, kNode.pub, 1, n, kNode)})},
       false},
      {"an undelegation", {delegations({delegation(stake, Key33{}, 1, n, kStaker)})}, true},
      {"records that do not decode", {{consensus::delegation::kDelegationExtension, {0xff}}}, false},
  };
  // A record that does not hold is a false value and not an error, even when its bytes do not
  // decode. An error would mean that the check itself could not be done.
  for (const Case& k : cases) {
    auto r = records_hold_at_tip(c, carrying(k.ext));
    ASSERT_TRUE(r) << k.name << ": " << r.error().text();
    EXPECT_EQ(*r, k.holds) << k.name;
  }
  // This update holds in the table above, but without an input there is no outpoint for its
  // signature to cover. Once the extension is removed as well, there is no record left to fail and
  // the answer is true.
  Transaction no_inputs = carrying({node_record(NodeAction::Update, kNode, 2, n + 1, kNode)});
  no_inputs.inputs.clear();
  EXPECT_FALSE(*records_hold_at_tip(c, no_inputs));
  no_inputs.extensions.clear();
  EXPECT_TRUE(*records_hold_at_tip(c, no_inputs));
}

TEST(RecordChecks, TheFullCheckSeesEachRecordAfterTheOnesBefore) {
  Chain& c = registered();
  const uint32_t n = static_cast<uint32_t>(c.active().size());
  const OutPoint stake = stake_of(c, kStaker.pub);
  // Either of these two records would hold alone; the second fails because the first has already
  // used sequence 1, and that refuses the whole transaction.
  const Transaction twice = carrying({delegations(
      {delegation(stake, kNode.pub, 1, n, kStaker), delegation(stake, kNode.pub, 1, n, kStaker)})});
  const Transaction once = carrying({delegations({delegation(stake, kNode.pub, 1, n, kStaker)})});
  const Transaction next = carrying({delegations({delegation(stake, Key33{}, 2, n, kStaker)})});
  // In list order: `twice` fails on its second record, `once` takes sequence 1, `next` takes 2,
  // and the last `once` offers 1 again and fails. The result is a set of ids, so the repeat puts
  // the id of `once` in it although its first copy held.
  const std::vector<Transaction> list = {twice, once, next, once};
  auto r = check_delegation_records(c, std::nullopt, list);
  ASSERT_TRUE(r) << r.error().text();
  // The repeat of `once` needs sequence 3 after `once` and `next`.
  EXPECT_EQ(*r, (std::set<consensus::Txid>{consensus::tx::txid(twice), consensus::tx::txid(once)}));
  EXPECT_TRUE(r->contains(consensus::tx::txid(twice)));
  EXPECT_TRUE(r->contains(consensus::tx::txid(once)));
  EXPECT_FALSE(r->contains(consensus::tx::txid(next)));
}

// The concentration cap divides the stake of the voter set that governs the
// next block's height (60 TLWK, so a cap of 120 with one node), not every
// stake at the tip (160 TLWK with the node's own): the node's 100 TLWK may
// take the 10 of one stake, not the 30 of the stake made at 200.
TEST(RecordChecks, TheCapDividesTheVoterSetGoverningTheNextBlock) {
  Chain& c = registered();
  const uint32_t n = static_cast<uint32_t>(c.active().size());
  auto governing = governing_voters(c, c.tip(), n, PendingOverlay{});
  ASSERT_TRUE(governing) << governing.error().text();
  // The sum is three stakes of 10 and one of 30, which makes 60. It is checked first because the
  // cap in the rest of the test is worked out from it.
  EXPECT_EQ(consensus::vote::total_stake(**governing), 3 * testing::kStakeAmount + testing::kLastStakeAmount);
  const ct::TestKey big = ct::test_key(15);
  const Transaction fits =
      carrying({delegations({delegation(stake_of(c, kStaker.pub), kNode.pub, 1, n, kStaker)})});
  const Transaction over = carrying({delegations({delegation(stake_of(c, big.pub), kNode.pub, 1, n, big)})});
  // Each transaction gets a call of its own, so the stake delegated by one does not count towards
  // the other. 100 + 10 = 110 stays within 120, while 100 + 30 = 130 does not. Were the cap taken
  // from all 160, it would be 320 and both would pass.
  for (const auto& [t, refused] : {std::pair{fits, false}, std::pair{over, true}}) {
    auto r = check_delegation_records(c, std::nullopt, std::vector<Transaction>{t});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->contains(consensus::tx::txid(t)), refused);
  }
}

// A delegation spent by a block from another pool no longer holds: the
// template leaves it and its fee out, and the store accepts the rest.
TEST(TemplateRecords, ARecordThatNoLongerHoldsIsLeftOutWithItsFee) {
  testing::TemplateMiner m;
  ASSERT_TRUE(m.feed(registered_blocks()));
  const uint32_t n = static_cast<uint32_t>(m.chain().active().size());
  const OutPoint stake = stake_of(m.chain(), kStaker.pub);
  auto coins = m.spendable();
  // The three transactions each spend a different coin, so none of them drops out because its
  // input was taken; only the shared sequence number can clash.
  ASSERT_GE(coins.size(), 3u);
  auto record_tx = [&](const std::pair<OutPoint, consensus::Coin>& coin, const Key33& target, uint64_t fee) {
    Transaction t;
    t.version = 3;
    t.outputs.push_back(ct::pay_output(coin.second.output.amount - fee, m.payout()));
    DelegationRecord d;
    d.stake = stake;
    d.node_key = target;
    d.sequence = 1;
    // The first block takes height n and the template under test is for n + 1, so this expiry is
    // still good there. The stale record therefore fails on its sequence and not on its age.
    d.expiry = n + 1;
    // The record is signed for coin.first before the wallet signs the transaction with that coin,
    // so both calls must be given the same one.
    d.signature = ct::sign(
        kStaker, consensus::delegation::delegate_record_hash(d, testing::regtest_params().magic, coin.first));
    t.extensions.push_back(delegations({d}));
    return m.wallet().sign(t, {coin});
  };
  // Both records carry sequence 1 for the same stake. The pool accepts this one because the other
  // is not yet in a block.
  const Transaction stale = record_tx(coins[0], kNode.pub, 7'000);
  const Transaction payment = m.pay(coins[1], 10'000, 3'000);
  ASSERT_TRUE(m.mempool().admit(stale, m.chain()));
  ASSERT_TRUE(m.mempool().admit(payment, m.chain()));

  // Another pool's block takes the stake's first sequence number.
  Mempool other;
  ASSERT_TRUE(other.admit(record_tx(coins[2], Key33{}, 2'000), m.chain()));
  const uint64_t tip_time = m.chain().index_entry(m.chain().tip())->header.time;
  const uint64_t now = tip_time + testing::regtest_params().vote_wait_cap_secs;
  auto first = build_block_template(m.chain(), other, m.payout(), now, {}, 0, {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->transactions.size(), 2u);
  ASSERT_TRUE(consensus::pow::grind_nonce(first->header, testing::regtest_params()));
  ASSERT_TRUE(store_block(m.chain(), *first, now));

  const uint64_t later = now + testing::regtest_params().vote_wait_cap_secs;
  auto b = m.build(later);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->transactions.size(), 2u);
  EXPECT_EQ(b->transactions[1], payment);
  const auto& cb = b->transactions.front().outputs;
  // The coinbase can claim the fees of included transactions only. Here that is the 3,000 of
  // `payment`; if the 7,000 of `stale` were still counted, the sum would not match the reward
  // worked out below.
  uint64_t paid = 0;
  for (const auto& o : cb) paid += o.amount;
  auto reward = reward_on_tip(m.chain(), b->votes, 3'000);
  ASSERT_TRUE(reward);
  EXPECT_EQ(paid, reward->total);
  // The template comes without proof of work, so the nonce is ground into a copy, which is what
  // the store receives.
  auto r = store_block(
      m.chain(),
      [&] {
        consensus::Block g = *b;
        if (!consensus::pow::grind_nonce(g.header, testing::regtest_params())) std::abort();
        return g;
      }(),
      later);
  ASSERT_TRUE(r) << r.error().text();
}

// A node key registers again with the sequence its retirement left as a
// tombstone, plus one. The first block of the next registry day clears the
// tombstone, so a registration that holds on the day's last block does not
// hold in a block at the day's first height: the template leaves it out and
// the store takes the template.
TEST(TemplateRecords, RecordsMeetTheRegistryAfterTheNextBlocksEpochStep) {
  testing::TemplateMiner m;
  ASSERT_TRUE(m.feed(registered_blocks()));
  const consensus::Params& p = testing::regtest_params();
  // The coin and the height are read again on each call, because the test mines between the
  // retirement and the new registration. A retirement leaves the payout lock, commission and name
  // at their defaults.
  auto node_tx = [&](NodeAction action, uint32_t sequence) {
    const auto coin = m.spendable().at(0);
    const uint32_t n = static_cast<uint32_t>(m.chain().active().size());
    NodeRecord r;
    r.action = action;
    r.node_key = kNode.pub;
    r.sequence = sequence;
    r.expiry = n + 1;
    if (action != NodeAction::Retire) {
      r.payout_lock = testing::lock_of(kNode.pub);
      r.commission_bps = 500;
      r.name = {'n'};
    }
    r.signature = ct::sign(kNode, consensus::delegation::node_record_hash(r, p.magic, coin.first));
    Transaction t;
    t.version = 3;
    t.outputs.push_back(ct::pay_output(coin.second.output.amount - 5'000, m.payout()));
    consensus::TxExtension e{consensus::delegation::kNodeRecordExtension, {}};
    r.encode(e.data);
    t.extensions.push_back(std::move(e));
    return m.wallet().sign(t, {coin});
  };
  // The overlay is empty, so this reports what the stored registry holds and not what a coming
  // block would leave. The diff is dropped, so asking changes nothing.
  auto tombstone = [&]() -> std::optional<uint32_t> {
    deleg::RegistryOverlay none;
    deleg::RegistryView view(m.chain().store(), none);
    auto t = view.tombstone(kNode.pub);
    (void)std::move(view).into_diff();
    return t;
  };
  auto retire = m.mempool().admit(node_tx(NodeAction::Retire, 2), m.chain());
  ASSERT_TRUE(retire) << retire.error().text();
  ASSERT_TRUE(m.mine(1));
  // The next day's first block retires the node; stop on that day's last block.
  const uint64_t day = p.voting_start_floor;
  // As an example with a day of 100 blocks and 253 active blocks: (253 / 100 + 2) * 100 = 400.
  // With the tip at 252, mining 400 - 1 - 252 = 147 blocks passes the step at 300 and ends at tip
  // 399, so the next block is the first of a new day.
  const uint64_t next_day = (m.chain().active().size() / day + 2) * day;
  ASSERT_TRUE(m.mine(next_day - 1 - m.chain().tip_height()));
  ASSERT_EQ(m.chain().active().size(), next_day);
  ASSERT_EQ(tombstone(), std::optional<uint32_t>(2)) << "the retirement left no tombstone";

  const Transaction again = node_tx(NodeAction::Register, 3);
  const consensus::Txid id = consensus::tx::txid(again);
  auto admitted = m.mempool().admit(again, m.chain());
  ASSERT_TRUE(admitted) << "the registration does not hold on the tip: " << admitted.error().text();
  // Without a next block there is no epoch step, so the tombstone still stands at 2 and sequence 3
  // follows it.
  auto plain = check_delegation_records(m.chain(), std::nullopt, std::vector<Transaction>{again});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->contains(id));
  const uint64_t now = m.next_now();
  // With a next block given, its epoch step comes first and clears the tombstone. The key then
  // counts as fresh and would need sequence 1, so the same transaction is refused.
  auto in_block = check_delegation_records(m.chain(), NextBlock{{}, now}, std::vector<Transaction>{again});
  ASSERT_TRUE(in_block) << in_block.error().text();
  EXPECT_TRUE(in_block->contains(id));

  auto b = m.build(now);
  ASSERT_TRUE(b) << b.error().text();
  // Only the coinbase is left in the block.
  EXPECT_EQ(b->transactions.size(), 1u) << "the registration went into the template";
  ASSERT_TRUE(m.submit(std::move(*b), now));
  EXPECT_EQ(tombstone(), std::nullopt);
  EXPECT_FALSE(m.mempool().contains(id)) << "the pool kept a registration that no longer holds";
}

}  // namespace
}  // namespace tallwick::node::chain
