// Regtest branches for the chain store's tests, built block by block by the
// consensus rules' in-memory chain: payments, stakes with BLS deposits,
// votes, attestations, a cancelling block, a service node with a delegation,
// and side branches that fork from the main one.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/key_wallet_testing.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/node/store/chain_db.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain::testing {

namespace ct = consensus::chain_testing;
using consensus::Block;
using consensus::Coin;

using consensus::OutPoint;
using consensus::Transaction;

inline const consensus::Params& regtest_params() {
  return consensus::Params::for_network(consensus::Network::Regtest);
}

inline constexpr uint64_t kFee = 1'000;
inline constexpr uint64_t kStakeAmount = 1'000'000'000;
inline constexpr uint64_t kNodeStakeAmount = 10'000'000'000;
// The stake made at 200 is larger, so that the voter set governing the
// node's first delegation (60 TLWK: its cap twice that with one node) holds
// the node's own 100 TLWK and one 10 TLWK delegation.
inline constexpr uint64_t kLastStakeAmount = 3 * kStakeAmount;

using ct::lock_of;
using Wallet = ct::KeyWallet;

inline uint64_t total_of(const std::vector<std::pair<OutPoint, Coin>>& coins) {
  uint64_t t = 0;
  for (const auto& c : coins) t += c.second.output.amount;
  return t;
}

// Builds branches on the consensus rules' chain and keeps every block made.
class BranchMaker {
 public:
  BranchMaker() : chain_(std::make_unique<ct::Chain>(regtest_params())) {
    miner_ = consensus::testing::test_key(1);
    payee_ = consensus::testing::test_key(2);
    node_ = consensus::testing::test_key(30);
    wallet_.add(miner_);
    wallet_.add(payee_);
    wallet_.add(node_);
    for (uint32_t i = 0; i < 5; ++i) {
      stakers_.push_back(consensus::testing::test_key(11 + i));
      wallet_.add(stakers_.back());
      const auto fk = consensus::ffg_testing::bls_key(21 + i);
      wallet_.finality[fk.pub] = fk;
    }
    const auto fk = consensus::ffg_testing::bls_key(40);
    wallet_.finality[fk.pub] = fk;
  }

  // With `first_staker` making the first stake (delegated at 252) and `node`
  // as the service node's key, in place of the fixed test keys.
  BranchMaker(const consensus::testing::TestKey& first_staker, const consensus::testing::TestKey& node)
      : BranchMaker() {
    stakers_.front() = first_staker;
    node_ = node;
    wallet_.add(first_staker);
    wallet_.add(node);
  }

  ct::Chain& chain() { return *chain_; }
  // Payments in each ordinary main-branch block after the first stakes.
  void set_payments(std::size_t n) { payments_ = n; }
  // Whether blocks carry the attestation their height's committee can make.
  void set_attesting(bool on) { attesting_ = on; }
  const std::vector<std::string>& failures() const { return failures_; }
  const Wallet& wallet() const { return wallet_; }

  // The active blocks from height 1 to the tip.
  std::vector<Block> active_blocks() const {
    std::vector<Block> out;
    for (uint64_t h = 1; h <= chain_->height(); ++h) out.push_back(chain_->at(h).block);
    return out;
  }

  // Grows the tip to `height`; `salt` makes the blocks differ from another
  // branch's at the same heights.
  std::vector<Block> grow_to(uint64_t height, uint64_t salt = 0) {
    std::vector<Block> made;
    while (chain_->height() < height && failures_.empty()) {
      consensus::chain_testing::BlockPlan plan = plain_plan();
      plan.time_step += salt;
      if (salt) plan.finder_lock = lock_of(payee_.pub);
      add_content(plan, salt);
      if (plan.finder_lock == Hash32{}) plan.finder_lock = lock_of(miner_.pub);
      const Block b = chain_->make_block(plan);
      if (auto r = chain_->store_and_connect(b); !r) {
        failures_.push_back("height " + std::to_string(chain_->height() + 1) + ": " + r.error().text());
        break;
      }
      made.push_back(b);
    }
    return made;
  }

