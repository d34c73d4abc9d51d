// The follow step: which stored branch the wallet sees. A branch is followed
// only as far as the client has checked its votes and voter periods itself,
// and one that rewrites deep history waits for the user's approval.
#include <algorithm>

#include "components/consensus/model/attestation.h"
#include "components/consensus/stake/vote.h"
#include "components/light/derive.h"
#include "components/light/source.h"

namespace tallwick::light {

namespace msg = wire::msg;

namespace {

// Heights are unsigned, so a plain subtraction would wrap: sat_sub(3, 5) is 0, not a huge number
// that breaks the limits below.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Kept history: the light window less one, or two periods when that is longer.
uint64_t kept_window(const Params& p) {
  // With W = 1000 and P = 100 this keeps 999 blocks; with W = 150 it keeps 200.
  const uint64_t W = p.unlock_delay_blocks, P = p.stake_period;
  return W > 2 * P ? W - 1 : 2 * P;
}

uint64_t wall_seconds() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // far future time.
  return t.count() < 0 ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

std::string hex_of(const Hash32& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool heavier(const StoredHeader& a, const StoredHeader& b) {
  // Height breaks a tie in work. When both are equal neither header is heavier, so a tie never
  // displaces the active tip.
  return a.work > b.work || (a.work == b.work && a.height > b.height);
}

}  // namespace

// Two limits are tried in order: how many active blocks would be replaced, then how far the branch
// runs past the fork. With an unlock delay of 1000, P = 100 and a stake age of 600, active 1000
// and fork 200 give depth 800, over 799: TooDeep. Fork 300 gives 700 and passes, but a tip at 1100
// is 800 past the fork, over 500: TooFarPastFork. The count returned belongs to the limit that was
// hit.
BranchClass classify_branch(uint64_t active, uint64_t fork, uint64_t tip, const Params& p) {
  // A fork at or above the active tip replaces no active block, so neither limit applies.
  if (fork >= active) return {BranchClass::Kind::Acceptable, sat_sub(active, fork)};
  const uint64_t depth = active - fork;
  const uint64_t P = p.stake_period;
  if (depth > sat_sub(sat_sub(p.unlock_delay_blocks, 2 * P), 1)) return {BranchClass::Kind::TooDeep, depth};
  const uint64_t past = sat_sub(tip, fork);
  if (past > sat_sub(p.stake_age_blocks, P)) return {BranchClass::Kind::TooFarPastFork, past};
  return {BranchClass::Kind::Acceptable, past};
}

// Stakes that sit out are not written as voters, but their amounts count in the total. Voters of
// 60 and 30 with a sit-out stake of 10 give two entries and a total of 100.
consensus::StakeSet voter_set_of_state(const PeriodState& s) {
  uint64_t total = 0;
  bool overflow = false;
  for (const auto& e : s.voters) {
    if (total > UINT64_MAX - e.amount) overflow = true;
    total += e.amount;
  }
  const std::set<consensus::OutPoint> out(s.sit_out.begin(), s.sit_out.end());
  for (const auto& e : s.stakes)
    if (out.contains(e.outpoint)) {
      if (total > UINT64_MAX - e.amount) overflow = true;
      total += e.amount;
    }
  // Through the snapshot's own encoding, so its bounds are those of a stored snapshot.
  Bytes snap;
  common::codec::write_u32(snap, static_cast<uint32_t>(s.voters.size()));
  for (const auto& e : s.voters) consensus::StakeSet::encode_stake(snap, e);
  // A wrapped sum would look like a plausible small total, so an overflow is written as 0.
  common::codec::write_u64(snap, overflow ? 0 : total);
  snap.push_back(s.summary.active);
  common::codec::Reader r(snap);
  auto set = consensus::StakeSet::decode_snapshot(r);
  // A snapshot that the decoder refuses becomes an empty voter set, not an error.
  if (!set) return {};
  return std::move(*set);
}

// The id must be the block at height n. The walk follows parent links down to the snapshot height,
// so it stays on the block's own branch even when that is not the active one. For n = 250 and a
// snapshot at 200 it takes 50 steps. No value means that no voting snapshot is active at n.
LightResult<std::optional<BlockId>> period_start_on_branch(HeaderStore& store, const BlockId& id,
                                                           uint64_t n) {
  const auto snap = consensus::stake::voting_snapshot_height(n, store.params());
  if (!snap.active) return std::optional<BlockId>();
  BlockId cur = id;
  for (uint64_t i = 0; i < n - std::min(n, snap.snapshot_height); ++i) {
    const auto row = TW_TRY(store.header_row(cur));
    if (!row) return fail(LightError::corrupt("a header's parent is missing"));
    cur = row->header.prev_id;
  }
  return std::optional<BlockId>(cur);
}

// Gives the code that is stored for the child block: 3 means its votes are invalid, and
// verify_period reads 2 as the parent being cancelled. A single vote by a banned key gives 3
// before the votes are checked any further.
uint8_t vote_outcome(const ParentContext& parent, const BlockHeader& child,
                     std::span<const consensus::Vote> votes, const consensus::StakeChanges& changes,
                     const std::set<BlsKey48>& banned, const consensus::StakeSet& voters,
                     const Params& params) {
  if (!banned.empty())
    for (const auto& v : votes)
      if (const auto* s = consensus::vote::find_stake(voters, v.voter); s && banned.contains(s->finality_key))
        return 3;
  auto o = consensus::vote::check_block_votes(votes, parent.id, parent.seed, parent.time, child.time, voters,
                                              voters.snapshot, params);
  if (!o) return 3;
  uint8_t out = static_cast<uint8_t>(*o);
  // A child whose votes give outcome 2 may not carry stake changes of its own; with any of them
  // the block is treated as invalid.
  if (out == 2 && (!changes.unstaked.empty() || !changes.staked.empty() || !changes.registry_txids.empty()))
    out = 3;
  return out;
}

// Judges the votes that each child carries on its parent, so the heights from + 1 up to end
// receive a record. Missing headers, tails or period states are skipped, not reported, which
// leaves those blocks open for a later call.
LightResult<void> LightSource::check_votes(const CandidateBranch& branch, uint64_t from, uint64_t to) {
  return store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
    const uint64_t end = std::min({sat_add(from, kVoteCheckSpan), branch.tip_height, to});
    // Blocks of one period share a voter set, so it is built once per period start. An empty entry
    // remembers that the state is missing and saves reading it again for the next block.
    std::map<BlockId, std::optional<std::pair<consensus::StakeSet, std::set<BlsKey48>>>> contexts;
    for (uint64_t h = from; h < end; ++h) {
      const auto parent_id = TW_TRY(branch.id_at(s, h));
      const auto child_id = TW_TRY(branch.id_at(s, h + 1));
      if (!parent_id || !child_id) continue;
      // An outcome is computed once; repeated calls over the same range skip it here.
      if (TW_TRY(s.vote_check(*child_id))) continue;
      const auto parent = TW_TRY(s.header_row(*parent_id));
      if (!parent) continue;
      if (!parent->seed) return fail(LightError::corrupt("a stored header has no draw seed"));
      const auto child = TW_TRY(s.header_row(*child_id));
      if (!child || child->header.prev_id != *parent_id) continue;
      const auto tail = TW_TRY(s.tail(*child_id));
      if (!tail) continue;
      const auto start = TW_TRY(period_start_on_branch(s, *parent_id, h));
      std::pair<consensus::StakeSet, std::set<BlsKey48>> ctx;
      // Without an active voting snapshot ctx stays empty, and the votes are checked against no
      // voters and no bans.
      if (start) {
        auto it = contexts.find(*start);
        if (it == contexts.end()) {
          std::optional<std::pair<consensus::StakeSet, std::set<BlsKey48>>> c;
          if (const auto state = TW_TRY(s.period(*start))) {
            std::set<BlsKey48> banned;
            if (state->ffg) banned.insert(state->ffg->banned.begin(), state->ffg->banned.end());
            c.emplace(voter_set_of_state(*state), std::move(banned));
          }
          it = contexts.emplace(*start, std::move(c)).first;
        }
        if (!it->second) continue;  // the period's state is not derived yet
        ctx = *it->second;
      }
      const ParentContext pc{*parent_id, *parent->seed, parent->header.time};
      const uint8_t outcome = vote_outcome(pc, child->header, tail->votes, tail->tail.stake_changes,
                                           ctx.second, ctx.first, *params_);
      TW_TRY(s.put_vote_check(*child_id, h + 1, outcome));
    }
    return {};
  });
}

