// The node's road of a block: store and connect it, bring the pools to the
// new tip, turn the finality votes it carries into evidence, and watch the
// block times and the upgrade bits; with the evidence steps of single votes,
// of peers' items and of a new tip, and the stake-vote intake.
#include "components/node/services/block_acceptance.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/checked.h"
#include "components/common/clock.h"
#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/vote.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_services.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

using consensus::Evidence;
using consensus::EvidenceVote;

namespace {

void warn_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The tip's finality state, or why it cannot be read.
chain::ChainResult<std::pair<bool, uint64_t>> finality_of_tip(chain::Chain& c) {
  const auto state = TW_TRY(chain::tip_ffg_state(c));
  // The second value is the lowest epoch that evidence may name: one before the epoch finality
  // began, so 5 gives 4, and 0 stays 0. Without finality it is a plain 0 and means nothing.
  if (!state->finality_since) return std::pair(false, uint64_t{0});
  return std::pair(true, saturating::sub<uint64_t>(*state->finality_since, 1));
}

// Forgiving on purpose of its return type: what cannot be read stays at its default, so callers
// get a view without finality or validators instead of an error. refresh_evidence_pool reads the
// same two things but gives up if either fails.
FinalityView view_of_tip(chain::Chain& c) {
  FinalityView v;
  if (auto f = finality_of_tip(c)) std::tie(v.finality_on, v.floor) = *f;
  if (auto set = chain::tip_epoch_validators(c)) v.validators = *set;
  return v;
}

std::string hex_id(const Hash32& id) { return hex::encode(id); }

// Votes of blocks stamped more than two hours before now are not examined.
uint64_t cut_off_of(uint64_t now) { return now == 0 ? 0 : saturating::sub<uint64_t>(now, 7'200); }

}  // namespace

namespace evidence {

// Tries the item against the tip's state and returns what each finality key would lose. No value
// means that it would not apply now: it is badly formed, finality is off, its epoch lies below the
// floor, or the rules refuse it.
BurnForecast burn_at_tip(const consensus::Params& params, const consensus::FfgState& state,
                         uint64_t next_height, const Evidence& item) {
  if (!consensus::ffg::check_evidence_list({}, std::span<const Evidence>(&item, 1), 0, params))
    return std::nullopt;
  if (!state.finality_since || epoch_floor(item) < saturating::sub<uint64_t>(*state.finality_since, 1))
    return std::nullopt;
  // Applying evidence changes the state it is given, and this one is shared with other readers, so
  // the trial runs on a copy.
  consensus::FfgState copy = state;
  const consensus::FfgDiff fresh;
  auto burned = consensus::ffg_state::apply_evidence(copy, params, next_height, item, fresh, true);
  if (!burned) return std::nullopt;
  std::map<BlsKey48, uint64_t> out;
  // Stakes are looked up in the untouched state, as the copy has already been through the burn.
  // Amounts are summed per key: outputs of 300 and 200 under one key give 500.
  for (const consensus::FfgBurn& b : *burned)
    if (const consensus::FfgStake* s = state.stakes.find(b.outpoint))
      out[s->key] = saturating::add(out[s->key], b.amount);
  return out;
}

}  // namespace evidence

ClockLag Node::clock_lag() {
  const uint64_t at = now();
  return clock.with_lock([&](const node::Clock& c) { return c.consistent_lag(at); });
}

// Returns one pair per item, in the same order. If the tip's state cannot be read, each item comes
// back without a forecast, which looks the same as one that burns nothing; examine_votes therefore
// checks readability separately.
std::vector<std::pair<Evidence, BurnForecast>> Node::forecast_evidence_burns(
    const std::vector<Evidence>& items) {
  std::vector<std::pair<Evidence, BurnForecast>> out;
  if (items.empty()) return out;
  std::shared_ptr<const consensus::FfgState> state;
  uint64_t next = 0;
  {
    // The chain is locked just long enough to take the shared state and the next height. The
    // trials below copy whole states, so they run after it is released.
    Guarded<chain::Chain>::Lock c(chain);
    if (auto s = chain::tip_ffg_state(*c)) state = *s;
    next = c->active().size();
  }
  for (const Evidence& e : items)
    out.emplace_back(e, state ? evidence::burn_at_tip(params(), *state, next, e) : std::nullopt);
  return out;
}

namespace {

// Burns when the forecast burns something, otherwise no burn now.
EvidenceVerdict verdict_of(const BurnForecast& f) {
  // What counts is that a forecast exists, not its size: an empty map still gives Burns.
  if (!f) return {EvidenceVerdict::Kind::NoBurnNow, {}};
  return {EvidenceVerdict::Kind::Burns, *f};
}

}  // namespace

// Brings the evidence pool to a new tip in three steps: read the tip's view, let the pool name the
// items that need judging again, then file each with a fresh verdict. The chain must not be locked
// by the caller, as it is locked here and again for the forecasts.
void Node::refresh_evidence_pool(bool reorganised) {
  FinalityView v;
  BlockId tip{};
  {
    Guarded<chain::Chain>::Lock c(chain);
    auto f = finality_of_tip(*c);
    auto set = chain::tip_epoch_validators(*c);
    // An unreadable tip leaves the pool as it was, since refreshing it with an empty view would
    // judge its items by the wrong validators.
    if (!f || !set) return;
    std::tie(v.finality_on, v.floor) = *f;
    v.validators = *set;
    tip = c->tip();
  }
  const std::vector<Evidence> again = evidence_pool.with_lock(
      [&](EvidencePool& p) { return p.refresh(tip, v.finality_on, v.floor, v.validators, reorganised); });
  // Runs between the two pool locks because it locks the chain. handle_peer_evidence locks the
  // chain first and the pool inside it; taking them the other way round here could deadlock.
  const auto forecasts = forecast_evidence_burns(again);
  evidence_pool.with_lock([&](EvidencePool& p) {
    for (const auto& [item, f] : forecasts)
      (void)p.check_evidence(item, verdict_of(f), v.finality_on, v.floor, v.validators);
  });
}

// Judges an item sent by a peer, cheapest tests first. The peer is blamed only for faults that do
// not depend on this node's tip; whatever another tip could explain is Ignored, and a state that
// cannot be read here is a LocalError.
PeerEvidenceOutcome Node::handle_peer_evidence(const Evidence& item, const std::function<bool()>& budget) {
  using O = PeerEvidenceOutcome::Kind;
  std::shared_ptr<const consensus::FfgState> state;
  uint64_t floor = 0, next = 0;
  ValidatorSet validators;
  {
    Guarded<chain::Chain>::Lock c(chain);
    bool duty = false;
    // One double-signing key with a duty is enough. A duty that cannot be read counts as none.
    for (const BlsKey48& k : double_signing_keys(item)) {
      auto d = chain::epoch_duty_of(*c, k);
      if (d && *d) {
        duty = true;
        break;
      }
    }
    if (!duty) return {O::Ignored, {}};
    auto s = chain::tip_ffg_state(*c);
    if (!s) return {O::LocalError, s.error().text()};
    state = *s;
    if (!state->finality_since) return {O::Ignored, {}};
    floor = saturating::sub<uint64_t>(*state->finality_since, 1);
    if (epoch_floor(item) < floor) return {O::Ignored, {}};
    // The pool is locked inside the chain lock, the order that the rest of this code has to
    // respect.
    if (evidence_pool.with_lock([&](const EvidencePool& p) { return p.covers_all_keys(item, floor); }))
      return {O::Ignored, {}};
    if (auto set = chain::tip_epoch_validators(*c)) validators = *set;
    next = c->active().size();
  }
  // Asked after the cheap filters, so items that are old, known or without effect use up none of
  // the allowance, and outside the chain lock, before the costly checks start.
  if (!budget()) return {O::Ignored, {}};
  if (!consensus::ffg::check_evidence_list({}, std::span<const Evidence>(&item, 1), 0, params()))
    return {O::Misbehaviour, "malformed evidence"};
  // The shared pointer keeps this state alive though the chain is unlocked and may move on, so the
  // outcome holds for the tip read above.
  consensus::FfgState copy = *state;
  const consensus::FfgDiff fresh;
  auto burned = consensus::ffg_state::apply_evidence(copy, params(), next, item, fresh, true);
  if (!burned) {
    const std::string why = burned.error().text();
    // Blame is decided by searching the error's text. Rewording one of these messages in the
    // evidence rules would quietly turn Misbehaviour into Ignored, so both places must change
    // together.
    for (const char* blamed :
         {"evidence signature", "evidence inline proof", "evidence names an invalid key"})
      if (why.find(blamed) != std::string::npos) return {O::Misbehaviour, blamed};
    return {O::Ignored, {}};
  }
  EvidenceVerdict v{EvidenceVerdict::Kind::Burns, {}};
  for (const consensus::FfgBurn& b : *burned)
    if (const consensus::FfgStake* s = state->stakes.find(b.outpoint))
      v.burns[s->key] = saturating::add(v.burns[s->key], b.amount);
  // Finality is passed as on because a state without it returned earlier.
  const bool taken = evidence_pool.with_lock(
      [&](EvidencePool& p) { return p.check_evidence(item, v, true, floor, validators); });
  return {taken ? O::Accepted : O::Ignored, {}};
}

// Feeds votes to the evidence pool, judges any double votes that come out, and returns those that
// burn now, for the caller to send on. It takes the chain and pool locks in turn, never one within
// the other, so it must be called with neither held.
std::vector<Evidence> Node::examine_votes(const std::vector<EvidenceVote>& votes, bool* recorded) {
  if (votes.empty()) return {};
  FinalityView v = chain.with_lock([](chain::Chain& c) { return view_of_tip(c); });
  std::vector<Evidence> candidates;
  evidence_pool.with_lock([&](EvidencePool& p) {
    for (const EvidenceVote& vote : votes) {
      auto [found, kept] = p.process_block(vote, params(), v.finality_on, v.floor, v.validators);
      // Overwritten for each vote, so it tells about the last one; the caller that asks for it
      // passes a single vote.
      if (recorded) *recorded = kept;
      for (Evidence& e : found) candidates.push_back(std::move(e));
    }
  });
  if (candidates.empty()) return {};
  // Items of which a key is a validator get the tip's verdict; the rest wait.
  std::vector<Evidence> validators_first, others;
  for (Evidence& e : candidates) {
    const auto keys = double_signing_keys(e);
    const bool any = std::any_of(keys.begin(), keys.end(), [&](const BlsKey48& k) {
      return v.validators && v.validators->contains(k);
    });
    (any ? validators_first : others).push_back(std::move(e));
  }
  std::vector<std::pair<Evidence, EvidenceVerdict>> judged;
  // Needed to tell two empty forecasts apart: with a readable state it means NoBurnNow, otherwise
  // NoFinalityView.
  bool readable = chain.with_lock([](chain::Chain& c) { return bool(chain::tip_ffg_state(c)); });
  for (auto& [e, f] : forecast_evidence_burns(validators_first))
    judged.emplace_back(
        std::move(e), readable ? verdict_of(f) : EvidenceVerdict{EvidenceVerdict::Kind::NoFinalityView, {}});
  for (Evidence& e : others)
    judged.emplace_back(std::move(e), EvidenceVerdict{EvidenceVerdict::Kind::NotValidators, {}});
  std::vector<Evidence> burning;
  evidence_pool.with_lock([&](EvidencePool& p) {
    for (const auto& [e, verdict] : judged) {
      (void)p.check_evidence(e, verdict, v.finality_on, v.floor, v.validators);
      // Chosen by the verdict alone, whatever the pool answered, so an item it already held can be
      // returned again.
      if (verdict.kind == EvidenceVerdict::Kind::Burns) burning.push_back(e);
    }
  });
  return burning;
}

bool Node::evidence_from_vote(const EvidenceVote& vote) {
  bool recorded = false;
  // Evidence that burns goes to every peer, as a block's does.
  for (const Evidence& e : examine_votes({vote}, &recorded)) broadcast(wire::Message(wire::msg::Evidence{e}));
  return recorded;
}

Result<chain::StoreOutcome, chain::BlockError> Node::accept_block(const consensus::Block& block,
                                                                  std::optional<uint64_t> sender) {
  return accept_block_at(block, this->now(), sender);
}

// Takes the time as an argument so that the block check, the vote cut-off and the clock sample all
// use the same moment. Storing, pool updates and vote collection happen under one chain lock; the
// evidence work, broadcasts and warnings follow after it is released, several of them taking that
// lock again.
Result<chain::StoreOutcome, chain::BlockError> Node::accept_block_at(const consensus::Block& block,
                                                                     uint64_t now,
                                                                     std::optional<uint64_t> sender) {
  std::vector<EvidenceVote> votes;
  chain::StoreOutcome outcome;
  bool reorganised = false;
  {
    Guarded<chain::Chain>::Lock c(chain);
    // A refused block leaves here, before any pool, peer or clock has heard of it.
    outcome = TW_TRY(chain::store_block(*c, block, now));
    if (auto notice = chain::take_conflict_notice(*c)) {
      const chain::ConflictRecord& r = notice->record;
      warn_line(fmt::format(
          "CONFLICTING FINALITY: a {} branch (tip {}, forking at height {}) finalised epoch {} at block {}, "
          "against this node's final epoch {} at block {}. This node stays on its own chain. Stakers found "
          "signing both sides are burned when this node's evidence reaches a block. Switch with "
          "`choosefinal <tip hash>` only on the project's signed announcement of which chain the network "
          "follows, never on anyone else's word.",
          r.fully_checked ? "fully checked" : "longer than this node checks, so unverified,",
          hex_id(r.branch_block), r.fork_height, r.conflicting_final_epoch, hex_id(r.conflicting_final_id),
          r.own_final_epoch, hex_id(r.own_final_id)));
      // These votes are taken whatever their block's time, unlike those gathered below.
      for (const chain::AttestationSigners& s : notice->evidence)
        votes.push_back({s.keys, s.data, s.signature});
    }
    // A side branch's votes may still prove a double vote; unreadable ones are skipped.
    if (outcome.kind == chain::StoreOutcome::Kind::Stored && block.header.time >= cut_off_of(now)) {
      if (auto signers = chain::block_attestation_signers(*c, block.id()))
        for (const chain::AttestationSigners& s : *signers) votes.push_back({s.keys, s.data, s.signature});
    }
    if (outcome.change) {
      const chain::TipChange& change = *outcome.change;
      // A block that simply extends the tip disconnects nothing; a non-empty list means that the
      // chain switched branches.
      reorganised = !change.disconnected.empty();
      // Done under the chain lock, so the pool is matched against the very tip this change led to.
      mempool.with_lock(
          [&](Mempool& pool) { pool.refresh_after_block(change.connected, change.disconnected, *c); });
      // The epoch of the next block: with a tip at 99 and epochs of 50 blocks, 100 / 50 gives 2.
      // The max keeps a length of 0 from dividing by zero.
      const uint64_t epoch = (c->tip_height() + 1) / std::max<uint64_t>(params().ffg_epoch_length, 1);
      // Votes of old blocks are not worth examining again.
      const uint64_t cut_off = cut_off_of(now);
      Guarded<AttestationPool>::Lock pool(attestation_pool);
      for (const consensus::Block& b : change.connected) {
        if (b.header.time < cut_off) continue;
        auto signers = chain::block_attestation_signers(*c, b.id());
        if (!signers) continue;
        for (const chain::AttestationSigners& s : *signers) {
          // A vote that is now in a block need not be offered for another, but it stays in the
          // history under its key.
          for (const BlsKey48& k : s.keys) {
            pool->remove_included(k, s.data);
            pool->record_history(k, s.data);
          }
          votes.push_back({s.keys, s.data, s.signature});
        }
      }
      pool->prune(epoch);
    }
  }
  // Has to wait for the end of the block above, because examine_votes locks the chain itself. It
  // comes before the return below, so votes on a side branch are examined even when the tip stays
  // put.
  for (const Evidence& e : examine_votes(votes, nullptr)) broadcast(wire::Message(wire::msg::Evidence{e}));
  // Everything after this belongs to a new tip.
  if (!outcome.change) return outcome;
  refresh_evidence_pool(reorganised);
  // Those refusals were made against the old tip and must not outlive it.
  rejected_txs.with_lock([](RejectFilter& f) { f.clear(); });
  if (auto notice = tip_ffg_message(*this)) broadcast(wire::Message(*notice), sender);
  broadcast(wire::Message(wire::msg::TxInventory{{block.id()}}), sender);
  check_upgrade_window();
  clock.with_lock([&](node::Clock& k) {
    // Added before the lag is read, so the block just connected counts in it.
    k.add_sample(now, block.header.time);
    const ClockLag lag = k.consistent_lag(now);
    // `warned` keeps this to one line per change: a lag that lasts for many blocks is reported
    // once, and again only after the times have recovered. The lag is in seconds, so 5,400 prints
    // as 90 minutes.
    if (lag.lagging && !k.warned) {
      k.warned = true;
      warn_line(fmt::format(
          "warning: block times trail real time by {} minutes: someone may be stamping blocks early to hold "
          "the chain's clock back",
          lag.lag / 60));
    } else if (!lag.lagging && k.warned) {
      k.warned = false;
      warn_line("block times are back in step with real time");
    }
  });
  drop_old_protocol_peers();
  return outcome;
}

void Node::drop_old_protocol_peers() {
  if (!reached_param_height(*this)) return;
  // Collected under the table's lock and dropped after it is released, so drop() does not run
  // while the table is held.
  std::vector<std::shared_ptr<PeerHandle>> old;
  {
    Guarded<PeerTable>::Lock table(peers);
    // A peer that has not told its protocol yet is left alone; 29 is dropped and 30 stays.
    for (const auto& [id, p] : *table)
      if (auto v = p->peer_protocol(); v && *v <= 29) old.push_back(p);
  }
  for (const auto& p : old) {
    warn_line(fmt::format("dropping peer {}: protocol {} can't follow header format 5",
                          p->address().to_string(), *p->peer_protocol()));
    p->drop();
  }
}

void Node::check_upgrade_window() {
  Guarded<chain::Chain>::Lock c(chain);
  const uint64_t n = c->active().size(), w = params().activation_window;
  if (w == 0 || n < w) return;
  // Counts whole windows: with a window of 100, lengths 200 to 299 all give 2.
  const uint64_t k = n / w;
  // The exchange stores the window and returns the one before it in a single step, so of two
  // threads arriving together one goes on. The window is marked as seen even when no unknown bit
  // is signalled, so the signals are looked at once per window.
  if (last_upgrade_window.exchange(k) == k) return;
  for (uint8_t bit : c->upgrade_signals())
    warn_line(fmt::format(
        "warning: upgrade required: most recent blocks signal upgrade bit {}, which this node does not know",
        bit));
}

// The result has three outcomes: a refusal, false for a vote already held, and true for a new one.
// Passing on the new ones alone keeps a vote from circling between peers for ever.
Result<bool, VoteRejection> Node::cast_vote(const consensus::Vote& vote, std::optional<uint64_t> sender) {
  auto fresh = pool_vote(vote);
  if (fresh && *fresh) broadcast(wire::Message(wire::msg::Vote{vote}), sender);
  return fresh;
}

// The refusals run from cheap to costly, so a vote for another block or from a stake that was not
// drawn never reaches the signature check. The chain stays locked throughout, so the tip cannot
// move between the check and the insertion.
Result<bool, VoteRejection> Node::pool_vote(const consensus::Vote& vote) {
  using R = VoteRejection::Kind;
  Guarded<chain::Chain>::Lock c(chain);
  auto voters = chain::tip_voters(*this, *c);
  if (!voters) return fail(VoteRejection{R::ChainError, voters.error().text()});
  if (vote.block_id != voters->tip) return fail(VoteRejection{R::NotForTip, {}});
  if (!voters->voters) return fail(VoteRejection{R::VotingInactive, {}});
  // Points into the list owned by `voters`, so it must not be used after that goes away.
  const consensus::StakeEntry* drawn = nullptr;
  for (const consensus::StakeEntry& s : *voters->voters)
    if (s.outpoint == vote.voter) drawn = &s;
  if (!drawn) return fail(VoteRejection{R::NotDrawn, {}});
  // The key comes from the drawn stake and not from the vote, so naming someone else's output as
  // the voter does not help to pass.
  if (!consensus::vote::verify_vote_signature(vote, drawn->vote_key, consensus::vote::magic_u32(params())))
    return fail(VoteRejection{R::BadSignature, {}});
  // The ban goes by the stake's finality key, a different one from the key that signs these votes.
  if (voters->banned && voters->banned->contains(drawn->finality_key))
    return fail(VoteRejection{R::BannedKey, {}});
  Guarded<VotePool>::Lock pool(vote_pool);
  // The pool only ever holds votes on the tip.
  std::erase_if(*pool, [&](const auto& v) { return v.first.first != voters->tip; });
  // One vote per block and voter: emplace leaves the existing one in place and gives false, even
  // if the second vote differs from it.
  return pool->emplace(std::pair(vote.block_id, vote.voter), vote).second;
}

}  // namespace tallwick::node