  // One more block on the tip, carrying `evidence` and `transactions` beside
  // its votes; with `cancelling` its votes cancel the tip instead (and it
  // carries nothing else).
  std::optional<Block> grow_with_evidence(std::vector<consensus::Evidence> evidence,
                                          std::vector<Transaction> transactions = {},
                                          bool cancelling = false) {
    consensus::chain_testing::BlockPlan plan = plain_plan();
    plan.finder_lock = lock_of(miner_.pub);
    plan.evidence = std::move(evidence);
    plan.transactions = std::move(transactions);
    if (cancelling)
      plan.votes = chain_->make_votes(
          plan.time_step, [&](const Key33& k, const Hash32& m) { return wallet_.sign_vote(k, m); }, 0);
    const Block b = chain_->make_block(plan);
    if (auto r = chain_->store_and_connect(b); !r) {
      failures_.push_back("height " + std::to_string(chain_->height() + 1) + ": " + r.error().text());
      return std::nullopt;
    }
    return b;
  }

  // A stake of `owner`'s (its key must be the wallet's) paid from the miner's coins.
  Transaction stake_tx(const consensus::testing::TestKey& owner, const consensus::ffg_testing::TestBlsKey& fk,
                       uint64_t amount) const {
    const auto coins = funds(amount);
    Transaction t;
    t.outputs.push_back(stake_output(owner, fk, amount));
    t.outputs.push_back(consensus::testing::pay_output(total_of(coins) - amount - kFee, lock_of(miner_.pub)));
    return wallet_.sign(t, coins);
  }

  // Unstakes the stake at `op` into one Unbonding output under its own lock.
  Transaction unstake_tx(const OutPoint& op) const {
    const consensus::Coin& c = chain_->tip().state.coins.at(op);
    Transaction t;
    t.outputs.push_back(consensus::TxOutput{c.output.amount - kFee, c.output.lock,
                                            consensus::OutputKind{consensus::OutputKind::Unbonding{}}});
    return wallet_.sign(t, {{op, c}});
  }
  const consensus::testing::TestKey& payee() const { return payee_; }
  const consensus::testing::TestKey& staker(std::size_t i) const { return stakers_.at(i); }

  bool go_to(const consensus::BlockId& id) {
    if (auto r = chain_->reorganise_to(id); !r) {
      failures_.push_back("reorganise: " + r.error().text());
      return false;
    }
    return true;
  }

 private:
  consensus::chain_testing::BlockPlan plain_plan() {
    const ct::Chain& c = *chain_;
    consensus::chain_testing::BlockPlan plan;
    const uint64_t h = c.height() + 1;
    const consensus::StakeSet voters = c.voters_at(c.tip(), h);
    const auto sign = [&](const Key33& k, const Hash32& m) { return wallet_.sign_vote(k, m); };
    plan.time_step = 60;
    if (voters.snapshot) plan.votes = c.make_votes(plan.time_step, sign);
    if (voters.snapshot && plan.votes.size() < 3) {
      // Too few voters left (a burned one no longer votes): wait out the vote cap.
      plan.time_step = c.params().vote_wait_cap_secs;
      plan.votes = c.make_votes(plan.time_step, sign);
    }
    if (!attesting_) return plan;
    if (auto a = c.make_attestation(
            [&](const BlsKey48& k, const Hash32& m) { return wallet_.sign_finality(k, m); }))
      plan.attestations.push_back(*a);
    return plan;
  }

  std::vector<std::pair<OutPoint, Coin>> funds(uint64_t amount) const {
    std::vector<std::pair<OutPoint, Coin>> coins;
    for (const auto& coin : wallet_.coins_of(*chain_, miner_)) {
      if (total_of(coins) >= amount + kFee) break;
      coins.push_back(coin);
    }
    return coins;
  }