// Fetches the missing tails from the given height up to the window's end or the tip, both ends
// included. The store lock is taken to pick a batch and again to save answers, but is not held
// while nodes are asked.
LightResult<void> LightSource::fetch_branch_tails(const CandidateBranch& branch, uint64_t from) {
  if (branch.tip_height < from) return {};
  const uint64_t end = std::min(sat_add(from, kTailWindow), branch.tip_height);
  uint64_t cursor = from;
  bool last = false;
  while (cursor <= end && !last) {
    std::map<BlockId, std::pair<uint64_t, StoredHeader>> batch;
    TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
      for (uint64_t m = cursor;; ++m) {
        // Only blocks with a stored header and no stored tail are asked for; the header is needed
        // to check the answer.
        if (const auto id = TW_TRY(branch.id_at(s, m)))
          if (!TW_TRY(s.tail(*id)))
            if (auto row = TW_TRY(s.header_row(*id))) batch.emplace(*id, std::make_pair(m, std::move(*row)));
        if (m == end) last = true;
        // The cursor moves past the last height looked at, whether or not it needed a tail.
        // Reaching the end also sets last, so a final stretch with nothing to fetch ends the outer
        // loop.
        if (m == end || batch.size() == kTailBatch) {
          cursor = m + 1;
          break;
        }
      }
      return {};
    }));
    if (batch.empty()) continue;
    connections();
    bool any_bad = false;
    // Each node is asked for what the ones before it left open. Tails that no node delivers stay
    // missing without an error, and check_votes then passes over those blocks.
    for (const auto& p : nodes()) {
      if (batch.empty()) break;
      std::vector<wire::Message> sends;
      std::set<BlockId> ids;
      for (const auto& [id, e] : batch) {
        sends.push_back(msg::GetTail{id});
        ids.insert(id);
      }
      auto answers = p->request_tail_set(sends, ids, next_request_id());
      if (!answers) {
        // Only a network error moves on to the next node; another kind ends the whole call.
        if (answers.error().kind != LightError::Kind::Network) return fail(answers.error());
        drop_node(p, false);
        continue;
      }
      // Every answer must belong to the batch and match the stored header. One bad tail discards
      // the node's whole set before anything is saved.
      const bool good = std::all_of(answers->begin(), answers->end(), [&](const msg::Tail& t) {
        const auto it = batch.find(t.block_id);
        return it != batch.end() && t.tail.check(it->second.second.header, t.votes);
      });
      if (!good) {
        drop_node(p, true);
        any_bad = true;
        continue;
      }
      TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
        for (const auto& t : *answers) {
          const auto it = batch.find(t.block_id);
          if (it == batch.end()) continue;  // answered twice
          TW_TRY(s.put_tail(t.block_id, it->second.first, t.votes, t.tail));
          batch.erase(it);
        }
        return {};
      }));
    }
    // Bad answers become an error only when no node is left; otherwise the remaining nodes can
    // still serve the next batch.
    if (any_bad && nodes().empty())
      return fail(LightError::invalid("every node sent votes or stake changes that are not in the block"));
  }
  return {};
}

