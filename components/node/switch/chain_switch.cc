/*
 * Decides whether the active chain should move to another stored branch, and moves it there. A new
 * block passes its checks in store_block, has its records held back in memory, and goes through
 * follow_best: activate_best weighs the branch and has connect_block plan the move, then
 * commit_plan writes the plan in one batch and brings the in-memory chain into line. Blocks that
 * are already indexed reach the same two steps through activate_best_known. The steps share the
 * chain's index and store, and a branch that breaks a rule is flagged in both by mark_invalid, so
 * that later searches pass over it.
 */
#include "components/node/switch/chain_switch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "components/common/codec.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/connect_step.h"
#include "components/node/switch/final_checkpoint.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using consensus::Block;
using consensus::BlockRuleError;
using consensus::StakeSet;

namespace {

// Separates failures that condemn the branch from those that say nothing about it. The two kinds
// named here make failed_at list blocks to be marked; any other kind, such as corrupt data, leaves
// the blocks unmarked so that they can be tried again.
bool is_rule(const BlockError& e) {
  return e.kind == BlockError::Kind::Rule || e.kind == BlockError::Kind::InvalidParent;
}

// The outcome for a failure at branch position j.
SwitchOutcome failed_at(const std::vector<BlockId>& branch, std::size_t j, BlockError e) {
  SwitchOutcome out;
  if (is_rule(e)) {
    out.kind = SwitchOutcome::Kind::Invalid;
    // The descendants of a bad block fall with it, while the blocks before it stay usable. In a
    // branch of five that fails at j = 2, positions 2, 3 and 4 are listed.
    out.invalid_ids.assign(branch.begin() + static_cast<std::ptrdiff_t>(j), branch.end());
  } else {
    out.kind = SwitchOutcome::Kind::Failed;
  }
  out.error = std::move(e);
  return out;
}

SwitchOutcome failed(BlockError e) {
  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Failed;
  out.error = std::move(e);
  return out;
}

// Both the lock and the output kind must fit: a coin under the fund's lock whose kind has tag 3 or
// above is left out of the totals.
bool counts_as_fund(const CoinEntry& c, const Hash32& lock) {
  return c.output.lock == lock && c.output.kind.tag() < 3;
}

// Adds (or takes out) a coin from the fund totals; false on overflow.
bool count_coin(FundTotals& f, const CoinEntry& c, const consensus::Params& p, bool add) {
  // On overflow the builtin has already stored the wrapped sum in v, so after a false result the
  // totals must be dropped, not used further. A subtraction that would go below zero leaves v as
  // it was.
  auto step = [&](uint64_t& v) {
    if (add) return !__builtin_add_overflow(v, c.output.amount, &v);
    if (v < c.output.amount) return false;
    v -= c.output.amount;
    return true;
  };
  bool ok = true;
  // One coin may count towards more than one total, so the three tests are independent. The first
  // failure stops the later steps.
  if (counts_as_fund(c, p.dev_fund_lock_id)) ok = ok && step(f.dev_fund);
  if (counts_as_fund(c, p.lp_fund_lock_id)) ok = ok && step(f.lp_fund);
  if (c.output.kind.is<consensus::OutputKind::Stake>()) ok = ok && step(f.stake);
  return ok;
}

}  // namespace

// The comparison is strict: with equal work and equal height neither entry is better, so a tie
// gives no reason to leave the current tip.
bool better(const IndexEntry& a, const IndexEntry& b) {
  return a.chain_work > b.chain_work || (a.chain_work == b.chain_work && a.height > b.height);
}

