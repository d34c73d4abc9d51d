// An in-memory chain for tests: it keeps every stored block with the state
// after it (coins, stakes, finality state, registry and weights, the proof-of-
// work history, seeds and filter headers), accepts blocks through
// validate::connect_block, builds and mines block templates, and reorganises
// with undo records that tests can compare against the states kept per block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/pow/pow_history.h"
#include "components/consensus/pow/pow_testing.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/delegation_view_testing.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/ffg_chain_view_testing.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/genesis.h"
#include "components/consensus/stake/registry_steps.h"
#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/stake_root.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus::chain_testing {

using Kind = BlockRuleError::Kind;

// What the chain keeps beside the block after connecting it.
struct ChainState {
  CoinView coins;
  StakeSet stakes;  // every unspent stake, by outpoint
  FfgState ffg;
  DelegationState registry;
  DelegationWeights weights;
  uint64_t created = 0;  // units created through this block
};

// What disconnecting a block needs besides its parent's finality state.
struct BurnedStake {
  OutPoint outpoint;
  Coin coin;
  bool same_block = false;  // made by the burning block itself
};

struct BlockUndo {
  std::vector<std::pair<OutPoint, Coin>> spent;  // in spending order
  std::vector<BurnedStake> burned;
  std::vector<OutPoint> added;
  std::vector<StakeEntry> removed_stakes;
  std::vector<OutPoint> added_stakes;
  FfgDiff ffg_diff;
  std::vector<FfgBurn> burns;
  std::size_t cancel_burns = 0;     // the first burns: stakes of a cancelled parent
  Hash32 ffg_root_before_stakes{};  // after the epoch step and attestations
  uint64_t created_before = 0;
};

struct Stored {
  Block block;
  BlockId id{};
  uint64_t height = 0;
  Hash32 seed{};           // merged::block_seed; zero for genesis
  Hash32 filter_header{};  // chained through this block
  PowHistory history;      // after this block's header
  uint256_t work = 0;      // what the timing rule gave
  VoteOutcome outcome = VoteOutcome::NoVotes;
  ChainState state;
  BlockUndo undo;
  // On the first block of a stake period: the summary its stake root
  // commits to, and the voter snapshot it takes.
  std::optional<stake_root::StakeRoot> summary;
  std::optional<StakeSet> snapshot;
  DelegationState registry_before_records;  // after the block's consensus step
};

namespace detail {

inline BlockRuleError bare(Kind k) { return BlockRuleError::of(k); }

inline void insert_stake(StakeSet& set, StakeEntry e) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), e.outpoint,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  set.entries.insert(it, std::move(e));
}

inline std::optional<StakeEntry> erase_stake(StakeSet& set, const OutPoint& op) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), op,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  if (it == set.entries.end() || it->outpoint != op) return std::nullopt;
  StakeEntry e = *it;
  set.entries.erase(it);
  return e;
}

}  // namespace detail

// What a template asks for beyond its coinbase.
struct BlockPlan {
  std::vector<Transaction> transactions;
  std::vector<Vote> votes;
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;
  uint64_t time_step = 60;  // seconds after the parent
  Hash32 finder_lock{};
};

class Chain {
 public:
  explicit Chain(const Params& params) : params_(params), engines_(PowEngines::new_(1, 2)), pow_(engines_) {
    auto g = std::make_shared<Stored>();
    g->block = genesis::genesis_block(params);
    g->id = g->block.id();
    g->filter_header = g->block.header.filter_root;
    g->history.next_height = 1;  // genesis's algorithm is never counted
    g->state.stakes.snapshot = true;
    index_[g->id] = g;
    active_.push_back(g);
  }

