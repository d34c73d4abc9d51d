// A regtest chain whose voter periods carry what the stake state is made
// of: stakes with BLS deposits, votes and attestations, a cancelling block,
// a service node with a delegation, an unstake and a burned stake. Built
// block by block by the consensus rules' in-memory chain.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/key_wallet_testing.h"
#include "components/consensus/stake/ffg_chain_view_testing.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/light/derive.h"

namespace tallwick::light::testing {

namespace ct = consensus::chain_testing;
using consensus::Coin;
using consensus::OutPoint;
using consensus::Transaction;

// Tests call grow_to to build the chain and then read blocks, roots or derived states from it.
// grow_to starts each block from plain_plan, which brings votes and an attestation, and
// add_content then puts in what belongs to its height. keep_silent, stop_attesting_after and
// fork_from change how later blocks are planned, so they come before the grow_to they are meant
// for.
class PeriodChain {
 public:
  static constexpr uint64_t kFee = 1'000;
  static constexpr uint64_t kStake = 1'000'000'000;
  static constexpr uint64_t kNodeStake = 10'000'000'000;
  // Heights of what the chain carries.
  static constexpr uint64_t kStakes[] = {103, 107, 110, 150, 200};
  // The block right after the fourth stake at 150, so the votes in 151 cancel the block that
  // carries that stake.
  static constexpr uint64_t kCancelling = 151;
  static constexpr uint64_t kNodeStakeAt = 250, kRegisterAt = 251, kDelegateAt = 252;
  static constexpr uint64_t kUnstakeAt = 256;
  static constexpr uint64_t kBurnAt = 262;  // a double vote of a staker's key (the third's by default)

  // `burned` is the staker whose key the double vote at kBurnAt burns; the
  // first one's stake carries the delegation.
  explicit PeriodChain(uint32_t burned = 2)
      : params_(consensus::Params::for_network(consensus::Network::Regtest)),
        chain_(std::make_unique<ct::Chain>(params_)),
        burned_(burned) {
    miner_ = consensus::testing::test_key(1);
    node_ = consensus::testing::test_key(30);
    wallet_.add(miner_);
    wallet_.add(node_);
    // One staker for each entry of kStakes, whose index picks the key in add_content. Staker i
    // votes with key 11 + i and attests with finality key 21 + i; other methods work out 21 + i
    // again, so the numbers must stay in step.
    for (uint32_t i = 0; i < 5; ++i) {
      stakers_.push_back(consensus::testing::test_key(11 + i));
      wallet_.add(stakers_.back());
      const auto fk = consensus::ffg_testing::bls_key(21 + i);
      wallet_.finality[fk.pub] = fk;
    }
    const auto fk = consensus::ffg_testing::bls_key(40);
    wallet_.finality[fk.pub] = fk;
  }

  ct::Chain& chain() { return *chain_; }
  const ct::Chain& chain_const() const { return *chain_; }
  const std::vector<std::string>& failures() const { return failures_; }

  // In height order from genesis, so the index of a block in the result is its height.
  std::vector<consensus::Block> blocks() const {
    std::vector<consensus::Block> out;
    for (uint64_t h = 0; h <= chain_->height(); ++h) out.push_back(chain_->at(h).block);
    return out;
  }
  // The finality root each period's first block commits to.
  std::map<consensus::BlockId, Hash32> finality_roots() const {
    std::map<consensus::BlockId, Hash32> out;
    for (uint64_t h = 0; h <= chain_->height(); ++h)
      if (const auto& s = chain_->at(h).summary) out[chain_->at(h).id] = s->ffg;
    return out;
  }