// Walks down from the tip's period start to the newest one with a record and returns the start to
// derive next. With P = 100, a tip at 1234 and a state stored at 1100 but nothing at 1200, the
// answer is 1200. No value means that nothing can be derived for now.
LightResult<std::optional<uint64_t>> LightSource::next_period(const CandidateBranch& branch) {
  const uint64_t P = params_->stake_period;
  uint64_t o = branch.tip_height / P * P;
  for (;;) {
    const auto found = TW_TRY(store_.with_lock(
        [&](HeaderStore& s) -> LightResult<std::pair<std::optional<BlockId>, std::optional<uint8_t>>> {
          const auto id = TW_TRY(branch.id_at(s, o));
          if (!id) return std::make_pair(id, std::optional<uint8_t>());
          if (const auto d = TW_TRY(s.derivation(*id)))
            return std::make_pair(id, std::optional<uint8_t>(d->first));
          if (TW_TRY(s.period(*id))) return std::make_pair(id, std::optional<uint8_t>(0xff));
          return std::make_pair(id, std::optional<uint8_t>());
        }));
    const auto& [id, what] = found;
    if (id && what) {
      // 0xff is not a stored code; it stands here for a derived state. The start after it may lie
      // above the tip, so callers compare it with the tip height.
      if (*what == 0xff) return std::optional<uint64_t>(o + P);
      // A broken rule, code 2, is final for the branch. Only a differing root, code 3, may be
      // tried again.
      if (*what != 3) return std::optional<uint64_t>();
      return retry_differing(*id, o);
    }
    if (o == 0) return std::optional<uint64_t>();
    o -= P;
  }
}

// Decides whether a period whose root differed is worth another derivation. It is when the nodes
// now name a finality root that has not been tried; the old record is then deleted and the same
// period start returned. Otherwise the record stays and the branch stops there.
LightResult<std::optional<uint64_t>> LightSource::retry_differing(const BlockId& id, uint64_t o) {
  const SteadyTime now = now_();
  const bool recent = derive_retry_.with_lock([&](std::map<BlockId, SteadyTime>& m) {
    auto it = m.find(id);
    if (it != m.end() && now - it->second < kDeriveRetry) return true;
    // Stamped before the nodes are asked, so a poll without result also waits out kDeriveRetry.
    m[id] = now;
    return false;
  });
  if (recent) return std::optional<uint64_t>();
  // verify_period lists a period here once it was derived from a state with finality data; such a
  // period is not retried.
  if (finality_periods_.with_lock([&](std::set<BlockId>& f) { return f.contains(id); }))
    return std::optional<uint64_t>();
  const std::set<Hash32> tried = tried_roots_.with_lock([&](std::map<BlockId, std::set<Hash32>>& t) {
    auto it = t.find(id);
    return it == t.end() ? std::set<Hash32>() : it->second;
  });
  const std::set<Hash32> named = poll_finality_roots(id);
  // This also holds for an empty set, so silence from all nodes leaves the record in place.
  if (std::all_of(named.begin(), named.end(), [&](const Hash32& r) { return tried.contains(r); }))
    return std::optional<uint64_t>();
  TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.delete_derivation(id); }));
  // Without this the fresh stamp would make follow_branch treat the period as resting and skip the
  // very retry allowed here.
  derive_retry_.with_lock([&](std::map<BlockId, SteadyTime>& m) { m.erase(id); });
  return std::optional<uint64_t>(o);
}