  const Params& params() const { return params_; }
  uint64_t height() const { return active_.size() - 1; }
  const Stored& tip() const { return *active_.back(); }
  const Stored& at(uint64_t h) const { return *active_.at(h); }
  const Stored* find(const BlockId& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second.get();
  }
  // Local clock for the future-time rule; by default the new block's own time.
  void set_local_time(std::optional<uint64_t> t) { local_time_ = t; }
  // Disconnects whose undo did not reproduce the parent's kept state.
  uint64_t undo_mismatches() const { return undo_mismatches_; }
  // From here on only the tip holds a coin set: a new block takes its
  // parent's and updates it in place, so that time and memory per block stay
  // flat however long the chain grows. The chain then no longer reorganises.
  void keep_tip_coins_only() { tip_coins_only_ = true; }

  // The voter set that votes on `parent` (carried by a block at `height`)
  // are checked against: the snapshot that governs the parent's height,
  // empty while voting is off.
  StakeSet voters_at(const Stored& parent, uint64_t height = 0) const {
    (void)height;
    const auto snap = stake::voting_snapshot_height(parent.height, params_);
    if (!snap.active) return StakeSet{};
    const Stored* s = ancestor(parent, snap.snapshot_height);
    return s && s->snapshot ? *s->snapshot : StakeSet{};
  }

  // The voter set that governs a block on `parent` at `height`: the
  // snapshot that height picks, empty while voting is off.
  const StakeSet& governing_at(const Stored& parent, uint64_t height) const {
    static const StakeSet kNone;
    const auto snap = stake::voting_snapshot_height(height, params_);
    if (!snap.active) return kNone;
    const Stored* s = ancestor(parent, snap.snapshot_height);
    return s && s->snapshot ? *s->snapshot : kNone;
  }

  // The summary a block on `parent` at a height that starts no period commits to.
  stake_root::StakeRoot period_summary(const Stored& parent) const {
    const uint64_t start = parent.height / params_.stake_period * params_.stake_period;
    const Stored* s = start == 0 ? nullptr : ancestor(parent, start);
    return s && s->summary ? *s->summary : stake_root::empty_summary();
  }

  // The rewards of a block on `parent` at `time`; nothing paid when they overflow.
  BlockReward reward_for(const Stored& parent, std::span<const Vote> votes, uint64_t fees,
                         std::optional<uint64_t> time = std::nullopt) const {
    const std::vector<uint64_t> times = recent_times(parent);
    const ChainState* base = time ? cancelled_base(parent, votes, 1, *time) : nullptr;
    const Reads reads(*this, parent, base);
    return validate::block_reward(parent_block(parent, times, base), votes, fees, reads.reads(), params_)
        .value_or(BlockReward{});
  }

  // The state a block on `parent` is checked against when its votes cancel
  // the parent: the grandparent's coins, stakes, registry and creation, the
  // parent's body taken back (its finality state stays); else none.
  const ChainState* cancelled_base(const Stored& parent, std::span<const Vote> votes, std::size_t tx_count,
                                   uint64_t time) const {
    if (parent.height == 0 || tx_count != 1 || votes.empty()) return nullptr;
    const uint64_t h = parent.height + 1;
    const StakeSet voters = voters_at(parent, h);
    const auto outcome = vote::check_block_votes(votes, parent.id, parent.seed, parent.block.header.time,
                                                 time, voters, voters.snapshot, params_);
    if (!outcome || *outcome != VoteOutcome::CancelsParent) return nullptr;
    return built_on(parent);
  }

  // The state a stored block's body was applied to: its parent's, or what
  // the parent was built on when the block cancelled it.
  const ChainState* built_on(const Stored& s) const {
    const Stored* p = s.height == 0 ? nullptr : find(s.block.header.prev_id);
    if (!p) return nullptr;
    return s.outcome == VoteOutcome::CancelsParent && p->height > 0 ? built_on(*p) : &p->state;
  }

