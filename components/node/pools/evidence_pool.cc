/*
 * Ranks slashing evidence per key in three tiers and chooses what a block template carries.
 * check_evidence files an item under the keys both votes name, as its verdict directs. After a new
 * tip, refresh zeroes amounts that no longer count, lifts pending items into the reserve and
 * returns items to verify; their verdicts come back through check_evidence. evidence_for_template
 * reads the burn tier, tries the candidates on a copy of the tip's finality state and sinks the
 * refused ones. Each tier map has a rank index built from its slots' amount and epoch, so both
 * must change together.
 */
#include "components/node/pools/evidence_pool.h"

#include <algorithm>

#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/node/store/chain.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node {

using consensus::Evidence;

uint64_t epoch_floor(const Evidence& e) {
  return std::min(e.first.data.target_epoch, e.second.data.target_epoch);
}

std::vector<BlsKey48> double_signing_keys(const Evidence& e) {
  // The second vote's keys must be sorted for the binary search; the first vote's order carries
  // over to the result. With no shared key the list is empty, and callers that loop over it then
  // do nothing.
  std::vector<BlsKey48> out;
  const auto& b = e.second.keys;  // sorted
  for (const BlsKey48& k : e.first.keys)
    if (b.size() == 1 ? b.front() == k : std::binary_search(b.begin(), b.end(), k)) out.push_back(k);
  return out;
}

namespace {

// The pointer test settles items shared between slots without a deep comparison.
bool same_item(const EvidencePtr& held, const Evidence& e) { return held.get() == &e || *held == e; }

bool counted(const Evidence& e, bool finality_on, uint64_t floor) {
  return finality_on && epoch_floor(e) >= floor;
}

// A null validator set means no key counts as a validator.
bool is_validator(const ValidatorSet& validators, const BlsKey48& k) {
  return validators && validators->contains(k);
}

// (a key is a current validator, the item counts, its lower target epoch).
std::tuple<bool, bool, uint64_t> pending_score(const Evidence& e, bool finality_on, uint64_t floor,
                                               const ValidatorSet& validators) {
  const auto keys = double_signing_keys(e);
  const bool validator =
      std::any_of(keys.begin(), keys.end(), [&](const BlsKey48& k) { return is_validator(validators, k); });
  // Tuples compare left to right, so a validator's key outweighs counting, which outweighs epoch:
  // {true, false, 3} ranks over {false, true, 9}.
  return {validator, counted(e, finality_on, floor), epoch_floor(e)};
}

// Strictly above, amount first and epoch as tie-break: (100, 6) beats (100, 5), but an equal pair
// does not beat itself, so a repeated item changes nothing.
bool above(uint64_t amount, uint64_t epoch, uint64_t than_amount, uint64_t than_epoch) {
  return std::pair(amount, epoch) > std::pair(than_amount, than_epoch);
}

}  // namespace

void EvidencePool::erase_slot(std::map<BlsKey48, BurnSlot>& tier, std::set<Rank>& index,
                              const BlsKey48& key) {
  auto it = tier.find(key);
  if (it == tier.end()) return;
  // The index entry is found again from the slot's stored amount and epoch. Changing either field
  // before this call would leave a stale rank behind.
  index.erase({it->second.amount, it->second.epoch, key});
  tier.erase(it);
}

