/*
 * Chooses the next request to one peer by weighing its header branch against our chain.
 * plan_sync_from_peer first decides whether the branch may enter the proof phase; later calls on
 * the same session hand out confirmed blocks in batches and then ask for further proof headers.
 * Progress lives in the session, which each call may change, so the calls build on one another.
 * The helpers compare work, depth and finality, and joins_recent_chain is a separate test that
 * needs no session.
 */
#include "components/node/sync/sync_plan.h"

#include <algorithm>

#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

namespace {

// The active chain as the finality rules read it.
class ActiveFfgView final : public consensus::FfgChainView {
 public:
  explicit ActiveFfgView(const Chain& chain) : chain_(chain) {}
  std::optional<BlockId> ancestor_at(uint64_t h) const override {
    if (h >= chain_.active().size()) return std::nullopt;
    return chain_.active()[h];
  }
  std::optional<Hash32> draw_seed_at(uint64_t h) const override {
    auto id = ancestor_at(h);
    if (!id) return std::nullopt;
    const IndexEntry* e = chain_.index_entry(*id);
    if (!e) return std::nullopt;
    return e->height == 0 ? Hash32{} : e->work_hash;
  }

 private:
  // Borrowed, so a view must not outlive its chain; here it is built as a temporary for a single
  // call.
  const Chain& chain_;
};

// `first` leads so that the peer continues from there, and our own ids follow as points to fall
// back on. The cap includes `first`, which leaves room for 63 of ours.
std::vector<BlockId> locator_after(const BlockId& first, const Chain& chain) {
  std::vector<BlockId> out{first};
  for (const BlockId& id : chain.locator()) {
    if (out.size() == kMaxLocatorIds) break;
    out.push_back(id);
  }
  return out;
}

// fork_work runs up to the fork and branch.work holds only what was added above it, so the sum
// compares directly with an index entry's chain_work.
uint512_t total_work(const PresyncSession& s) { return s.fork_work + s.branch.work; }

// Both the branch and our chain beyond the fork are within the presync
// depth, and the branch's work is at least the margin share of what our
// chain added over the same heights.
bool close_race_margin(const PresyncSession& s, const Chain& chain) {
  const consensus::Params& p = chain.params();
  // Both lengths are clamped at zero because the unsigned subtraction would wrap for a tip at or
  // below the fork.
  const uint64_t branch_len = s.branch.tip_height > s.fork_height ? s.branch.tip_height - s.fork_height : 0;
  const uint64_t own_len = chain.tip_height() > s.fork_height ? chain.tip_height() - s.fork_height : 0;
  if (branch_len > p.reorg_depth_limit || own_len > p.reorg_depth_limit) return false;
  // Stopping at the lower of the two tips keeps our extra blocks from counting against a shorter
  // branch.
  const uint64_t h = std::min(chain.tip_height(), s.branch.tip_height);
  if (h >= chain.active().size()) return false;
  const IndexEntry* e = chain.index_entry(chain.active()[h]);
  if (!e) return false;
  const uint512_t own = e->chain_work > s.fork_work ? e->chain_work - s.fork_work : uint512_t(0);
  // Multiplying both sides avoids a rounding division. At 5,000 bps against 10 units of our own, 5
  // units just pass (50,000 on each side) and 4 fail.
  return s.branch.work * 10'000 >= own * p.work_share_bps;
}

bool announced_later_justified(const PresyncSession& s, Chain& chain) {
  // The claimed epoch says something about this branch only when the headers have ended at exactly
  // the announced tip.
  if (!s.peer_tip || s.peer_tip->id != s.branch.tip_id || s.more_headers) return false;
  const auto next = ffg_state_next_epoch(chain);
  const auto final_h = final_height(chain);
  if (!next || !final_h) return false;
  return s.peer_tip->value > next->checkpoint.epoch && s.fork_height >= *final_h &&
         close_race_margin(s, chain);
}

// A branch that leaves below our final checkpoint is never ahead; it is
// still fetched when close, so that the finality rules can examine it.
bool close_below_final(const PresyncSession& s, Chain& chain) {
  const auto final_h = final_height(chain);
  if (!final_h || s.fork_height >= *final_h || s.more_headers) return false;
  return total_work(s) >= chain.params().min_chain_work && close_race_margin(s, chain);
}

}  // namespace

ChainResult<consensus::Justification> ffg_state_next_epoch(Chain& chain) {
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip()));
  return consensus::ffg_state::next_justification(tip->state, chain.params(), chain.tip_height(),
                                                  ActiveFfgView(chain));
}

