// A regtest chain of more than 200 blocks built block by block under every
// rule: coinbases in reward order, spends, stakes with BLS deposits, votes,
// epoch steps, a reorganisation, and broken variants of one block.
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/key_wallet_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

using chain_testing::BlockPlan;
using chain_testing::Chain;
using chain_testing::lock_of;
using chain_testing::Stored;
using Wallet = chain_testing::KeyWallet;
using testing::TestKey;

const Params& regtest() { return Params::for_network(Network::Regtest); }

constexpr uint64_t kFee = 1'000;
constexpr uint64_t kStakeAmount = 1'000'000'000;
constexpr uint64_t kNodeStakeAmount = 10'000'000'000;  // the registry's least self-stake
// The stake made at 200 is larger, so that the voter set governing the
// node's first delegation (60 TLWK: its cap twice that with one node) holds
// the node's own 100 TLWK and one 10 TLWK delegation, and no 30 more.
constexpr uint64_t kLastStakeAmount = 3 * kStakeAmount;
constexpr uint64_t kNodeHeight = 250;
constexpr uint64_t kSlashHeight = 259;  // a block with evidence against a validator                  // node
                                        // stake, then registration, then a delegation
constexpr uint64_t kChainHeight = 262;  // the next block carries an attestation

uint64_t total_of(const std::vector<std::pair<OutPoint, Coin>>& coins) {
  uint64_t t = 0;
  for (const auto& c : coins) t += c.second.output.amount;
  return t;
}

// A stake output with its deposit signed by the finality key.
TxOutput stake_output(const TestKey& owner, const ffg_testing::TestBlsKey& fk, uint64_t amount) {
  OutputKind::Stake s;
  s.voting_key = owner.pub;
  s.reward_lock = lock_of(owner.pub);
  s.finality_key = fk.pub;
  const Hash32 lock = lock_of(owner.pub);
  const auto msg = tx::deposit_message(fk.pub, lock, s.reward_lock, amount);
  s.deposit_signature = ffg::bls_sign(fk.sk(), ffg_signing_hash(regtest(), "deposit", msg));
  return TxOutput{amount, lock, OutputKind{s}};
}

struct Built {
  std::unique_ptr<Chain> chain;
  Wallet wallet;
  TestKey miner, payee;
  std::vector<TestKey> stakers;
  std::vector<std::string> failures;  // every refusal met while building
  std::vector<uint64_t> stake_heights;
  std::vector<uint64_t> voted_heights;
  std::vector<uint64_t> paid_voter_heights;  // coinbases with staking payouts
  uint64_t in_block_chain_height = 0;        // a block whose second spend uses the first's output
  uint64_t cancelled_stake_height = 0;       // a stake whose block the next one cancels
  TestKey node;                              // the service node's key
  OutPoint delegated_stake;
  OutPoint cancelled_stake;
  // The reorganisation.
  uint64_t fork_height = 0;
  BlockId old_tip{}, new_tip{};
  Hash32 old_tip_ffg_root{}, old_tip_stake_root{};
  CoinView old_tip_coins;
  bool back_on_old_tip = false;
  bool on_new_tip = false;
};

Built& built();

// Appends one block; records the refusal when there is one.
bool append(Built& b, BlockPlan plan) {
  Chain& c = *b.chain;
  if (plan.finder_lock == Hash32{}) plan.finder_lock = lock_of(b.miner.pub);
  const Block blk = c.make_block(plan);
  auto r = c.store_and_connect(blk);
  if (!r) b.failures.push_back("height " + std::to_string(c.height() + 1) + ": " + r.error().text());
  return r.has_value();
}

// The plan of an ordinary block at the tip: three votes once the stakes are in
// the voters' snapshot, else the vote wait.
BlockPlan plain_plan(Built& b) {
  const Chain& c = *b.chain;
  BlockPlan plan;
  const uint64_t h = c.height() + 1;
  const StakeSet voters = c.voters_at(c.tip(), h);
  const auto sign = [&](const Key33& k, const Hash32& m) { return b.wallet.sign_vote(k, m); };
  plan.time_step = 60;
  if (voters.snapshot) plan.votes = c.make_votes(plan.time_step, sign);
  if (voters.snapshot && plan.votes.size() < 3) {
    // Too few voters left (a burned one no longer votes): wait out the vote cap.
    plan.time_step = c.params().vote_wait_cap_secs;
    plan.votes = c.make_votes(plan.time_step, sign);
  }
  if (auto a = c.make_attestation(
          [&](const BlsKey48& k, const Hash32& m) { return b.wallet.sign_finality(k, m); }))
    plan.attestations.push_back(*a);
  return plan;
}

Transaction payment(const Wallet& w, const std::vector<std::pair<OutPoint, Coin>>& ins, const Hash32& to,
                    uint64_t amount, const Hash32& change) {
  Transaction t;
  t.outputs.push_back(testing::pay_output(amount, to));
  t.outputs.push_back(testing::pay_output(total_of(ins) - amount - kFee, change));
  return w.sign(t, ins);
}