// Failed requests and empty answers are passed over, and nodes that name the same root count once.
std::set<Hash32> LightSource::poll_finality_roots(const BlockId& id) {
  std::set<Hash32> out;
  for (const auto& p : nodes()) {
    auto v = p->request_keyed_values(msg::GetTxPage{id, 0}, next_request_id());
    if (v && !v->empty()) out.insert(v->front());
  }
  return out;
}

// Derives the state at period start h from the state one period earlier and the blocks between,
// then compares it with the stake root in the header at h. With P = 100 and h = 300 it reads
// blocks 200 to 299 and, for their votes, children up to 300. True means that the state was
// stored; false covers a refusal, missing data and a differing root alike.
LightResult<bool> LightSource::verify_period(const CandidateBranch& branch, uint64_t h) {
  const uint64_t P = params_->stake_period;
  if (h < P) return false;
  std::optional<BlockId> first;
  std::optional<std::string> refusal;
  std::optional<PeriodState> prev_state;
  std::optional<StoredHeader> first_row;
  consensus::StakeSet voters;
  std::vector<PeriodTail> tails;
  std::map<uint64_t, std::pair<Hash32, uint32_t>> merkle;
  std::map<uint64_t, std::pair<Hash32, Hash32>> finality;
  std::optional<BlockId> prev;
  const bool gathered = TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<bool> {
    first = TW_TRY(branch.id_at(s, h));
    prev = TW_TRY(branch.id_at(s, h - P));
    if (!first || !prev) return false;
    first_row = TW_TRY(s.header_row(*first));
    if (!first_row) return false;
    prev_state = TW_TRY(s.period(*prev));
    if (!prev_state) return false;
    const auto last = TW_TRY(branch.id_at(s, h - 1));
    if (!last) return false;
    // The voters are those of the period's last block, h - 1. Without their state the period can't
    // be judged yet.
    auto set = TW_TRY(voter_set_at(s, *last, h - 1));
    if (!set) return false;
    voters = std::move(*set);
    const Hash32 no_evidence = consensus::ffg::evidence_hash({});
    bool clean = true;
    for (uint64_t m = h - P; m < h; ++m) {
      const auto id_m = TW_TRY(branch.id_at(s, m));
      const auto id_c = TW_TRY(branch.id_at(s, m + 1));
      if (!id_m || !id_c) return false;
      const auto child = TW_TRY(s.header(*id_c));
      if (!child || child->prev_id != *id_m) return false;
      const auto tail_m = TW_TRY(s.tail(*id_m));
      const auto tail_c = TW_TRY(s.tail(*id_c));
      const auto header_m = TW_TRY(s.header(*id_m));
      const auto seed_m = TW_TRY(s.draw_seed(*id_m));
      if (!tail_m || !tail_c || !header_m || !seed_m) return false;
      // The votes on block m are carried by block m + 1, so outcome and votes come from the child,
      // while stake changes, evidence and the merkle root come from m itself.
      const auto outcome = TW_TRY(s.vote_check(*id_c));
      if (!outcome) return false;
      // The first refusal by height is the one recorded. The loop still runs on, so a verdict is
      // stored only when the whole period is at hand.
      if (!refusal) {
        if (*outcome == 3)
          refusal = "block " + std::to_string(m + 1) + " carries invalid votes";
        else if (tail_m->tail.stake_changes.staked.size() > kSignatureBudget)
          refusal = "block " + std::to_string(m) + " breaks the finality data rules";
      }
      if (tail_m->tail.evidence_hash != no_evidence) clean = false;
      merkle[m] = {header_m->merkle_root, tail_m->tail.leaf_count};
      finality[m] = {tail_m->tail.attestations_hash, tail_m->tail.evidence_hash};
      PeriodTail t;
      t.height = m;
      t.id = *id_m;
      t.draw_seed = *seed_m;
      t.cancelled = *outcome == 2;
      t.stake_changes = tail_m->tail.stake_changes;
      t.votes = tail_c->votes;
      tails.push_back(std::move(t));
    }
    // Evidence can't be judged without finality data in the previous state, so the period is left
    // without a verdict.
    if (!prev_state->ffg && !clean && !refusal) return false;
    return true;
  }));
  if (!gathered) return false;
  if (refusal) {
    // Code 2 ends the branch here: next_period goes no further, and follow_candidate marks the
    // block invalid.
    TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_derivation(*first, h, 2, *refusal); }));
    return false;
  }
  // Both fetches run after the store lock is released; a missing result leaves the period open and
  // records nothing.
  const auto diff = TW_TRY(fetch_stake_diff(*first, tails, merkle));
  if (!diff) return false;
  if (prev_state->ffg && !TW_TRY(fetch_finality(tails, finality))) return false;

  const FfgView view(*this, branch);
  Derivation d =
      derive_period(*prev_state, tails, diff->txs, voters, h, first_row->header.stake_root, view, *params_);
  // The view keeps an error it met while the derivation was reading through it. It is looked at
  // before the result, because an outcome based on a failed read must not be recorded.
  if (view.error()) return fail(*view.error());
  // retry_differing compares the roots that nodes name with this set, so a root already used does
  // not cause another attempt.
  tried_roots_.with_lock(
      [&](std::map<BlockId, std::set<Hash32>>& t) { t[*first].insert(diff->finality_root); });
  if (prev_state->ffg) finality_periods_.with_lock([&](std::set<BlockId>& f) { f.insert(*first); });
  switch (d.kind) {
    case Derivation::Kind::Derived:
      TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_period(*first, h, d.state); }));
      return true;
    case Derivation::Kind::RuleBroken:
      TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_derivation(*first, h, 2, d.text); }));
      return false;
    case Derivation::Kind::RootDiffers: {
      // After a checkpoint start what the checkpoint block mints is one of a
      // few readings; the header's root tells which, and only when none
      // reaches it is the period left to be tried again later.
      if (const auto readings = TW_TRY(checkpoint_mints(branch, h - P, *prev_state)); readings) {
        // Each reading is tried on a copy of the previous state, and the first that derives is
        // taken; the stored state is untouched until then.
        for (uint64_t carried : *readings) {
          PeriodState start = *prev_state;
          start.carried = carried;
          Derivation again =
              derive_period(start, tails, diff->txs, voters, h, first_row->header.stake_root, view, *params_);
          if (view.error()) return fail(*view.error());
          if (again.kind != Derivation::Kind::Derived) continue;
          TW_TRY(store_.with_lock([&](HeaderStore& s) {
            // The new state follows from the corrected start, so both are written together. Saving
            // only one would leave a period that does not follow from its stored predecessor.
            return sql::in_transaction(s.db(), [&]() -> LightResult<void> {
              TW_TRY(s.put_period(*prev, h - P, start));
              return s.put_period(*first, h, again.state);
            });
          }));
          return true;
        }
        return false;
      }
      const Hash32 root = consensus::stake_root::stake_root(d.summary);
      const std::string text = "derived root " + hex_of(root) + " differs from the header's";
      // Code 3 keeps the period open to a retry, and follow_step reports its height as a mismatch.
      TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_derivation(*first, h, 3, text); }));
      return false;
    }
    case Derivation::Kind::Mismatch:
      return false;
  }
  return false;
}