  // What a derivation of the period ending before `h` takes, as a node
  // would serve it and the client check it.
  struct Inputs {
    std::vector<PeriodTail> tails;
    StakeTxs txs;
    consensus::StakeSet voters;
  };
  // Covers the heights h - stake_period to h - 1, so `h` must be at least one period and the chain
  // must have reached `h`: the tail of h - 1 is completed from block h.
  Inputs inputs_of(uint64_t h) const {
    const ct::Chain& c = *chain_;
    Inputs in;
    for (uint64_t m = h - params_.stake_period; m < h; ++m) {
      const auto& b = c.at(m).block;
      PeriodTail t;
      t.height = m;
      t.id = c.at(m).id;
      t.draw_seed = c.at(m).seed;
      // Whether block m is cancelled is known from the block after it. Genesis is never marked.
      t.cancelled = m > 0 && c.at(m + 1).outcome == consensus::VoteOutcome::CancelsParent;
      t.stake_changes = consensus::StakeChanges::of_block(b);
      // Votes on block m travel in block m + 1, while the attestations and evidence below are
      // those block m carries itself.
      t.votes = c.at(m + 1).block.votes;
      t.attestations = b.attestations;
      t.evidence = b.evidence;
      for (std::size_t i = 1; i < b.transactions.size(); ++i) {
        // Wrapping a single transaction in a block lets StakeChanges judge it alone; one that
        // names no stake or registry change is left out.
        consensus::Block one;
        one.transactions = {b.transactions[i]};
        const auto named = consensus::StakeChanges::of_block(one);
        if (!named.unstaked.empty() || !named.staked.empty() || !named.registry_txids.empty())
          in.txs[m].push_back(b.transactions[i]);
      }
      in.tails.push_back(std::move(t));
    }
    // The voters for the last height of the period, read from the chain entry before it.
    in.voters = c.governing_at(c.at(h - 2), h - 1);
    return in;
  }
  consensus::MemoryChainView view() const {
    consensus::MemoryChainView v;
    for (uint64_t h = 0; h <= chain_->height(); ++h) v.push(chain_->at(h).id, chain_->at(h).seed);
    return v;
  }
  // `previous` must be the state one period before `h`, as the tails start there. The stake root
  // is taken from the header of block h.
  Derivation derive(uint64_t h, const PeriodState& previous) const {
    const Inputs in = inputs_of(h);
    return derive_period(previous, in.tails, in.txs, in.voters, h, chain_->at(h).block.header.stake_root,
                         view(), params_);
  }
  // The state at the period start `h`, derived from genesis on.
  PeriodState state_at(uint64_t h) const {
    PeriodState s = PeriodState::genesis();
    // Each round feeds the state of one period into the next. For an `h` between two period starts
    // the loop ends at the earlier one.
    for (uint64_t at = params_.stake_period; at <= h; at += params_.stake_period) {
      Derivation d = derive(at, s);
      if (d.kind != Derivation::Kind::Derived) std::abort();
      s = std::move(d.state);
    }
    return s;
  }

  // The finality key of staker `i` signs no attestation for the slots
  // `from` to `to`.
  void keep_silent(uint32_t i, uint64_t from, uint64_t to) {
    // A later call replaces the earlier one, so one staker is silent at a time. Both ends count.
    silent_ = Silent{consensus::ffg_testing::bls_key(21 + i).pub, from, to};
  }
  // No attestation after `h`: finality lags from there.
  void stop_attesting_after(uint64_t h) { attest_until_ = h; }
  // Takes the chain back to `h`; the blocks grown from then on go to
  // another finder, so they make a branch of their own.
  void fork_from(uint64_t h) {
    if (!chain_->reorganise_to(chain_->at(h).id)) std::abort();
    // add_content goes by height, so blocks regrown from 249 carry the node's stake at 250 again.
    finder_ = node_.pub;
  }

  // Stops at the first block the chain refuses and keeps the reason in failures_. The list is
  // never cleared, so later calls then add nothing.
  void grow_to(uint64_t height) {
    while (chain_->height() < height && failures_.empty()) {
      ct::BlockPlan plan = plain_plan();
      add_content(plan);
      plan.finder_lock = ct::lock_of(finder_ ? *finder_ : miner_.pub);
      const consensus::Block b = chain_->make_block(plan);
      if (auto r = chain_->store_and_connect(b); !r)
        failures_.push_back("height " + std::to_string(chain_->height() + 1) + ": " + r.error().text());
    }
  }

 private:
  static uint64_t total_of(const std::vector<std::pair<OutPoint, Coin>>& coins) {
    uint64_t t = 0;
    for (const auto& c : coins) t += c.second.output.amount;
    return t;
  }