// Funds from the miner's oldest coins covering `amount` and the fee.
std::vector<std::pair<OutPoint, Coin>> funds(const Built& b, uint64_t amount) {
  std::vector<std::pair<OutPoint, Coin>> coins;
  for (const auto& coin : b.wallet.coins_of(*b.chain, b.miner, {})) {
    if (total_of(coins) >= amount + kFee) break;
    coins.push_back(coin);
  }
  return coins;
}

// A version-3 payment to the miner carrying one record extension, with the
// record signed over the transaction's first input.
template <class MakeExtension>
Transaction record_tx(const Built& b, MakeExtension&& make) {
  const auto coins = funds(b, 1);
  Transaction t;
  t.version = 3;
  t.outputs.push_back(testing::pay_output(total_of(coins) - kFee, lock_of(b.miner.pub)));
  t.extensions.push_back(make(coins.at(0).first));
  return b.wallet.sign(t, coins);
}

Transaction register_node(const Built& b, uint64_t height) {
  return record_tx(b, [&](const OutPoint& first) {
    NodeRecord r;
    r.action = NodeAction::Register;
    r.node_key = b.node.pub;
    r.sequence = 1;
    r.expiry = static_cast<uint32_t>(height + 5);
    r.payout_lock = lock_of(b.node.pub);
    r.commission_bps = 500;
    r.name = {'n', 'o', 'd', 'e'};
    r.signature = testing::sign(b.node, delegation::node_record_hash(r, regtest().magic, first));
    TxExtension e{delegation::kNodeRecordExtension, {}};
    r.encode(e.data);
    return e;
  });
}

Transaction delegate(const Built& b, uint64_t height, const OutPoint& stake, const TestKey& owner,
                     uint32_t sequence) {
  return record_tx(b, [&](const OutPoint& first) {
    DelegationRecord d;
    d.stake = stake;
    d.node_key = b.node.pub;
    d.sequence = sequence;
    d.expiry = static_cast<uint32_t>(height + 5);
    d.signature = testing::sign(owner, delegation::delegate_record_hash(d, regtest().magic, first));
    TxExtension e{delegation::kDelegationExtension, {}};
    delegation::encode_delegation_list(e.data, {d});
    return e;
  });
}

OutPoint stake_outpoint(const Chain& c, const Key33& voting_key) {
  for (const StakeEntry& e : c.tip().state.stakes.entries)
    if (e.voting_key == voting_key) return e.outpoint;
  return {};
}