ChainResult<consensus::BranchState> branch_work_check(Chain& chain, const BlockId& fork_id) {
  const IndexEntry* e = chain.index_entry(fork_id);
  if (!e) return fail(BlockError::refused("the fork point went missing"));
  const auto history = TW_TRY(pow_history_after(chain, fork_id));
  std::vector<consensus::AlgoEntry> times;
  // Collects from the fork downwards, so the list is reversed afterwards to run oldest first.
  // Height 0 ends the walk, and a missing parent merely shortens the list.
  for (const IndexEntry* at = e; at && times.size() < consensus::BranchState::kMaxTimes;
       at = at->height == 0 ? nullptr : chain.index_entry(at->parent()))
    times.push_back({at->header.time, at->header.bits, static_cast<uint8_t>(at->header.algo)});
  std::reverse(times.begin(), times.end());
  return consensus::branch::new_branch_state(e->header, fork_id, e->height, *history, times);
}

bool presync_beats_tip(const PresyncSession& s, Chain& chain) {
  const IndexEntry* tip = chain.index_entry(chain.tip());
  if (!tip) return false;
  const uint512_t total = total_work(s);
  const bool beats =
      total > tip->chain_work || (total == tip->chain_work && s.branch.tip_height > tip->height);
  if (!beats) return false;
  // Without a known final height there is no bound.
  if (const auto final_h = final_height(chain); final_h && s.fork_height < *final_h) return false;
  return total >= chain.params().min_chain_work;
}

PresyncPlan plan_sync_from_peer(PresyncSession& s, Chain& chain) {
  if (!s.proof) {
    bool start = false, forced = false;
    if (presync_beats_tip(s, chain)) {
      start = true;
    } else if (announced_later_justified(s, chain) || close_below_final(s, chain)) {
      start = forced = true;
    }
    // A pending checkpoint holds back even a branch that beats our tip; the first pass then goes
    // on for as long as the peer has headers.
    if (!start || s.checkpoint_pending) {
      if (s.more_headers) return plan::GetHeaders{locator_after(s.branch.tip_id, chain)};
      return plan::Idle{};
    }
    s.forced = forced;
    // On failure s.proof stays empty, so the next call decides afresh whether to start.
    auto branch = branch_work_check(chain, s.fork_id);
    if (!branch) return plan::Idle{};
    // The second pass begins at the fork, not at the first pass's tip, so this same call can go on
    // to ask for proof headers.
    s.proof = ProofPhase{std::move(*branch), {}, {}, {}, {}};
  }
  ProofPhase& phase = *s.proof;
  // Checked on every call because our tip may have grown meanwhile. A forced branch is exempt, as
  // it was let in without beating the tip.
  if (!s.forced && !presync_beats_tip(s, chain)) return plan::Idle{};
  // Blocks asked for before must all have arrived before more are asked for.
  if (std::any_of(phase.requested.begin(), phase.requested.end(),
                  [&](const BlockId& id) { return !chain.knows_block(id); })) {
    s.waiting = true;
    return plan::Idle{};
  }
  s.waiting = false;
  std::vector<BlockId> ids;
  // Blocks that are already known leave the queue without using up a place in the batch.
  while (!phase.confirmed.empty() && ids.size() < kMaxBlocksPerRequest) {
    const BlockId id = phase.confirmed.front();
    phase.confirmed.pop_front();
    if (!chain.knows_block(id)) ids.push_back(id);
  }
  // Copied before the return moves ids away; the next call checks arrivals against this list.
  phase.requested = ids;
  if (!ids.empty()) return plan::GetBlocks{std::move(ids)};
  if (phase.branch.tip_height < s.branch.tip_height)
    return plan::GetProofHeaders{locator_after(phase.branch.tip_id, chain)};
  return plan::Idle{};
}

bool joins_recent_chain(const Chain& chain, const BlockId& id) {
  const consensus::Params& p = chain.params();
  const IndexEntry* tip = chain.index_entry(chain.tip());
  if (!tip || tip->chain_work < p.min_chain_work) return false;
  if (p.assumed_checkpoint) {
    const auto& cp = *p.assumed_checkpoint;
    if (cp.height >= chain.active().size() || chain.active()[cp.height] != cp.hash) return false;
  }
  for (BlockId at = id;;) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return false;
    // Adding 6 instead of subtracting avoids a wrap on short chains. The test comes before the
    // active-chain one, so it limits blocks on our chain as well and cuts off long walks down a
    // side branch.
    if (e->height + 6 < tip->height) return false;
    if (chain.is_on_active_chain(at)) return true;
    if (e->height == 0) return false;
    at = e->parent();
  }
}

}  // namespace tallwick::node::chain
