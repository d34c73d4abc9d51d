/*
 * Runs one connection's header sync as a cycle of answer, plan and next request. handle_headers
 * follows bare headers and handle_proven_headers checks the branch again with proofs, both on the
 * session kept in the link's SyncState. They pass an error or the planner's next step to
 * drive_sync, which sends a request, claims blocks, or has act carry out the decision for an error
 * or an idle plan. The chain is visited in short with_lock calls that are over before the link is
 * told to send, park or end.
 */
#include "components/node/sync/header_sync_driver.h"

#include <algorithm>

#include "components/node/sync/sync_outcome.h"

namespace tallwick::node {

namespace {

// A header answer this long means the peer has more after it.
constexpr std::size_t kFullAnswer = 2'000;
// A session whose branch followed this many headers costs a restart when
// an answer no longer continues it.
constexpr uint64_t kCountedBranch = sync::kCountedBranch;

// The flag has to be cleared first, since start_header_sync returns at once on a halted
// connection.
void restart(SyncLink& link) {
  link.sync_state().halted = false;
  start_header_sync(link);
}

// Carries out a decision in a fixed order: the session goes first, so that a restart begins
// without it, then the kind, then the restart allowance. Restart, End and BanAndEnd return from
// the switch; Continue and Halt go on to the allowance, so a halt can still use up a restart or
// end the connection.
void act(SyncLink& link, const sync::SyncDecision& d) {
  SyncState& s = link.sync_state();
  using K = sync::SyncDecision::Kind;
  if (d.discard_session) drop_presync(link);
  switch (d.kind) {
    case K::Continue:
      break;
    case K::Restart:
      return restart(link);
    case K::Halt:
      s.halted = true;
      break;
    case K::End:
      return link.end();
    case K::BanAndEnd:
      return link.ban_for_bad_proof();
  }
  if (!d.count_restart) return;
  if (!link.allow_sync_restart()) return link.end();
  if (d.restart_if_allowed) restart(link);
}

void on_idle(SyncLink& link) {
  SyncState& s = link.sync_state();
  if (!s.presync) return;
  // A copy, because drop_presync resets the session while the facts below still need it.
  const PresyncSession session = *s.presync;
  drop_presync(link);
  sync::IdleFacts f;
  f.has_proof = session.proof.has_value();
  f.waiting = session.waiting;
  f.too_new = session.too_new;
  f.count = session.branch.count;
  const BlockId tip = f.has_proof ? session.proof->branch.tip_id : session.branch.tip_id;
  // Collects the chain facts in one visit; act runs after the lock is released because a restart
  // takes it again for the locator.
  link.chain().with_lock([&](const chain::Chain& c) {
    f.tip_on_active = c.is_on_active_chain(tip);
    f.tip_indexed = c.knows_block(tip);
    f.branch_tip_indexed = f.has_proof && c.knows_block(session.branch.tip_id);
  });
  act(link, sync::after_idle(f));
}

// The tip an answer must continue: the proof branch's in the proof phase.
const BlockId& session_tip(const PresyncSession& s) {
  return s.proof ? s.proof->branch.tip_id : s.branch.tip_id;
}

// Asks the peer for the ids no other peer fetches; parks the connection
// when it then has nothing in flight while others fetch some. Whether any
// is on its way.
bool ask_claimed(SyncLink& link, const std::vector<BlockId>& ids) {
  SyncState& s = link.sync_state();
  std::vector<BlockId> mine = link.claim_blocks(ids);
  // Fewer ids claimed than wanted means other peers fetch the rest. With 60 wanted and none
  // claimed, nothing is in flight here and the connection parks; with 50 claimed it has its own
  // blocks to wait for and does not.
  const bool elsewhere = mine.size() < ids.size();
  if (!mine.empty()) {
    // Both records are made before the ids are moved into the message.
    s.asked.insert(mine.begin(), mine.end());
    s.put_in_flight(mine, link.mono_now());
    link.send(wire::Message(wire::msg::GetData{std::move(mine)}));
  }
  const bool parked = elsewhere && s.in_flight.empty();
  if (parked != s.parked) link.park(parked);
  s.parked = parked;
  return elsewhere || !s.in_flight.empty();
}

}  // namespace

void SyncState::put_in_flight(const std::vector<BlockId>& ids, Instant now) {
  if (ids.empty()) return;
  // Must come before the insert, which makes the set non-empty. Asking for more blocks during a
  // download does not count as progress.
  if (in_flight.empty()) last_progress = now;
  in_flight.insert(ids.begin(), ids.end());
}

void insert_capped(std::set<BlockId>& set, const BlockId& id, std::size_t cap) {
  // A full set is emptied even when the id is already in it: with a cap of 1'000, the insert after
  // the thousandth id leaves one.
  if (set.size() >= cap) set.clear();
  set.insert(id);
}

void request_headers(SyncLink& link, bool proofs, std::vector<BlockId> locator) {
  SyncState& s = link.sync_state();
  SyncRequest r;
  r.locator = std::move(locator);
  r.sent = link.mono_now();
  r.request_id = s.take_request_id();
  r.proofs = proofs;
  const uint32_t id = r.request_id;
  // Copied because r moves into the pending slot, which keeps its own locator; a proof answer is
  // later checked against it.
  const std::vector<BlockId> sent = r.locator;
  s.pending = std::move(r);
  if (proofs)
    link.send(wire::Message(wire::msg::GetProvenHeaders{id, sent}));
  else
    link.send(wire::Message(wire::msg::GetHeaders{id, sent}));
}

void start_header_sync(SyncLink& link) {
  SyncState& s = link.sync_state();
  if (link.client_peer() || s.halted || s.pending) return;
  request_headers(link, false, link.chain().with_lock([](const chain::Chain& c) { return c.locator(); }));
}

// Skips the leading headers we hold, starts a session at the first unknown one if none runs,
// follows the rest and plans the next step. An answer made up wholly of known headers, or an empty
// one, does nothing without a session and closes the first pass of a running one.
void handle_headers(SyncLink& link, const wire::msg::Headers& m) {
  SyncState& s = link.sync_state();
  const uint64_t now = link.unix_now();
  const bool more = m.headers.size() >= kFullAnswer;
  std::vector<BlockId> ids;
  ids.reserve(m.headers.size());
  for (const auto& h : m.headers) ids.push_back(consensus::block::block_id_with_proof_hash(h.header, h.hash));

  // Counts the known headers up to the first unknown one. With our tip at 100, an answer for 90 to
  // 110 gives 11, and a new session forks from the parent of header 101.
  const std::size_t known = link.chain().with_lock([&](const chain::Chain& c) {
    std::size_t n = 0;
    while (n < ids.size() && c.knows_block(ids[n])) ++n;
    return n;
  });
  // An answer that no longer continues the session starts a new one.
  if (s.presync && !m.headers.empty() && m.headers.front().header.prev_id != session_tip(*s.presync)) {
    // Read before drop_presync, which destroys the session holding the count.
    const bool counted = s.presync->branch.count >= kCountedBranch;
    drop_presync(link);
    if (counted && !link.allow_sync_restart()) return link.end();
  }
  // Past this point a missing session implies an unknown header, so m.headers[known] below exists.
  if (!s.presync && known == ids.size()) return;

  // A running session takes an answer of known headers as its end.
  std::size_t from = s.presync ? (known == ids.size() ? ids.size() : 0) : known;
  const bool more_after = s.presync && known == ids.size() ? false : more;
  if (!s.presync) {
    // A slot that is Taken must go back through end_presync exactly once: just below if the start
    // fails, otherwise in drop_presync.
    switch (link.begin_presync()) {
      case SyncLink::PresyncSlot::Taken:
        break;
      case SyncLink::PresyncSlot::GroupFull:
        return drive_sync(link, PresyncError::of(PresyncErrorKind::Unusable,
                                                 "too many header syncs from its address group"));
      case SyncLink::PresyncSlot::Spent:
        return link.end();
    }
    auto started = link.chain().with_lock([&](chain::Chain& c) {
      return presync::start(c, m.headers[known].header.prev_id, PresyncLimits{}, now);
    });
    if (!started) {
      // No header was followed yet, so nothing is charged.
      link.end_presync(0);
      return drive_sync(link, started.error());
    }
    s.presync = std::move(*started);
  }
  const auto at = static_cast<std::ptrdiff_t>(from);
  // What the answer needs of our chain, under the lock; the headers are
  // then followed on that snapshot without it.
  const consensus::Params* params = link.chain().with_lock([&](const chain::Chain& c) {
    presync::prepare_answer(*s.presync, c, std::vector<BlockId>(ids.begin() + at, ids.end()));
    return &c.params();
  });
  const std::vector<consensus::HeaderWithHash> rest(m.headers.begin() + at, m.headers.end());
  if (auto r = presync::follow_headers(*s.presync, rest, more_after, *params, now); !r)
    return drive_sync(link, r.error());
  drive_sync(link, plan_next_sync_step(link));
}

// The second pass: checks that the answer connects, verifies its proofs against the session and
// plans on. The fork check comes before the session check, so an answer that forks elsewhere
// counts as contradicted even when no session runs.
void handle_proven_headers(SyncLink& link, const wire::msg::ProvenHeaders& m, const SyncRequest& request) {
  SyncState& s = link.sync_state();
  const uint64_t now = link.unix_now();
  if (!m.headers.empty()) {
    const BlockId& prev = m.headers.front().header.prev_id;
    // The first header must follow a block of the request's locator or our present tip; an empty
    // answer skips this test.
    const bool connects =
        std::find(request.locator.begin(), request.locator.end(), prev) != request.locator.end() ||
        link.chain().with_lock([&](const chain::Chain& c) { return c.tip() == prev; });
    if (!connects)
      return drive_sync(link, PresyncError::of(PresyncErrorKind::Contradicted, "its answer forks elsewhere"));
  }
  if (!s.presync)
    return drive_sync(link,
                      PresyncError::of(PresyncErrorKind::Rejected, "headers with proofs nobody asked for"));
  std::vector<BlockId> ids;
  ids.reserve(m.headers.size());
  for (const auto& e : m.headers) ids.push_back(consensus::block::block_id_of_entry(e));
  // Carries the pointers out of one visit to the chain, so the proofs are checked without its
  // lock.
  struct Engines {
    chain::SharedPow* shared;
    chain::SparePow* spare;
    const consensus::Params* params;
  };
  const Engines engines = link.chain().with_lock([&](chain::Chain& c) {
    presync::prepare_answer(*s.presync, c, ids);
    return Engines{&c.pow_engines(), &c.spare_pow_engines(), &c.params()};
  });
  // The engines outlive the unlocked chain: they belong to it for its life.
  if (auto r = presync::handle_headers(*s.presync, m.headers, *engines.shared, *engines.spare,
                                       *engines.params, now);
      !r)
    return drive_sync(link, r.error());
  // A fork at height 100 with 60 proofs verified raises the height to 160.
  link.raise_presync_height(s.presync->fork_height + s.presync->proofs_verified);
  drive_sync(link, plan_next_sync_step(link));
}

chain::PresyncPlan plan_next_sync_step(SyncLink& link) {
  SyncState& s = link.sync_state();
  if (!s.presync) return chain::plan::Idle{};
  return link.chain().with_lock([&](chain::Chain& c) { return chain::plan_sync_from_peer(*s.presync, c); });
}

void drive_sync(SyncLink& link, const SyncOutcome& outcome) {
  SyncState& s = link.sync_state();
  // The session's facts are passed by value, so act can drop the session without losing them.
  if (const auto* e = std::get_if<PresyncError>(&outcome))
    return act(link,
               sync::after_error(e->kind, s.presync.has_value(), s.presync ? s.presync->branch.count : 0));
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, chain::plan::GetHeaders>) {
          request_headers(link, false, p.locator);
        } else if constexpr (std::is_same_v<T, chain::plan::GetProofHeaders>) {
          request_headers(link, true, p.locator);
        } else if constexpr (std::is_same_v<T, chain::plan::GetBlocks>) {
          // A new block request starts a new record; ids left from the last one would make
          // resume_blocks skip blocks it should ask for.
          s.asked.clear();
          ask_claimed(link, p.ids);
        } else {
          // Any other plan, Idle among them, means there is nothing to request, so the session is
          // wound up.
          on_idle(link);
        }
      },
      std::get<chain::PresyncPlan>(outcome));
}

