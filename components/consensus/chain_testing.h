// An in-memory chain for tests: it keeps every stored block with the state
// after it (coins, stakes, finality state, registry and weights, the proof-of-
// work history, seeds and filter headers), applies the block rules in the
// chain store's order, builds and mines block templates, and reorganises with
// undo records that tests can compare against the states kept per block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/attestation.h"
#include "components/consensus/block.h"
#include "components/consensus/block_body.h"
#include "components/consensus/block_rule_error.h"
#include "components/consensus/bls.h"
#include "components/consensus/deleg_memory.h"
#include "components/consensus/delegation.h"
#include "components/consensus/delegation_rules.h"
#include "components/consensus/delegation_weights.h"
#include "components/consensus/ffg_changes.h"
#include "components/consensus/ffg_epoch.h"
#include "components/consensus/ffg_memory.h"
#include "components/consensus/ffg_state.h"
#include "components/consensus/filter.h"
#include "components/consensus/genesis.h"
#include "components/consensus/multi.h"
#include "components/consensus/params.h"
#include "components/consensus/pow.h"
#include "components/consensus/pow_engines.h"
#include "components/consensus/pow_history.h"
#include "components/consensus/pow_testing.h"
#include "components/consensus/reward.h"
#include "components/consensus/stake.h"
#include "components/consensus/stake_root.h"
#include "components/consensus/subsidy.h"
#include "components/consensus/tx.h"
#include "components/consensus/validate_block.h"
#include "components/consensus/validate_tx.h"
#include "components/consensus/vote.h"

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
struct BlockUndo {
  std::vector<std::pair<OutPoint, Coin>> spent;  // in spending order
  std::vector<OutPoint> added;
  std::vector<StakeEntry> removed_stakes;
  std::vector<OutPoint> added_stakes;
  FfgDiff ffg_diff;
  std::vector<FfgBurn> burns;
  Hash32 ffg_root_before_stakes{};  // after the epoch step and attestations
  uint64_t created_before = 0;
};

struct Stored {
  Block block;
  BlockId id{};
  uint64_t height = 0;
  Hash32 seed{};           // multi::block_seed; zero for genesis
  Hash32 filter_header{};  // chained through this block
  PowHistory history;      // after this block's header
  uint256_t work = 0;      // what the timing rule gave
  VoteOutcome outcome = VoteOutcome::NoVotes;
  ChainState state;
  BlockUndo undo;
};

namespace detail {

inline BlockRuleError bare(Kind k) { return BlockRuleError::of(k); }

// The parent position's stakes, as the delegation rules look them up.
class SetLookup final : public StakeLookup {
 public:
  explicit SetLookup(const StakeSet& set) : set_(set) {}
  std::optional<StakeInfo> find_stake(const OutPoint& stake) const override {
    const StakeEntry* e = vote::find_stake(set_, stake);
    if (!e) return std::nullopt;
    return StakeInfo{e->amount, e->voting_key};
  }