SwitchOutcome connect_block(Chain& chain, const BlockId& target) {
  if (chain.index().empty() || !chain.index_entry(target))
    return failed(BlockError::corrupt(std::string(kNoData)));
  std::vector<BlockId> branch;
  uint64_t fork = 0;
  // Walks from the target through its parents until it meets a block of the active chain, the
  // fork. With the active tip at height 10 and a target at 12 that split off after 8, the branch
  // collects 12, 11, 10, 9 and fork becomes 8. A target already on the active chain gives an empty
  // branch, and the plan then only disconnects down to it.
  for (BlockId at = target;;) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return failed(BlockError::corrupt(std::string(kNoData)));
    if (e->height < chain.active().size() && chain.active()[e->height] == at) {
      fork = e->height;
      break;
    }
    branch.push_back(at);
    // A block at height 0 that is not on the active chain has no parent to go on to, so the two
    // chains share no block.
    if (e->height == 0) return failed(BlockError::corrupt(std::string(kNoData)));
    at = e->parent();
  }
  // Connecting needs the lowest block first, and failed_at relies on the same order to list a
  // failing block together with its descendants.
  std::reverse(branch.begin(), branch.end());
  // Looks for a known bad block before any planning is done. The outcome lists everything from
  // that block up to the target, so descendants that do not carry the flag yet get it too.
  for (std::size_t j = 0; j < branch.size(); ++j)
    if (chain.index_entry(branch[j])->invalid)
      return failed_at(branch, j, BlockError::plain(BlockError::Kind::InvalidParent));

  SwitchPlan plan;
  plan.target = target;
  plan.fork_height = fork;
  // The plan starts from the totals and stakes of the current tip, and the steps below carry it to
  // the target's position. The chain's own values stay as they are until commit_plan.
  plan.issued = chain.issued();
  plan.reserve = chain.reserve();
  auto stakes = tip_stakes(chain);
  if (!stakes) return failed(std::move(stakes).error());
  plan.stakes = std::move(*stakes);

  // Undoing runs from the tip downwards, because each block can be taken back only from the state
  // it left behind. With the tip at 10 and the fork at 8 this undoes 10, then 9. A failure here
  // concerns the active chain, so no block of the new branch is listed as invalid.
  for (uint64_t h = chain.tip_height(); h > fork; --h)
    if (auto r = disconnect_one(chain, plan, h); !r) return failed(std::move(r).error());
  for (std::size_t j = 0; j < branch.size(); ++j)
    if (auto r = connect_one(chain, plan, branch[j], fork + 1 + j); !r)
      return failed_at(branch, j, std::move(r).error());

  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Planned;
  out.plan = std::move(plan);
  return out;
}

ChainResult<void> mark_invalid(Chain& chain, const std::vector<BlockId>& ids) {
  std::vector<BatchOp> ops;
  std::vector<BlockId> marked;
  for (const BlockId& id : ids) {
    auto it = chain.index().find(id);
    if (it == chain.index().end()) continue;
    // Works on a copy, so the entry in memory keeps its old flag until the store has accepted the
    // change. Unknown ids are skipped above, and when none is left nothing is written.
    IndexEntry e = it->second;
    e.invalid = true;
    ops.push_back(BatchOp::put(cf::kIndex, id_key(id), e.encoded()));
    marked.push_back(id);
  }
  if (ops.empty()) return {};
  // The store goes first: if this write fails, the index still agrees with what is on disk. While
  // a new block's records are held back, this batch also carries them.
  TW_TRY(stored(chain.store().write(std::move(ops))));
  for (const BlockId& id : marked) chain.index().at(id).invalid = true;
  return {};
}

namespace {

// A branch with less work is weighed only when both tips lie within the
// depth limit above the fork and it has the work share of the active
// chain's work over the same heights.
ChainResult<bool> within_switch_limits(const Chain& chain, const IndexEntry& b, const IndexEntry& t,
                                       const IndexEntry& f) {
  const consensus::Params& p = chain.params();
  // The fork is an ancestor of both tips, so neither subtraction can go below zero. A distance
  // equal to the limit is still allowed.
  if (b.height - f.height > p.reorg_depth_limit || t.height - f.height > p.reorg_depth_limit) return false;
  // Picks the active block to compare with: the one at the branch tip's height, or the active tip
  // itself when the branch is longer.
  const IndexEntry* m = chain.index_entry(chain.active()[std::min(b.height, t.height)]);
  if (!m) return fail(BlockError::corrupt(std::string(kGap)));
  // The share is in ten-thousandths, and multiplying both sides avoids the rounding of a division.
  // With work_share_bps at 9000 and 100 units of active work since the fork, a branch with 90
  // units passes (900,000 against 900,000) and one with 89 does not.
  return (b.chain_work - f.chain_work) * 10'000 >= (m->chain_work - f.chain_work) * p.work_share_bps;
}

}  // namespace

