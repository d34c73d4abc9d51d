/*
 * Moves a SwitchPlan one block back or forward: coins, stakes, registry and supply totals change
 * in the plan's memory, while store writes queue in plan.ops. Connecting works out a
 * BlockConsensusChange, folds it into the plan and records an undo entry; disconnecting reads that
 * entry to reverse the step. A block whose votes cancel its parent has the parent's body rolled
 * back before its own rules run, and disconnecting it puts that body back. Each step reads what
 * earlier steps left in the plan, so blocks must be handled one at a time in chain order.
 */
#include "components/node/switch/connect_step.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/common/clock.h"
#include "components/common/codec.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/stake_root.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/plan_reads.h"
#include "components/node/switch/stake_moves.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using consensus::Block;
using consensus::BlockRuleError;
using consensus::Coin;
using consensus::StakeEntry;
using consensus::StakeSet;
using deleg::registry_state;

namespace {

// A block whose votes cancel its parent takes the parent's body back: the
// coins it spent come back, the coins it made go, its stake and registry
// changes are undone and the units it minted return to the reserve.
ChainResult<void> take_back_parent(SwitchPlan& plan, const Block& parent, const BlockUndo& undo) {
  // Spent coins return before the parent's outputs are cleared below, so an outpoint the parent
  // both made and spent ends up absent.
  for (auto it = undo.spent.rbegin(); it != undo.spent.rend(); ++it) plan.coins[it->outpoint] = it->coin;
  for (const auto& t : parent.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) plan.coins[OutPoint{txid, k}] = std::nullopt;
  }
  take_back_stakes(parent, undo, plan.stakes, plan.registry, true);
  // Minted units move from issued to reserve, so the sum of the two stays the same. With issued
  // 1000, reserve 50 and minted 10, the plan ends at 990 and 60.
  if (__builtin_add_overflow(plan.reserve, undo.minted, &plan.reserve))
    return fail(BlockError::corrupt("staking reserve overflow"));
  if (plan.issued < undo.minted) return fail(BlockError::corrupt("supply totals underflow"));
  plan.issued -= undo.minted;
  return {};
}

