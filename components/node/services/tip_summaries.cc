/*
 * Works out what the tip means for staking and supply: who votes on it, what a block on top must
 * pay them, the yield, and how much was issued. The functions that take a Chain work on one the
 * caller has locked, while tip_supply_summary takes the chain lock itself and then calls them. Two
 * one-entry caches, keyed by the tip's id, are filled only after each step has succeeded, so an
 * error is not remembered.
 */
#include "components/node/services/tip_summaries.h"

#include <algorithm>

#include "base/checked.h"
#include "components/consensus/model/subsidy.h"
#include "components/node/services/node.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::StakeSet;

namespace {

constexpr std::size_t kTipVoters = 25;

const IndexEntry* known(const Chain& chain, const BlockId& id) { return chain.index_entry(id); }

BlockError unknown_block() { return BlockError::corrupt("unknown block"); }

}  // namespace

ChainResult<std::shared_ptr<const StakeSet>> voter_snapshot_of(Chain& chain, const BlockId& id) {
  const IndexEntry* e = known(chain, id);
  if (!e) return fail(unknown_block());
  // Votes about the block: its own height picks the snapshot.
  const auto snap = consensus::stake::voting_snapshot_height(e->height, chain.params());
  return voter_snapshot(chain, id, e->height, snap.active, snap.snapshot_height, PendingOverlay{});
}

ChainResult<bool> voting_active_of(Chain& chain, const BlockId& id) {
  const auto snapshot = TW_TRY(voter_snapshot_of(chain, id));
  return snapshot->snapshot;
}

ChainResult<Hash32> vote_draw_seed(const Chain& chain, const BlockId& id) {
  const IndexEntry* e = known(chain, id);
  if (!e) return fail(unknown_block());
  return e->height == 0 ? Hash32{} : e->work_hash;
}

ChainResult<TipVoters> tip_voters(Node& node, Chain& chain) {
  const BlockId tip = chain.tip();
  // Held through the whole draw, so a second caller for the same tip waits and then finds the
  // result. Nothing called below may come back for this lock.
  Guarded<std::optional<TipVoters>>::Lock cache(node.voter_cache);
  if (*cache && (*cache)->tip == tip) return **cache;
  const auto snapshot = TW_TRY(voter_snapshot_of(chain, tip));
  const Hash32 seed = TW_TRY(vote_draw_seed(chain, tip));
  TipVoters out;
  out.tip = tip;
  // When voting is inactive `voters` stays null, which callers can tell apart from a draw that
  // found nobody.
  if (snapshot->snapshot) {  // the set's voting-active flag
    const uint64_t n = std::min<uint64_t>(kTipVoters, snapshot->entries.size());
    out.voters = std::make_shared<const std::vector<consensus::StakeEntry>>(
        consensus::vote::draw_voters(*snapshot, seed, n));
  }
  const FfgRecordPtr ffg = TW_TRY(ffg_record_at(chain, tip));
  out.banned = std::make_shared<const std::set<BlsKey48>>(ffg->state.banned.begin(), ffg->state.banned.end());
  *cache = out;
  return out;
}

ChainResult<std::pair<uint64_t, uint64_t>> staking_yield(Chain& chain) {
  const consensus::Params& p = chain.params();
  const auto snapshot = TW_TRY(voter_snapshot_of(chain, chain.tip()));
  const uint64_t total = consensus::vote::total_stake(*snapshot);
  if (!snapshot->snapshot) return std::pair<uint64_t, uint64_t>(0, total);
  // The active chain includes height 0, so its size is the height of the next block: with the tip
  // at 30 the share is computed for height 31.
  const uint64_t n = chain.active().size();
  const uint64_t available = consensus::subsidy::finder_share(n, p).stakers;
  const uint64_t pool = consensus::reward::staking_pool(available, total, chain.reserve(), p);
  return std::pair<uint64_t, uint64_t>(consensus::reward::yearly_yield_bps(pool, total, p), total);
}