ChainResult<std::optional<SwitchPlan>> activate_best(Chain& chain, const BlockId& id) {
  const IndexEntry* b = chain.index_entry(id);
  if (!b) return fail(BlockError::corrupt(std::string(kGap)));
  const IndexEntry* t = chain.index_entry(chain.tip());
  // A block that is already part of the active chain never causes a move, so asking for an
  // ancestor of the tip does not rewind the chain.
  if (id == chain.tip() || chain.is_on_active_chain(id)) return std::optional<SwitchPlan>();
  // The fork point: never below the final checkpoint.
  const IndexEntry* f = b;
  // f and at move back together, so f ends as the entry of the highest block the two chains share.
  for (BlockId at = id; !(f->height < chain.active().size() && chain.active()[f->height] == at);) {
    at = f->parent();
    f = chain.index_entry(at);
    if (!f) return fail(BlockError::corrupt(std::string(kGap)));
  }
  const uint64_t final_h = TW_TRY(final_height(chain));
  // A fork below the final height never yields a plan, however much work the branch has. The
  // checkpoint rules still see the branch, and an error from them goes to the caller.
  if (f->height < final_h) {
    BlockId f_id = id;
    // The walk above kept the fork's entry but not its id, so the branch is followed once more to
    // find it.
    for (const IndexEntry* w = b; w != f; w = chain.index_entry(f_id)) f_id = w->parent();
    TW_TRY(final_checkpoint_rules(chain, id, *b, f_id, *f));
    return std::optional<SwitchPlan>();
  }
  const bool is_better = better(*b, *t);
  // A branch that is not better may still win by its justified checkpoint, so it is dropped here
  // only when it is outside the switch limits.
  if (!is_better && !TW_TRY(within_switch_limits(chain, *b, *t, *f))) return std::optional<SwitchPlan>();

  // A later justified checkpoint outweighs work, once the fork lies above
  // what both branches have settled.
  const FfgRecordPtr tip_rec = TW_TRY(ffg_record_at(chain, chain.tip()));
  const consensus::Justification ours = consensus::ffg_state::next_justification(
      tip_rec->state, chain.params(), t->height, BranchFfgView(chain, chain.tip(), t->height));
  // Epochs decide only when they differ and the fork is at or above the settled height of both
  // sides; otherwise work and height decide. With the fork at 100, settled heights 90 and 95, and
  // epochs 7 for us and 8 for them, the branch wins even with less work. With a settled height of
  // 105 on either side, the result is is_better.
  auto wins = [&](const FfgRecord& rec) {
    const consensus::Justification theirs = consensus::ffg_state::next_justification(
        rec.state, chain.params(), b->height, BranchFfgView(chain, id, b->height));
    if (f->height >= ours.checkpoint.settled_height && f->height >= theirs.checkpoint.settled_height &&
        ours.checkpoint.epoch != theirs.checkpoint.epoch)
      return theirs.checkpoint.epoch > ours.checkpoint.epoch;
    return is_better;
  };
  const auto branch = TW_TRY(branch_ffg_state(chain, id));
  // When the branch's finality state is already at hand, a losing branch is turned away without
  // the cost of planning. Without it the question waits until the plan has produced the record.
  if (branch && !wins(**branch)) return std::optional<SwitchPlan>();

  SwitchOutcome out = connect_block(chain, id);
  switch (out.kind) {
    case SwitchOutcome::Kind::Failed:
      return fail(std::move(*out.error));
    case SwitchOutcome::Kind::Invalid:
      // The marks are made before the reason is returned, since activate_best_known answers such
      // an error by searching again and must not find the same branch. If marking itself fails,
      // the caller gets that error instead.
      TW_TRY(mark_invalid(chain, out.invalid_ids));
      return fail(std::move(*out.error));
    case SwitchOutcome::Kind::Planned:
      break;
  }
  auto planned = out.plan->pending.ffg.find(id);
  if (planned == out.plan->pending.ffg.end())
    return fail(BlockError::corrupt("a planned tip has no finality state"));
  // The plan now holds the target's own finality record, so this is the deciding test. A plan that
  // loses is simply dropped, as nothing has been written.
  if (!wins(*planned->second)) return std::optional<SwitchPlan>();
  return std::move(out.plan);
}