  Transaction payment(const std::vector<std::pair<OutPoint, Coin>>& ins, const Hash32& to, uint64_t amount,
                      const Hash32& change) const {
    Transaction t;
    t.outputs.push_back(consensus::testing::pay_output(amount, to));
    t.outputs.push_back(consensus::testing::pay_output(total_of(ins) - amount - kFee, change));
    return wallet_.sign(t, ins);
  }

  consensus::TxOutput stake_output(const consensus::testing::TestKey& owner,
                                   const consensus::ffg_testing::TestBlsKey& fk, uint64_t amount) const {
    consensus::OutputKind::Stake s;
    s.voting_key = owner.pub;
    s.reward_lock = lock_of(owner.pub);
    s.finality_key = fk.pub;
    const Hash32 lock = lock_of(owner.pub);
    const auto msg = consensus::tx::deposit_message(fk.pub, lock, s.reward_lock, amount);
    s.deposit_signature =
        consensus::ffg::bls_sign(fk.sk(), consensus::ffg_signing_hash(regtest_params(), "deposit", msg));
    return consensus::TxOutput{amount, lock, consensus::OutputKind{s}};
  }

  template <class MakeExtension>
  Transaction record_tx(MakeExtension&& make) const {
    const auto coins = funds(1);
    Transaction t;
    t.version = 3;
    t.outputs.push_back(consensus::testing::pay_output(total_of(coins) - kFee, lock_of(miner_.pub)));
    t.extensions.push_back(make(coins.at(0).first));
    return wallet_.sign(t, coins);
  }

  consensus::OutPoint stake_outpoint(const Key33& voting_key) const {
    for (const auto& e : chain_->tip().state.stakes.entries)
      if (e.voting_key == voting_key) return e.outpoint;
    return {};
  }

  // The miner's oldest coin worth a small payment.
  std::optional<std::pair<OutPoint, Coin>> spendable() const {
    for (const auto& coin : wallet_.coins_of(*chain_, miner_))
      if (coin.second.output.amount >= 1'000'000) return coin;
    return std::nullopt;
  }