// Two results look alike but differ: an empty set means that nobody votes at this height, while no
// value means that the period's state is not stored yet.
LightResult<std::optional<consensus::StakeSet>> LightSource::voter_set_at(HeaderStore& s, const BlockId& id,
                                                                          uint64_t height) {
  const auto start = TW_TRY(period_start_on_branch(s, id, height));
  if (!start) return std::optional<consensus::StakeSet>(consensus::StakeSet{});
  const auto state = TW_TRY(s.period(*start));
  if (!state) return std::optional<consensus::StakeSet>();
  return std::optional<consensus::StakeSet>(voter_set_of_state(*state));
}

// The lowest height whose data the branch still needs. If a period is waiting to be derived, the
// period before its start must stay too. With a tip at 1000 and 499 kept blocks the floor is 501,
// but a next period at 400 with P = 100 lowers it to 300.
LightResult<uint64_t> LightSource::prune_floor(const CandidateBranch& branch) {
  uint64_t floor = sat_sub(branch.tip_height, kept_window(*params_));
  if (const auto next = TW_TRY(next_period(branch)); next && *next <= branch.tip_height)
    floor = std::min(floor, sat_sub(*next, params_->stake_period));
  return floor;
}

// Brings one branch forward in order: fetch tails, check votes, derive periods. Each step reads
// what the one before stored. A period that can't be derived ends the loop, since the later ones
// build on its state.
LightResult<void> LightSource::follow_branch(const CandidateBranch& branch) {
  const uint64_t P = params_->stake_period;
  const uint64_t floor0 = sat_sub(branch.tip_height, kept_window(*params_));
  const uint64_t f = TW_TRY(prune_floor(branch));
  TW_TRY(fetch_branch_tails(branch, std::min(branch.fork_height, f)));
  for (int i = 0; i < kPeriodsPerCall; ++i) {
    const auto next = TW_TRY(next_period(branch));
    if (!next || *next > branch.tip_height) break;
    // verify_period gives up on a block without a vote outcome, so the outcomes for the period's
    // blocks are recorded first.
    TW_TRY(check_votes(branch, sat_sub(*next, P), *next));
    std::optional<BlockId> id =
        TW_TRY(store_.with_lock([&](HeaderStore& s) { return branch.id_at(s, *next); }));
    if (!id) break;
    const SteadyTime now = now_();
    // A period that failed recently is left alone until kDeriveRetry has passed since that attempt
    // began.
    const bool resting = derive_retry_.with_lock([&](std::map<BlockId, SteadyTime>& m) {
      auto it = m.find(*id);
      return it != m.end() && now - it->second < kDeriveRetry;
    });
    if (resting) break;
    if (TW_TRY(verify_period(branch, *next))) {
      derive_retry_.with_lock([&](std::map<BlockId, SteadyTime>& m) { m.erase(*id); });
      continue;
    }
    derive_retry_.with_lock([&](std::map<BlockId, SteadyTime>& m) { m[*id] = now; });
    break;
  }
  // Blocks after the last derived period need outcomes too, because follow_candidate walks the
  // branch block by block.
  return check_votes(branch, std::min(branch.fork_height, floor0), branch.tip_height);
}