ChainResult<TipChange> commit_plan(Chain& chain, SwitchPlan&& plan) {
  const consensus::Params& p = chain.params();
  std::vector<BatchOp> ops = std::move(plan.ops);
  FundTotals funds = chain.fund_totals();
  bool funds_known = chain.fund_totals_known();
  // Each entry maps an outpoint to its coin after the switch, or to nothing when it is spent. The
  // old coin is read from the store and leaves the fund totals before the new one enters: spending
  // a 200 coin takes a fund from 500 to 300. These reads must come before the batch is written,
  // while the old coins are still there.
  for (const auto& [op, coin] : plan.coins) {
    const Bytes key = outpoint_key(op);
    auto old = TW_TRY(stored(chain.store().get(cf::kUtxo, key)));
    if (old) {
      const CoinEntry was = TW_TRY(decoded(decode_coin_value(*old)));
      // Once a count fails, funds_known stays false and later coins are not counted, so a broken
      // total is never carried on.
      if (funds_known) funds_known = count_coin(funds, was, p, false);
    }
    if (funds_known && coin) funds_known = count_coin(funds, *coin, p, true);
    const auto* s = coin ? coin->output.kind.get<consensus::OutputKind::Stake>() : nullptr;
    if (s) {
      Bytes v;
      StakeSet::encode_stake(v, consensus::stake::entry_of(op, coin->output, *s, coin->height));
      ops.push_back(BatchOp::put(cf::kStakes, key, std::move(v)));
    } else {
      // The stake table follows the coin table: an outpoint that is spent, or whose coin is not a
      // stake, loses its stake record, and the delete is issued without checking whether there was
      // one.
      ops.push_back(BatchOp::del(cf::kStakes, key));
    }
    if (coin)
      ops.push_back(BatchOp::put(cf::kUtxo, key, coin->encoded()));
    else
      ops.push_back(BatchOp::del(cf::kUtxo, key));
  }
  for (BatchOp& op : deleg::overlay_ops(plan.registry)) ops.push_back(std::move(op));
  // The tip and the totals must travel in the same batch as the coins. Written separately, an
  // interruption could leave a tip whose coins belong to another block.
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), id_key(plan.target)));
  ops.push_back(
      BatchOp::put(cf::kMeta, meta::key(meta::kTotals), Totals{plan.issued, plan.reserve}.encoded()));
  if (funds_known)
    ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), funds.encoded(plan.target)));
  uint64_t final_epoch = 0;
  if (auto it = plan.pending.ffg.find(plan.target); it != plan.pending.ffg.end()) {
    final_epoch = it->second->state.finalized.epoch;
    // The recorded final epoch only rises: with 5 recorded, a target whose state says 4 writes
    // nothing.
    if (final_epoch > chain.recorded_final_epoch()) {
      Bytes v;
      codec::write_u64(v, final_epoch);
      ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), std::move(v)));
    }
  }
  // A failure up to and including this write returns before the chain in memory has been touched,
  // so the old tip remains in force.
  TW_TRY(stored(chain.store().write(std::move(ops))));

  // The store holds the new tip from here on; memory follows it even when
  // the recount below fails (the totals are then recounted on the next load).
  ConnectCaches& cc = ChainMover::caches(chain);
  for (auto& [id, rec] : plan.pending.ffg) cc.ffg.finality.record(id, rec);
  cc.tip_stakes = std::make_pair(plan.target, plan.stakes);
  ChainMover::install(chain, plan, final_epoch, funds, funds_known);
  if (!funds_known) TW_TRY(chain.recount_fund_totals());
  // The block lists are moved out last, since install above still takes the plan whole.
  return TipChange{std::move(plan.applied), std::move(plan.unapplied)};
}