bool EvidencePool::check_evidence(Evidence item, const EvidenceVerdict& verdict, bool finality_on,
                                  uint64_t floor, const ValidatorSet& validators) {
  const std::vector<BlsKey48> keys = double_signing_keys(item);
  const uint64_t e = epoch_floor(item);
  // One shared copy serves every key's slot. The keys and epoch are read first because the item is
  // moved here.
  const EvidencePtr shared = std::make_shared<const Evidence>(std::move(item));
  bool changed = false;
  using K = EvidenceVerdict::Kind;
  switch (verdict.kind) {
    case K::Burns: {
      bool any = false;
      for (const BlsKey48& k : keys) {
        auto a_it = verdict.burns.find(k);
        // A key the verdict leaves out or gives 0 is skipped. If that happens to all keys, the
        // item goes to pending below.
        if (a_it == verdict.burns.end() || a_it->second == 0) continue;
        any = true;
        const uint64_t a = a_it->second;
        const BurnSlot fresh{{}, {}, shared, a, e, false};
        if (auto b = burn_.find(k); b != burn_.end()) {
          // A re-checked slot has amount 0, so any positive verdict is above it and replaces it
          // with a fresh slot, clearing its marks and second chance.
          if (!above(a, e, b->second.amount, b->second.epoch)) continue;
          erase_slot(burn_, burn_index_, k);
        } else if (burn_.size() >= kBurnCapacity) {
          const Rank& s = *burn_index_.begin();
          if (!above(a, e, std::get<0>(s), std::get<1>(s))) {
            // The burn tier is full of better slots, so the item tries the reserve. Passing true
            // lets the new verdict overwrite the amount of the same item already there, even with
            // a lower one.
            changed = offer_reserve(k, fresh, true) || changed;
            continue;
          }
        }
        std::optional<Evidence> displaced;
        if (auto r = reserve_.find(k); r != reserve_.end()) {
          // A different item the reserve held for this key is kept aside, since the key is moving
          // to the burn tier.
          if (!same_item(r->second.evidence, *shared)) displaced = *r->second.evidence;
          erase_slot(reserve_, reserve_index_, k);
        }
        // Replacing a key's own slot has already freed a place, so this evicts only for a key new
        // to a full tier. The key is copied because erasing the slot destroys the index entry it
        // came from.
        if (burn_.size() >= kBurnCapacity) {
          const BlsKey48 smallest = std::get<2>(*burn_index_.begin());
          BurnSlot out = burn_.at(smallest);
          erase_slot(burn_, burn_index_, smallest);
          offer_reserve(smallest, std::move(out), false);
        }
        burn_index_.insert({a, e, k});
        burn_[k] = fresh;
        pending_.erase(k);
        held_back_.erase(k);
        changed = true;
        // This must follow the erase from pending_ above, or the displaced item would be removed
        // again at once.
        if (displaced) put_pending(k, std::move(*displaced), finality_on, floor, validators, false);
      }
      if (!any)
        for (const BlsKey48& k : keys)
          if (!burn_.contains(k)) put_pending(k, *shared, finality_on, floor, validators, true);
      return changed;
    }
    case K::NoBurnNow: {
      for (const BlsKey48& k : keys) {
        // 1 means this tier holds the item and the latest refresh picked it, -1 that it holds it
        // unpicked, 0 that it does not hold it. The verdict is made before the lock is taken, so
        // one from an earlier generation must not demote a slot.
        auto picked_here = [&](const std::map<BlsKey48, BurnSlot>& tier) -> int {
          auto it = tier.find(k);
          if (it == tier.end() || !same_item(it->second.evidence, *shared)) return 0;
          return it->second.picked_generation == generation_ ? 1 : -1;
        };
        const int in_burn = picked_here(burn_), in_reserve = picked_here(reserve_);
        if (in_burn < 0 || in_reserve < 0) continue;  // held but not picked now: leave it
        if (in_burn > 0) {
          BurnSlot s = burn_.at(k);
          erase_slot(burn_, burn_index_, k);
          // The first failed re-check keeps the slot at amount 0, and its recheck_mark stays, so
          // the same tip does not pick it again. A second failure moves the item to pending, held
          // back.
          if (!s.second_chance) {
            s.picked_generation.reset();
            s.second_chance = true;
            put_burn_slot(k, std::move(s));
          } else {
            put_pending(k, *shared, finality_on, floor, validators, true);
          }
        } else if (in_reserve > 0) {
          BurnSlot s = reserve_.at(k);
          erase_slot(reserve_, reserve_index_, k);
          if (!s.second_chance) {
            s.amount = 0;
            s.picked_generation.reset();
            s.second_chance = true;
            // The slot was just taken out, so the reserve has room and this offer succeeds.
            offer_reserve(k, std::move(s), false);
          } else {
            put_pending(k, *shared, finality_on, floor, validators, true);
          }
        } else if (!burn_.contains(k)) {
          put_pending(k, *shared, finality_on, floor, validators, false);
        }
      }
      return false;
    }
    case K::NotValidators:
      for (const BlsKey48& k : keys)
        if (!burn_.contains(k) && !reserve_.contains(k))
          put_pending(k, *shared, finality_on, floor, validators, false);
      return false;
    case K::NoFinalityView:
      for (const BlsKey48& k : keys) {
        // Amount 0 marks the item as unverified, so it can replace only another unverified item of
        // a lower epoch, not one with a verified amount.
        const BurnSlot slot{{}, {}, shared, 0, e, false};
        // With the reserve full, an unverified item may only improve its own key's slot. A new key
        // goes to pending and evicts nobody.
        if (reserve_.size() < kReserveCapacity) {
          if (!burn_.contains(k)) changed = offer_reserve(k, slot, false) || changed;
        } else if (burn_.contains(k)) {
        } else if (reserve_.contains(k)) {
          changed = offer_reserve(k, slot, false) || changed;
        } else {
          put_pending(k, *shared, finality_on, floor, validators, false);
        }
      }
      return changed;
  }
  return false;
}

