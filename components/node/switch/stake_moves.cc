/*
 * Moves a stake set and a registry overlay across one block in either direction from its undo
 * data, and writes, deletes or rebuilds the pages served for a stake period. The page functions
 * only queue operations in the plan and mirror the new counts there, so a later step of the same
 * plan sees counts the store doesn't hold yet. Writing a period's pages ends by pruning those of
 * an older one, and the restore function reverses that pruning when the block is disconnected.
 */
#include "components/node/switch/stake_moves.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "components/consensus/model/tx.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/tx_pages.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/connect_step.h"

namespace tallwick::node::chain {

using consensus::Block;
using consensus::StakeEntry;
using consensus::StakeSet;

void insert_stake(StakeSet& set, StakeEntry e) {
  // The binary search needs entries sorted by outpoint, and inserting at the lower bound keeps
  // them so with one entry each. With outpoints 2 and 5 in the set, 4 goes in before 5, while
  // another 5 replaces the old one.
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), e.outpoint,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  if (it != set.entries.end() && it->outpoint == e.outpoint)
    *it = std::move(e);
  else
    set.entries.insert(it, std::move(e));
}

void erase_stake(StakeSet& set, const OutPoint& op) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), op,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  if (it != set.entries.end() && it->outpoint == op) set.entries.erase(it);
}

ChainResult<ServeCounts> served_counts(Chain& chain, const SwitchPlan& plan, const BlockId& id) {
  // The plan's counts come first because its queued puts may be newer than the store's record.
  if (auto it = plan.counts.find(id); it != plan.counts.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kServe, serve::key(serve::kCounts, id))));
  // A block with no record counts as having no pages, so loops over its pages do nothing.
  if (!v) return ServeCounts{};
  return decoded(ServeCounts::decode(*v));
}

namespace {

// Stake pages older than the window light clients are served from go
// when a later period starts; transaction pages stay.
ChainResult<void> prune_stake_pages(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h) {
  const auto g = pruned_page_height(h, chain.params());
  if (!g) return {};
  const auto& cp = chain.params().assumed_checkpoint;
  std::optional<BlockId> at_checkpoint;
  BlockId at = id;
  // Follows parent links rather than the active chain, since the block may be on a branch the plan
  // is still connecting. With h = 20 and g = 18 it steps twice and leaves `at` on the block at 18.
  for (uint64_t height = h; height > *g; --height) {
    if (cp && height == cp->height) at_checkpoint = at;
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    at = e->parent();
  }
  // The loop stops before it looks at height g, so a checkpoint exactly there is noted here.
  if (cp && *g == cp->height) at_checkpoint = at;
  // A light client starting from the release's checkpoint downloads these.
  const auto kept = checkpoint_page_heights(chain.params());
  // The pages stay only if this branch holds the checkpoint's own block; a branch with another
  // block at that height is pruned as usual.
  if (at_checkpoint && *at_checkpoint == cp->hash && std::find(kept.begin(), kept.end(), *g) != kept.end())
    return {};
  ServeCounts counts = TW_TRY(served_counts(chain, plan, at));
  for (uint64_t i = 0; i < counts.stake_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kStakePage, at, static_cast<uint32_t>(i))));
  // Only the stake count goes to zero; the record stays, because it also counts the transaction
  // pages, which are kept.
  counts.stake_pages = 0;
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, at), counts.encoded()));
  plan.counts[at] = counts;
  return {};
}

}  // namespace

void take_back_stakes(const Block& block, const BlockUndo& undo, StakeSet& stakes,
                      deleg::RegistryOverlay& registry, bool cancelled) {
  // Tries each output whatever its kind: erasing an outpoint that isn't in the set does nothing.
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) erase_stake(stakes, OutPoint{txid, k});
  }
  // A stake the block spent returns with the height stored in its coin, not the height of this
  // block.
  for (auto it = undo.spent.rbegin(); it != undo.spent.rend(); ++it)
    if (const auto* s = it->coin.output.kind.get<consensus::OutputKind::Stake>())
      insert_stake(stakes, consensus::stake::entry_of(it->outpoint, it->coin.output, *s, it->coin.height));
  // The burns are applied forward after the records go back, so the burns have the last word on
  // the registry. The burned stakes are not put back on this path.
  if (cancelled) {
    undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
    undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
    return;
  }
  // Burned stakes of other blocks come back; those the block made stay gone.
  for (const BurnedCoin& b : undo.burned)
    if (const auto* s = b.coin.output.kind.get<consensus::OutputKind::Stake>(); s && !b.flag)
      insert_stake(stakes, consensus::stake::entry_of(b.outpoint, b.coin.output, *s, b.coin.height));
  // Undone in the opposite order to connection: burns, then records, then the consensus step
  // beneath them.
  undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
  undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
  undo.consensus_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
}