ChainResult<void> activate_best_known(Chain& chain) {
  // Each round gathers the leaves anew, because marking a branch changes which blocks are leaves.
  for (;;) {
    std::set<BlockId> parents;
    for (const auto& [id, e] : chain.index())
      if (!e.invalid && e.height > 0) parents.insert(e.parent());
    const IndexEntry* tip = chain.index_entry(chain.tip());
    std::vector<std::pair<BlockId, const IndexEntry*>> leaves;
    for (const auto& [id, e] : chain.index())
      if (!e.invalid && !parents.contains(id) && better(e, *tip)) leaves.emplace_back(id, &e);
    // The strongest leaf is tried first, so the first one accepted is the best one that can be
    // followed. The id settles full ties, which makes the order independent of how the index is
    // iterated.
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) {
      if (a.second->chain_work != b.second->chain_work) return a.second->chain_work > b.second->chain_work;
      if (a.second->height != b.second->height) return a.second->height > b.second->height;
      return a.first < b.first;
    });
    bool again = false;
    for (const auto& [id, e] : leaves) {
      if (chain.index_entry(id)->invalid) continue;
      auto r = activate_best(chain, id);
      if (r && *r) {
        TW_TRY(commit_plan(chain, std::move(**r)));
        return {};
      }
      if (r) continue;
      const BlockError& err = r.error();
      // These errors mean that the branch is bad, so a new round can look for the next candidate.
      // TimeTooNew and PowEngine, like the other kinds, end the search and go to the caller.
      const bool marked = err.kind == BlockError::Kind::InvalidParent ||
                          err.kind == BlockError::Kind::KnownInvalid ||
                          (err.kind == BlockError::Kind::Rule && err.rule &&
                           err.rule->kind != BlockRuleError::Kind::TimeTooNew &&
                           err.rule->kind != BlockRuleError::Kind::PowEngine);
      if (!marked) return fail(r.error());
      again = true;
      break;
    }
    if (!again) return {};
  }
}

namespace {

// The store with a new block's records held back: reads find them as if
// written, and the next write carries them in its own batch.
class HeldStore final : public ChainDb {
 public:
  HeldStore(std::unique_ptr<ChainDb> below, std::vector<BatchOp> held)
      : below_(std::move(below)), held_(std::move(held)) {}

  StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) override {
    // Reads the newest operation first, so a later one for the same key wins. A held delete
    // answers that the key is absent, even when the store below still has it.
    for (auto op = held_.rbegin(); op != held_.rend(); ++op)
      if (op->family == family && std::ranges::equal(op->key, key))
        return op->kind == BatchOp::Kind::Put ? std::optional<Bytes>(op->value) : std::nullopt;
    return below_->get(family, key);
  }
  StoreResult<void> write(std::vector<BatchOp> ops) override {
    if (held_.empty()) return below_->write(std::move(ops));
    // The held operations are copied, not moved, so a failed write leaves them in place for
    // another attempt. They go ahead of the caller's, so that a new mark on the held block's index
    // entry comes after the entry itself.
    std::vector<BatchOp> all = held_;
    all.insert(all.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
    TW_TRY(below_->write(std::move(all)));
    held_.clear();
    return {};
  }
  StoreResult<KeyValues> scan(uint8_t family) override {
    // Lays the held operations over the pairs from below, in order, so the last one for a key
    // prevails. The binary search needs the pairs sorted by key, and inserting at the found
    // position keeps them so.
    KeyValues pairs = TW_TRY(below_->scan(family));
    for (const BatchOp& op : held_) {
      if (op.family != family) continue;
      auto at = std::lower_bound(pairs.begin(), pairs.end(), op.key,
                                 [](const auto& pair, const Bytes& k) { return pair.first < k; });
      const bool here = at != pairs.end() && at->first == op.key;
      if (op.kind == BatchOp::Kind::Delete) {
        if (here) pairs.erase(at);
      } else if (here) {
        at->second = op.value;
      } else {
        pairs.emplace(at, op.key, op.value);
      }
    }
    return pairs;
  }
  StoreResult<void> for_each(uint8_t family, const Visitor& visit) override {
    // Passing the call down would miss held records, so a family that has some uses the base
    // class's version; the others go straight to the store below.
    if (std::ranges::none_of(held_, [&](const BatchOp& op) { return op.family == family; }))
      return below_->for_each(family, visit);
    return ChainDb::for_each(family, visit);
  }
  BlockReader block_reader() override { return below_->block_reader(); }

  bool holds() const { return !held_.empty(); }
  // Leaves this object without a store, so nothing may be read or written through it afterwards.
  std::unique_ptr<ChainDb> release() { return std::move(below_); }

 private:
  std::unique_ptr<ChainDb> below_;
  std::vector<BatchOp> held_;
};

// A new block's records wait while the switch it may cause is planned, so
// that a block arriving on the tip goes to disk with the tip change in one
// synced batch. Whatever writes first carries them (the commit, or the mark
// of an invalid branch); what is still held at the end is written alone.
class HeldRecords {
 public:
  HeldRecords(Chain& chain, const BlockId& id, std::vector<BatchOp> ops) : chain_(chain), id_(id) {
    // The chain's own store is taken out, wrapped and put back, so code that uses the chain writes
    // through the wrapper without knowing it. The chain owns the wrapper; store_ merely points to
    // it.
    auto held = std::make_unique<HeldStore>(ChainMover::swap_store(chain, nullptr), std::move(ops));
    store_ = held.get();
    ChainMover::swap_store(chain, std::move(held));
  }
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;
  // Unwinding leaves the chain on its own store, without the unwritten block.
  ~HeldRecords() {
    // finish clears store_, so after a normal end there is nothing left to undo here.
    if (store_) put_back();
  }