void EvidencePool::put_pending(const BlsKey48& key, Evidence item, bool finality_on, uint64_t floor,
                               const ValidatorSet& validators, bool hold_back) {
  // An equal item is written again only to update its held-back mark; a different one must have a
  // higher lower epoch. With epoch 5 held, another item at 5 is dropped and one at 7 replaces it.
  bool replaced_equal = false;
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second == item) {
      replaced_equal = true;
    } else if (epoch_floor(it->second) >= epoch_floor(item)) {
      return;
    }
  } else if (pending_.size() >= kPendingCapacity) {
    auto lowest = pending_.begin();
    auto lowest_score = pending_score(lowest->second, finality_on, floor, validators);
    for (auto p = std::next(pending_.begin()); p != pending_.end(); ++p) {
      auto s = pending_score(p->second, finality_on, floor, validators);
      if (s < lowest_score) {
        lowest = p;
        lowest_score = s;
      }
    }
    // When full, a newcomer must strictly beat the worst entry, so ties keep what is there. The
    // evicted key's mark goes too, so held_back_ names only keys that are pending.
    if (!(pending_score(item, finality_on, floor, validators) > lowest_score)) return;
    held_back_.erase(lowest->first);
    pending_.erase(lowest);
  }
  pending_[key] = std::move(item);
  // An equal item arriving without hold_back keeps an existing mark; a different item clears it,
  // because the mark belonged to the old one.
  if (hold_back)
    held_back_.insert(key);
  else if (!replaced_equal)
    held_back_.erase(key);
}

bool EvidencePool::offer_reserve(const BlsKey48& key, BurnSlot slot, bool replace_equal) {
  if (auto it = reserve_.find(key); it != reserve_.end()) {
    const bool equal = replace_equal && same_item(it->second.evidence, *slot.evidence);
    // Without replace_equal the same item must also rank strictly higher to be written.
    if (!equal && !above(slot.amount, slot.epoch, it->second.amount, it->second.epoch)) return false;
    erase_slot(reserve_, reserve_index_, key);
  } else if (reserve_.size() >= kReserveCapacity) {
    // A copy, because the erase below destroys the index entry. The lowest rank goes first, so
    // slots with amount 0 are evicted before verified ones.
    const Rank s = *reserve_index_.begin();
    if (!above(slot.amount, slot.epoch, std::get<0>(s), std::get<1>(s))) return false;
    erase_slot(reserve_, reserve_index_, std::get<2>(s));
  }
  reserve_index_.insert({slot.amount, slot.epoch, key});
  reserve_[key] = std::move(slot);
  return true;
}

// The key's old slot must already be erased; otherwise its former rank would stay in the index
// next to the new one.
void EvidencePool::put_burn_slot(const BlsKey48& key, BurnSlot slot) {
  slot.amount = 0;
  burn_index_.insert({0, slot.epoch, key});
  burn_[key] = std::move(slot);
}

