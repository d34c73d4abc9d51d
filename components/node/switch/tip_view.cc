// The chain as a block on the tip sees it.
#include "components/node/switch/chain_switch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/vote.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/connect_step.h"
#include "components/node/switch/plan_reads.h"

namespace tallwick::node::chain {

using consensus::Block;
using consensus::BlockRuleError;
using consensus::StakeSet;

namespace {

// An empty plan positioned at the tip: the reads of a block on the tip.
ChainResult<SwitchPlan> plan_at_tip(Chain& chain) {
  // Target and fork are both the tip, so there is nothing to connect or disconnect. The totals and
  // stakes are the plan's own values, which a take-back can change while the chain stays as it is.
  SwitchPlan plan;
  plan.target = chain.tip();
  plan.fork_height = chain.tip_height();
  plan.issued = chain.issued();
  plan.reserve = chain.reserve();
  plan.stakes = TW_TRY(tip_stakes(chain));
  return plan;
}

}  // namespace

ChainResult<TipView> tip_view(Chain& chain) {
  TipView v;
  v.id = chain.tip();
  const IndexEntry* e = chain.index_entry(v.id);
  if (!e) return fail(BlockError::corrupt("the tip isn't indexed"));
  v.height = e->height;
  v.header = e->header;
  v.draw_seed = seed_of(*e);
  // The tip stands as the parent here: this is the context for a block built on it, not the one
  // the tip itself was checked in.
  v.context = TW_TRY(parent_context(chain, v.id));
  v.ffg = TW_TRY(record_in(chain, nullptr, v.id));
  return v;
}

ChainResult<StakeSet> stakes_at_tip(Chain& chain) { return tip_stakes(chain); }

namespace {

// What a block on the tip carries that decides whether it cancels the tip.
struct NextBody {
  // Borrowed from the caller, so the votes must outlive the call that uses them.
  std::span<const consensus::Vote> votes;
  std::size_t tx_count = 0;
  uint64_t time = 0;
};

// Runs `rule` over the reads of a block on the tip and the tip as its
// parent, the tip's body taken back when `next` cancels it; a read failure
// wins over the rule's answer.
template <class T, class Rule>
ChainResult<T> on_tip(Chain& chain, Rule&& rule, const std::optional<NextBody>& next = std::nullopt) {
  const TipView tip = TW_TRY(tip_view(chain));
  SwitchPlan plan = TW_TRY(plan_at_tip(chain));
  // Needs no null check, because tip_view has already failed if the tip isn't indexed.
  const IndexEntry& parent = *chain.index_entry(tip.id);
  // Fetched while the plan still stands at the tip, as the take-back below needs these voters to
  // decide whether the votes cancel it.
  const std::shared_ptr<const StakeSet> voters = TW_TRY(voting_set(chain, plan.pending, tip.id, tip.height));
  if (next)
    TW_TRY(take_back_if_cancelled(chain, plan, tip.id, parent, tip.ffg, *voters, next->votes, next->tx_count,
                                  next->time, tip.height + 1));
  // Built after the take-back, so the rule reads the state without a cancelled tip's body. The
  // issued total passed with the parent comes from the same plan for the same reason.
  PlanReads reads(chain, plan, tip.id, parent, tip.ffg, voters, plan.registry);
  const consensus::ParentBlock pb{
      tip.id,     parent.header, tip.draw_seed, parent.header.filter_root, tip.context.header_context(),
      plan.issued};
  auto r = rule(reads, pb, tip.height + 1);
  // Looked at before the rule's own answer, which may rest on a read that failed.
  if (reads.error()) return fail(*reads.error());
  if (!r) return fail(BlockError::of(std::move(r).error()));
  return T(std::move(*r));
}

}  // namespace

ChainResult<StakeSet> next_block_voters(Chain& chain) {
  return on_tip<StakeSet>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock&, uint64_t h) -> Result<StakeSet, BlockRuleError> {
        StakeSet voters = reads.voters(h);
        // A set without a snapshot is answered as an empty one, so the caller never gets entries
        // that have no snapshot behind them.
        if (!voters.snapshot) return StakeSet{};
        return voters;
      });
}

ChainResult<std::optional<deleg::RegistryOverlay>> registry_for_next_block(
    Chain& chain, std::span<const consensus::Vote> votes, uint64_t time) {
  const TipView tip = TW_TRY(tip_view(chain));
  SwitchPlan plan = TW_TRY(plan_at_tip(chain));
  const IndexEntry& parent = *chain.index_entry(tip.id);
  const std::shared_ptr<const StakeSet> voters = TW_TRY(voting_set(chain, plan.pending, tip.id, tip.height));
  // Votes that fail, or cancel the tip, leave a block no records to carry.
  auto outcome = consensus::vote::check_block_votes(votes, tip.id, seed_of(parent), parent.header.time, time,
                                                    *voters, voters->snapshot, chain.params());
  // Answers an empty optional rather than an error, so the caller can tell votes that allow no
  // records from a failed read.
  if (!outcome || *outcome == consensus::VoteOutcome::CancelsParent)
    return std::optional<deleg::RegistryOverlay>();
  deleg::RegistryView view(chain.store(), plan.registry);
  TW_TRY(registry_step(chain, plan, view, *voters, parent, votes, tip.height + 1));
  // The view must be closed before the overlay beneath it is moved out. The diff is not used here;
  // closing matters for the storage error it can report.
  auto closed = std::move(view).into_diff();
  if (!closed) return fail(BlockError::storage(std::move(closed).error()));
  return std::optional<deleg::RegistryOverlay>(std::move(plan.registry));
}

ChainResult<consensus::BlockReward> reward_on_tip(Chain& chain, std::span<const consensus::Vote> votes,
                                                  uint64_t fees, std::optional<uint64_t> coinbase_only_at) {
  std::optional<NextBody> next;
  // The count of 1 stands for a block holding nothing but its coinbase. Without a time no
  // cancellation is tried, and the reward is worked out with the tip's body in place.
  if (coinbase_only_at) next = NextBody{votes, 1, *coinbase_only_at};
  return on_tip<consensus::BlockReward>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock& pb, uint64_t) {
        return consensus::validate::block_reward(pb, votes, fees, reads.reads(), chain.params());
      },
      next);
}

ChainResult<consensus::BlockEffects> try_on_tip(Chain& chain, const Block& block, uint64_t now) {
  return on_tip<consensus::BlockEffects>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock& pb, uint64_t) {
        // A block stamped ahead of the clock is judged at its own time: now = 100 and a block time
        // of 130 give 130.
        const consensus::ConnectOptions options{std::max(now, block.header.time), nullptr};
        return consensus::validate::connect_block(block, pb, reads.reads(), options, chain.params());
      },
      NextBody{block.votes, block.transactions.size(), block.header.time});
}

}  // namespace tallwick::node::chain