  // Votes of every drawn voter whose key the caller holds, in draw order.
  template <class SignFn>
  std::vector<Vote> make_votes(uint64_t time_step, SignFn&& sign, uint8_t vote_byte = 1) const {
    const Stored& parent = tip();
    const uint64_t h = parent.height + 1;
    const StakeSet voters = voters_at(parent, h);
    const uint64_t e = std::min(time_step, params_.vote_wait_cap_secs);
    const uint64_t n =
        std::min<uint64_t>(voters.entries.size(), 5 + e / std::max<uint64_t>(params_.vote_step_secs, 1));
    std::vector<Vote> out;
    for (const StakeEntry& s : vote::draw_voters(voters, parent.seed, n)) {
      if (out.size() == kMaxBlockVotes) break;
      if (parent.state.ffg.banned.contains(s.finality_key)) continue;  // a burned stake votes no more
      Vote v;
      v.voter = s.outpoint;
      v.block_id = parent.id;
      v.vote = vote_byte;
      const Hash32 msg = vote::vote_sighash(vote::magic_u32(params_), v.voter, v.block_id, v.vote, v.extra);
      const std::optional<Sig64> sig = sign(s.vote_key, msg);
      if (!sig) continue;
      v.signature = *sig;
      out.push_back(v);
    }
    return out;
  }

  // The finality state a block on the tip starts its attestations from: the
  // tip's, after the epoch step when the block opens an epoch.
  FfgState ffg_before_attestations() const {
    const Stored& parent = tip();
    const uint64_t h = parent.height + 1;
    FfgState ffg = parent.state.ffg;
    if (h % params_.ffg_epoch_length == 0)
      ffg_state::begin_epoch(ffg, params_, h / params_.ffg_epoch_length, view_through(parent));
    return ffg;
  }

  // The attestation of the committee whose slot is the tip's height, signed
  // by every member whose key `sign` holds; nothing when the slot has no
  // committee or nobody signs.
  template <class SignFn>
  std::optional<Attestation> make_attestation(SignFn&& sign) const {
    const Stored& parent = tip();
    const uint64_t h = parent.height + 1, L = params_.ffg_epoch_length;
    const uint64_t slot = parent.height;
    if (slot % L < params_.ffg_committee_skip) return std::nullopt;
    const uint64_t e = slot / L;
    const uint32_t c = static_cast<uint32_t>(slot % L - params_.ffg_committee_skip);
    const FfgState ffg = ffg_before_attestations();
    const MemoryChainView view = view_through(parent);
    const auto committee = MemoryCommitteeSource::for_height(ffg, params_, h, view).committee(e, c);
    const auto target = view.ancestor_at(e * L);
    if (!committee || committee->empty() || !target) return std::nullopt;
    const FfgCheckpoint& source = e == h / L ? ffg.current_justified : ffg.previous_justified;
    Attestation a;
    a.committee = c;
    a.data = AttestationData{slot, source.epoch, source.block, e, *target};
    const Hash32 msg = ffg_signing_hash(params_, "vote", a.data.to_bytes());
    std::vector<uint64_t> signed_at;
    std::vector<BlsSig96> sigs;
    for (std::size_t i = 0; i < committee->size(); ++i) {
      const uint32_t pos = (*committee)[i];
      if (pos >= ffg.validators.size()) continue;
      if (const std::optional<BlsSig96> sig = sign(ffg.validators[pos].key, msg)) {
        signed_at.push_back(i);
        sigs.push_back(*sig);
      }
    }
    const auto agg = ffg::bls_aggregate(sigs);
    if (!agg) return std::nullopt;
    a.bits = ffg::bits_from_indices(committee->size(), signed_at);
    a.signature = *agg;
    return a;
  }