void build_chain(Built& b) {
  b.chain = std::make_unique<Chain>(regtest());
  b.miner = testing::test_key(1);
  b.payee = testing::test_key(2);
  b.wallet.add(b.miner);
  b.wallet.add(b.payee);
  b.node = testing::test_key(30);
  b.wallet.add(b.node);
  for (uint32_t i = 0; i < 5; ++i) {
    b.stakers.push_back(testing::test_key(11 + i));
    b.wallet.add(b.stakers.back());
    const auto fk = ffg_testing::bls_key(21 + i);
    b.wallet.finality[fk.pub] = fk;
  }
  {
    const auto fk = ffg_testing::bls_key(40);
    b.wallet.finality[fk.pub] = fk;
  }
  Chain& c = *b.chain;
  const Hash32 miner_lock = lock_of(b.miner.pub);
  std::size_t next_staker = 0;
  while (c.height() < kChainHeight - 6 && b.failures.empty()) {
    const uint64_t h = c.height() + 1;
    BlockPlan plan = plain_plan(b);
    std::set<OutPoint> used;
    // The stake at 200 keeps three voters once evidence burns the one from 110.
    if ((h == 103 || h == 107 || h == 110 || h == 150 || h == 200) && next_staker < b.stakers.size()) {
      // Matured coinbases fund one stake, with change.
      const uint64_t amount = h == 200 ? kLastStakeAmount : kStakeAmount;
      std::vector<std::pair<OutPoint, Coin>> coins;
      for (const auto& coin : b.wallet.coins_of(c, b.miner, used)) {
        if (total_of(coins) >= amount + kFee) break;
        coins.push_back(coin);
      }
      Transaction t;
      t.outputs.push_back(
          stake_output(b.stakers[next_staker], ffg_testing::bls_key(21 + next_staker), amount));
      t.outputs.push_back(testing::pay_output(total_of(coins) - amount - kFee, miner_lock));
      plan.transactions.push_back(b.wallet.sign(t, coins));
      b.stake_heights.push_back(h);
      ++next_staker;
    } else if (h == 104) {
      const auto coins = b.wallet.coins_of(c, b.miner, used);
      plan.transactions.push_back(
          payment(b.wallet, {coins.at(0)}, lock_of(b.payee.pub), 100'000'000, miner_lock));
    } else if (h == 112) {
      // The second spend takes the first one's change within the block.
      const auto coins = b.wallet.coins_of(c, b.payee, used);
      Transaction first = payment(b.wallet, {coins.at(0)}, miner_lock, 40'000'000, lock_of(b.payee.pub));
      const Txid first_id = tx::txid(first);
      const Coin change{first.outputs[1], h, false};
      Transaction second =
          payment(b.wallet, {{OutPoint{first_id, 1}, change}}, miner_lock, 20'000'000, lock_of(b.payee.pub));
      plan.transactions = {first, second};
      b.in_block_chain_height = h;
    } else if (h == kNodeHeight) {
      // The service node's own stake, large enough to register.
      const auto coins = funds(b, kNodeStakeAmount);
      Transaction t;
      t.outputs.push_back(stake_output(b.node, ffg_testing::bls_key(40), kNodeStakeAmount));
      t.outputs.push_back(testing::pay_output(total_of(coins) - kNodeStakeAmount - kFee, miner_lock));
      plan.transactions.push_back(b.wallet.sign(t, coins));
    } else if (h == kNodeHeight + 1) {
      plan.transactions.push_back(register_node(b, h));
    } else if (h == kNodeHeight + 2) {
      b.delegated_stake = stake_outpoint(c, b.stakers[0].pub);
      plan.transactions.push_back(delegate(b, h, b.delegated_stake, b.stakers[0], 1));
    } else if (h == 151) {
      // Three cancelling votes, and nothing but the coinbase.
      plan.votes = c.make_votes(
          plan.time_step, [&](const Key33& k, const Hash32& m) { return b.wallet.sign_vote(k, m); }, 0);
      b.cancelled_stake_height = h - 1;
      b.cancelled_stake = OutPoint{tx::txid(c.tip().block.transactions[1]), 0};
    }
    if (!append(b, plan)) break;
    const Stored& tip = c.tip();
    if (!tip.block.votes.empty()) b.voted_heights.push_back(h);
    if (tip.block.transactions[0].outputs.size() > 3 ||
        (tip.block.transactions[0].outputs.size() == 3 &&
         tip.block.transactions[0].outputs[2].lock != miner_lock))
      b.paid_voter_heights.push_back(h);
  }
  if (!b.failures.empty()) return;

  // A reorganisation: three blocks back, a longer branch of four, there and back.
  b.fork_height = c.height() - 3;
  b.old_tip = c.tip().id;
  b.old_tip_ffg_root = c.tip().state.ffg.root();
  b.old_tip_stake_root = c.tip().block.header.stake_root;
  b.old_tip_coins = c.tip().state.coins;
  if (auto r = c.reorganise_to(c.at(b.fork_height).id); !r)
    b.failures.push_back("back to fork: " + r.error().text());
  for (int i = 0; i < 4 && b.failures.empty(); ++i) {
    BlockPlan plan = plain_plan(b);
    plan.finder_lock = lock_of(b.payee.pub);
    plan.time_step += 1;  // a different block from the old branch's
    append(b, plan);
  }
  b.new_tip = c.tip().id;
  if (auto r = c.reorganise_to(b.old_tip); !r) b.failures.push_back("back to old tip: " + r.error().text());
  b.back_on_old_tip = c.tip().id == b.old_tip && c.tip().state.ffg.root() == b.old_tip_ffg_root &&
                      c.tip().state.coins == b.old_tip_coins;
  if (auto r = c.reorganise_to(b.new_tip); !r) b.failures.push_back("to new tip: " + r.error().text());
  b.on_new_tip = c.tip().id == b.new_tip;

  while (c.height() < kChainHeight && b.failures.empty()) {
    BlockPlan plan = plain_plan(b);
    if (c.height() + 1 == kSlashHeight) {
      // Evidence that the third staker's finality key voted for two targets.
      const auto k = ffg_testing::bls_key(23);
      const uint64_t epoch = kSlashHeight / c.params().ffg_epoch_length - 1;
      // Its stake's deposit already proved the key, so no inline proof.
      plan.evidence.push_back(ffg_testing::double_vote({k}, {k}, epoch, epoch));
    }
    append(b, plan);
  }
}

Built& built() {
  static Built* b = [] {
    auto* out = new Built;
    build_chain(*out);
    return out;
  }();
  return *b;
}

TEST(RegtestChain, EveryBlockPassesEveryRule) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  EXPECT_GE(b.chain->height(), kChainHeight);
  EXPECT_EQ(b.chain->undo_mismatches(), 0u);
}