void put_forward_stakes(const Block& block, const BlockUndo& undo, uint64_t h, StakeSet& stakes,
                        deleg::RegistryOverlay& registry) {
  for (const SpentCoin& s : undo.spent) erase_stake(stakes, s.outpoint);
  // Collects the inputs of the whole block first, so a stake both made and spent inside it never
  // enters the set.
  std::set<OutPoint> spent_within;
  for (const auto& t : block.transactions)
    for (const auto& in : t.inputs) spent_within.insert(in.prev);
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k)
      if (const auto* s = t.outputs[k].kind.get<consensus::OutputKind::Stake>();
          s && !spent_within.contains(OutPoint{txid, k}))
        insert_stake(stakes, consensus::stake::entry_of(OutPoint{txid, k}, t.outputs[k], *s, h));
  }
  // Must follow the loop above, which has just inserted the flagged stakes, those this block made
  // itself. Unflagged ones need no erasing, since taking back a cancelled block never restored
  // them.
  for (const BurnedCoin& b : undo.burned)
    if (b.flag) erase_stake(stakes, b.outpoint);
  undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
  undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
}

ChainResult<void> restore_pruned_pages(Chain& chain, SwitchPlan& plan, uint64_t h) {
  const auto g = pruned_page_height(h, chain.params());
  // Height zero is left out also because the parent height g - 1 below would wrap around.
  if (!g || *g == 0) return {};
  // The checkpoint's period pages were never pruned.
  const auto& cp = chain.params().assumed_checkpoint;
  const auto kept = checkpoint_page_heights(chain.params());
  // The tip height is compared first so that the active chain is never indexed past its end.
  if (cp && cp->height <= chain.tip_height() && chain.active()[cp->height] == cp->hash &&
      std::find(kept.begin(), kept.end(), *g) != kept.end())
    return {};
  const BlockId a = chain.active()[*g];
  auto summary_value = TW_TRY(stored(chain.store().get(cf::kMeta, meta::key(meta::kStakeRootPrefix, a))));
  if (!summary_value) return {};
  // A scratch plan that starts from the chain's tip, so working back doesn't disturb the caller's
  // plan. Its own operations are dropped; only the rebuilt pages are queued in `plan`.
  SwitchPlan back;
  back.fork_height = *g - 1;
  back.issued = chain.issued();
  back.reserve = chain.reserve();
  back.stakes = TW_TRY(tip_stakes(chain));
  back.rebuild_pages = false;
  // Takes back block g as well, so the state is that of its parent. With the tip at 20 and g = 18,
  // blocks 20, 19 and 18 go and 17 remains, matching fork_height.
  for (uint64_t at = chain.tip_height(); at >= *g; --at) TW_TRY(disconnect_one(chain, back, at));
  const Block block = TW_TRY(load_indexed(chain, a));
  const BlockConsensusChange change = TW_TRY(consensus_change(chain, back, block, *g, nullptr));
  if (!change.period) return {};
  const PeriodStakes& period = *change.period;
  const std::vector<StakePage> pages =
      build_stake_pages({period.voting, period.remaining, period.registry, period.summary, period.ffg});
  for (uint32_t i = 0; i < pages.size(); ++i)
    plan.ops.push_back(
        BatchOp::put(cf::kServe, serve::page_key(serve::kStakePage, a, i), stake_page_value(pages[i])));
  // The count must match the pages queued above, since a later prune deletes exactly that many.
  ServeCounts counts = TW_TRY(served_counts(chain, plan, a));
  counts.stake_pages = pages.size();
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, a), counts.encoded()));
  plan.counts[a] = counts;
  return {};
}

ChainResult<void> write_period_pages(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h,
                                     const Hash32& reference, const std::vector<StakePage>& stake_pages) {
  // Covers the n blocks before h and not h itself: with h = 20 and a period of 5, heights 15 to
  // 19. The minimum keeps h - n from wrapping when the chain is shorter than a period.
  const uint64_t n = std::min(h, chain.params().stake_period);
  std::vector<TxEntry> entries;
  for (uint64_t height = h - n; height < h; ++height) {
    // Up to the fork the active chain holds the block; above it the plan does, with index 0 at
    // fork_height + 1. With the fork at 17, height 18 reads connected[0]. The plan must already
    // list each block up to h - 1.
    const BlockId at = height <= plan.fork_height ? chain.active()[height]
                                                  : plan.connected.at(height - plan.fork_height - 1);
    const Block block = TW_TRY(load_indexed(chain, at));
    for (std::size_t i = 0; i < block.transactions.size(); ++i) {
      if (!is_served_transaction(block.transactions[i])) continue;
      auto branch = block.tx_branch(i);
      if (!branch) return fail(BlockError::corrupt("transaction index out of range"));
      // The index is the position in the whole block, not among the served transactions, so that
      // it fits the branch taken for it.
      entries.push_back(TxEntry{height, block.transactions[i],
                                static_cast<uint32_t>(std::min<std::size_t>(i, UINT32_MAX)), branch->branch});
    }
  }
  const std::vector<TxPage> pages = build_tx_pages(std::move(entries), reference);
  for (uint32_t i = 0; i < pages.size(); ++i)
    plan.ops.push_back(BatchOp::put(cf::kServe, serve::page_key(serve::kTxPage, id, i), pages[i].encoded()));
  for (uint32_t i = 0; i < stake_pages.size(); ++i)
    plan.ops.push_back(BatchOp::put(cf::kServe, serve::page_key(serve::kStakePage, id, i),
                                    stake_page_value(stake_pages[i])));
  const ServeCounts counts{pages.size(), stake_pages.size()};
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, id), counts.encoded()));
  plan.counts[id] = counts;
  return prune_stake_pages(chain, plan, id, h);
}

}  // namespace tallwick::node::chain