  // A mined block on the tip: the coinbase in reward order, then the plan.
  Block make_block(const BlockPlan& plan) const {
    const Stored& parent = tip();
    const uint64_t h = parent.height + 1;
    CoinView scratch = parent.state.coins;
    uint64_t fees = 0;
    for (const Transaction& t : plan.transactions) {
      if (auto f = validate::check_tx_inputs(t, scratch, h, params_)) fees += *f;
      apply_coins(scratch, t, h);
    }
    const BlockReward r = reward_for(parent, plan.votes, fees, parent.block.header.time + plan.time_step);
    const subsidy::FundSplit split = subsidy::split_funds(r.total);
    const uint64_t fund = split.dev_fund + r.voters.slot_fund_cut * r.voters.voters.size();

    Transaction cb;
    cb.version = 2;
    cb.lock_time = static_cast<uint32_t>(h);
    cb.outputs.push_back(TxOutput{fund, params_.dev_fund_lock_id, OutputKind{}});
    cb.outputs.push_back(TxOutput{fund, params_.lp_fund_lock_id, OutputKind{}});
    for (const StakingPayout& w : reward::split_by_commission(r.voters))
      cb.outputs.push_back(TxOutput{w.amount, w.lock_id, OutputKind{}});
    if (split.rest > 0) cb.outputs.push_back(TxOutput{split.rest, plan.finder_lock, OutputKind{}});

    Block b;
    b.header.version = h < params_.format5_height ? 4 : 5;
    b.header.prev_id = parent.id;
    b.header.time = parent.block.header.time + plan.time_step;
    b.header.bits = params_.pow_limit_bits[0];
    b.header.algo = Algo::Sha256d;
    b.transactions.push_back(std::move(cb));
    for (const Transaction& t : plan.transactions) b.transactions.push_back(t);
    b.votes = plan.votes;
    b.attestations = plan.attestations;
    b.evidence = plan.evidence;
    seal(b);
    return b;
  }

  // Recomputes the roots a block commits to and grinds its nonce; a block that
  // fails before the stake root keeps a zero one.
  void seal(Block& b) const {
    const Stored& parent = tip();
    b.header.merkle_root = block::merkle_root(b);
    b.header.filter_root = filter::filter_header(b, parent.filter_header);
    b.header.stake_root = Hash32{};
    if (auto s = connect(parent, b, false)) b.header.stake_root = s->computed_root;
    mine(b);
  }

  void mine(Block& b) const {
    if (!pow::grind_nonce(b.header, params_)) std::abort();
  }

  // Every rule, as store_and_connect applies them, without keeping the block.
  Result<void, BlockRuleError> check_block(const Block& b) const {
    TW_TRY(connect(tip(), b, true));
    return {};
  }

  // Stores the block on the tip and connects it; on failure nothing changes.
  Result<void, BlockRuleError> store_and_connect(const Block& b) {
    Stored& parent = *active_.back();
    Connected c = TW_TRY(connect(parent, b, true));
    auto s = std::make_shared<Stored>(std::move(c.stored));
    s->block = b;
    if (!c.owns_coins) c.start.coins = std::move(parent.state.coins);
    const uint64_t created_before = c.start.created;
    s->state = state_after(std::move(c.start), b, s->height, c.fx, c.burned);
    s->undo = undo_of(created_before, b, std::move(c.fx), std::move(c.burned));
    index_[s->id] = s;
    active_.push_back(s);
    return {};
  }