TEST(RegtestChain, CarriesStakesVotesAndPayouts) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& c = *b.chain;
  EXPECT_EQ(b.stake_heights.size(), 5u);
  // With the service node's, less the stake whose block was cancelled and
  // the one evidence burned.
  EXPECT_EQ(c.tip().state.stakes.entries.size(), 4u);
  ASSERT_FALSE(b.voted_heights.empty());
  // Voting begins once the stakes are old enough for the snapshot that
  // governs the voted block's height: 120's, for the blocks from 130.
  EXPECT_EQ(b.voted_heights.front(), 131u);
  for (uint64_t h = b.voted_heights.front(); h <= c.height(); ++h)
    EXPECT_GE(c.at(h).block.votes.size(), h > kSlashHeight ? 2u : 3u) << "height " << h;
  EXPECT_FALSE(b.paid_voter_heights.empty());
  EXPECT_NE(b.in_block_chain_height, 0u);
  // The stakes reached the finality state as validators through the epoch
  // steps, all but the one whose block was cancelled (the burned one stays
  // listed, exiting). The service node's stake is still ageing: a stake, not
  // yet a validator.
  EXPECT_EQ(c.tip().state.ffg.validators.size(), 4u);
  EXPECT_EQ(c.tip().state.ffg.stakes.size(), 5u);
  const FfgState& ffg = c.tip().state.ffg;
  std::size_t attestations = 0;
  for (uint64_t h = 1; h <= c.height(); ++h) attestations += c.at(h).block.attestations.size();
  // Committees attested their slots, so finality is on and follows the tip
  // closely, at this chain's checkpoints (with four validators the slots a
  // committee misses hold it two epochs behind).
  EXPECT_GT(attestations, 30u);
  EXPECT_EQ(ffg.finality_active, 1);
  const uint64_t L = c.params().ffg_epoch_length;
  const uint64_t tip_epoch = c.height() / L;
  EXPECT_GE(ffg.current_justified.epoch + 2, tip_epoch);
  EXPECT_GE(ffg.finalized.epoch + 4, tip_epoch);
  EXPECT_EQ(ffg.finalized.block, c.at(ffg.finalized.epoch * L).id);
  EXPECT_EQ(ffg.current_justified.block, c.at(ffg.current_justified.epoch * L).id);
}

TEST(RegtestChain, RegistersANodeAndDelegatesToIt) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& c = *b.chain;
  const DelegationState& before = c.at(kNodeHeight).state.registry;
  const DelegationState& registered = c.at(kNodeHeight + 1).state.registry;
  const DelegationState& delegated = c.at(kNodeHeight + 2).state.registry;
  EXPECT_FALSE(before.service_node(b.node.pub).has_value());
  const auto entry = registered.service_node(b.node.pub);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->sequence, 1u);
  EXPECT_EQ(entry->commission_bps, 500);
  EXPECT_TRUE(entry->joining);
  EXPECT_FALSE(registered.find_pending(b.delegated_stake).has_value());
  const auto pending = delegated.find_pending(b.delegated_stake);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->sequence, 1u);
  EXPECT_EQ(pending->change, PendingChange::Delegate);
  EXPECT_EQ(pending->target, b.node.pub);
  // The node's weight is its own stake and the delegated one.
  const DelegationWeights& w = c.at(kNodeHeight + 2).state.weights;
  EXPECT_EQ(w.self_weight(b.node.pub), kNodeStakeAmount);
  EXPECT_EQ(w.node_weight(b.node.pub), kNodeStakeAmount + kStakeAmount);
  // The cap divides the voter set governing the block's height, which the
  // node's own young stake is not yet in: 60 TLWK, a cap of 120 with one node.
  const StakeSet& governing = c.governing_at(c.at(kNodeHeight + 1), kNodeHeight + 2);
  EXPECT_EQ(vote::total_stake(governing), 3 * kStakeAmount + kLastStakeAmount);
  EXPECT_EQ(delegation::concentration_cap(vote::total_stake(governing), 1),
            2 * (3 * kStakeAmount + kLastStakeAmount));
  EXPECT_LE(w.node_weight(b.node.pub), delegation::concentration_cap(vote::total_stake(governing), 1));
  // Each record moved the registry root the stake root commits to.
  const auto root = [](const DelegationState& s) {
    return delegation::registry_root(delegation::registry_summary(s)).first;
  };
  EXPECT_NE(root(before), root(registered));
  EXPECT_NE(root(registered), root(delegated));
}

TEST(RegtestChain, EvidenceBansTheKeyAndBurnsItsStake) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& c = *b.chain;
  const BlsKey48 key = ffg_testing::bls_key(23).pub;
  const Stored& before = c.at(kSlashHeight - 1);
  const Stored& slashing = c.at(kSlashHeight);
  EXPECT_FALSE(before.state.ffg.banned.contains(key));
  EXPECT_TRUE(slashing.state.ffg.banned.contains(key));
  ASSERT_EQ(slashing.undo.burns.size(), 1u);
  EXPECT_EQ(slashing.undo.burns[0].amount, kStakeAmount);
  OutPoint burned{};
  for (const StakeEntry& e : before.state.stakes.entries)
    if (e.voting_key == b.stakers[2].pub) burned = e.outpoint;
  EXPECT_EQ(slashing.undo.burns[0].outpoint, burned);
  EXPECT_EQ(slashing.state.ffg.burned_total, before.state.ffg.burned_total + kStakeAmount);
  // The burned stake leaves the coins and the stakes, and comes back only
  // when the block is taken back.
  EXPECT_TRUE(before.state.coins.contains(burned));
  EXPECT_FALSE(slashing.state.coins.contains(burned));
  EXPECT_EQ(stake_outpoint(c, b.stakers[2].pub), OutPoint{});
  ASSERT_EQ(slashing.undo.burned.size(), 1u);
  EXPECT_EQ(slashing.undo.burned[0].outpoint, burned);
  EXPECT_FALSE(slashing.undo.burned[0].same_block);
  // And it votes no more.
  for (uint64_t h = kSlashHeight + 1; h <= c.height(); ++h)
    for (const Vote& v : c.at(h).block.votes) EXPECT_NE(v.voter, burned) << h;
  EXPECT_TRUE(c.tip().state.ffg.banned.contains(key));
}