// Disconnecting the block that cancelled `parent` (at height h) makes the
// parent's transactions take effect again, checked once more against the
// coins the plan holds.
ChainResult<void> restore_parent(Chain& chain, SwitchPlan& plan, const Block& parent, const BlockUndo& undo,
                                 uint64_t h) {
  const consensus::Params& p = chain.params();
  // A small working coin set: it starts with the coins the parent's inputs name, then follows the
  // parent's transactions one by one. The plan's coins aren't touched until every transaction has
  // passed.
  consensus::CoinView view;
  std::vector<OutPoint> gathered;
  // Index 0 is the coinbase, which has no inputs to gather.
  for (std::size_t i = 1; i < parent.transactions.size(); ++i)
    for (const auto& in : parent.transactions[i].inputs) {
      if (view.contains(in.prev)) continue;
      std::optional<CoinEntry> coin;
      // An entry in the plan wins over the store even when it is empty: empty means the coin is
      // gone in this plan, so the lookup must not fall through to the stored copy.
      if (auto it = plan.coins.find(in.prev); it != plan.coins.end()) {
        coin = it->second;
      } else {
        auto v = TW_TRY(stored(chain.store().get(cf::kUtxo, outpoint_key(in.prev))));
        if (v) coin = TW_TRY(decoded(decode_coin_value(*v)));
      }
      // Not an error yet, because the coin may be an output of an earlier transaction in the same
      // parent. The check in the loop below decides, once those outputs have been added to the
      // view.
      if (!coin) continue;
      view.emplace(in.prev, coin->coin());
      gathered.push_back(in.prev);
    }
  auto restoring = [](const BlockRuleError& e) {
    return fail(BlockError::corrupt("restoring a cancelled block: " + e.text()));
  };
  // This also guards the front() call further down, which needs at least one transaction.
  if (parent.transactions.empty() || !parent.transactions.front().inputs.empty())
    return restoring(BlockRuleError::of(BlockRuleError::Kind::MissingCoinbase));
  // Each transaction is checked against the view as the ones before it left it, so a later one may
  // spend an earlier one's output but no coin can be spent twice.
  for (std::size_t i = 1; i < parent.transactions.size(); ++i) {
    const auto& t = parent.transactions[i];
    const consensus::Txid txid = consensus::tx::txid(t);
    const consensus::CoinViewSource source(view);
    if (auto r = consensus::validate::check_tx_in_block(t, txid, i, source, h, p); !r)
      return restoring(r.error());
    for (const auto& in : t.inputs) view.erase(in.prev);
    // Outputs with a zero amount never become coins.
    for (uint32_t k = 0; k < t.outputs.size(); ++k)
      if (t.outputs[k].amount != 0) view.insert_or_assign(OutPoint{txid, k}, Coin{t.outputs[k], h, false});
  }
  // The coinbase outputs join after the loop, so none of the parent's own transactions could have
  // spent them.
  const auto& cb = parent.transactions.front();
  const consensus::Txid cb_id = consensus::tx::txid(cb);
  for (uint32_t k = 0; k < cb.outputs.size(); ++k)
    if (cb.outputs[k].amount != 0) view.insert_or_assign(OutPoint{cb_id, k}, Coin{cb.outputs[k], h, true});
  // Every gathered input is marked gone first, then whatever the view still holds is written. If
  // one transaction spends A to make B and the next spends B to make C, A ends absent, C is added,
  // and B was dropped from the view before it could be written.
  for (const OutPoint& op : gathered) plan.coins[op] = std::nullopt;
  for (const auto& [op, coin] : view) plan.coins[op] = CoinEntry::of(coin);
  // Stakes it made and burned itself are burned again.
  for (const BurnedCoin& b : undo.burned)
    if (b.flag) plan.coins[b.outpoint] = std::nullopt;
  put_forward_stakes(parent, undo, h, plan.stakes, plan.registry);
  // The reverse of the transfer in take_back_parent. The reserve is tested before the subtraction
  // below, which would otherwise wrap.
  if (__builtin_add_overflow(plan.issued, undo.minted, &plan.issued) || plan.reserve < undo.minted)
    return fail(BlockError::corrupt("supply totals underflow"));
  plan.reserve -= undo.minted;
  // The parent's transactions count as applied again, matching the unapplied entry connect_one
  // adds when a block cancels its parent.
  plan.applied.push_back(parent);
  return {};
}

}  // namespace