void drive_sync(SyncLink& link) {
  if (!link.sync_state().presync) return start_header_sync(link);
  // While blocks are on their way, here or with other peers, the planner is not consulted.
  if (resume_blocks(link)) return;
  drive_sync(link, plan_next_sync_step(link));
}

// Does nothing without a session, so a second call neither returns the slot nor charges twice. It
// takes the chain lock and so must be called outside with_lock.
void drop_presync(SyncLink& link) {
  SyncState& s = link.sync_state();
  if (!s.presync) return;
  const PresyncSession& p = *s.presync;
  // The smaller count keeps the subtraction from wrapping below zero. With 60 headers followed and
  // 20 proven, 40 are charged, or none if the chain holds the branch's tip block.
  const uint64_t proven = p.proof ? std::min(p.proof->branch.count, p.branch.count) : 0;
  uint64_t unproven = p.branch.count - proven;
  if (unproven > 0 &&
      link.chain().with_lock([&](const chain::Chain& c) { return c.knows_block(p.branch.tip_id); }))
    unproven = 0;
  // p refers into the session, so this has to come after its last use.
  s.presync.reset();
  if (s.parked) link.park(false);
  s.parked = false;
  if (!link.end_presync(unproven)) link.end();
}

bool resume_blocks(SyncLink& link) {
  SyncState& s = link.sync_state();
  // Returns false so that each exit with nothing to wait for can unpark and report in one step.
  auto unpark = [&] {
    if (s.parked) link.park(false);
    s.parked = false;
    return false;
  };
  if (!s.presync || !s.presync->proof) return unpark();
  const std::vector<BlockId>& requested = s.presync->proof->requested;
  // Leaves out blocks already held and those this connection has asked for before. If another peer
  // had all 60 and drops out after delivering ten, 50 remain to be claimed here.
  const std::vector<BlockId> missing = link.chain().with_lock([&](const chain::Chain& c) {
    std::vector<BlockId> out;
    for (const BlockId& id : requested)
      if (!s.asked.contains(id) && !c.knows_block(id)) out.push_back(id);
    return out;
  });
  if (missing.empty()) return unpark();
  if (!ask_claimed(link, missing)) return unpark();
  // Other peers bringing the session's blocks is its progress too.
  s.presync->last_progress = link.unix_now();
  return true;
}

// A block outside the session's request leaves the idle time-out running. The session's
// last_progress is in unix seconds, while SyncState's own is on the monotonic clock.
bool presync_requested(SyncState& s, const BlockId& id, uint64_t now) {
  if (!s.presync || !s.presync->proof) return false;
  const auto& asked = s.presync->proof->requested;
  if (std::find(asked.begin(), asked.end(), id) == asked.end()) return false;
  s.presync->last_progress = now;
  return true;
}

bool presync_idle(const SyncState& s, uint64_t now) {
  return s.presync && presync::idle_expired(*s.presync, now);
}

// A notice that arrives without a session is dropped, not kept for the next one.
void presync_peer_tip(SyncState& s, const chain::AnnouncedTip& tip) {
  if (s.presync) s.presync->peer_tip = tip;
}

}  // namespace tallwick::node