TEST(RegtestChain, CancellingVotesTakeBackTheParentsStake) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& c = *b.chain;
  ASSERT_NE(b.cancelled_stake_height, 0u);
  const Stored& parent = c.at(b.cancelled_stake_height);
  const Stored& child = c.at(b.cancelled_stake_height + 1);
  EXPECT_EQ(child.outcome, VoteOutcome::CancelsParent);
  EXPECT_EQ(child.block.transactions.size(), 1u);
  EXPECT_TRUE(parent.state.ffg.stakes.contains(b.cancelled_stake));
  EXPECT_FALSE(child.state.ffg.stakes.contains(b.cancelled_stake));
  EXPECT_FALSE(c.tip().state.ffg.stakes.contains(b.cancelled_stake));
  // The parent's whole body goes: the coins it made leave the coin set and
  // its stakes, the coins it spent come back, and its creation is undone.
  const Stored& grandparent = c.at(b.cancelled_stake_height - 1);
  ASSERT_GT(parent.block.transactions.size(), 1u);
  for (std::size_t i = 0; i < parent.block.transactions.size(); ++i) {
    const Transaction& t = parent.block.transactions[i];
    const Txid id = tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) {
      EXPECT_TRUE(parent.state.coins.contains(OutPoint{id, k}));
      EXPECT_FALSE(child.state.coins.contains(OutPoint{id, k}));
    }
    for (const TxInput& in : t.inputs) {
      EXPECT_FALSE(parent.state.coins.contains(in.prev));
      ASSERT_TRUE(child.state.coins.contains(in.prev));
      EXPECT_EQ(child.state.coins.at(in.prev), grandparent.state.coins.at(in.prev));
    }
  }
  EXPECT_EQ(child.state.stakes, grandparent.state.stakes);
  uint64_t child_pays = 0;
  for (const TxOutput& o : child.block.transactions[0].outputs) child_pays += o.amount;
  EXPECT_EQ(child.state.created, grandparent.state.created + child_pays);
}

TEST(RegtestChain, CreatedTotalMatchesTheCoinbases) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& c = *b.chain;
  uint64_t created = 0, parent_created = 0;
  for (uint64_t h = 1; h <= c.height(); ++h) {
    const Block& blk = c.at(h).block;
    uint64_t out = 0, fees = 0;
    for (const TxOutput& o : blk.transactions[0].outputs) out += o.amount;
    fees = (blk.transactions.size() - 1) * kFee;
    // A block that cancels its parent takes back what the parent created.
    if (c.at(h).outcome == VoteOutcome::CancelsParent) created -= parent_created;
    parent_created = out - fees;
    created += out - fees;
    EXPECT_EQ(c.at(h).state.created, created) << "height " << h;
  }
  EXPECT_LE(created, subsidy::issued_through(c.height(), c.params()));
}

TEST(RegtestChain, ReorganisationUndoesAndReplays) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  EXPECT_TRUE(b.back_on_old_tip);
  EXPECT_TRUE(b.on_new_tip);
  EXPECT_NE(b.old_tip, b.new_tip);
  const Chain& c = *b.chain;
  // The new branch is the active chain from the fork point on.
  const Stored* nt = c.find(b.new_tip);
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(c.at(nt->height).id, b.new_tip);
  EXPECT_EQ(nt->height, b.fork_height + 4);
  EXPECT_EQ(c.undo_mismatches(), 0u);
}