// Undoes the active block at this height, which must be the last block the plan still has in
// effect. The block's own changes are reversed first and a cancelled parent is restored after,
// since the parent is checked against the coins as they stood without this block. An error can
// leave the plan partly changed, so a failed plan can't be carried on with.
ChainResult<void> disconnect_one(Chain& chain, SwitchPlan& plan, uint64_t height) {
  const BlockId id = chain.active()[height];
  const Block block = TW_TRY(load_indexed(chain, id));
  const auto undo = TW_TRY(undo_record(chain, plan, id));
  const consensus::Params& p = chain.params();

  // The block's outputs go, then the coins it spent come back, newest first.
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) plan.coins[OutPoint{txid, k}] = std::nullopt;
  }
  for (auto it = undo->spent.rbegin(); it != undo->spent.rend(); ++it) plan.coins[it->outpoint] = it->coin;
  // A set flag means the stake was made and burned in this same block. Its output was cleared
  // above and has nothing to return to; only older stakes come back.
  for (const BurnedCoin& b : undo->burned)
    if (!b.flag) plan.coins[b.outpoint] = b.coin;
  take_back_stakes(block, *undo, plan.stakes, plan.registry);

  // The books move back by the block's subsidy.
  const uint64_t subsidy = consensus::subsidy::block_subsidy(height, p);
  uint64_t total = 0;
  // Each test guards one of the unsigned subtractions below. With issued 1015, reserve 105,
  // subsidy 20 and minted 15, the total is 1120, issued returns to 1000 and reserve becomes 1120 -
  // 20 - 1000 = 100.
  if (__builtin_add_overflow(plan.issued, plan.reserve, &total) || total < subsidy ||
      plan.issued < undo->minted || total - subsidy < plan.issued - undo->minted)
    return fail(BlockError::corrupt("supply totals underflow"));
  plan.issued -= undo->minted;
  plan.reserve = total - subsidy - plan.issued;
  if (undo->cancels_parent) {
    const Block parent = TW_TRY(load_indexed(chain, block.header.prev_id));
    const auto parent_undo = TW_TRY(undo_record(chain, plan, block.header.prev_id));
    TW_TRY(restore_parent(chain, plan, parent, *parent_undo, height - 1));
  }

  // Queued for every block, though connect_one stores this record only at heights where
  // has_ffg_snapshot holds.
  plan.ops.push_back(BatchOp::del(cf::kMeta, ffg_key(id)));
  // The older snapshot this block's connection dropped comes back, so that
  // the store is as if the block had never been connected.
  if (const auto old = dropped_ffg_snapshot(height, p); old && *old <= plan.fork_height) {
    // Only a snapshot at or below the fork height returns. One above it belongs to a block on the
    // branch being taken off.
    const FfgRecordPtr rec = TW_TRY(record_in(chain, &plan.pending, chain.active()[*old]));
    plan.ops.push_back(BatchOp::put(cf::kMeta, ffg_key(chain.active()[*old]), rec->encoded()));
  }
  // Its "snapshot:" and "stakeroot:" records stay: keyed by the block, they
  // are written again alike if it comes back.
  plan.ops.push_back(BatchOp::del(cf::kServe, serve::key(serve::kVotes, id)));
  // Fetched before the counts record and the plan's copy are removed below, because these numbers
  // say which page keys to delete.
  const ServeCounts counts = TW_TRY(served_counts(chain, plan, id));
  // The second bound keeps the cast to 32 bits from wrapping round to page 0.
  for (uint64_t i = 0; i < counts.tx_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kTxPage, id, static_cast<uint32_t>(i))));
  for (uint64_t i = 0; i < counts.stake_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kStakePage, id, static_cast<uint32_t>(i))));
  plan.ops.push_back(BatchOp::del(cf::kServe, serve::key(serve::kCounts, id)));
  plan.counts.erase(id);
  plan.ops.push_back(BatchOp::del(cf::kUndo, id_key(id)));
  plan.unapplied.push_back(block);
  // Period pages are written only by a period's first block, so only taking such a block off can
  // call for older pages again.
  if (plan.rebuild_pages && height % p.stake_period == 0) TW_TRY(restore_pruned_pages(chain, plan, height));
  return {};
}

// Decides ahead of the full block check whether the votes cancel the parent and, if so, rolls the
// parent's body back in the plan. An empty result means an ordinary block and leaves the plan as
// it was.
ChainResult<std::optional<Cancellation>> take_back_if_cancelled(
    Chain& chain, SwitchPlan& plan, const BlockId& parent_id, const IndexEntry& parent,
    const FfgRecordPtr& parent_ffg, const StakeSet& voters, std::span<const consensus::Vote> votes,
    std::size_t tx_count, uint64_t time, uint64_t h) {
  const consensus::Params& p = chain.params();
  // A parent at height 0 is never cancelled, and a cancelling block must carry votes and exactly
  // one transaction.
  if (parent.height == 0 || tx_count != 1 || votes.empty()) return std::optional<Cancellation>();
  auto outcome = consensus::vote::check_block_votes(votes, parent_id, seed_of(parent), parent.header.time,
                                                    time, voters, voters.snapshot, p);
  // Votes that fail the check give no cancellation instead of an error. connect_block judges the
  // block later, and consensus_change compares its outcome with this one.
  if (!outcome || *outcome != consensus::VoteOutcome::CancelsParent) return std::optional<Cancellation>();
  Cancellation c;
  c.parent = TW_TRY(load_indexed(chain, parent_id));
  const auto undo = TW_TRY(undo_record(chain, plan, parent_id));
  TW_TRY(take_back_parent(plan, c.parent, *undo));
  c.minted = undo->minted;
  // The finality step burns the banned stakes the parent unstaked; worked
  // out here because they leave the coin set before the block's own steps.
  consensus::FfgState scratch = parent_ffg->state;
  // Runs on a copy of the state, so the parent's shared record keeps its values; only the list of
  // burns is used.
  auto burns = consensus::ffg_state::cancel_parent_stakes(scratch, p, h, consensus::FfgDiff(parent_ffg->diff),
                                                          parent_ffg->burns);
  if (!burns) return fail(BlockError::of(std::move(burns).error()));
  c.burns = std::move(*burns);
  return std::optional<Cancellation>(std::move(c));
}