std::vector<Evidence> EvidencePool::refresh(const consensus::BlockId& tip_id, bool finality_on,
                                            uint64_t floor, const ValidatorSet& validators,
                                            bool clear_held_back) {
  // Starting a new generation makes every earlier pick stale for the NoBurnNow branch of
  // check_evidence.
  const uint64_t r = ++generation_;
  if (clear_held_back) held_back_.clear();
  auto still_counts = [&](const BlsKey48& k, const BurnSlot& s) {
    return counted(*s.evidence, finality_on, floor) && is_validator(validators, k);
  };
  auto demote = [&](std::map<BlsKey48, BurnSlot>& tier, std::set<Rank>& index) {
    for (auto& [k, s] : tier) {
      if (s.amount == 0 || still_counts(k, s)) continue;
      // The rank is erased while the slot still has its old amount, then inserted again with 0,
      // which moves it to the eviction end of the index.
      index.erase({s.amount, s.epoch, k});
      s.amount = 0;
      index.insert({0, s.epoch, k});
    }
  };
  demote(burn_, burn_index_);
  demote(reserve_, reserve_index_);
  // Keys are collected first because the next loop erases from pending_. An item the full reserve
  // refuses stays pending.
  std::vector<BlsKey48> promote;
  for (const auto& [k, item] : pending_)
    if (counted(item, finality_on, floor) && !held_back_.contains(k) && is_validator(validators, k) &&
        !burn_.contains(k) && !reserve_.contains(k))
      promote.push_back(k);
  for (const BlsKey48& k : promote) {
    const Evidence& item = pending_.at(k);
    BurnSlot slot{{}, {}, std::make_shared<const Evidence>(item), 0, epoch_floor(item), false};
    if (offer_reserve(k, std::move(slot), false)) {
      pending_.erase(k);
      held_back_.erase(k);
    }
  }
  auto recheckable = [&](const BlsKey48& k, const BurnSlot& s) {
    // A slot is picked at most once per tip, so a failed check is not repeated until the tip
    // changes.
    return !(s.recheck_mark && s.recheck_mark->first == tip_id) && still_counts(k, s);
  };
  // (tier, key): burn 1, reserve 0.
  std::vector<std::pair<int, BlsKey48>> picked;
  // With the burn tier full, a reserve slot that does not outrank its lowest entry could not move
  // up, so checking it would waste a pick.
  const std::optional<Rank> burn_floor =
      burn_.size() >= kBurnCapacity ? std::optional<Rank>(*burn_index_.begin()) : std::nullopt;
  for (auto it = reserve_index_.rbegin(); it != reserve_index_.rend() && picked.size() < kRecheckPerRefresh;
       ++it) {
    const auto& [amount, epoch, k] = *it;
    // Ranks run from high to low, so only unverified slots follow. They compete for the remaining
    // picks below.
    if (amount == 0) break;
    if (burn_floor && !above(amount, epoch, std::get<0>(*burn_floor), std::get<1>(*burn_floor))) continue;
    if (recheckable(k, reserve_.at(k))) picked.emplace_back(0, k);
  }
  if (picked.size() < kRecheckPerRefresh) {
    // Sorted by the generation of the last pick, so the longest waiting go first. Generations
    // start at 1 in refresh, which puts slots without a mark (0) ahead; on a tie the reserve
    // precedes the burn tier.
    std::vector<std::tuple<uint64_t, int, BlsKey48>> waiting;
    for (const auto& [k, s] : burn_)
      if (s.amount == 0 && recheckable(k, s))
        waiting.emplace_back(s.recheck_mark ? s.recheck_mark->second : 0, 1, k);
    for (const auto& [k, s] : reserve_)
      if (s.amount == 0 && recheckable(k, s))
        waiting.emplace_back(s.recheck_mark ? s.recheck_mark->second : 0, 0, k);
    std::sort(waiting.begin(), waiting.end());
    for (const auto& [gen, tier, k] : waiting) {
      if (picked.size() >= kRecheckPerRefresh) break;
      picked.emplace_back(tier, k);
    }
  }
  std::vector<Evidence> out;
  for (const auto& [tier, k] : picked) {
    BurnSlot& s = tier == 1 ? burn_.at(k) : reserve_.at(k);
    s.recheck_mark = std::pair(tip_id, r);
    s.picked_generation = r;
    // An item held under several keys is returned once, but each picked slot is marked, so one
    // verdict can settle them all.
    if (std::none_of(out.begin(), out.end(), [&](const Evidence& e) { return e == *s.evidence; }))
      out.push_back(*s.evidence);
  }
  return out;
}

std::vector<BlsKey48> EvidencePool::keys_holding(const Evidence& item) const {
  std::vector<BlsKey48> out;
  for (const BlsKey48& k : double_signing_keys(item))
    if (auto it = burn_.find(k); it != burn_.end() && same_item(it->second.evidence, item)) out.push_back(k);
  return out;
}

std::vector<Evidence> EvidencePool::select_burning(const KeyFilter& keep, bool finality_on, uint64_t floor,
                                                   std::size_t limit) const {
  std::vector<Evidence> out;
  if (!finality_on) return out;
  for (auto it = burn_index_.rbegin(); it != burn_index_.rend() && out.size() < limit; ++it) {
    const auto& [amount, epoch, k] = *it;
    // Everything after the first 0 is unverified too, so the walk can stop.
    if (amount == 0) break;
    const Evidence& item = *burn_.at(k).evidence;
    // The floor is tested again because the caller's may have risen since the last refresh.
    if (epoch_floor(item) < floor || !keep(k)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Evidence& e) { return e == item; })) continue;
    out.push_back(item);
  }
  return out;
}