ChainResult<consensus::VoterRewards> template_voter_rewards(Chain& chain,
                                                            std::span<const consensus::Vote> votes,
                                                            bool cancels_parent) {
  const consensus::Params& p = chain.params();
  const BlockId tip = chain.tip();
  if (!TW_TRY(voting_active_of(chain, tip))) return consensus::VoterRewards{};
  uint64_t reserve = chain.reserve();
  // A block that cancels its parent gives back what the tip minted, so the rewards are computed on
  // the reserve with that amount added. The sum is checked, because a wrapped reserve would
  // silently give wrong rewards.
  if (cancels_parent) {
    const uint64_t minted = TW_TRY(block_minted(chain, tip));
    const auto sum = checked::add(reserve, minted);
    if (!sum) return fail(BlockError::corrupt("staking reserve overflow"));
    reserve = *sum;
  }
  const FfgRecordPtr ffg = TW_TRY(ffg_record_at(chain, tip));
  const auto snapshot = TW_TRY(voter_snapshot_of(chain, tip));
  const Hash32 seed = TW_TRY(vote_draw_seed(chain, tip));
  const uint64_t n = chain.active().size();
  const uint64_t available = consensus::subsidy::finder_share(n, p).stakers;
  // The same test of a voter's stake as the block's own check applies.
  return consensus::reward::voter_rewards(
      *snapshot, seed, votes, available, reserve, p,
      [&](const consensus::OutPoint& o) { return ffg->state.missed_attestation(p, n, o); });
}

ChainResult<uint64_t> block_minted(Chain& chain, const BlockId& id) {
  // Looked up first so that an unknown id gives its own error and not one about a missing undo
  // record.
  if (!known(chain, id)) return fail(unknown_block());
  return TW_TRY(undo_record(chain, PendingOverlay{}, id))->minted;
}

ChainResult<uint64_t> issued_at(Chain& chain, const BlockId& id) {
  const IndexEntry* e = known(chain, id);
  // A side block is refused, because the walk below follows the active chain only and would give
  // the total of a different block at that height.
  if (!e || !chain.is_on_active_chain(id)) return fail(unknown_block());
  uint64_t issued = chain.issued();
  // Walks down from the tip and reverses one block at a time, reading at least one undo record for
  // each, so the cost grows with depth.
  for (uint64_t h = chain.tip_height(); h > e->height; --h) {
    const auto undo = TW_TRY(undo_record(chain, PendingOverlay{}, chain.active()[h]));
    if (issued < undo->minted) return fail(BlockError::corrupt("supply totals underflow"));
    issued -= undo->minted;
    // Its parent's minting was taken back when it connected.
    if (undo->cancels_parent) {
      // Suppose 100 is issued at height 12, where block 12 minted 5 and cancelled the 7 of block
      // 11. Undoing 12 gives 100 - 5 + 7 = 102, and undoing 11 gives 95, the total at height 10. h
      // is at least 1 here, so h - 1 is a valid index.
      const auto parent = TW_TRY(undo_record(chain, PendingOverlay{}, chain.active()[h - 1]));
      const auto sum = checked::add(issued, parent->minted);
      if (!sum) return fail(BlockError::corrupt("supply totals overflow"));
      issued = *sum;
    }
  }
  return issued;
}

}  // namespace tallwick::node::chain

namespace tallwick::node {

chain::ChainResult<TipSummary> tip_supply_summary(Node& node) {
  Guarded<chain::Chain>::Lock locked(node.chain);
  chain::Chain& c = *locked;
  const BlockId tip = c.tip();
  if (const auto cached = node.summary_cache.with_lock([](const std::optional<TipSummary>& s) { return s; });
      cached && cached->tip == tip)
    return *cached;
  if (!c.fund_totals_known()) TW_TRY(c.recount_fund_totals());
  TipSummary s;
  s.issued = c.issued();
  s.staked = c.fund_totals().stake;
  s.tip = tip;
  s.height = c.tip_height();
  s.dev_fund = c.fund_totals().dev_fund;
  s.liquidity_pool = c.fund_totals().lp_fund;
  const auto [yield, voting] = TW_TRY(chain::staking_yield(c));
  s.yield_bps = yield;
  s.voting_stake = voting;
  s.voting_active = TW_TRY(chain::voting_active_of(c, tip));
  // The cache lock was let go after the lookup, but the chain lock is held from start to end, so
  // the tip cannot have changed since its id was read.
  node.summary_cache.with_lock([&](std::optional<TipSummary>& cache) { cache = s; });
  return s;
}

}  // namespace tallwick::node