// Advances the branch's checks, then decides under one store lock whether to switch to it. The
// part of the branch that passed is compared, not its stated tip, so a heavy branch gains nothing
// from blocks the client has not checked. The first branch that needs approval fills
// needs_approval, and the branch's prune floor is added to floors.
LightResult<FollowResult> LightSource::follow_candidate(const CandidateBranch& branch,
                                                        std::optional<FollowStatus>& needs_approval,
                                                        std::vector<uint64_t>& floors) {
  TW_TRY(checkpoint_start(branch));
  TW_TRY(follow_branch(branch));
  floors.push_back(TW_TRY(prune_floor(branch)));
  const uint64_t P = params_->stake_period;
  return store_.with_lock([&](HeaderStore& s) -> LightResult<FollowResult> {
    // How far the client's own checks carry the branch: from the fork, or
    // from the checkpoint when the branch holds it above the fork.
    uint64_t at = branch.fork_height;
    if (const auto& cp = params_->assumed_checkpoint; cp && cp->height > at)
      if (TW_TRY(branch.id_at(s, cp->height)) == std::optional<BlockId>(cp->hash)) at = cp->height;
    std::optional<BlockId> verified;
    for (;;) {
      const auto next = TW_TRY(branch.id_at(s, at + 1));
      if (!next) break;
      const auto outcome = TW_TRY(s.vote_check(*next));
      if (!outcome) break;
      // Invalid votes condemn the child block; the blocks below it keep their standing and can
      // still be followed.
      if (*outcome == 3) {
        TW_TRY(s.mark_invalid(*next));
        break;
      }
      // A block counts as verified only inside a period whose state the
      // client derived itself: one that stops here is not followed, or each
      // pass would take one more block of an unchecked or refused period.
      ++at;
      // Finds the period that block at belongs to. With P = 100, block 250 needs the state at 200,
      // while block 300 starts a period and needs its own.
      const auto start = TW_TRY(branch.id_at(s, at / P * P));
      if (!start) break;
      if (const auto d = TW_TRY(s.derivation(*start))) {
        // Only a broken rule marks the block invalid. A differing root just stops the walk, since
        // a retry may still settle it.
        if (d->first == 2) TW_TRY(s.mark_invalid(*start));
        break;
      }
      if (!TW_TRY(s.period(*start))) break;
      verified = next;
    }
    const auto [active_height, active_id] = TW_TRY(s.active_tip());
    const auto active_row = TW_TRY(s.header_row(active_id));
    if (!active_row) return fail(LightError::corrupt("a header is missing"));
    if (!verified) return FollowResult::NotBetter;
    const auto tip_row = TW_TRY(s.header_row(*verified));
    if (!tip_row) return fail(LightError::corrupt("a header is missing"));
    // The checked part may end well below the branch's tip, so it has to beat the active tip on
    // its own work.
    if (!heavier(*tip_row, *active_row)) return FollowResult::NotBetter;
    const auto fork_id = TW_TRY(s.active_hash_at(branch.fork_height));
    if (!fork_id) return fail(LightError::corrupt("the fork is missing"));
    const BranchClass c = classify_branch(active_height, branch.fork_height, tip_row->height, *params_);
    const bool approved_use = c.kind != BranchClass::Kind::Acceptable;
    if (approved_use) {
      const auto approvals = approved_branches();
      bool found = false;
      // An approval names a fork and a tip. It still holds after the branch has grown, as long as
      // the approved tip lies on it: approval for a tip at 500 covers a checked tip at 520, but
      // not one at 490.
      for (const auto& [fork, tip] : approvals) {
        if (fork != *fork_id) continue;
        const auto t = TW_TRY(s.header_row(tip));
        if (!t || t->height <= branch.fork_height || t->height > tip_row->height) continue;
        if (TW_TRY(branch.id_at(s, t->height)) == std::optional<BlockId>(tip)) found = true;
      }
      if (!found) {
        if (!needs_approval) {
          FollowStatus st;
          st.state = FollowStatus::State::NeedsApproval;
          st.reason =
              c.kind == BranchClass::Kind::TooDeep ? ApprovalReason::TooDeep : ApprovalReason::TooFarPastFork;
          st.fork = *fork_id;
          st.fork_height = branch.fork_height;
          st.tip = *verified;
          st.tip_height = tip_row->height;
          st.blocks = c.count;
          needs_approval = st;
        }
        return FollowResult::NeedsApproval;
      }
    }
    // This runs before the switch, while active_height is still the old tip, so the recorded
    // height is the first one above it. It applies when the new tip is stale and fewer than four
    // network groups are counted for it.
    if (branch::tip_is_stale(tip_row->header.time, wall_seconds(), *params_)) {
      std::vector<NodeReport> reports;
      for (const auto& [addr, tip] : node_tips()) reports.push_back({addr, tip});
      if (TW_TRY(branch::count_net_groups(s, reports, *verified)) < 4)
        TW_TRY(s.lower_work_only_from(active_height + 1));
    }
    TW_TRY(s.set_active(*verified));
    // Using an approval clears all of them, so the next deep switch has to be approved anew. An
    // ordinary switch leaves them in place.
    if (approved_use) approved_.with_lock([](std::set<std::pair<BlockId, BlockId>>& a) { a.clear(); });
    return FollowResult::Switched;
  });
}