bool EvidencePool::slot_burns_counted(const std::map<BlsKey48, BurnSlot>& tier, const BlsKey48& key,
                                      bool finality_on, uint64_t floor) const {
  auto it = tier.find(key);
  return it != tier.end() && it->second.amount > 0 && counted(*it->second.evidence, finality_on, floor);
}

// An item whose votes share no key is covered trivially, since the loop finds nothing to refute
// it.
bool EvidencePool::covers_all_keys(const Evidence& item, uint64_t floor) const {
  for (const BlsKey48& k : double_signing_keys(item))
    if (!slot_burns_counted(burn_, k, true, floor) && !slot_burns_counted(reserve_, k, true, floor))
      return false;
  return true;
}

void EvidencePool::demote_refused(const consensus::BlockId& tip_id, const std::vector<Evidence>& refused) {
  for (const Evidence& item : refused)
    for (const BlsKey48& k : keys_holding(item)) {
      // The slot stays in the burn tier with amount 0. Marking it with this tip keeps refresh from
      // picking it again until the tip moves.
      BurnSlot s = burn_.at(k);
      erase_slot(burn_, burn_index_, k);
      s.recheck_mark = std::pair(tip_id, generation_);
      put_burn_slot(k, std::move(s));
    }
}

std::size_t EvidencePool::votes_of(const BlsKey48& key) const {
  auto it = votes_.find(key);
  return it == votes_.end() ? 0 : it->second.size();
}

namespace chain {

ChainResult<EvidenceBatch> check_evidence_batch(Chain& chain, const std::vector<Evidence>& candidates) {
  const consensus::Params& p = chain.params();
  // The state the next block applies its evidence to: past the epoch step
  // when that block opens an epoch.
  const auto tip = TW_TRY(tip_ffg_state(chain));
  consensus::FfgState working = *tip;
  const consensus::FfgDiff accumulators;
  const uint64_t next = chain.active().size();
  EvidenceBatch out;
  for (const Evidence& e : candidates) {
    // Candidates left after the limit are in neither list, so they are not demoted and can serve a
    // later template.
    if (out.accepted.size() >= p.max_block_evidence) break;
    if (!consensus::ffg::check_evidence_list({}, std::span<const Evidence>(&e, 1), 0, p)) {
      out.rejected.push_back(e);
      continue;
    }
    const auto keys = double_signing_keys(e);
    // Rejected when every shared key is already banned, and also when there is no shared key. Bans
    // from earlier accepted candidates are seen because working carries them.
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const BlsKey48& k) { return !working.banned.contains(k); })) {
      out.rejected.push_back(e);
      continue;
    }
    // Applying to a copy keeps a failed candidate from leaving partial changes in working.
    consensus::FfgState copy = working;
    if (!consensus::ffg_state::apply_evidence(copy, p, next, e, accumulators, true)) {
      out.rejected.push_back(e);
      continue;
    }
    working = std::move(copy);
    out.accepted.push_back(e);
  }
  return out;
}

}  // namespace chain

std::vector<Evidence> evidence_for_template(Guarded<EvidencePool>& pool, chain::Chain& chain) {
  bool finality_on = false;
  uint64_t floor = 0;
  if (auto state = chain::tip_ffg_state(chain)) {
    if (const auto since = (*state)->finality_since) {
      finality_on = true;
      // One epoch before finality began also counts: since 5 gives floor 4. The test for 0 stops
      // the unsigned subtraction from wrapping.
      floor = *since > 0 ? *since - 1 : 0;
    }
  }
  // A key counts while the tip's epoch may still burn it; an error counts as no.
  const auto keep = [&](const BlsKey48& k) {
    const auto duty = chain::epoch_duty_of(chain, k);
    return duty && *duty;
  };
  const std::vector<Evidence> candidates = pool.with_lock([&](EvidencePool& p) {
    return p.select_burning(keep, finality_on, floor, kTemplateEvidenceCandidates);
  });
  if (candidates.empty()) return {};
  auto batch = chain::check_evidence_batch(chain, candidates);
  // A failed check is not a refusal, so nothing is demoted.
  if (!batch) return {};
  // The pool may have changed between the two locks. demote_refused matches by item, so a key that
  // now holds a different one is left alone.
  pool.with_lock([&](EvidencePool& p) { p.demote_refused(chain.tip(), batch->rejected); });
  return std::move(batch->accepted);
}

}  // namespace tallwick::node