  // Writes what is still held; when that fails the block was never stored.
  ChainResult<void> finish() {
    // When a commit or a mark has already carried the records, nothing is held and no write is
    // made. Otherwise an empty write sends the held records by themselves.
    auto written = store_->holds() ? store_->write({}) : StoreResult<void>{};
    put_back();
    return stored(std::move(written));
  }

 private:
  void put_back() {
    // Records still held at this point never reached the disk, so the block's index entry must go
    // too; otherwise the index would name a block the store does not have.
    if (store_->holds()) chain_.index().erase(id_);
    // The wrapper stays alive in this local while its inner store is handed back to the chain,
    // because store_ points into it. It is destroyed on return.
    auto held = ChainMover::swap_store(chain_, nullptr);
    ChainMover::swap_store(chain_, store_->release());
    store_ = nullptr;
  }

  Chain& chain_;
  BlockId id_;
  HeldStore* store_ = nullptr;
};

// Moves the active chain to the stored block `id` when it should.
ChainResult<StoreOutcome> follow_best(Chain& chain, const BlockId& id, bool known) {
  auto plan = TW_TRY(activate_best(chain, id));
  if (!plan)
    return StoreOutcome{known ? StoreOutcome::Kind::Known : StoreOutcome::Kind::Stored, std::nullopt};
  TipChange change = TW_TRY(commit_plan(chain, std::move(*plan)));
  return StoreOutcome{StoreOutcome::Kind::Switched, std::move(change)};
}

}  // namespace