namespace {

// A burned stake leaves the coin set and the stakes.
ChainResult<void> burn_coin(Chain& chain, SwitchPlan& plan, const consensus::FfgBurn& b,
                            std::string_view missing, std::vector<BurnedCoin>& burned) {
  // The coin is read before it is marked gone, because its value goes into the burned list. The
  // flag saved with it later tells a disconnect whether to give the coin back.
  const auto coin = TW_TRY(plan_coin(chain, plan, b.outpoint));
  if (!coin) return fail(BlockError::corrupt(std::string(missing)));
  plan.coins[b.outpoint] = std::nullopt;
  erase_stake(plan.stakes, b.outpoint);
  burned.push_back(BurnedCoin{b.outpoint, *coin, b.same_block != 0});
  return {};
}

// The stakes of the voter set to leave out of the next one: the votes of
// the period through the parent p, counted against the parent's voter set.
ChainResult<std::set<OutPoint>> period_vote_tally(Chain& chain, const Block& block, const IndexEntry& parent,
                                                  const StakeSet& voters, const StakeSet& next) {
  const consensus::Params& p = chain.params();
  // Unless both sets are snapshots there is no tally, and nobody is left out.
  if (!next.snapshot || !voters.snapshot) return std::set<OutPoint>();
  // Rounds down to the period's first height. With a period of 10 and a parent at 29, start is 20.
  const uint64_t start = parent.height / p.stake_period * p.stake_period;
  consensus::VoteCounters counters;
  BlockId at = block.header.prev_id;
  std::vector<consensus::Vote> votes = block.votes;
  // Votes sit one block above the block they are for, so the walk pairs each block's votes with
  // its parent's seed. With start 20 and a parent at 29, it counts votes for heights 29 down to
  // 20, carried by blocks 30 down to 21. The exit comes before the next load, so the votes inside
  // block 20, which are for 19, stay out.
  for (uint64_t h = parent.height;; --h) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt("a voted block isn't indexed"));
    consensus::vote::tally_votes(counters, voters, seed_of(*e), votes);
    if (h == start) break;
    Block b = TW_TRY(load_indexed(chain, at));
    votes = std::move(b.votes);
    at = b.header.prev_id;
  }
  return consensus::vote::absent_voters(counters, next, p);
}

// What a period's first block commits to: the stakes after its parent,
// split by whether they vote in the next period, with the registry after
// the epoch step (already run in `view`). `view` is the consensus-step view over the plan's registry.
ChainResult<void> period_stakes(Chain& chain, const SwitchPlan& plan, const Block& block,
                                const IndexEntry& parent, const StakeSet& voters, uint64_t h,
                                deleg::RegistryView& view, BlockConsensusChange& change) {
  const consensus::Params& p = chain.params();
  const std::vector<StakeEntry>& stakes = plan.stakes.entries;
  std::vector<StakeEntry> annotated;
  annotated.reserve(stakes.size());
  for (const StakeEntry& e : stakes) annotated.push_back(view.annotate_stake(e));
  // Built for the period after this one, and before the annotated list is moved away below.
  const StakeSet voting = consensus::stake::build_voting_set(annotated, h + p.stake_period, p);
  // Left empty when this height takes no voter snapshot, which period_lists sees as a null pointer
  // and can tell apart from a tally that found nobody absent.
  std::optional<std::set<OutPoint>> absent;
  if (consensus::stake_root::takes_voter_snapshot(h, p))
    absent = TW_TRY(period_vote_tally(chain, block, parent, voters, voting));
  auto lists = consensus::stake_root::period_lists(std::move(annotated), voting, absent ? &*absent : nullptr);
  PeriodStakes& period = change.period.emplace();
  if (lists.snapshot) change.snapshot = std::make_shared<const StakeSet>(std::move(*lists.snapshot));
  period.active = lists.active;
  period.voting = std::move(lists.top);
  period.remaining = std::move(lists.rest);
  period.registry = registry_state(view);
  return {};
}

}  // namespace