  ct::BlockPlan plain_plan() const {
    const ct::Chain& c = *chain_;
    ct::BlockPlan plan;
    const consensus::StakeSet voters = c.voters_at(c.tip(), c.height() + 1);
    const auto sign = [&](const Key33& k, const Hash32& m) { return wallet_.sign_vote(k, m); };
    plan.time_step = 60;
    if (voters.snapshot) plan.votes = c.make_votes(plan.time_step, sign);
    // With fewer than three votes the block waits for the vote cap instead of 60 seconds. The
    // votes are made anew because they are built for a given time step.
    if (voters.snapshot && plan.votes.size() < 3) {
      plan.time_step = c.params().vote_wait_cap_secs;
      plan.votes = c.make_votes(plan.time_step, sign);
    }
    if (c.height() + 1 > attest_until_) return plan;
    // Block h + 1 carries the attestation for slot h, so silence from slot 300 to 310 shows in
    // blocks 301 to 311.
    const uint64_t slot = c.height();
    if (auto a = c.make_attestation([&](const BlsKey48& k, const Hash32& m) -> std::optional<BlsSig96> {
          if (silent_ && k == silent_->key && slot >= silent_->from && slot <= silent_->to)
            return std::nullopt;
          return wallet_.sign_finality(k, m);
        }))
      plan.attestations.push_back(*a);
    return plan;
  }

  // Takes the miner's coins in wallet order until they cover the amount and the fee. Callers
  // subtract unsigned numbers from the sum, so the miner must own that much by then.
  std::vector<std::pair<OutPoint, Coin>> funds(uint64_t amount) const {
    std::vector<std::pair<OutPoint, Coin>> coins;
    for (const auto& coin : wallet_.coins_of(*chain_, miner_)) {
      if (total_of(coins) >= amount + kFee) break;
      coins.push_back(coin);
    }
    return coins;
  }

  consensus::TxOutput stake_output(const consensus::testing::TestKey& owner,
                                   const consensus::ffg_testing::TestBlsKey& fk, uint64_t amount) const {
    consensus::OutputKind::Stake s;
    s.voting_key = owner.pub;
    s.reward_lock = ct::lock_of(owner.pub);
    s.finality_key = fk.pub;
    const Hash32 lock = ct::lock_of(owner.pub);
    // The finality key signs over its own public key, both locks and the amount, so the output
    // must carry exactly these values.
    const auto msg = consensus::tx::deposit_message(fk.pub, lock, s.reward_lock, amount);
    s.deposit_signature =
        consensus::ffg::bls_sign(fk.sk(), consensus::ffg_signing_hash(params_, "deposit", msg));
    return consensus::TxOutput{amount, lock, consensus::OutputKind{s}};
  }

  Transaction stake_tx(const consensus::testing::TestKey& owner, const consensus::ffg_testing::TestBlsKey& fk,
                       uint64_t amount) const {
    const auto coins = funds(amount);
    Transaction t;
    t.outputs.push_back(stake_output(owner, fk, amount));
    // Change goes back to the miner: a coin of 5'000'000'000 with a stake of 1'000'000'000 leaves
    // 3'999'999'000 after the fee.
    t.outputs.push_back(
        consensus::testing::pay_output(total_of(coins) - amount - kFee, ct::lock_of(miner_.pub)));
    return wallet_.sign(t, coins);
  }

  template <class MakeExtension>
  Transaction record_tx(MakeExtension&& make) const {
    const auto coins = funds(1);
    Transaction t;
    t.version = 3;
    t.outputs.push_back(consensus::testing::pay_output(total_of(coins) - kFee, ct::lock_of(miner_.pub)));
    // The record is signed over the first outpoint spent, so the coins are chosen before `make`
    // runs.
    t.extensions.push_back(make(coins.at(0).first));
    return wallet_.sign(t, coins);
  }

  // Reads the tip state, so the stake must be in an earlier block. A key with no stake gives an
  // empty outpoint.
  OutPoint stake_of(const Key33& voting_key) const {
    for (const auto& e : chain_->tip().state.stakes.entries)
      if (e.voting_key == voting_key) return e.outpoint;
    return {};
  }

