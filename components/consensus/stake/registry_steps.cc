/*
 * Keeps the service node registry in step with the chain. count_duties raises two counters per
 * node while blocks are processed; epoch_step judges and clears them at the boundary, then settles
 * retirements, releases, queued changes and the self-stake check. The steps pass results to each
 * other through the registry, so their order is part of the rules, and each loop asks for a fresh
 * list. Entries are changed as copies and count only once written back.
 */
#include "components/consensus/stake/registry_steps.h"

#include <algorithm>
#include <map>

#include "base/checked.h"
#include "components/consensus/stake/reward.h"

namespace tallwick::consensus::deleg {

namespace {

// Stops at the type's maximum: a uint8_t at 255 stays there, where wrapping to 0 would erase a
// node's record of misses.
template <class T>
T inc(T v) {
  return saturating::add<T>(v, T{1});
}

// Missed epochs in a row after which a node's stakes are freed.
constexpr uint8_t kMissedEpochLimit = 3;
// Failed self-stake checks in a row a node survives.
constexpr uint8_t kFailedEpochLimit = 2;
// Draws without a vote that make an epoch count as missed.
constexpr uint32_t kMissedDraws = 4;

}  // namespace

// The undelegated values are written first, so each early return hands back a complete entry and
// whatever the caller left in these three fields is gone.
StakeEntry annotate_stake(DelegationRegistry& registry, StakeEntry stake) {
  stake.vote_key = stake.voting_key;
  stake.commission = 0;
  stake.node_reward_lock = Hash32{};
  auto p = registry.pending_entry(stake.outpoint);
  if (!p || !p->has_current()) return stake;
  auto node = registry.service_node(p->current);
  if (!node || !node->active || node->retiring) return stake;
  stake.vote_key = p->current;
  // A waiver stops only the commission; the node still votes for the stake and its payout lock is
  // still filled in.
  stake.commission = node->commission_waived ? 0 : node->commission_bps;
  stake.node_reward_lock = node->payout_lock;
  return stake;
}

// Uses the same slot count as the reward draw. An undelegated stake is looked up by its own voting
// key, so a node's self-stake counts for the node too, and keys without a node are passed over.
void count_duties(DelegationRegistry& registry, const StakeSet& voters, const Hash32& draw_seed,
                  std::span<const Vote> votes) {
  for (const auto& s : vote::draw_voters(voters, draw_seed, reward::kVoterSlots)) {
    auto node = registry.service_node(s.vote_key);
    if (!node) continue;
    // The node is read again for each drawn stake, so counts add up: two drawn stakes and one vote
    // give 2 seats and 1 carried.
    node->seats = inc(node->seats);
    // Matched by outpoint, because several stakes can share one vote key.
    const bool voted =
        std::any_of(votes.begin(), votes.end(), [&](const Vote& v) { return v.voter == s.outpoint; });
    if (voted) node->carried = inc(node->carried);
    registry.set_service_node(s.vote_key, std::move(node));
  }
}

void release_delegations(ListedRegistry& registry, const std::set<Key33>& keys, bool cancel_targets) {
  if (keys.empty()) return;
  for (auto [op, p] : registry.pending_list()) {
    bool changed = false;
    if (p.has_current() && keys.contains(p.current)) {
      p.current = Key33{};
      changed = true;
    }
    // A pending TakeBack is left alone, since it does not point at a node.
    if (cancel_targets && p.change == PendingChange::Delegate && keys.contains(p.target)) {
      p.change = PendingChange::None;
      p.target = Key33{};
      changed = true;
    }
    if (changed) registry.set_pending(op, p);
  }
}

Result<void, RecordError> epoch_step(ListedRegistry& registry, std::span<const StakeEntry> stakes,
                                     uint64_t height, uint64_t issued, const Params& params) {
  // 1. Duty outcome of the epoch that ends; every node is written.
  for (auto [k, n] : registry.node_list()) {
    // With no vote carried, 4 seats count as a missed epoch, while 3 seats leave the waiver and
    // the miss count as they were. One carried vote clears both.
    if (n.seats >= kMissedDraws && n.carried == 0) {
      n.commission_waived = true;
      n.period_byte_2 = inc(n.period_byte_2);
    } else if (n.carried > 0) {
      n.commission_waived = false;
      n.period_byte_2 = 0;
    }
    n.seats = 0;
    n.carried = 0;
    registry.set_service_node(k, std::move(n));
  }
  // 2. A tombstone lasts until the next boundary.
  for (const auto& [k, t] : registry.tombstone_list()) registry.set_tombstone(k, std::nullopt);
  // 3. Retirements.
  std::set<Key33> retired;
  // Runs after step 2, which would otherwise clear the tombstones set here at once.
  for (const auto& [k, n] : registry.node_list()) {
    if (!n.retiring) continue;
    registry.set_service_node(k, std::nullopt);
    registry.set_tombstone(k, n.sequence);
    retired.insert(k);
  }
  // Pending delegations can stay: step 6 drops them because their target is gone.
  release_delegations(registry, retired, false);
  // 4. Nodes that keep missing lose their stakes but stay registered.
  std::set<Key33> missing;
  for (auto [k, n] : registry.node_list()) {
    // The count restarts at 0, so the node has three more missed epochs before it loses stakes
    // again.
    if (n.period_byte_2 < kMissedEpochLimit) continue;
    n.period_byte_2 = 0;
    registry.set_service_node(k, std::move(n));
    missing.insert(k);
  }
  // These nodes stay registered, so step 6 would attach pending delegations to them unless they
  // are cancelled here.
  release_delegations(registry, missing, true);
  // 5. Terms and commission.
  for (auto [k, n] : registry.node_list()) {
    // Queued terms apply at the next boundary, but a commission waits for its height: one set for
    // 5,000 stays queued at boundary 4,000.
    const bool due = n.pending_commission && n.pending_commission->height <= height;
    if (!n.pending_terms && !due) continue;
    if (n.pending_terms) {
      n.payout_lock = n.pending_terms->payout_lock;
      n.term_word = n.pending_terms->term_word;
      n.name = std::move(n.pending_terms->name);
      n.pending_terms.reset();
    }
    if (due) {
      n.commission_bps = n.pending_commission->commission_bps;
      n.pending_commission.reset();
    }
    registry.set_service_node(k, std::move(n));
  }
  // 6. Pending actions; a delegation to a node that is gone is dropped.
  for (auto [op, p] : registry.pending_list()) {
    // If the target is gone, the stake keeps its current node, if it has one.
    if (p.change == PendingChange::None) continue;
    if (p.change == PendingChange::TakeBack)
      p.current = Key33{};
    else if (registry.service_node(p.target))
      p.current = p.target;
    p.change = PendingChange::None;
    p.target = Key33{};
    registry.set_pending(op, p);
  }
  // 7. New nodes.
  for (auto [k, n] : registry.node_list()) {
    // This does not activate the node; step 9 decides that from its self-stake in the same call.
    if (!n.joining) continue;
    n.joining = false;
    registry.set_service_node(k, std::move(n));
  }
  // 8. Self-stake sums of undelegated, mature stakes.
  const uint64_t epoch = height / params.voting_start_floor;
  const uint64_t floor = delegation::self_stake_floor(issued);
  const auto plist = registry.pending_list();
  // Read after step 6, so a delegation that just took effect no longer counts as self-stake and
  // one just taken back does.
  const std::map<OutPoint, PendingDelegation> pending(plist.begin(), plist.end());
  std::map<Key33, uint64_t> sums;
  for (const auto& s : stakes) {
    if (auto it = pending.find(s.outpoint); it != pending.end() && it->second.has_current()) continue;
    // A stake created at height 100 with an age of 50 counts from height 150 on.
    if (saturating::add<uint64_t>(s.created_height, params.stake_age_blocks) > height) continue;
    uint64_t& sum = sums[s.voting_key];
    auto next = checked::add<uint64_t>(sum, s.amount);
    // The sums are finished before step 9 starts, so a failure here leaves the active flags
    // untouched.
    if (!next) return fail(RecordError{RecordError::Kind::Overflow});
    sum = *next;
  }
  // 9. Self-stake check.
  uint32_t active = 0;
  std::set<Key33> failed;
  for (auto [k, n] : registry.node_list()) {
    auto it = sums.find(k);
    const uint64_t self = it == sums.end() ? 0 : it->second;
    bool pass = false;
    if (self >= floor) {
      n.period_amount = floor;
      n.period_mark.reset();
      pass = true;
    } else if (n.active && self >= n.period_amount) {
      // Grace for an active node that still covers the last floor it met. Falling short first at
      // epoch 10 sets the mark to 12, so it passes at 10, 11 and 12 and fails at 13.
      if (!n.period_mark) {
        n.period_mark = saturating::add<uint64_t>(epoch, 2);
        pass = true;
      } else {
        pass = *n.period_mark >= epoch;
      }
    }
    if (pass) {
      n.active = true;
      n.period_byte = 0;
      active = inc(active);
      registry.set_service_node(k, std::move(n));
      continue;
    }
    // Clearing active also closes the grace path, so the node must reach the full floor to return.
    n.period_mark.reset();
    n.active = false;
    n.period_byte = inc(n.period_byte);
    // The first and second failure in a row are survived; the third removes the node.
    if (n.period_byte <= kFailedEpochLimit) {
      registry.set_service_node(k, std::move(n));
    } else {
      registry.set_service_node(k, std::nullopt);
      registry.set_tombstone(k, n.sequence);
      // Step 6 has settled all pending changes by now, so only current delegations are left to
      // free.
      failed.insert(k);
    }
  }
  // 10.
  release_delegations(registry, failed, false);
  // 11. The counter.
  registry.set_counter(RegistryMeta{floor, active});
  return {};
}

}  // namespace tallwick::consensus::deleg