// Expects plan.issued from before this block's minting, with a cancelled parent's units already
// taken off.
ChainResult<void> registry_step(Chain& chain, const SwitchPlan& plan, deleg::RegistryView& view,
                                const StakeSet& voters, const IndexEntry& parent,
                                std::span<const consensus::Vote> votes, uint64_t h) {
  const consensus::Params& p = chain.params();
  // Duties are counted before the epoch can close, so the votes in a boundary block belong to the
  // epoch it ends.
  if (voters.snapshot) view.count_duties(voters, seed_of(parent), votes);
  // The first block of a registry day closes the registry's epoch.
  if (h % p.stake_period == 0 && h % p.voting_start_floor == 0)
    if (auto r = view.epoch_step(plan.stakes.entries, h, plan.issued, p); !r)
      return fail(BlockError::corrupt("delegation state at an epoch boundary: " + r.error().text()));
  return {};
}

// Works out all that the block changes on top of the plan and returns it for connect_one to apply.
// The one exception is a cancelled parent: its rollback and burns go into the plan right away,
// because the block's own rules must see the coins without it. A null pow skips the stake root
// comparison.
ChainResult<BlockConsensusChange> consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                   uint64_t h, consensus::PowCheckContext* pow) {
  const consensus::Params& p = chain.params();
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return fail(BlockError::corrupt(std::string(kGap)));
  const FfgRecordPtr parent_ffg = TW_TRY(record_in(chain, &plan.pending, block.header.prev_id));
  const ParentContext context = TW_TRY(parent_context(chain, block.header.prev_id));
  // The block's votes are on its parent, so the parent's height picks the set.
  const std::shared_ptr<const StakeSet> voters =
      TW_TRY(voting_set(chain, plan.pending, block.header.prev_id, parent->height));

  BlockConsensusChange change;
  change.voters = voters;
  // Must come before plan.registry is copied below, so that the copy and every later read have the
  // parent's changes undone.
  std::optional<Cancellation> cancellation =
      TW_TRY(take_back_if_cancelled(chain, plan, block.header.prev_id, *parent, parent_ffg, *voters,
                                    block.votes, block.transactions.size(), block.header.time, h));

  // The consensus step's registry changes come before the block's records.
  deleg::RegistryOverlay registry = plan.registry;
  {
    deleg::RegistryView view(chain.store(), registry);
    if (cancellation)
      for (const consensus::FfgBurn& b : cancellation->burns) {
        TW_TRY(burn_coin(chain, plan, b, "a restored stake isn't in the coin set", change.burned));
        view.clear_pending(b.outpoint);
      }
    // Comes after the burned stakes' pending entries are cleared and before period_stakes, which
    // reads the registry as the epoch step leaves it.
    TW_TRY(registry_step(chain, plan, view, *voters, *parent, block.votes, h));
    if (h % p.stake_period == 0) TW_TRY(period_stakes(chain, plan, block, *parent, *voters, h, view, change));
    auto diff = std::move(view).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    change.registry_diff = std::move(*diff);
  }

  PlanReads reads(chain, plan, block.header.prev_id, *parent, parent_ffg, voters, registry);
  const consensus::ParentBlock pb{block.header.prev_id,       parent->header,           seed_of(*parent),
                                  parent->header.filter_root, context.header_context(), plan.issued};
  // The time rule was applied when the block was stored.
  const consensus::ConnectOptions options{std::max(common::unix_now(), block.header.time), pow};
  auto fx = consensus::validate::connect_block(block, pb, reads.reads(), options, p);
  // Read errors are looked at before the verdict: a failed read could make a good block seem to
  // break a rule, and must be reported as a storage problem instead.
  if (reads.error()) return fail(*reads.error());
  // A registry entry that could not be read is no verdict on the block.
  if (const auto& e = reads.view().first_error()) return fail(BlockError::storage(*e));
  if (!fx) return fail(BlockError::of(std::move(fx).error()));
  // The early vote check and the full one must agree, or the plan would hold a rollback the block
  // didn't call for, or lack one it did. Height 0 is left out because take_back_if_cancelled never
  // cancels there.
  if ((fx->outcome == consensus::VoteOutcome::CancelsParent) != cancellation.has_value() &&
      parent->height > 0)
    return fail(BlockError::corrupt("a block's votes gave two outcomes"));
  // The cancellation's burns must be exactly the first cancel_burns entries, in the same order,
  // since connect_one skips that many as already done.
  if (cancellation && !std::equal(cancellation->burns.begin(), cancellation->burns.end(), fx->burns.begin(),
                                  fx->burns.begin() + static_cast<std::ptrdiff_t>(fx->cancel_burns)))
    return fail(BlockError::corrupt("a block's votes gave two outcomes"));

  // The records' changes, with the values they replace, in the view's own copy.
  for (const auto& [k, v] : fx->registry.nodes) reads.view().set_node(k, v);
  for (const auto& [k, v] : fx->registry.pending) reads.view().set_pending(k, v);
  {
    // A second diff, made on top of the consensus step's; connect_one applies the two in the same
    // order.
    auto diff = std::move(reads.view()).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    change.records_diff = std::move(*diff);
  }

  // The books: issued and reserve together grow by the subsidy.
  const uint64_t subsidy = consensus::subsidy::block_subsidy(h, p);
  uint64_t before = 0, total = 0;
  if (__builtin_add_overflow(plan.issued, plan.reserve, &before) ||
      __builtin_add_overflow(before, subsidy, &total))
    return fail(BlockError::corrupt("supply totals overflow"));
  if (total > consensus::subsidy::kMaxSupply)
    return fail(BlockError::of(BlockRuleError::of(BlockRuleError::Kind::SupplyCapExceeded)));
  // Keeps both subtractions below from wrapping. With issued 1000, reserve 100 and subsidy 20, the
  // total is 1120; a created total of 1015 gives minted 15 and reserve 105.
  if (fx->created_total < plan.issued || fx->created_total > total)
    return fail(BlockError::corrupt("supply totals overflow"));
  change.issued = fx->created_total;
  change.reserve = total - fx->created_total;
  change.minted = fx->created_total - plan.issued;
  change.voting_active = voters->snapshot;

  auto rec = std::make_shared<FfgRecord>();
  rec->state = fx->ffg;
  rec->diff = fx->ffg_diff;
  rec->burns = fx->burns;
  change.ffg = rec;

  consensus::stake_root::StakeRoot summary;
  if (change.period) {
    PeriodStakes& period = *change.period;
    if (!fx->ffg_period) return fail(BlockError::corrupt("no finality snapshot"));
    period.ffg = *fx->ffg_period;
    const auto [registry_root, registry_count] =
        consensus::delegation::registry_root(consensus::delegation::registry_summary(period.registry));
    // The issued total as the block found it: before its own minting.
    const consensus::RegistryPart part{registry_root, period.ffg.root(), plan.issued, registry_count};
    const auto s = consensus::stake_root::summary_after_block(period.voting, period.remaining,
                                                              period.active ? 1 : 0, part);
    if (!s) return fail(BlockError::corrupt("stake amounts overflow"));
    period.summary = *s;
    summary = *s;
  } else {
    // Other blocks carry their period's summary on. The plan's own summaries are passed along
    // because a first block connected in this plan has its record only queued, not yet stored.
    summary = TW_TRY(chain.period_stake_summary(block.header.prev_id, h - 1, &plan.summaries));
  }
  change.stake_root = consensus::stake_root::stake_root(summary);
  if (pow && change.stake_root != block.header.stake_root)
    return fail(BlockError::of(BlockRuleError::of(BlockRuleError::Kind::BadStakeRoot)));
  change.effects = std::move(*fx);
  if (cancellation) {
    change.cancelled_parent = std::move(cancellation->parent);
    change.cancelled_minted = cancellation->minted;
  }
  return change;
}