  // Makes a stored block the tip: disconnects down to the fork point with the
  // undo records, then connects the branch's blocks again under every rule.
  Result<void, BlockRuleError> reorganise_to(const BlockId& target) {
    const Stored* t = find(target);
    if (!t) return fail(detail::bare(Kind::WrongParent));
    std::vector<const Stored*> branch;
    const Stored* p = t;
    while (p->height > height() || active_[p->height].get() != p) {
      branch.push_back(p);
      p = find(p->block.header.prev_id);
      if (!p) return fail(detail::bare(Kind::WrongParent));
    }
    while (height() > p->height) disconnect_tip();
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) TW_TRY(store_and_connect((*it)->block));
    return {};
  }

  // The RandomX seed of a child of `parent`.
  Hash32 chain_seed_after(const Stored& parent) const {
    const Stored* s = ancestor(parent, branch::seed_height(parent.height));
    if (!s) std::abort();
    return s->id;
  }

  // The ancestor of `from` at height h on its branch.
  const Stored* ancestor(const Stored& from, uint64_t h) const {
    if (h > from.height) return nullptr;
    const Stored* p = &from;
    while (p && p->height > h) p = find(p->block.header.prev_id);
    return p;
  }

 private:
  // A block through every rule; store_and_connect gives it its state and
  // undo record from what it started from and its effects.
  struct Connected {
    Stored stored;
    Hash32 computed_root{};
    ChainState start;
    bool owns_coins = true;  // else the block's coins are the tip's, updated in place when stored
    BlockEffects fx;
    std::vector<BurnedStake> burned;
  };

  // The chain state after `parent` through the interfaces the rules read.
  class Reads final : public StakeSource, public RegistrySource, public FinalitySource {
   public:
    Reads(const Chain& chain, const Stored& parent, const ChainState* base = nullptr,
          const CoinView* coins = nullptr)
        : chain_(chain),
          parent_(parent),
          base_(base ? *base : parent.state),
          coins_(coins ? *coins : base_.coins),
          view_(chain.view_through(parent)) {}
    ChainReads reads() const { return ChainReads{coins_, *this, *this, *this}; }

    const StakeSet& stakes() const override { return base_.stakes; }
    StakeSet voters(uint64_t height) const override { return chain_.voters_at(parent_, height); }
    const StakeSet& governing(uint64_t height) const override { return chain_.governing_at(parent_, height); }

    RegistryMeta registry_counter() const override { return registry().meta(); }
    std::optional<ServiceNodeEntry> service_node(const Key33& key) const override {
      return registry().service_node(key);
    }
    std::optional<uint32_t> tombstone(const Key33& key) const override { return registry().tombstone(key); }
    std::optional<PendingDelegation> pending_entry(const OutPoint& stake) const override {
      return registry().find_pending(stake);
    }
    const DelegationWeights& weights() const override { return base_.weights; }
    std::pair<Hash32, uint32_t> root_after(const RegistryChanges& changes) const override {
      return delegation::registry_root(delegation::registry_summary(written(registry(), changes)));
    }

    std::optional<BlockId> ancestor_at(uint64_t height) const override { return view_.ancestor_at(height); }
    std::optional<Hash32> draw_seed_at(uint64_t height) const override { return view_.draw_seed_at(height); }
    const FfgState& state() const override { return parent_.state.ffg; }
    const FfgDiff& parent_diff() const override { return parent_.undo.ffg_diff; }
    std::span<const FfgBurn> parent_burns() const override { return parent_.undo.burns; }

   private:
    const DelegationState& registry() const { return base_.registry; }

    const Chain& chain_;
    const Stored& parent_;
    const ChainState& base_;  // the parent's state, or what a cancelling block builds on
    CoinViewSource coins_;
    MemoryChainView view_;
  };

  static DelegationState written(DelegationState state, const RegistryChanges& changes) {
    for (const auto& [k, v] : changes.nodes) state.set_entry(k, v);
    for (const auto& [k, v] : changes.pending) state.set_pending(k, v);
    return state;
  }

  ParentBlock parent_block(const Stored& parent, std::span<const uint64_t> times,
                           const ChainState* base = nullptr) const {
    return ParentBlock{parent.id,
                       parent.block.header,
                       parent.seed,
                       parent.filter_header,
                       HeaderContext{times, parent.history, chain_seed_after(parent)},
                       (base ? *base : parent.state).created};
  }

  // The branch as the finality rules see it, through `last`.
  MemoryChainView view_through(const Stored& last) const {
    std::vector<const Stored*> path;
    for (const Stored* p = &last; p; p = p->height == 0 ? nullptr : find(p->block.header.prev_id))
      path.push_back(p);
    MemoryChainView v;
    for (auto it = path.rbegin(); it != path.rend(); ++it) v.push((*it)->id, (*it)->seed);
    return v;
  }

  std::vector<uint64_t> recent_times(const Stored& parent) const {
    std::vector<uint64_t> t;
    for (const Stored* p = &parent; p && t.size() < 11;
         p = p->height == 0 ? nullptr : find(p->block.header.prev_id))
      t.push_back(p->block.header.time);
    std::reverse(t.begin(), t.end());
    return t;
  }

  // Spends the inputs and adds the outputs.
  static void apply_coins(CoinView& view, const Transaction& t, uint64_t h) {
    for (const TxInput& in : t.inputs) validate::coin_view_remove(view, in.prev);
    const Txid id = tx::txid(t);
    for (uint32_t i = 0; i < t.outputs.size(); ++i)
      validate::coin_view_insert(view, {id, i}, Coin{t.outputs[i], h, t.inputs.empty()});
  }

  // The registry a block that cancels `parent` starts from: the parent's
  // records taken back, its consensus step and its burns kept.
  static DelegationState cancelled_registry(const Stored& parent) {
    DelegationState r = parent.registry_before_records;
    for (std::size_t i = parent.undo.cancel_burns; i < parent.undo.burns.size(); ++i)
      r.set_pending(parent.undo.burns[i].outpoint, std::nullopt);
    return r;
  }

  // The votes of the period through `parent` against its voter set; the
  // stakes of `next` that sit the next period out.
  std::set<OutPoint> absent_in_period(const Stored& parent, const Block& b, const StakeSet& voters,
                                      const StakeSet& next) const {
    if (!next.snapshot || !voters.snapshot) return {};
    const uint64_t start = parent.height / params_.stake_period * params_.stake_period;
    VoteCounters counters;
    std::span<const Vote> votes = b.votes;
    for (const Stored* at = &parent; at; at = find(at->block.header.prev_id)) {
      vote::tally_votes(counters, voters, at->seed, votes);
      if (at->height <= start) break;
      votes = at->block.votes;
    }
    return vote::absent_voters(counters, next, params_);
  }

  // Every rule through validate::connect_block, with the chain's own steps
  // around it as the node keeps them: the cancelled parent's burned stakes,
  // the duty counters, on a period's first block the registry epoch step,
  // the stake lists and the voter snapshot, and the stake root. The stored
  // block keeps the state its effects give and their undo record.
  Result<Connected, BlockRuleError> connect(const Stored& parent, const Block& b,
                                            bool check_root) const {  // false while sealing
    const std::vector<uint64_t> times = recent_times(parent);
    const ChainState* base = cancelled_base(parent, b.votes, b.transactions.size(), b.header.time);
    const uint64_t h = parent.height + 1, P = params_.stake_period;
    const StakeSet voters = voters_at(parent, h);
    Connected out;
    ChainState& start = out.start;
    start = without_coins(base ? *base : parent.state);
    // Only the tip holds coins when they are kept in place: what a cancelling
    // block builds on is the tip's with its body taken back.
    out.owns_coins = !tip_coins_only_ || base;
    if (base)
      start.coins = tip_coins_only_ ? coins_before(parent) : base->coins;
    else if (out.owns_coins)
      start.coins = parent.state.coins;
    const CoinView& coins = out.owns_coins ? start.coins : parent.state.coins;
    if (base) start.registry = cancelled_registry(parent);
    std::vector<BurnedStake> burned;
    if (base) {
      FfgState scratch = parent.state.ffg;
      const std::vector<FfgBurn> burns = TW_TRY(ffg_state::cancel_parent_stakes(
          scratch, params_, h, FfgDiff(parent.undo.ffg_diff), parent.undo.burns));
      for (const FfgBurn& x : burns) burned.push_back(take_burned(start, x, start.coins));
    }
    StateRegistry registry(start.registry);
    for (const BurnedStake& x : burned)
      if (registry.pending_entry(x.outpoint)) registry.set_pending(x.outpoint, std::nullopt);
    if (voters.snapshot) deleg::count_duties(registry, voters, parent.seed, b.votes);
    stake_root::PeriodLists lists;
    if (h % P == 0) {
      if (h % params_.voting_start_floor == 0 &&
          !deleg::epoch_step(registry, start.stakes.entries, h, start.created, params_))
        std::abort();
      std::vector<StakeEntry> annotated;
      for (const StakeEntry& e : start.stakes.entries)
        annotated.push_back(deleg::annotate_stake(registry, e));
      const StakeSet voting = stake::build_voting_set(annotated, h + P, params_);
      std::optional<std::set<OutPoint>> absent;
      if (stake_root::takes_voter_snapshot(h, params_)) absent = absent_in_period(parent, b, voters, voting);
      lists = stake_root::period_lists(std::move(annotated), voting, absent ? &*absent : nullptr);
    }

    const Reads reads(*this, parent, &start, &coins);
    // A template being sealed has neither its nonce nor its stake root yet.
    const ConnectOptions options{local_time_.value_or(b.header.time), check_root ? &pow_ : nullptr};
    BlockEffects fx = TW_TRY(
        validate::connect_block(b, parent_block(parent, times, &start), reads.reads(), options, params_));
    Stored& s = out.stored;
    if (h % P == 0) {
      const auto [root, count] = delegation::registry_root(delegation::registry_summary(start.registry));
      if (!fx.ffg_period) std::abort();
      const RegistryPart part{root, fx.ffg_period->root(), start.created, count};
      const auto summary = stake_root::summary_after_block(lists.top, lists.rest, lists.active ? 1 : 0, part);
      if (!summary) std::abort();
      s.summary = *summary;
      s.snapshot = std::move(lists.snapshot);
      out.computed_root = stake_root::stake_root(*summary);
    } else {
      out.computed_root = stake_root::stake_root(period_summary(parent));
    }
    if (check_root && out.computed_root != b.header.stake_root) return fail(detail::bare(Kind::BadStakeRoot));
    s.id = b.id();
    s.height = h;
    s.work = fx.work;
    s.history = parent.history;
    TW_TRY(s.history.push_header(b.header, s.height, chain_seed_after(parent)));
    s.seed = fx.seed;
    s.filter_header = b.header.filter_root;
    s.outcome = fx.outcome;
    s.registry_before_records = start.registry;
    out.fx = std::move(fx);
    out.burned = std::move(burned);
    return out;
  }

  // Everything of a state but its coin set.
  static ChainState without_coins(const ChainState& st) {
    ChainState out;
    out.stakes = st.stakes;
    out.ffg = st.ffg;
    out.registry = st.registry;
    out.weights = st.weights;
    out.created = st.created;
    return out;
  }

  // The coins a stored block's body was applied to: its own with that body
  // taken back by its undo record.
  static CoinView coins_before(const Stored& t) {
    CoinView coins = t.state.coins;
    for (auto it = t.undo.added.rbegin(); it != t.undo.added.rend(); ++it)
      validate::coin_view_remove(coins, *it);
    for (auto it = t.undo.spent.rbegin(); it != t.undo.spent.rend(); ++it)
      validate::coin_view_insert(coins, it->first, it->second);
    for (const BurnedStake& b : t.undo.burned)
      if (!b.same_block) validate::coin_view_insert(coins, b.outpoint, b.coin);
    return coins;
  }

  // Takes a burned stake's coin out of `coins` and the state's stakes.
  static BurnedStake take_burned(ChainState& st, const FfgBurn& x, CoinView& coins) {
    const std::optional<Coin> c = validate::coin_view_remove(coins, x.outpoint);
    if (!c) std::abort();  // the node refuses such a chain as corrupt
    BurnedStake out{x.outpoint, *c, x.same_block != 0};
    detail::erase_stake(st.stakes, x.outpoint);
    return out;
  }

  static ChainState state_after(ChainState st, const Block& b, uint64_t height, const BlockEffects& fx,
                                std::vector<BurnedStake>& burned) {
    for (const auto& [op, coin] : fx.spent) validate::coin_view_remove(st.coins, op);
    for (const NewCoin& c : fx.new_coins(b))
      validate::coin_view_insert(st.coins, c.outpoint, c.coin(b, height));
    for (const StakeEntry& e : fx.stakes_removed) detail::erase_stake(st.stakes, e.outpoint);
    for (const StakeEntry& e : fx.stakes_added) detail::insert_stake(st.stakes, e);
    st.registry = written(std::move(st.registry), fx.registry);
    // The stakes the block's evidence burns leave, with their pending delegations.
    for (std::size_t i = fx.cancel_burns; i < fx.burns.size(); ++i) {
      burned.push_back(take_burned(st, fx.burns[i], st.coins));
      st.registry.set_pending(fx.burns[i].outpoint, std::nullopt);
    }
    st.weights = fx.weights;
    st.ffg = fx.ffg;
    st.created = fx.created_total;
    return st;
  }

  static BlockUndo undo_of(uint64_t created_before, const Block& b, BlockEffects&& fx,
                           std::vector<BurnedStake>&& burned) {
    BlockUndo u;
    u.spent = std::move(fx.spent);
    u.burned = std::move(burned);
    for (const NewCoin& c : fx.new_coins(b)) u.added.push_back(c.outpoint);
    u.removed_stakes = std::move(fx.stakes_removed);
    for (const StakeEntry& e : fx.stakes_added) u.added_stakes.push_back(e.outpoint);
    u.ffg_diff = std::move(fx.ffg_diff);
    u.burns = std::move(fx.burns);
    u.cancel_burns = fx.cancel_burns;
    u.ffg_root_before_stakes = fx.ffg_root_before_stakes;
    u.created_before = created_before;
    return u;
  }

  // Takes the tip back with its undo record and compares the outcome with the
  // state kept for the parent, or for the grandparent when the tip cancelled
  // its parent's body.
  void disconnect_tip() {
    if (tip_coins_only_) std::abort();  // the parent's coins were updated in place
    const Stored& t = *active_.back();
    const ChainState& before = *built_on(t);
    ChainState st = without_coins(t.state);
    st.coins = coins_before(t);
    for (const BurnedStake& b : t.undo.burned)
      if (!b.same_block)
        if (const auto* k = b.coin.output.kind.get<OutputKind::Stake>())
          detail::insert_stake(st.stakes, stake::entry_of(b.outpoint, b.coin.output, *k, b.coin.height));
    for (const OutPoint& o : t.undo.added_stakes) detail::erase_stake(st.stakes, o);
    for (const StakeEntry& e : t.undo.removed_stakes) detail::insert_stake(st.stakes, e);
    FfgDiff diff = t.undo.ffg_diff;
    if (t.undo.burns.empty()) {
      ffg_state::undo_block_stakes(st.ffg, std::move(diff));
      if (st.ffg.root() != t.undo.ffg_root_before_stakes) ++undo_mismatches_;
    }
    if (st.coins != before.coins || st.stakes != before.stakes || t.undo.created_before != before.created)
      ++undo_mismatches_;
    active_.pop_back();
  }

  const Params& params_;
  mutable PowEngines engines_;
  mutable testing::MemoryPowContext pow_;
  std::map<BlockId, std::shared_ptr<Stored>> index_;
  std::vector<std::shared_ptr<Stored>> active_;
  std::optional<uint64_t> local_time_;
  uint64_t undo_mismatches_ = 0;
  bool tip_coins_only_ = false;
};

}  // namespace tallwick::consensus::chain_testing