// A chain that keeps coins at its tip only, updated in place, accepts the
// same blocks (payments, stakes, a cancelling block, burning evidence) into
// the same states as one that keeps every state; a block it refuses leaves
// the tip's coins as they were.
TEST(RegtestChain, CoinsKeptInPlaceFollowTheKeptStates) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  const Chain& kept = *b.chain;
  Chain c(kept.params());
  c.keep_tip_coins_only();
  for (uint64_t h = 1; h <= kept.height(); ++h) {
    const Stored& want = kept.at(h);
    auto r = c.store_and_connect(want.block);
    ASSERT_TRUE(r) << "height " << h << ": " << r.error().text();
    const Stored& got = c.tip();
    EXPECT_TRUE(got.state.coins == want.state.coins) << "height " << h;
    EXPECT_TRUE(got.state.stakes == want.state.stakes) << "height " << h;
    EXPECT_EQ(got.state.ffg.root(), want.state.ffg.root()) << "height " << h;
    EXPECT_EQ(got.state.created, want.state.created) << "height " << h;
    EXPECT_EQ(got.undo.spent, want.undo.spent) << "height " << h;
  }
  const CoinView before = c.tip().state.coins;
  EXPECT_FALSE(c.store_and_connect(kept.at(kept.height()).block));
  EXPECT_TRUE(c.tip().state.coins == before);
  EXPECT_EQ(c.height(), kept.height());
}

// ---- broken variants of one block ----

struct Variant {
  std::string name;
  std::function<void(Block&, const Chain&, Built&)> mutate;
  std::function<BlockRuleError(const Block&)> expected;
};

BlockRuleError of(BlockRuleError::Kind k) { return BlockRuleError::of(k); }
BlockRuleError tx_error(const Block& blk, std::size_t i, TxRuleError e) {
  return BlockRuleError::tx(i, tx::txid(blk.transactions[i]), e);
}