// Applies one block on top of the plan, where h must be one above the last block in it. The order
// matters: the consensus change is worked out against the old state, then registry, coins and
// stakes move, then the books, and the undo record is queued once it has all its values.
ChainResult<void> connect_one(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h) {
  ChainMover::count_connect(chain);
  const Block block = TW_TRY(load_indexed(chain, id));
  const IndexEntry* entry = chain.index_entry(id);
  if (!entry) return fail(BlockError::corrupt(std::string(kNoData)));
  NodePowReplay pow(chain.pow_engines());
  BlockConsensusChange change = TW_TRY(consensus_change(chain, plan, block, h, &pow));
  const consensus::BlockEffects& fx = change.effects;
  // The work output recomputed by the proof check must match the one kept in the index.
  if (fx.seed != entry->work_hash) return fail(BlockError::corrupt("a proof check gave no work output"));

  BlockUndo undo;
  undo.consensus_diff = std::move(change.registry_diff);
  undo.consensus_diff.apply(plan.registry, deleg::RegistryDiff::Direction::Forward);
  undo.records_diff = std::move(change.records_diff);
  undo.records_diff.apply(plan.registry, deleg::RegistryDiff::Direction::Forward);
  for (const auto& [op, coin] : fx.spent) {
    // An empty entry hides the stored coin. Erasing the entry would let a lookup reach the store,
    // where the coin still exists until the plan is written.
    plan.coins[op] = std::nullopt;
    undo.spent.push_back(SpentCoin{op, CoinEntry::of(coin)});
  }
  for (const consensus::NewCoin& n : fx.new_coins(block))
    plan.coins[n.outpoint] = CoinEntry::of(n.coin(block, h));
  for (const StakeEntry& e : fx.stakes_removed) erase_stake(plan.stakes, e.outpoint);
  for (const StakeEntry& e : fx.stakes_added) insert_stake(plan.stakes, e);

  // The stakes the block's evidence burns leave the coin set, and their
  // pending delegations go.
  undo.burned = std::move(change.burned);
  {
    deleg::RegistryView view(chain.store(), plan.registry);
    // Starts after the cancellation's burns, which consensus_change already carried out. With
    // cancel_burns 2 and five burns, entries 2, 3 and 4 remain. It runs after the new coins are
    // added because a burned stake may have been made in this very block.
    for (std::size_t i = fx.cancel_burns; i < fx.burns.size(); ++i) {
      TW_TRY(burn_coin(chain, plan, fx.burns[i], "a burned coin isn't in the coin set", undo.burned));
      view.clear_pending(fx.burns[i].outpoint);
    }
    auto diff = std::move(view).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    undo.burns_diff = std::move(*diff);
  }

  undo.minted = change.minted;
  // The change in reserve is kept as a size in one of two unsigned fields: going from 100 to 105
  // records 5 taken in. The plan's reserve already includes what a cancelled parent gave back, and
  // it must still be the old value here.
  if (change.reserve >= plan.reserve)
    undo.taken_in = change.reserve - plan.reserve;
  else
    undo.paid_out = plan.reserve - change.reserve;
  const auto& vr = fx.reward.voters;
  undo.per_slot = vr.per_slot;
  undo.fund_cut = vr.slot_fund_cut;
  undo.net_reward = vr.net;
  if (vr.active && vr.slots > 0) {  // a voted block, with or without votes
    undo.recipients = vr.voters;
    // Both counts are capped before they are narrowed to 8 bits; a raw 300 would turn into 44.
    undo.vote_share = VoteShare{static_cast<uint8_t>(std::min<uint64_t>(vr.votes, kMaxRecipients)),
                                static_cast<uint8_t>(std::min<uint64_t>(vr.slots, kMaxRecipients))};
  }
  undo.cancels_parent = change.cancels_parent();
  if (change.cancelled_parent) plan.unapplied.push_back(std::move(*change.cancelled_parent));
  plan.issued = change.issued;
  plan.reserve = change.reserve;

  std::vector<StakePage> stake_pages;
  if (change.period) {
    // A period's first block keeps its stake summary for light clients.
    const PeriodStakes& period = *change.period;
    plan.ops.push_back(
        BatchOp::put(cf::kMeta, meta::key(meta::kStakeRootPrefix, id), codec::to_bytes(period.summary)));
    // Later blocks in this plan look the summary up here, as the write above is only queued.
    plan.summaries[id] = period.summary;
    stake_pages =
        build_stake_pages({period.voting, period.remaining, period.registry, period.summary, period.ffg});
  }
  if (has_ffg_snapshot(h, chain.params())) {
    plan.ops.push_back(BatchOp::put(cf::kMeta, ffg_key(id), change.ffg->encoded()));
    // Heights up to the fork are found in the active chain, later ones in the plan's connected
    // list. With the fork at 100, height 98 is active[98] and height 103 is connected[2], the
    // third block after the fork.
    if (const auto old = dropped_ffg_snapshot(h, chain.params()))
      plan.ops.push_back(BatchOp::del(
          cf::kMeta, ffg_key(*old <= plan.fork_height ? chain.active()[*old]
                                                      : plan.connected.at(*old - plan.fork_height - 1))));
  }
  // Kept for every block, not just at snapshot heights, so the next block can find its parent's
  // finality state.
  plan.pending.ffg[id] = change.ffg;
  if (change.snapshot) {
    plan.ops.push_back(
        BatchOp::put(cf::kMeta, meta::key(meta::kSnapshotPrefix, id), snapshot_value(*change.snapshot)));
    plan.pending.snapshots[id] = change.snapshot;
  }
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kVotes, id),
                                  vote_page_value(block.votes, block.tail(), undo.cancels_parent)));
  // The pages name the period copy of the finality state, as the summary does.
  if (change.period) TW_TRY(write_period_pages(chain, plan, id, h, change.period->ffg.root(), stake_pages));
  // Encoded before the record is moved into the pending map on the next line.
  plan.ops.push_back(BatchOp::put(cf::kUndo, id_key(id), undo.encoded()));
  plan.pending.undo[id] = std::make_shared<const BlockUndo>(std::move(undo));
  plan.applied.push_back(block);
  // One id per block in height order, which the index arithmetic for dropped snapshots relies on.
  plan.connected.push_back(id);
  return {};
}

// The plan isn't read-only here: a block that cancels its parent leaves the rollback in it.
ChainResult<BlockConsensusChange> block_consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                         uint64_t h, consensus::PowCheckContext* pow) {
  return consensus_change(chain, plan, block, h, pow);
}

// Gives the stake root that a block on this parent has to carry. It works on a plan of its own,
// which is dropped on return.
ChainResult<Hash32> stake_root_for_block(Chain& chain, const Block& block) {
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  // The plan that would make the parent the tip gives the state after it.
  SwitchOutcome at = connect_block(chain, block.header.prev_id);
  if (at.kind != SwitchOutcome::Kind::Planned) return fail(std::move(*at.error));
  const uint64_t h = parent->height + 1;
  // Only a period's first block works its summary out; the rest carry the
  // summary stored for the first block of their period.
  if (h % chain.params().stake_period != 0)
    return consensus::stake_root::stake_root(
        TW_TRY(chain.period_stake_summary(block.header.prev_id, h - 1, &at.plan->summaries)));
  // No proof context is passed, so the header's root isn't compared with the one being worked out.
  const BlockConsensusChange change = TW_TRY(consensus_change(chain, *at.plan, block, h, nullptr));
  return change.stake_root;
}

}  // namespace tallwick::node::chain