// One full round: try the heavier branches, publish the status, bring the active chain's own
// checks forward, then prune. The follow_ lock is held throughout, so two rounds never overlap,
// while the store lock is taken only for short stretches.
LightResult<void> LightSource::follow_step() {
  Guarded<char>::Lock follow(follow_);
  const uint64_t P = params_->stake_period;
  std::optional<FollowStatus> needs_approval;
  std::optional<uint64_t> mismatch;
  std::vector<uint64_t> floors;
  // A switch changes the active tip and with it the forks and the weight to beat, so the
  // candidates are read afresh. The number of passes is bounded, and a pass without a switch ends
  // the loop.
  for (int pass = 0; pass < kFollowPasses; ++pass) {
    std::vector<CandidateBranch> candidates;
    TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
      const auto [h, active_id] = TW_TRY(s.active_tip());
      const auto active_row = TW_TRY(s.header_row(active_id));
      for (const BlockId& t : TW_TRY(s.best_tips(kTipsRead))) {
        if (candidates.size() == kCandidatesPerPass) break;
        if (t == active_id) continue;
        const auto row = TW_TRY(s.header_row(t));
        if (!row) continue;
        if (active_row && !heavier(*row, *active_row)) continue;
        auto b = TW_TRY(branch::find_branch(s, t));
        if (b) candidates.push_back(std::move(*b));
      }
      return {};
    }));
    if (candidates.empty()) break;
    bool switched = false;
    for (const auto& b : candidates) {
      const FollowResult r = TW_TRY(follow_candidate(b, needs_approval, floors));
      if (r == FollowResult::Switched) {
        switched = true;
        break;
      }
      // The newest judged period of the branch: a differing root is shown.
      TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
        // Looks from the tip down to the newest period with a verdict or a state. Older mismatches
        // below a derived period are not reported, and the first one found in the round is kept.
        for (uint64_t o = b.tip_height / P * P; o > 0; o -= P) {
          const auto id = TW_TRY(b.id_at(s, o));
          if (!id) continue;
          if (const auto d = TW_TRY(s.derivation(*id))) {
            if (d->first == 3 && !mismatch) mismatch = o;
            break;
          }
          if (TW_TRY(s.period(*id))) break;
        }
        return {};
      }));
    }
    if (!switched) break;
  }
  stake_mismatch_.with_lock([&](std::optional<uint64_t>& m) { m = mismatch; });

  FollowStatus status;
  if (needs_approval) {
    status = *needs_approval;
  } else {
    TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
      const auto [h, active_id] = TW_TRY(s.active_tip());
      const auto active_row = TW_TRY(s.header_row(active_id));
      for (const BlockId& t : TW_TRY(s.best_tips(kTipsRead))) {
        if (!TW_TRY(branch::find_branch(s, t))) continue;
        const auto row = TW_TRY(s.header_row(t));
        if (!row) continue;
        if (active_row && heavier(*row, *active_row)) {
          status.state = FollowStatus::State::HeavierPending;
          status.pending_height = row->height;
        }
        // The first tip that has both a branch and a stored header settles the status; later ones
        // are not looked at.
        break;
      }
      return {};
    }));
  }
  const auto [height, id] = TW_TRY(store_.with_lock([](HeaderStore& s) { return s.active_tip(); }));
  // The active chain is handled as a branch that forks at its own tip, so the same code fetches
  // its tails and derives its periods, starting from its prune floor.
  CandidateBranch own;
  own.tip = id;
  own.tip_height = height;
  own.fork_height = height;
  TW_TRY(follow_branch(own));
  // Published only after the active chain's step succeeded; an error before this line leaves the
  // earlier status standing.
  status_.with_lock([&](FollowStatus& st) { st = status; });
  floors.push_back(TW_TRY(prune_floor(own)));
  // There is at least one floor, the active chain's own. Pruning at the lowest keeps the data that
  // each branch tried in this round still needs.
  const uint64_t lowest = *std::min_element(floors.begin(), floors.end());
  // No branch forks below the last final checkpoint, but any above it may
  // still win: its period states stay so that such a branch can be derived
  // again, however far finality lags.
  const auto final = TW_TRY(final_height());
  const uint64_t periods_from = final ? std::min(lowest, *final) : lowest;
  return store_.with_lock([&](HeaderStore& s) { return s.prune(lowest, periods_from); });
}