// The next block's plan: a payment and the three votes.
BlockPlan base_plan(Built& b) {
  BlockPlan plan = plain_plan(b);
  plan.finder_lock = lock_of(b.miner.pub);
  const auto coins = b.wallet.coins_of(*b.chain, b.miner, {});
  plan.transactions.push_back(
      payment(b.wallet, {coins.at(0)}, lock_of(b.payee.pub), 5'000, lock_of(b.miner.pub)));
  return plan;
}

void bump(Hash32& h) { h[0] ^= 1; }

TEST(RegtestChain, BrokenVariantsOfOneBlockAreRefused) {
  Built& b = built();
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  Chain& c = *b.chain;
  const BlockPlan plan = base_plan(b);
  ASSERT_EQ(plan.votes.size(), 3u);  // one per voting stake left
  ASSERT_EQ(plan.attestations.size(), 1u);
  const Block base = c.make_block(plan);
  ASSERT_TRUE(c.check_block(base).has_value()) << c.check_block(base).error().text();
  const uint64_t h = c.height() + 1;
  using K = BlockRuleError::Kind;
  using TK = TxRuleError::Kind;

  const auto reseal = [](Block& blk, const Chain& ch) { ch.seal(blk); };
  const Variant variants[] = {
      {"bad nonce",
       [](Block& blk, const Chain&, Built&) {
         do ++blk.header.nonce;
         while (pow::check_target(blk.header.hash(), blk.header.bits, regtest()));
       },
       [](const Block&) { return of(K::InsufficientWork); }},
      {"wrong parent",
       [](Block& blk, const Chain& ch, Built&) {
         blk.header.prev_id = ch.at(ch.height() - 1).id;
         ch.mine(blk);
       },
       [](const Block&) { return of(K::WrongParent); }},
      {"old header format",
       [](Block& blk, const Chain& ch, Built&) {
         blk.header.version = 0x104;
         ch.mine(blk);
       },
       [](const Block&) { return BlockRuleError::bad_version(0x104); }},
      {"bits other than the limit", [](Block& blk, const Chain&, Built&) { blk.header.bits = 0x1d00ffff; },
       [](const Block&) { return BlockRuleError::wrong_bits(0x1d00ffff, 0x207fffff); }},
      {"time at the median of recent blocks",
       [](Block& blk, const Chain& ch, Built&) {
         blk.header.time = ch.at(ch.height() - 5).block.header.time;
         ch.mine(blk);
       },
       [](const Block&) { return of(K::TimeTooOld); }},
      {"bad Merkle root",
       [](Block& blk, const Chain& ch, Built&) {
         bump(blk.header.merkle_root);
         ch.mine(blk);
       },
       [](const Block&) { return of(K::BadMerkleRoot); }},
      {"bad filter root",
       [](Block& blk, const Chain& ch, Built&) {
         bump(blk.header.filter_root);
         ch.mine(blk);
       },
       [](const Block&) { return of(K::BadFilterRoot); }},
      {"no transactions",
       [](Block& blk, const Chain& ch, Built&) {
         blk.transactions.clear();
         ch.mine(blk);
       },
       [](const Block&) { return of(K::Empty); }},
      {"extensions of the same kind",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.extensions = {BlockExtension{3, {1}}, BlockExtension{3, {2}}};
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadExtensions); }},
      {"payment before the coinbase",
       [reseal](Block& blk, const Chain& ch, Built&) {
         std::swap(blk.transactions[0], blk.transactions[1]);
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::MissingCoinbase); }},
      {"coinbase paying one unit too much",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.transactions[0].outputs.back().amount += 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadFinderOutputs); }},
      {"coinbase paying one unit too little",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.transactions[0].outputs.back().amount -= 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadFinderOutputs); }},
      {"dev fund short by one",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.transactions[0].outputs[0].amount -= 1;
         blk.transactions[0].outputs.back().amount += 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadDevFundOutput); }},
      {"liquidity pool paid to another lock",
       [reseal](Block& blk, const Chain& ch, Built&) {
         bump(blk.transactions[0].outputs[1].lock);
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadLpOutput); }},
      {"voter payout moved to the finder",
       [reseal](Block& blk, const Chain& ch, Built&) {
         auto& outs = blk.transactions[0].outputs;
         outs[2].amount -= 1;
         outs.back().amount += 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadStakingOutputs); }},
      {"coinbase height tag",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.transactions[0].lock_time += 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadCoinbaseHeight); }},
      {"double spend",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const auto coins = bb.wallet.coins_of(ch, bb.miner, {});
         blk.transactions.push_back(
             payment(bb.wallet, {coins.at(0)}, lock_of(bb.payee.pub), 7'000, lock_of(bb.miner.pub)));
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 2, TxRuleError::at(TK::MissingInput, 0)); }},
      {"spend past its inputs",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         Transaction& t = blk.transactions[1];
         t.outputs[1].amount += kFee + 1;
         const auto coins = bb.wallet.coins_of(ch, bb.miner, {});
         t = bb.wallet.sign(t, {coins.at(0)});
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 1, TxRuleError::of(TK::Overspend)); }},
      {"spend of an unknown coin",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.transactions[1].inputs[0].prev.index = 77;
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 1, TxRuleError::at(TK::MissingInput, 0)); }},
      {"bad vote signature",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.votes[1].signature[40] ^= 1;
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::BadVoteSignature); }},
      {"vote for another block",
       [reseal](Block& blk, const Chain& ch, Built&) {
         bump(blk.votes[0].block_id);
         reseal(blk, ch);
       },
       [](const Block&) { return of(K::VoteForWrongBlock); }},
      // The coinbase is checked before the votes, so these are built with a
      // coinbase that matches their votes.
      {"votes out of draw order",
       [&plan](Block& blk, const Chain& ch, Built&) {
         BlockPlan p = plan;
         std::swap(p.votes[0], p.votes[2]);
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::VotesOutOfOrder); }},
      {"a voter voting twice",
       [&plan](Block& blk, const Chain& ch, Built&) {
         BlockPlan p = plan;
         p.votes[2] = p.votes[1];
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::VotesOutOfOrder); }},
      {"two votes soon after the parent",
       [&plan](Block& blk, const Chain& ch, Built&) {
         BlockPlan p = plan;
         p.votes.resize(2);
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::NotEnoughVotes); }},
      {"a vote from a stake that was not drawn",
       [&plan](Block& blk, const Chain& ch, Built&) {
         BlockPlan p = plan;
         p.votes[2].voter.index = 9;
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::VoteNotAdmissible); }},
      {"six votes",
       [&plan](Block& blk, const Chain& ch, Built&) {
         BlockPlan p = plan;
         while (p.votes.size() < 6) p.votes.push_back(p.votes[0]);
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::TooManyVotes); }},
      {"attestation signed over another message",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.attestations[0].signature = ffg::bls_sign(ffg_testing::bls_key(21).sk(), Hash32{});
         reseal(blk, ch);
       },
       [](const Block&) { return BlockRuleError::with_reason(K::BadFinalityData, "attestation signature"); }},
      {"attestation for another epoch",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.attestations[0].data.target_epoch -= 2;
         reseal(blk, ch);
       },
       [](const Block&) {
         return BlockRuleError::with_reason(K::BadFinalityData, "attestation for another epoch");
       }},
      {"attestation naming another target",
       [reseal](Block& blk, const Chain& ch, Built&) {
         bump(blk.attestations[0].data.target_id);
         reseal(blk, ch);
       },
       [](const Block&) {
         return BlockRuleError::with_reason(K::BadFinalityData,
                                            "attestation target isn't this chain's checkpoint");
       }},
      {"attestation twice",
       [reseal](Block& blk, const Chain& ch, Built&) {
         blk.attestations.push_back(blk.attestations[0]);
         reseal(blk, ch);
       },
       [](const Block&) {
         return BlockRuleError::with_reason(K::BadFinalityData, "an attestation repeats");
       }},
      {"evidence whose votes don't conflict",
       [reseal](Block& blk, const Chain& ch, Built&) {
         const auto k = ffg_testing::bls_key(21);
         const AttestationData d{12, 1, Hash32{}, 2, Hash32{}};
         blk.evidence.push_back(
             Evidence{ffg_testing::signed_vote({k}, d), ffg_testing::signed_vote({k}, d), {}});
         reseal(blk, ch);
       },
       [](const Block&) {
         return BlockRuleError::with_reason(K::BadFinalityData, "evidence votes don't conflict");
       }},
      {"spend of the parent's coinbase",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const Stored& tip = ch.tip();
         const Txid cb = tx::txid(tip.block.transactions[0]);
         const uint32_t last = static_cast<uint32_t>(tip.block.transactions[0].outputs.size() - 1);
         const Coin coin = *validate::coin_view_lookup(tip.state.coins, OutPoint{cb, last});
         blk.transactions[1] = payment(bb.wallet, {{OutPoint{cb, last}, coin}}, lock_of(bb.payee.pub), 5'000,
                                       lock_of(bb.miner.pub));
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 1, TxRuleError::at(TK::ImmatureCoinbase, 0)); }},
      {"stake one unit below the minimum",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const auto coins = funds(bb, kStakeAmount);
         Transaction t;
         t.outputs.push_back(stake_output(bb.payee, ffg_testing::bls_key(50), kStakeAmount - 1));
         t.outputs.push_back(
             testing::pay_output(total_of(coins) - kStakeAmount + 1 - kFee, lock_of(bb.miner.pub)));
         blk.transactions[1] = bb.wallet.sign(t, coins);
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 1, TxRuleError::of(TK::StakeTooSmall)); }},
      {"stake whose deposit signs another amount",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const auto coins = funds(bb, kStakeAmount + 1);
         Transaction t;
         TxOutput st = stake_output(bb.payee, ffg_testing::bls_key(50), kStakeAmount);
         st.amount += 1;
         t.outputs.push_back(st);
         t.outputs.push_back(
             testing::pay_output(total_of(coins) - kStakeAmount - 1 - kFee, lock_of(bb.miner.pub)));
         blk.transactions[1] = bb.wallet.sign(t, coins);
         reseal(blk, ch);
       },
       [](const Block& blk) { return tx_error(blk, 1, TxRuleError::of(TK::BadDepositSignature)); }},
      {"delegation record out of sequence",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const OutPoint stake = stake_outpoint(ch, bb.stakers[1].pub);
         blk.transactions[1] = delegate(bb, ch.height() + 1, stake, bb.stakers[1], 2);
         reseal(blk, ch);
       },
       [](const Block& blk) {
         RecordError e;
         e.kind = RecordError::Kind::BadSequence;
         return tx_error(blk, 1, TxRuleError::record_error(e));
       }},
      // The governing voter set holds 60 TLWK, so the node's 110 may not grow
      // by the 30 of the stake made at 200: over its cap of 120, though
      // within twice every stake at the tip (150 with the node's own).
      {"delegation past the concentration cap",
       [reseal](Block& blk, const Chain& ch, Built& bb) {
         const OutPoint stake = stake_outpoint(ch, bb.stakers[4].pub);
         blk.transactions[1] = delegate(bb, ch.height() + 1, stake, bb.stakers[4], 1);
         reseal(blk, ch);
       },
       [](const Block& blk) {
         RecordError e;
         e.kind = RecordError::Kind::OverCap;
         return tx_error(blk, 1, TxRuleError::record_error(e));
       }},
      {"cancelling votes in a block with transactions",
       [&plan](Block& blk, const Chain& ch, Built& bb) {
         BlockPlan p = plan;
         p.votes = ch.make_votes(
             p.time_step, [&](const Key33& k, const Hash32& m) { return bb.wallet.sign_vote(k, m); }, 0);
         blk = ch.make_block(p);
       },
       [](const Block&) { return of(K::CancellingBlockHasTransactions); }},
      {"wrong stake root",
       [](Block& blk, const Chain& ch, Built&) {
         bump(blk.header.stake_root);
         ch.mine(blk);
       },
       [](const Block&) { return of(K::BadStakeRoot); }},
  };
  for (const Variant& v : variants) {
    Block blk = base;
    v.mutate(blk, c, b);
    const auto r = c.check_block(blk);
    ASSERT_FALSE(r.has_value()) << v.name;
    EXPECT_EQ(r.error(), v.expected(blk)) << v.name << ": " << r.error().text();
    EXPECT_EQ(c.height() + 1, h) << v.name;
  }
  // The future limit is inclusive, against the chain's local clock.
  const uint64_t parent_time = c.tip().block.header.time;
  c.set_local_time(parent_time);
  struct Future {
    uint64_t step;
    bool accepted;
  };
  for (const Future& f :
       {Future{c.params().max_future_secs, true}, Future{c.params().max_future_secs + 1, false}}) {
    BlockPlan p = plan;
    p.time_step = f.step;
    const auto r = c.check_block(c.make_block(p));
    EXPECT_EQ(r.has_value(), f.accepted) << f.step;
    if (!r) {
      EXPECT_EQ(r.error(), of(K::TimeTooNew)) << r.error().text();
    }
  }
  c.set_local_time(std::nullopt);
  // The unbroken block is still accepted after every refusal.
  ASSERT_TRUE(c.store_and_connect(base).has_value());
  EXPECT_EQ(c.tip().id, base.id());
}

}  // namespace
}  // namespace tallwick::consensus