 private:
  const StakeSet& set_;
};

inline StakeEntry entry_of(const OutPoint& op, const TxOutput& o, const OutputKind::Stake& s,
                           uint64_t height) {
  StakeEntry e;
  e.outpoint = op;
  e.amount = o.amount;
  e.lock_id = o.lock;
  e.voting_key = s.voting_key;
  e.reward_lock = s.reward_lock;
  e.finality_key = s.finality_key;
  e.deposit_signature = s.deposit_signature;
  e.created_height = height;
  e.vote_key = s.voting_key;
  return e;
}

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

// The reward side of one block.
struct BlockReward {
  VoterRewards voters;
  uint64_t finder = 0;  // the scaled finder share
  uint64_t total = 0;   // fees + scaled finder share
  uint64_t creates = 0;
};

class Chain {
 public:
  explicit Chain(const Params& params) : params_(params), engines_(PowEngines::new_(1, 2)), pow_(engines_) {
    auto g = std::make_shared<Stored>();
    g->block = genesis::genesis_block(params);
    g->id = g->block.id();
    g->filter_header = g->block.header.filter_root;
    if (!g->history.push_header(g->block.header, 0, Hash32{})) std::abort();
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

  // The stakes that vote at `height`: the set kept at the snapshot height.
  StakeSet voters_at(const Stored& parent, uint64_t height) const {
    const auto snap = stake::voting_snapshot_height(height, params_);
    const Stored* s = ancestor(parent, std::min(snap.snapshot_height, parent.height));
    StakeSet set = s ? s->state.stakes : StakeSet{};
    set.snapshot = true;
    set.total = vote::total_stake(set);
    return set;
  }

  BlockReward reward_for(const Stored& parent, std::span<const Vote> votes, uint64_t fees) const {
    const uint64_t h = parent.height + 1;
    const subsidy::FinderShare fs = subsidy::finder_share(h, params_);
    BlockReward r;
    if (stake::voting_active_at(h, params_)) {
      const uint64_t issued = subsidy::issued_through(h - 1, params_);
      const uint64_t reserve = issued > parent.state.created ? issued - parent.state.created : 0;
      const FfgState& ffg = parent.state.ffg;
      const Params& p = params_;
      r.voters = reward::voter_rewards(voters_at(parent, h), parent.seed, votes, fs.stakers, reserve, p,
                                       [&](const OutPoint& o) { return ffg.missed_attestation(p, h, o); });
    }
    r.finder = reward::scaled_finder_share(r.voters, fs.finder);
    if (__builtin_add_overflow(fees, r.finder, &r.total)) r.total = UINT64_MAX;
    const uint64_t paid = r.voters.per_slot * r.voters.voters.size();
    if (__builtin_add_overflow(r.finder, paid, &r.creates)) r.creates = UINT64_MAX;
    return r;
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
    const Hash32 msg = genesis::ffg_signing_hash(params_, "vote", a.data.to_bytes());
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
      apply_coins(scratch, t, h, nullptr);
    }
    const BlockReward r = reward_for(parent, plan.votes, fees);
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
    const Stored& parent = tip();
    Connected c = TW_TRY(connect(parent, b, true));
    auto s = std::make_shared<Stored>(std::move(c.stored));
    s->block = b;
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

  // The ancestor of `from` at height h on its branch.
  const Stored* ancestor(const Stored& from, uint64_t h) const {
    if (h > from.height) return nullptr;
    const Stored* p = &from;
    while (p && p->height > h) p = find(p->block.header.prev_id);
    return p;
  }

 private:
  struct Connected {
    Stored stored;
    Hash32 computed_root{};
  };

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

  // Spends the inputs and adds the outputs; records the undo when asked.
  static void apply_coins(CoinView& view, const Transaction& t, uint64_t h, BlockUndo* undo) {
    for (const TxInput& in : t.inputs)
      if (auto c = validate::coin_view_remove(view, in.prev); c && undo)
        undo->spent.emplace_back(in.prev, *c);
    const Txid id = tx::txid(t);
    for (uint32_t i = 0; i < t.outputs.size(); ++i) {
      validate::coin_view_insert(view, {id, i}, Coin{t.outputs[i], h, t.inputs.empty()});
      if (undo) undo->added.push_back({id, i});
    }
  }

  Result<Connected, BlockRuleError> connect(const Stored& parent, const Block& b,
                                            bool check_root) const {  // false while sealing
    const uint64_t h = parent.height + 1;
    Connected out;
    Stored& s = out.stored;
    s.id = b.id();
    s.height = h;

    // At storing.
    const std::vector<uint64_t> times = recent_times(parent);
    const HeaderContext context{times, parent.history, Hash32{}};
    const uint64_t local = local_time_.value_or(b.header.time);
    // A template being sealed has neither its nonce nor its stake root yet.
    std::optional<Hash32> pow_hash;
    if (check_root)
      pow_hash = TW_TRY(validate::check_header(b.header, b.proof, parent.id, context, local, pow_, params_));
    else
      TW_TRY(validate::check_header_context(b.header, parent.id, context, local, params_));
    TW_TRY(ffg::check_block_evidence(b, params_));
    TW_TRY(validate::check_block_body(b, parent.filter_header));
    s.work = TW_TRY(validate::check_block_timing(b, parent.block.header, h, parent.history, params_));
    s.history = parent.history;
    TW_TRY(s.history.push_header(b.header, h, Hash32{}));
    s.seed = multi::block_seed(b.header, pow_hash.value_or(Hash32{}));
    s.filter_header = b.header.filter_root;

    // At connection: transactions in order, with the records they carry.
    ChainState& st = s.state;
    st = parent.state;
    BlockUndo& u = s.undo;
    u.created_before = parent.state.created;
    deleg::MemoryRegistryView registry(parent.state.registry);
    st.weights.begin_changes();
    const detail::SetLookup lookup(parent.state.stakes);
    const RecordCheckContext ctx{params_, h, vote::total_stake(parent.state.stakes)};
    uint64_t fees = 0;
    for (std::size_t i = 1; i < b.transactions.size(); ++i) {
      const Transaction& t = b.transactions[i];
      const Txid id = tx::txid(t);
      const uint64_t fee = TW_TRY(validate::check_tx_in_block(t, i, st.coins, h, params_));
      auto records = delegation::decode_record(t);
      if (!records) return fail(BlockRuleError::tx(i, id, TxRuleError::record_error(records.error())));
      if (!records->empty()) {
        auto r = delegation::check_tx_records(registry, *records, t.inputs[0].prev, lookup, st.weights, ctx);
        if (!r) return fail(BlockRuleError::tx(i, id, TxRuleError::record_error(r.error())));
      }
      if (__builtin_add_overflow(fees, fee, &fees)) return fail(detail::bare(Kind::RewardOverflow));
      for (const TxInput& in : t.inputs)
        if (auto e = detail::erase_stake(st.stakes, in.prev)) u.removed_stakes.push_back(*e);
      for (uint32_t k = 0; k < t.outputs.size(); ++k)
        if (const auto* sk = t.outputs[k].kind.get<OutputKind::Stake>()) {
          detail::insert_stake(st.stakes, detail::entry_of({id, k}, t.outputs[k], *sk, h));
          // A new stake weighs for its own voting key until it is delegated.
          st.weights.add_new_stake(StakeInfo{t.outputs[k].amount, sk->voting_key});
          u.added_stakes.push_back({id, k});
        }
      apply_coins(st.coins, t, h, &u);
    }
    st.weights.commit_changes();
    registry.write_overlay();
    st.registry = registry.stored();
    apply_coins(st.coins, b.transactions[0], h, &u);

    // The coinbase, then the votes.
    const BlockReward r = reward_for(parent, b.votes, fees);
    TW_TRY(validate::check_coinbase(b.transactions[0], h, r.total, params_, r.voters));
    s.outcome = TW_TRY(vote::check_block_votes(b.votes, parent.id, parent.seed, parent.block.header.time,
                                               b.header.time, voters_at(parent, h),
                                               stake::voting_active_at(h, params_), params_));
    if (s.outcome == VoteOutcome::CancelsParent && b.transactions.size() > 1)
      return fail(detail::bare(Kind::CancellingBlockHasTransactions));

    // The finality steps in their order.
    FfgState& ffg = st.ffg;
    if (s.outcome == VoteOutcome::CancelsParent) {
      FfgDiff parent_diff = parent.undo.ffg_diff;
      TW_TRY(ffg_state::cancel_parent_stakes(ffg, params_, h, std::move(parent_diff), parent.undo.burns));
    }
    const MemoryChainView view = view_through(parent);
    if (h % params_.ffg_epoch_length == 0)
      ffg_state::begin_epoch(ffg, params_, h / params_.ffg_epoch_length, view);
    const MemoryCommitteeSource committees = MemoryCommitteeSource::for_height(ffg, params_, h, view);
    for (const Attestation& a : b.attestations)
      TW_TRY(ffg_state::apply_attestation(ffg, params_, h, a, view, committees, true));
    u.ffg_root_before_stakes = ffg.root();
    const std::vector<FfgStakeChange> changes = chain::ffg_stake_changes(b);
    u.ffg_diff = TW_TRY(ffg_state::apply_block_stakes(ffg, params_, h, changes));
    for (const Evidence& e : b.evidence) {
      std::vector<FfgBurn> burns = TW_TRY(ffg_state::apply_evidence(ffg, params_, h, e, u.ffg_diff, true));
      u.burns.insert(u.burns.end(), burns.begin(), burns.end());
    }

    // The stake root, then the supply cap.
    uint64_t created;
    const bool over = __builtin_add_overflow(parent.state.created, r.creates, &created);
    const auto [reg_root, reg_count] = delegation::registry_root(delegation::registry_summary(st.registry));
    const RegistryPart part{reg_root, ffg.root(), created, reg_count};
    const auto summary = stake_root::summary_after_block(st.stakes.entries, {},
                                                         stake::voting_active_at(h, params_) ? 1 : 0, part);
    if (!summary) return fail(detail::bare(Kind::BadStakeRoot));
    out.computed_root = stake_root::stake_root(*summary);
    if (check_root && out.computed_root != b.header.stake_root) return fail(detail::bare(Kind::BadStakeRoot));
    if (over || created > kMaxSupply) return fail(detail::bare(Kind::SupplyCapExceeded));
    st.created = created;
    return out;
  }

  // Takes the tip back with its undo record and compares the outcome with the
  // state kept for the parent.
  void disconnect_tip() {
    const Stored& t = *active_.back();
    const Stored& parent = *active_[active_.size() - 2];
    ChainState st = t.state;
    for (auto it = t.undo.added.rbegin(); it != t.undo.added.rend(); ++it)
      validate::coin_view_remove(st.coins, *it);
    for (auto it = t.undo.spent.rbegin(); it != t.undo.spent.rend(); ++it)
      validate::coin_view_insert(st.coins, it->first, it->second);
    for (const OutPoint& o : t.undo.added_stakes) detail::erase_stake(st.stakes, o);
    for (const StakeEntry& e : t.undo.removed_stakes) detail::insert_stake(st.stakes, e);
    FfgDiff diff = t.undo.ffg_diff;
    if (t.undo.burns.empty()) {
      ffg_state::undo_block_stakes(st.ffg, std::move(diff));
      if (st.ffg.root() != t.undo.ffg_root_before_stakes) ++undo_mismatches_;
    }
    if (st.coins != parent.state.coins || st.stakes != parent.state.stakes ||
        t.undo.created_before != parent.state.created)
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
};

}  // namespace tallwick::consensus::chain_testing