ChainResult<StoreOutcome> store_block(Chain& chain, const Block& block, uint64_t now) {
  const consensus::Params& p = chain.params();
  const BlockId id = block.id();
  const IndexEntry* known = chain.index_entry(id);
  // A block seen before is not checked or stored again. If it is valid and beats the tip it gets
  // another chance to become active; otherwise the default outcome, Known, is returned.
  if (known) {
    if (known->invalid) return fail(BlockError::plain(BlockError::Kind::KnownInvalid));
    if (!better(*known, *chain.index_entry(chain.tip()))) return StoreOutcome{};
  } else {
    const IndexEntry* parent = chain.index_entry(block.header.prev_id);
    if (!parent) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
    if (parent->invalid) return fail(BlockError::plain(BlockError::Kind::InvalidParent));
    const uint64_t h = parent->height + 1;
    const ParentContext context = TW_TRY(parent_context(chain, block.header.prev_id));
    const auto& history = context.history;
    const consensus::HeaderContext ctx = context.header_context();
    Hash32 pow_hash{};
    {
      SharedPow& shared = chain.pow_engines();
      NodePowReplay pow(shared);
      auto r = consensus::validate::check_header(block.header, block.proof, block.header.prev_id, ctx, now,
                                                 pow, p);
      if (!r) return fail(BlockError::of(std::move(r).error()));
      // The child's voters are drawn from this block's seed: never taken
      // from a check that has not produced its hash.
      if (!*r) return fail(BlockError::corrupt("a proof check gave no work output"));
      pow_hash = **r;
      // Connecting the block right after checks the proof once more.
      shared.recorded.with_lock(
          [&](std::deque<PowCheckRecord>& kept) { keep_records(kept, pow.answered()); });
    }
    // Every check from here to the building of the index entry returns before anything is held or
    // indexed, so a refused block leaves no record of its own.
    if (auto r = consensus::ffg::check_block_evidence(block, p); !r)
      return fail(BlockError::of(std::move(r).error()));
    if (auto r = consensus::validate::check_block_body(block, parent->header.filter_root); !r)
      return fail(BlockError::of(std::move(r).error()));
    // The lambda turns a rule error into a BlockError so that TW_TRY can pass it on; on success it
    // yields the block's work.
    const uint256_t work = TW_TRY([&]() -> ChainResult<uint256_t> {
      auto r = consensus::validate::check_block_timing(block, parent->header, h, *history, p);
      if (!r) return fail(BlockError::of(std::move(r).error()));
      return *r;
    }());
    IndexEntry e;
    e.header = block.header;
    e.height = h;
    e.chain_work = parent->chain_work + uint512_t(work);
    // An unsigned sum that wraps comes out smaller than what it started from, which is how an
    // overflow shows.
    if (e.chain_work < parent->chain_work) return fail(BlockError::corrupt("chain work overflow"));
    // The merged-seed state is recorded where a block changes it.
    consensus::PowHistory after = *history;
    if (auto r = after.push_header(block.header, h, context.chain_seed); !r)
      return fail(BlockError::of(std::move(r).error()));
    const bool new_seed_state = after.merged_seeds != history->merged_seeds;
    // Names the nearest block, this one or an ancestor, whose merged-seed state was stored. If A
    // changes the state and its descendants B and C do not, both point to A and write no seed
    // record.
    e.seed_state_at = new_seed_state ? std::optional<BlockId>(id) : parent->seed_state_at;
    e.last_by_algo = parent->last_by_algo;
    // The other algorithms keep the parent's last block; the remainder keeps the slot inside the
    // array.
    e.last_by_algo[static_cast<uint8_t>(block.header.algo) % e.last_by_algo.size()] = id;
    e.has_proof = !(block.proof == consensus::PowProof::native());
    e.proof_hash = block.proof.hash();
    e.work_hash = consensus::merged::block_seed(block.header, pow_hash);
    std::vector<BatchOp> ops;
    ops.push_back(BatchOp::put(cf::kBlocks, id_key(id), codec::to_bytes(block)));
    ops.push_back(BatchOp::put(cf::kIndex, id_key(id), e.encoded()));
    if (e.has_proof) ops.push_back(BatchOp::put(cf::kProofs, id_key(id), codec::to_bytes(block.proof)));
    if (new_seed_state) ops.push_back(BatchOp::put(cf::kSeeds, id_key(id), after.merged_seeds.encode()));
    // Must exist before the index entry is added, so that leaving early takes the entry out again.
    HeldRecords held(chain, id, std::move(ops));
    chain.index().insert_or_assign(id, std::move(e));
    ChainMover::caches(chain).histories.put(id,
                                            std::make_shared<const consensus::PowHistory>(std::move(after)));
    // An error is kept here, not returned at once: a block that passed its checks must still be
    // stored by finish even when the switch fails. If finish fails, its error is the one returned.
    auto outcome = follow_best(chain, id, false);
    TW_TRY(held.finish());
    return outcome;
  }
  return follow_best(chain, id, true);
}

BlockAcceptance block_acceptance() {
  // The hook reports success or an error, so whether the block moved the tip is dropped.
  return {[](Chain& c, const Block& b, uint64_t now) -> ChainResult<void> {
            TW_TRY(store_block(c, b, now));
            return {};
          },
          [](Chain& c) { return activate_best_known(c); }};
}

}  // namespace tallwick::node::chain