  // What the main branch carries at some heights; side branches carry payments.
  void add_content(consensus::chain_testing::BlockPlan& plan, uint64_t salt) {
    const ct::Chain& c = *chain_;
    const uint64_t h = c.height() + 1;
    const Hash32 miner_lock = lock_of(miner_.pub);
    if (salt) {
      if (h > 110)
        if (auto coin = spendable())
          plan.transactions.push_back(payment({*coin}, lock_of(payee_.pub), 1'000 + salt, miner_lock));
      return;
    }
    if ((h == 103 || h == 107 || h == 110 || h == 150 || h == 200) && next_staker_ < stakers_.size()) {
      const uint64_t amount = h == 200 ? kLastStakeAmount : kStakeAmount;
      const auto coins = funds(amount);
      Transaction t;
      t.outputs.push_back(
          stake_output(stakers_[next_staker_], consensus::ffg_testing::bls_key(21 + next_staker_), amount));
      t.outputs.push_back(consensus::testing::pay_output(total_of(coins) - amount - kFee, miner_lock));
      plan.transactions.push_back(wallet_.sign(t, coins));
      ++next_staker_;
    } else if (h == 104) {
      const auto coins = wallet_.coins_of(c, miner_);
      plan.transactions.push_back(payment({coins.at(0)}, lock_of(payee_.pub), 100'000'000, miner_lock));
    } else if (h == 112) {
      // The second spend takes the first one's change within the block.
      const auto coins = wallet_.coins_of(c, payee_);
      Transaction first = payment({coins.at(0)}, miner_lock, 40'000'000, lock_of(payee_.pub));
      const Coin change{first.outputs[1], h, false};
      Transaction second = payment({{OutPoint{consensus::tx::txid(first), 1}, change}}, miner_lock,
                                   20'000'000, lock_of(payee_.pub));
      plan.transactions = {first, second};
    } else if (h == 151) {
      plan.votes = c.make_votes(
          plan.time_step, [&](const Key33& k, const Hash32& m) { return wallet_.sign_vote(k, m); }, 0);
    } else if (h == 250) {
      const auto coins = funds(kNodeStakeAmount);
      Transaction t;
      t.outputs.push_back(stake_output(node_, consensus::ffg_testing::bls_key(40), kNodeStakeAmount));
      t.outputs.push_back(
          consensus::testing::pay_output(total_of(coins) - kNodeStakeAmount - kFee, miner_lock));
      plan.transactions.push_back(wallet_.sign(t, coins));
    } else if (h == 251) {
      plan.transactions.push_back(record_tx([&](const OutPoint& first) {
        consensus::NodeRecord r;
        r.action = consensus::NodeAction::Register;
        r.node_key = node_.pub;
        r.sequence = 1;
        r.expiry = static_cast<uint32_t>(h + 5);
        r.payout_lock = lock_of(node_.pub);
        r.commission_bps = 500;
        r.name = {'n', 'o', 'd', 'e'};
        r.signature = consensus::testing::sign(
            node_, consensus::delegation::node_record_hash(r, regtest_params().magic, first));
        consensus::TxExtension e{consensus::delegation::kNodeRecordExtension, {}};
        r.encode(e.data);
        return e;
      }));
    } else if (h == 252) {
      const OutPoint stake = stake_outpoint(stakers_[0].pub);
      plan.transactions.push_back(record_tx([&](const OutPoint& first) {
        consensus::DelegationRecord d;
        d.stake = stake;
        d.node_key = node_.pub;
        d.sequence = 1;
        d.expiry = static_cast<uint32_t>(h + 5);
        d.signature = consensus::testing::sign(
            stakers_[0], consensus::delegation::delegate_record_hash(d, regtest_params().magic, first));
        consensus::TxExtension e{consensus::delegation::kDelegationExtension, {}};
        consensus::delegation::encode_delegation_list(e.data, {d});
        return e;
      }));
    } else if (h > 113 && payments_ > 1) {
      std::vector<std::pair<OutPoint, Coin>> small, large;
      for (const auto& coin : wallet_.coins_of(c, miner_)) {
        if (coin.second.output.amount >= 100'000'000)
          large.push_back(coin);
        else if (coin.second.output.amount >= 1'000'000)
          small.push_back(coin);
      }
      for (std::size_t i = 0; i < small.size() && i < payments_; ++i)
        plan.transactions.push_back(payment({small[i]}, lock_of(payee_.pub), 5'000, miner_lock));
      // Splits large coins so that later blocks have many to spend.
      for (std::size_t i = 0; i < large.size() && i < 2 && small.size() < 4 * payments_; ++i) {
        Transaction t;
        const uint64_t amount = large[i].second.output.amount - kFee;
        const uint64_t part = amount / 50;
        for (int k = 0; k < 50; ++k) t.outputs.push_back(consensus::testing::pay_output(part, miner_lock));
        t.outputs.back().amount += amount - part * 50;
        plan.transactions.push_back(wallet_.sign(t, {large[i]}));
      }
    } else if (h > 113 && h % 3 == 0) {
      if (auto coin = spendable())
        plan.transactions.push_back(payment({*coin}, lock_of(payee_.pub), 5'000, miner_lock));
    }
  }

  std::unique_ptr<ct::Chain> chain_;
  Wallet wallet_;
  consensus::testing::TestKey miner_, payee_, node_;
  std::vector<consensus::testing::TestKey> stakers_;
  std::size_t next_staker_ = 0;
  std::vector<std::string> failures_;
  std::size_t payments_ = 1;
  bool attesting_ = true;
};

// Every pair of every family.
inline std::array<KeyValues, cf::kCount> dump(ChainDb& db) {
  std::array<KeyValues, cf::kCount> out;
  for (uint8_t f = 0; f < cf::kCount; ++f) {
    auto s = db.scan(f);
    if (s) out[f] = std::move(*s);
  }
  return out;
}

}  // namespace tallwick::node::chain::testing