  // Runs after plain_plan, whose time step it uses and whose votes the cancelling block replaces.
  // `h` is the height of the block being planned.
  void add_content(ct::BlockPlan& plan) {
    const ct::Chain& c = *chain_;
    const uint64_t h = c.height() + 1;
    for (std::size_t i = 0; i < std::size(kStakes); ++i)
      if (h == kStakes[i])
        plan.transactions.push_back(stake_tx(stakers_[i],
                                             consensus::ffg_testing::bls_key(21 + static_cast<uint32_t>(i)),
                                             i + 1 == std::size(kStakes) ? 3 * kStake : kStake));
    if (h == kCancelling) {
      plan.votes = c.make_votes(
          plan.time_step, [&](const Key33& k, const Hash32& m) { return wallet_.sign_vote(k, m); }, 0);
    } else if (h == kNodeStakeAt) {
      plan.transactions.push_back(stake_tx(node_, consensus::ffg_testing::bls_key(40), kNodeStake));
    } else if (h == kRegisterAt) {
      plan.transactions.push_back(record_tx([&](const OutPoint& first) {
        consensus::NodeRecord r;
        r.action = consensus::NodeAction::Register;
        r.node_key = node_.pub;
        r.sequence = 1;
        r.expiry = static_cast<uint32_t>(h + 5);
        r.payout_lock = ct::lock_of(node_.pub);
        r.commission_bps = 500;
        r.name = {'n', 'o', 'd', 'e'};
        // Signed once the other fields are set, as the hash is taken over the record, and encoded
        // after that.
        r.signature =
            consensus::testing::sign(node_, consensus::delegation::node_record_hash(r, params_.magic, first));
        consensus::TxExtension e{consensus::delegation::kNodeRecordExtension, {}};
        r.encode(e.data);
        return e;
      }));
    } else if (h == kDelegateAt) {
      const OutPoint stake = stake_of(stakers_[0].pub);
      plan.transactions.push_back(record_tx([&](const OutPoint& first) {
        consensus::DelegationRecord d;
        d.stake = stake;
        d.node_key = node_.pub;
        d.sequence = 1;
        d.expiry = static_cast<uint32_t>(h + 5);
        // The staker's key signs here, not the node's: the stake's owner delegates it.
        d.signature = consensus::testing::sign(
            stakers_[0], consensus::delegation::delegate_record_hash(d, params_.magic, first));
        consensus::TxExtension e{consensus::delegation::kDelegationExtension, {}};
        consensus::delegation::encode_delegation_list(e.data, {d});
        return e;
      }));
    } else if (h == kBurnAt) {
      const auto fk = consensus::ffg_testing::bls_key(21 + burned_);
      // The same key stands on both sides, so the evidence shows one voter signing twice.
      plan.evidence.push_back(consensus::ffg_testing::double_vote({fk}, {fk}, 29, 29));
    } else if (h == kUnstakeAt) {
      const OutPoint op = stake_of(stakers_[1].pub);
      const Coin& coin = c.tip().state.coins.at(op);
      Transaction t;
      // The fee comes out of the stake itself, so no miner coin is spent: 1'000'000'000 becomes
      // 999'999'000 under the same lock.
      t.outputs.push_back(consensus::TxOutput{coin.output.amount - kFee, coin.output.lock,
                                              consensus::OutputKind{consensus::OutputKind::Unbonding{}}});
      plan.transactions.push_back(wallet_.sign(t, {{op, coin}}));
    }
  }

  // Declared before chain_, which the constructor builds from it.
  const consensus::Params& params_;
  std::unique_ptr<ct::Chain> chain_;
  ct::KeyWallet wallet_;
  consensus::testing::TestKey miner_, node_;
  std::vector<consensus::testing::TestKey> stakers_;
  std::vector<std::string> failures_;
  uint32_t burned_;
  uint64_t attest_until_ = UINT64_MAX;
  struct Silent {
    BlsKey48 key;
    uint64_t from, to;
  };
  std::optional<Silent> silent_;
  // While this is empty, blocks go to the miner.
  std::optional<Key33> finder_;
};

}  // namespace tallwick::light::testing