std::optional<uint64_t> LightSource::stake_mismatch_height() {
  return stake_mismatch_.with_lock([](std::optional<uint64_t>& m) { return m; });
}

LightResult<std::vector<std::pair<uint64_t, BlockId>>> LightSource::uncertain_cancellations() {
  return store_.with_lock([](HeaderStore& s) { return s.uncertain_on_active(); });
}

LightResult<std::optional<uint8_t>> LightSource::vote_check_outcome(const BlockId& child) {
  return store_.with_lock([&](HeaderStore& s) { return s.vote_check(child); });
}

// Reads the finalized epoch from the newest active period state that has finality data and turns
// it into a height. With an unlock delay of 1000 and P = 100, n is 799 / 100 = 7, so ten period
// starts are tried; from a tip at 1234 these are 1200 down to 300. No value means that none of
// them had such data.
LightResult<std::optional<uint64_t>> LightSource::final_height() {
  const uint64_t P = params_->stake_period, W = params_->unlock_delay_blocks;
  const uint64_t n = W > 2 * P + 1 ? (W - 2 * P - 1) / P : 0;
  return store_.with_lock([&](HeaderStore& s) -> LightResult<std::optional<uint64_t>> {
    const auto [tip, id] = TW_TRY(s.active_tip());
    uint64_t o = tip / P * P;
    for (uint64_t i = 0; i < n + 3; ++i) {
      if (const auto at = TW_TRY(s.active_hash_at(o)))
        if (const auto state = TW_TRY(s.period(*at)); state && state->ffg) {
          const uint64_t e = state->ffg->finalized.epoch, len = params_->ffg_epoch_length;
          // Epoch 12 with a length of 50 gives 600. A product too large for 64 bits becomes the
          // maximum, and the test for zero keeps the division valid.
          return std::optional<uint64_t>(len != 0 && e > UINT64_MAX / len ? UINT64_MAX : e * len);
        }
      // Stops at the first period, where the subtraction would wrap.
      if (o < P) break;
      o -= P;
    }
    return std::optional<uint64_t>();
  });
}

LightResult<std::optional<uint64_t>> LightSource::started_from() {
  return store_.with_lock([](HeaderStore& s) { return s.meta_u64("started_from"); });
}

// The flag tells whether the recorded height lies above the checkpoint; the height itself is
// returned either way. With a checkpoint at 500, a record of 500 gives false and 501 gives true.
// Without a record the result is false and 0.
LightResult<std::pair<bool, uint64_t>> LightSource::work_only_from() {
  // No shipped network has a checkpoint, so any recorded height counts.
  const uint64_t checkpoint = params_->assumed_checkpoint ? params_->assumed_checkpoint->height : 0;
  const auto v = TW_TRY(store_.with_lock([](HeaderStore& s) { return s.meta_u64("work_only_from"); }));
  if (!v) return std::make_pair(false, uint64_t{0});
  return std::make_pair(*v > checkpoint, *v);
}

}  // namespace tallwick::light
