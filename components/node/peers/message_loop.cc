/*
 * Drives one peer connection: it sends the opening messages, then reads one message at a time,
 * runs the timers and hands the message to its handler. Handlers and timers share the connection's
 * state through LoopContext and turn to the node for what connections have in common, such as the
 * chain, the pools and the table of block downloads. A ban or a failed send sets the context's
 * ending flag, which stops the loop. The timers have no thread of their own and run only when a
 * message arrives, so a ping's answer is enough to set a waiting connection moving again.
 */
#include "components/node/peers/message_loop.h"

#include <cstdio>

#include <fmt/format.h>

#include "components/common/codec.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/node/peers/addresses.h"
#include "components/node/peers/served_kinds.h"
#include "components/node/peers/serving.h"
#include "components/node/services/peer_block_proof.h"
#include "components/node/services/random_source.h"
#include "components/node/services/tip_services.h"

namespace tallwick::node {

namespace {

using namespace std::chrono_literals;
using Family = wire::SocketAddr::Family;
using BRE = consensus::BlockRuleError::Kind;

constexpr auto kStall = 301s;
constexpr auto kHeaderTimeout = 61s;
constexpr uint32_t kHeaderRetries = 3;
// Seconds. Bounds a probe's wait for the reachability answer after its pong, and is also the age
// at which the timers give up an unanswered check.
constexpr uint64_t kCheckWait = 15;
// Seconds. Spaces both the checks this node asks for and those it answers.
constexpr uint64_t kCheckEvery = 600;
constexpr uint64_t kDay = 86'400;
constexpr std::size_t kProbeMessages = 64;
// A longer unasked list is ignored whole, not cut to this size.
constexpr std::size_t kUnaskedAddrs = 10;
constexpr uint64_t kFreshAddr = 600;
constexpr uint64_t kBranchDepth = 6;

// The ban and allowance key: the IP for an inbound peer, else the address dialled.
BanKey ban_key_of(const Peer& p) { return p.inbound ? BanKey::ip(p.address()) : BanKey::exact(p.address()); }

Family family_of(const Peer& p) { return ReachabilityState::family_of(p.address()); }

uint16_t listen_port(const LoopContext& ctx, Family f) {
  // 0 stands for no known port; the code that announces a port skips it.
  return ctx.services.listen_port ? ctx.services.listen_port(f) : 0;
}

// The rules whose breach brings the bad-proof ban. PowEngine is not among them: on_block queues
// such a block for another try.
bool is_pow_rule(BRE k) {
  switch (k) {
    case BRE::InsufficientWork:
    case BRE::BadMix:
    case BRE::BadAuxPow:
    case BRE::BadMoneroProof:
    case BRE::ProofNotAllowed:
    case BRE::MergedNonce:
      return true;
    default:
      return false;
  }
}

// Whether a block may be built on `parent` now: it is on the active chain,
// or on a branch that joins it within six blocks of the tip's height.
bool may_extend(const chain::Chain& c, BlockId id) {
  // A tip at 100 gives a floor of 94; at 6 or below the floor is 0 instead of wrapping.
  const uint64_t floor = c.tip_height() > kBranchDepth ? c.tip_height() - kBranchDepth : 0;
  for (;;) {
    // Tested before the height, so a block on the active chain passes however deep it lies. A side
    // block below the floor, or one the index does not hold, ends the walk with a refusal.
    if (c.is_on_active_chain(id)) return true;
    const chain::IndexEntry* e = c.index_entry(id);
    if (!e || e->height < floor) return false;
    id = e->parent();
  }
}

// Starts a reachability check when one is due for the node's port.
void maybe_ask_reachability(LoopContext& ctx) {
  const uint64_t now = ctx.node.now();
  const uint16_t port = listen_port(ctx, family_of(*ctx.peer));
  if (!ctx.node.reachability_check_due(ctx.peer->address(), port, now)) return;
  // Nothing is recorded when the request could not be sent, so no check is left pending without a
  // question behind it.
  if (!ctx.send(wire::Message(wire::msg::CheckReachable{port}))) return;
  ctx.state.pending_check = ConnectionState::PendingCheck{port, now};
  ctx.state.last_check_asked = now;
}

void record_reach_answer(LoopContext& ctx, bool reached) {
  auto& pending = ctx.state.pending_check;
  if (!pending) return;
  const Family f = family_of(*ctx.peer);
  const uint16_t port = listen_port(ctx, f);
  // The port may have changed since the question was asked. The answer then says nothing about the
  // present one, and only the pending check is cleared.
  if (port == pending->port) {
    ctx.node.record_reachability(f, reached, ctx.node.now());
    if (reached && port != 0) ctx.send(wire::Message(wire::msg::ListenPort{port}));
  }
  pending.reset();
}

// A statistics dial that sent its sample: a ping, and a check when one is
// due, then at most 64 messages until both are answered.
void probe_exchange(LoopContext& ctx, transport::EncryptedReceiver& in) {
  uint8_t bytes[8]{};
  (void)os_random(bytes);
  uint64_t nonce = 0;
  // The first byte ends up highest: six zeros followed by 1 and 2 give 258.
  for (uint8_t b : bytes) nonce = nonce << 8 | b;
  const uint64_t started = ctx.node.now();
  maybe_ask_reachability(ctx);
  if (!ctx.send(wire::Message(wire::msg::Ping{nonce}))) return;
  bool ponged = false;
  // Other messages are read and dropped here, but they still count towards the 64.
  for (std::size_t i = 0; i < kProbeMessages; ++i) {
    auto m = read_message(in, ctx.net.magic(), kMessageLimit, ctx.peer->protocol);
    if (!m) return;
    if (const auto* p = m->get<wire::msg::Pong>(); p && p->nonce == nonce) {
      ponged = true;
      // The pong shows that the peer got past the sample sent earlier on the same stream, so only
      // now is it marked as sent.
      ctx.services.stats_reporter->mark_sent(ctx.peer->address(), ctx.node.now());
    } else if (const auto* r = m->get<wire::msg::ReachableReply>(); r && ctx.state.pending_check) {
      record_reach_answer(ctx, r->reachable);
    }
    // The time is looked at only after a message arrives; with a check still pending, the exchange
    // goes on until its answer or until 15 seconds have passed.
    if (ponged && (!ctx.state.pending_check || ctx.node.now() - started >= kCheckWait)) return;
  }
}

// Ids from `ids` that the chain and this connection do not know yet, in order.
std::vector<BlockId> unknown_ids(LoopContext& ctx, const std::vector<BlockId>& ids, bool check_wanted) {
  std::vector<BlockId> out;
  const SyncState& s = ctx.state.sync;
  // Both locks are held over the whole list, so the chain and the download table are judged at one
  // moment. The chain's is taken first; code that needs both must keep this order.
  Guarded<chain::Chain>::Lock c(ctx.node.chain);
  Guarded<BlockDownload>::Lock flights(ctx.node.block_download);
  for (const BlockId& id : ids) {
    if (c->knows_block(id) || s.in_flight.contains(id) || flights->in_flight(id)) continue;
    // The timer passes false, because a block whose retry is due may still be set aside from its
    // first arrival.
    if (check_wanted && (s.set_aside.contains(id) || s.wanted.contains(id))) continue;
    // Drops an id repeated within the same list while keeping the order.
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

void ask_blocks(LoopContext& ctx, std::vector<BlockId> ids) {
  if (ids.empty()) return;
  // Another connection may have claimed some of these since the list was made; only the ids
  // granted to this one are requested.
  ids = ctx.claim_blocks(ids);
  if (ids.empty()) return;
  // Must come before the send, which moves the ids away.
  ctx.state.sync.put_in_flight(ids, ctx.mono_now());
  ctx.send(wire::Message(wire::msg::GetData{std::move(ids)}));
}

// Clears the presync, the parked mark and the pending request before asking for headers anew.
// Blocks in flight are left alone, so a caller that gives up on them calls drop_in_flight first.
void restart_sync(LoopContext& ctx) {
  SyncState& s = ctx.state.sync;
  drop_presync(ctx);
  if (s.parked) ctx.park(false);
  s.parked = false;
  s.pending.reset();
  start_header_sync(ctx);
}

// ---- Kinds ----

void on_block_ids(LoopContext& ctx, const wire::msg::TxInventory& m) {
  std::vector<BlockId> fresh = unknown_ids(ctx, m.ids, true);
  // Only ids that are new here count. If they would take the flight past its cap, none is
  // requested and the connection ends.
  if (ctx.state.sync.in_flight.size() + fresh.size() > SyncState::kMaxInFlight) return ctx.end();
  ask_blocks(ctx, std::move(fresh));
}

void after_last_block(LoopContext& ctx, bool emptied) {
  SyncState& s = ctx.state.sync;
  // Sync moves on only when the last block in flight has come in. A pending header request already
  // has its own answer or timeout to carry it forward.
  if (!emptied || s.pending || ctx.ending) return;
  if (s.presync)
    drive_sync(ctx);
  else
    start_header_sync(ctx);
}

// Puts a block through its checks in order: the allowance for unasked blocks, whether its parent
// may be built on, the proof, and then the chain. An outcome that does not return early ends in
// after_last_block, which asks for more.
void on_block(LoopContext& ctx, const consensus::Block& block) {
  SyncState& s = ctx.state.sync;
  const BlockId id = block.id();
  const Instant mono = ctx.mono_now();
  // Removed before the checks, so that emptied tells whether this was the last block awaited.
  const bool was_in_flight = s.in_flight.erase(id) > 0;
  if (was_in_flight) s.last_progress = mono;
  const bool emptied = was_in_flight && s.in_flight.empty();
  // The flight ends once the block is handled: until it is stored, no
  // other connection asks for it again.
  struct Arrived {
    LoopContext& ctx;
    const BlockId& id;
    Instant at;
    ~Arrived() {
      ctx.node.block_download.with_lock([&](BlockDownload& d) { d.arrived(ctx.peer_id, id, at); });
    }
  } arrived{ctx, id, mono};
  // A block this connection does not wait for is still checked, within the
  // address's allowance for such blocks.
  if (!was_in_flight &&
      !ctx.allowance->charge_unasked_blocks(ctx.node.now(), common::codec::to_bytes(block).size()))
    return;

  // A block that the presync asked for is not held to the branch depth.
  if (!presync_requested(s, id, ctx.node.now())) {
    const bool refused = ctx.node.chain.with_lock([&](const chain::Chain& c) {
      // An unknown parent is not refused here; accept_block reports it, and the UnknownParent case
      // below deals with it.
      return c.knows_block(block.header.prev_id) && !may_extend(c, block.header.prev_id);
    });
    if (refused) {
      if (!s.presync && !emptied) start_header_sync(ctx);
      return;
    }
  }

  // A merged RandomX proof is hashed here, without the chain lock.
  chain::SeedAllowance& seeds =
      ctx.peer->inbound ? ctx.node.inbound_seed_allowance : ctx.state.seed_allowance;
  // Inbound connections draw on one allowance kept by the node, an outbound one on its own. An
  // error that is neither PowEngine nor a proof rule does not settle the matter: the block goes on
  // to accept_block.
  if (auto proof = check_peer_block_proof(ctx.node, block, seeds, mono); !proof) {
    const BRE k = proof.error().kind;
    // Not held against the peer: the id waits in the wanted list until the timers ask for it
    // again.
    if (k == BRE::PowEngine) return s.wanted.push(id, mono);
    if (is_pow_rule(k)) return ctx.ban_for_bad_proof();
  }

  auto r = ctx.node.accept_block(block, ctx.peer_id);
  if (r) {
    // A block stored with another outcome does not refresh this time.
    if (r->kind == chain::StoreOutcome::Kind::Switched) ctx.peer->last_block_at.store(ctx.node.now());
    return after_last_block(ctx, emptied);
  }
  const chain::BlockError& e = r.error();
  using K = chain::BlockError::Kind;
  switch (e.kind) {
    case K::UnknownParent:
      // A child of a set-aside block joins it, so such a branch causes no new header request for
      // each of its blocks.
      if (s.set_aside.contains(block.header.prev_id)) {
        insert_capped(s.set_aside, id, SyncState::kMaxSetAside);
      } else if (!s.presync) {
        // The peer has moved on since its branch was set aside: follow it again.
        s.halted = false;
        start_header_sync(ctx);
      }
      break;
    case K::InvalidParent:
    case K::KnownInvalid:
      // The connection ends here without a ban.
      ctx.end();
      break;
    case K::Rule: {
      const BRE k = e.rule->kind;
      // Neither rule costs the peer a ban. Both put the id aside, so later inventories do not
      // fetch it again, but only PowEngine schedules another try.
      if (k == BRE::TimeTooNew || k == BRE::PowEngine) {
        if (k == BRE::PowEngine) s.wanted.push(id, mono);
        insert_capped(s.set_aside, id, SyncState::kMaxSetAside);
      } else if (is_pow_rule(k)) {
        ctx.ban_for_bad_proof();
      } else {
        ctx.ban("it sent an invalid block");
      }
      break;
    }
    default:
      std::fprintf(stderr, "could not store block from peer %s: %s\n",
                   ctx.peer->address().to_string().c_str(), e.text().c_str());
      // The remaining errors are logged and bring no ban; the presync is given up.
      drop_presync(ctx);
      break;
  }
  // Cases that ended the connection also arrive here; the ending flag makes the call do nothing.
  after_last_block(ctx, emptied);
}

// Only these kinds enter the reject filter, so a transaction refused for another reason is judged
// again when it is next sent.
bool remembered_rejection(const MempoolError& e) {
  using K = MempoolError::Kind;
  return e.kind == K::FeeTooLow || e.kind == K::NotRelayed || e.kind == K::Invalid ||
         e.kind == K::BurnedFinalityKey;
}

bool broken_signature(const MempoolError& e) {
  using T = consensus::TxRuleError::Kind;
  // The rule error may be absent, so it is tested before its kind is read.
  if (e.kind != MempoolError::Kind::Invalid || !e.tx) return false;
  return e.tx->kind == T::BadPubkey || e.tx->kind == T::BadSignature || e.tx->kind == T::BadDepositSignature;
}

void on_tx(LoopContext& ctx, const consensus::Transaction& tx) {
  const Hash32 wtxid = consensus::tx::wtxid(tx);
  // One reading of the tip serves both the lookup and the later insertion, so a rejection is filed
  // under the tip seen at the start even if a block arrives meanwhile.
  const BlockId tip = ctx.node.chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  // Comes before the charge, so a repeat of a known reject does not use up the allowance.
  if (ctx.node.rejected_txs.with_lock([&](RejectFilter& f) { return f.contains(tip, wtxid); })) return;
  if (!ctx.allowance->charge_transactions(ctx.node.now(), consensus::tx::encoded_size(tx))) return;
  auto r = ctx.node.submit_transaction(tx, ctx.peer_id);
  if (r) {
    // An accepted transaction refreshes the same time as a block does.
    ctx.peer->last_block_at.store(ctx.node.now());
    return;
  }
  if (remembered_rejection(r.error()))
    ctx.node.rejected_txs.with_lock([&](RejectFilter& f) { f.insert(tip, wtxid); });
  // One broken signature is only noted; the ban follows when the allowance reports that the limit
  // is reached.
  if (broken_signature(r.error()) && ctx.allowance->note_bad_signature())
    ctx.ban("it sent transactions with broken signatures");
}

void on_vote(LoopContext& ctx, const consensus::Vote& vote) {
  // Paid before the vote is looked at, so a vote beyond the rate is dropped without any checking
  // and without a mark against the peer.
  if (!ctx.allowance->take_token(PeerAllowance::Votes, ctx.mono_now())) return;
  auto r = ctx.node.cast_vote(vote, ctx.peer_id);
  if (r) return;
  using K = VoteRejection::Kind;
  const K k = r.error().kind;
  // Only these three kinds count as invalid items; other rejections are passed over.
  if ((k == K::NotDrawn || k == K::BadSignature || k == K::BannedKey) && ctx.allowance->note_invalid_item())
    ctx.ban("it sent too many invalid votes");
}

void on_finality_vote(LoopContext& ctx, const wire::msg::FinalityVote& m) {
  if (!ctx.allowance->take_token(PeerAllowance::FinalityVotes, ctx.mono_now())) return;
  // The second token is handed over as a callback, so the node decides whether and when to spend
  // it. The first token above is spent in any case.
  auto budget = [&] { return ctx.allowance->take_finality_token(ctx.mono_now()); };
  const FinalityVoteOutcome o = ctx.node.accept_finality_vote(m.attestation, m.key, ctx.peer_id, budget);
  using K = FinalityVoteOutcome::Kind;
  if ((o.kind == K::Ignored || o.kind == K::BadSignature) && ctx.allowance->note_invalid_item())
    ctx.ban("it sent too many invalid finality votes");
}

void on_evidence(LoopContext& ctx, const consensus::Evidence& item) {
  // Nothing is charged up front here, unlike for votes; the node draws the token through this
  // callback.
  auto budget = [&] { return ctx.allowance->take_evidence_token(ctx.mono_now()); };
  const PeerEvidenceOutcome o = ctx.node.handle_peer_evidence(item, budget);
  if (o.kind == PeerEvidenceOutcome::Kind::Accepted) {
    ctx.node.broadcast(wire::Message(wire::msg::Evidence{item}), ctx.peer_id);
  } else if (o.kind == PeerEvidenceOutcome::Kind::Misbehaviour && ctx.allowance->note_invalid_item()) {
    ctx.ban("it sent too much invalid evidence");
  }
}

// Sends no request of its own: it records the tip where the peer's report, the connection and the
// sync state each keep it.
void on_tip_notice(LoopContext& ctx, const wire::msg::TipNotice& m) {
  ctx.peer->set_report({1, m.tip});
  const chain::AnnouncedTip tip{m.tip, m.finality};
  ctx.state.announced_tip = tip;
  presync_peer_tip(ctx.state.sync, tip);
}

std::vector<TimedAddr> timed(const std::vector<wire::PeerAddr>& addrs) {
  std::vector<TimedAddr> out;
  out.reserve(addrs.size());
  for (const wire::PeerAddr& a : addrs) out.emplace_back(a.addr, a.extra);
  return out;
}

void on_addrs(LoopContext& ctx, const wire::msg::Addr& m) {
  if (ctx.peer->relay_client) return;
  const uint64_t now = ctx.node.now();
  auto& book = ctx.services.address_book;
  // The answer to a GetAddr goes to the address book at any length and is not relayed. Any other
  // list must be short and paid for, and its fresh part is passed on.
  if (ctx.state.addrs_asked) {
    if (book)
      book->with_lock([&](AddrBook& b) { (void)b.add_advertised(timed(m.addrs), ctx.peer->address(), now); });
  } else if (m.addrs.size() <= kUnaskedAddrs) {
    bool tokens = true;
    // One token is taken for each address. The first refusal drops the whole list, and tokens
    // already taken stay spent.
    for (std::size_t i = 0; i < m.addrs.size() && tokens; ++i)
      tokens = ctx.allowance->take_token(PeerAllowance::UnaskedAddresses, ctx.mono_now());
    if (tokens) {
      if (book)
        book->with_lock(
            [&](AddrBook& b) { (void)b.add_advertised(timed(m.addrs), ctx.peer->address(), now); });
      // Fresh means within 600 seconds of now on either side, subtracted in the order that cannot
      // wrap: at 1,000 the times 400 and 1,600 pass, 399 does not.
      std::vector<wire::PeerAddr> fresh;
      for (const wire::PeerAddr& a : m.addrs)
        if ((a.extra >= now ? a.extra - now : now - a.extra) <= kFreshAddr) fresh.push_back(a);
      ctx.node.relay_addresses(fresh, ctx.peer_id);
    }
  }
  // One request covers one answer; the next list is treated as unasked.
  ctx.state.addrs_asked = false;
}

bool inbound_node(const LoopContext& ctx) { return ctx.peer->inbound && !ctx.peer->client; }

void on_listen_port(LoopContext& ctx, uint16_t port) {
  // Only the first notice of a connection counts.
  if (!inbound_node(ctx) || ctx.state.listen_port_received) return;
  ctx.state.listen_port_received = true;
  // The host is derived from the connection's own address; the message supplies nothing but the
  // port.
  wire::SocketAddr at = allowance_key(ctx.peer->address(), true);
  at.port = port;
  const uint64_t now = ctx.node.now();
  if (auto& book = ctx.services.address_book)
    book->with_lock([&](AddrBook& b) { (void)b.add({{at, now}}, ctx.peer->address(), now); });
  ctx.node.relay_addresses({wire::PeerAddr{at, now}}, ctx.peer_id);
}

void on_stats_sample(LoopContext& ctx, const wire::msg::StatsToken& m) {
  if (!ctx.peer->inbound || ctx.peer->relay_client) return;
  const uint64_t now = ctx.node.now();
  // Whole days of 86,400 seconds: 86,399 is day 0 and 86,400 is day 1. A second sample on the same
  // day is ignored.
  if (ctx.state.sample_day == now / kDay) return;
  ctx.state.sample_day = now / kDay;
  if (!ctx.services.stats_collector) return;
  ctx.services.stats_collector->observe(netstats::ip_of(allowance_key(ctx.peer->address(), true)), m.token,
                                        m.version, now);
  // Kept so that on_check_reachable can report a reached port under the same token.
  ctx.state.sample_token = m.token;
}

void on_check_reachable(LoopContext& ctx, uint16_t port) {
  if (!inbound_node(ctx) || !ctx.services.stats_collector || !ctx.services.check_reachable) return;
  const uint64_t now = ctx.node.now();
  if (ctx.state.last_check_answered != 0 && now - ctx.state.last_check_answered < kCheckEvery) return;
  // 0 means that no check was answered yet, so a clock reading of 0 is stored as 1. It is set
  // before the check runs, so one without a verdict also uses up the ten minutes.
  ctx.state.last_check_answered = now == 0 ? 1 : now;
  wire::SocketAddr at = allowance_key(ctx.peer->address(), true);
  at.port = port;
  const std::optional<bool> reached = ctx.services.check_reachable(at);
  // No verdict means no reply; the peer's own timer then gives the check up.
  if (!reached) return;
  if (!ctx.send(wire::Message(wire::msg::ReachableReply{*reached}))) return;
  if (*reached && ctx.state.sample_token)
    ctx.services.stats_collector->observe_reachable(netstats::ip_of(at), *ctx.state.sample_token, now);
}

// A header answer counts only for the pending request, by id and kind;
// the request it answered, taken out of the state.
template <class Answer>
std::optional<SyncRequest> matches_pending(LoopContext& ctx, const Answer& a, bool proofs) {
  auto& pending = ctx.state.sync.pending;
  // An answer with the wrong id or kind leaves the request pending and its timeout running.
  if (!pending || pending->request_id != a.request_id || pending->proofs != proofs) return std::nullopt;
  std::optional<SyncRequest> r = std::move(pending);
  // Moving from an optional leaves it engaged, so it must be emptied explicitly.
  pending.reset();
  return r;
}

// The same test as matches_pending, without taking the request. The timers run before dispatch,
// and an answer that arrives late must not be timed out just before it is handled.
bool answers_pending(const SyncState& s, const wire::Message& m) {
  if (!s.pending) return false;
  if (const auto* h = m.get<wire::msg::Headers>())
    return !s.pending->proofs && h->request_id == s.pending->request_id;
  if (const auto* h = m.get<wire::msg::ProvenHeaders>())
    return s.pending->proofs && h->request_id == s.pending->request_id;
  return false;
}

void resend_header_request(LoopContext& ctx) {
  // The caller must have checked that a request is pending.
  SyncRequest& r = *ctx.state.sync.pending;
  // With a new id, a late answer to the earlier sending no longer matches.
  r.request_id = ctx.state.sync.take_request_id();
  r.sent = ctx.mono_now();
  ++r.retries;
  if (r.proofs)
    ctx.send(wire::Message(wire::msg::GetProvenHeaders{r.request_id, r.locator}));
  else
    ctx.send(wire::Message(wire::msg::GetHeaders{r.request_id, r.locator}));
}

}  // namespace

LoopContext::LoopContext(Connections& n, uint64_t id, std::shared_ptr<Peer> p, const DispatchServices& s,
                         std::shared_ptr<PeerAllowance> a)
    : net(n), node(n.node()), peer_id(id), peer(std::move(p)), services(s), allowance(std::move(a)) {}

Instant LoopContext::mono_now() {
  // Steady unless a clock is supplied, so stalls and header timeouts do not shift when the system
  // time is set.
  return services.mono_clock ? services.mono_clock() : std::chrono::steady_clock::now();
}

bool LoopContext::send(const wire::Message& m) {
  if (ending) return false;
  // A failed send marks the connection as ending, so a handler with nothing left to do may ignore
  // the result. Later sends return at once.
  if (!peer->send(m, net.magic())) {
    ending = true;
    return false;
  }
  return true;
}

void LoopContext::ban(std::string_view reason) {
  // ban_peer works without a context, so the flag that stops this loop is set here.
  ban_peer(net, *peer, reason);
  ending = true;
}

void LoopContext::ban_for_bad_proof() {
  net.ban_for_bad_proof(*peer);
  ending = true;
}

void LoopContext::raise_presync_height(uint64_t height) { raise_proven_height(node, height); }

std::vector<BlockId> LoopContext::claim_blocks(const std::vector<BlockId>& ids) {
  const Instant now = mono_now();
  return node.block_download.with_lock([&](BlockDownload& d) { return d.claim(peer_id, ids, now); });
}

void LoopContext::park(bool parked) {
  node.block_download.with_lock([&](BlockDownload& d) {
    if (parked)
      d.park(peer_id);
    else
      d.unpark(peer_id);
  });
}

SyncLink::PresyncSlot LoopContext::begin_presync() {
  // A charge of 0 uses nothing up and only asks whether the allowance is already spent.
  if (!allowance->charge_unproven_headers(node.now(), 0)) return PresyncSlot::Spent;
  // Beginning again while holding a slot does not count the connection twice.
  if (holds_presync_slot_) return PresyncSlot::Taken;
  const Bytes group = admission_group(IpAddr::of(peer->address()));
  const bool taken = node.presync_groups.with_lock([&](std::map<Bytes, uint32_t>& groups) {
    // A group without an entry is created at 0, so the first connection of a group needs no
    // special case.
    uint32_t& running = groups[group];
    if (running >= kPresyncsPerGroup) return false;
    ++running;
    return true;
  });
  if (!taken) return PresyncSlot::GroupFull;
  // Set only after the count was raised, so end_presync gives back no slot that was not taken.
  holds_presync_slot_ = true;
  return PresyncSlot::Taken;
}

bool LoopContext::end_presync(uint64_t unproven) {
  if (holds_presync_slot_) {
    // Cleared first, so a second call cannot give back a slot that another connection of the group
    // holds.
    holds_presync_slot_ = false;
    // Worked out again from the peer's address; it must be the same key that begin_presync counted
    // under.
    const Bytes group = admission_group(IpAddr::of(peer->address()));
    node.presync_groups.with_lock([&](std::map<Bytes, uint32_t>& groups) {
      auto it = groups.find(group);
      if (it == groups.end()) return;
      // An entry that falls to 0 is removed, so the map does not grow with groups that have no
      // presync left.
      if (--it->second == 0) groups.erase(it);
    });
  }
  // The headers are charged whether or not a slot was held.
  return allowance->charge_unproven_headers(node.now(), unproven);
}

void drop_in_flight(LoopContext& ctx) {
  // The connection's own list and its claims in the shared table are dropped together; otherwise
  // the two would disagree on who fetches a block.
  ctx.state.sync.in_flight.clear();
  if (ctx.node.block_download.with_lock([&](BlockDownload& d) { return d.release(ctx.peer_id); }))
    wake_parked(ctx.node, ctx.net.magic());
}

void wake_parked(Node& node, uint32_t magic) {
  // The parked list is taken under the download lock and the peers are looked up under their own
  // afterwards, so the two locks are not nested here. An id whose peer has left is skipped.
  const std::vector<uint64_t> ids =
      node.block_download.with_lock([](BlockDownload& d) { return d.take_parked(); });
  if (ids.empty()) return;
  std::vector<std::shared_ptr<PeerHandle>> peers = node.peers.with_lock([&](const PeerTable& t) {
    std::vector<std::shared_ptr<PeerHandle>> out;
    for (uint64_t id : ids)
      if (auto it = t.find(id); it != t.end()) out.push_back(it->second);
    return out;
  });
  // The ping makes the remote side send a pong, and that message makes the parked connection's own
  // loop run its timers, the last of which resumes sync. No thread has to touch another
  // connection's state.
  auto ping = wire::Message(wire::msg::Ping{0}).encode(magic);
  if (!ping) return;
  for (const auto& p : peers) p->send_frame(*ping);
}

void ban_peer(Connections& net, const Peer& peer, std::string_view reason) {
  // The setting decides only whether the log shows the address; the ban is the same. The reason is
  // printed with its length because a string_view need not end in a null.
  if (net.node().show_peer_addresses.load())
    std::fprintf(stderr, "banning %s for 10 minutes: %.*s\n", peer.address().to_string().c_str(),
                 static_cast<int>(reason.size()), reason.data());
  else
    std::fprintf(stderr, "banning a peer for 10 minutes: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
  net.ban(ban_key_of(peer), kBanSecs);
}

// A false result tells the loop to close: either a send failed or a dial made for one purpose is
// done.
bool start_connection(LoopContext& ctx, transport::EncryptedReceiver& in) {
  if (auto notice = tip_ffg_message(ctx.node); notice && !ctx.send(wire::Message(*notice))) return false;
  const Peer& p = *ctx.peer;
  if (!p.inbound && !p.client) {
    const uint64_t now = ctx.node.now();
    DialSets* sets = ctx.services.dial_sets.get();
    // Reachability checks need a peer on this node's protocol version that was dialled at a seed
    // address.
    ctx.state.checks_allowed = p.protocol == wire::PROTOCOL_VERSION && sets && sets->is_seed(p.address());
    if (auto& book = ctx.services.address_book)
      book->with_lock([&](AddrBook& b) { b.mark_good(p.address(), now); });
    const bool stats_dial = sets && sets->take_stats_dial(p.address());
    bool sampled = false;
    DayToken* reporter = ctx.services.stats_reporter.get();
    if (ctx.state.checks_allowed && reporter && reporter->should_send(p.address(), now)) {
      if (auto token = reporter->token(now)) {
        const std::string& v = token->second;
        if (!ctx.send(wire::Message(wire::msg::StatsToken{token->first, Bytes(v.begin(), v.end())})))
          return false;
        sampled = true;
        if (stats_dial) {
          probe_exchange(ctx, in);
          return false;
        }
        // An ordinary connection marks the sample at once; only the probe waits for a pong first.
        reporter->mark_sent(p.address(), now);
      }
    }
    // A statistics dial that had no sample to send has nothing left to do.
    if (stats_dial && !sampled) return false;
    // A feeler ends here, after the address was marked good above.
    if (sets && sets->take_feeler(p.address())) return false;
    if (!ctx.send(wire::Message(wire::msg::GetAddr{}))) return false;
    // Makes on_addrs take the next list as the answer to this request.
    ctx.state.addrs_asked = true;
    if (ctx.state.checks_allowed) maybe_ask_reachability(ctx);
  }
  // An address that spent its allowance of unproven headers is asked for
  // none until its window has passed.
  if (ctx.allowance->charge_unproven_headers(ctx.node.now(), 0)) start_header_sync(ctx);
  return !ctx.ending;
}

// Runs for each message before it is dispatched. The message itself serves only to tell whether it
// answers the pending header request.
void run_timers(LoopContext& ctx, const wire::Message& m) {
  ConnectionState& st = ctx.state;
  SyncState& s = st.sync;
  const uint64_t now = ctx.node.now();
  const Instant mono = ctx.mono_now();
  // 4. Reachability follow-up.
  if (st.checks_allowed) {
    // The min keeps a clock that stepped back from wrapping: asked at 100 and now 90 gives 0, not
    // a huge age.
    if (st.pending_check && now - std::min(now, st.pending_check->asked) >= kCheckWait) {
      const Family f = family_of(*ctx.peer);
      const uint16_t port = listen_port(ctx, f);
      // No answer came from this peer, but the port is still announced if the node already holds
      // it to be reachable.
      if (port != 0 && port == st.pending_check->port && ctx.node.port_reachable(f))
        ctx.send(wire::Message(wire::msg::ListenPort{port}));
      st.pending_check.reset();
    } else if (!st.pending_check && now - std::min(now, st.last_check_asked) >= kCheckEvery) {
      maybe_ask_reachability(ctx);
    }
  }
  // 5. Blocks in flight without progress.
  if (!s.in_flight.empty() && mono - s.last_progress >= kStall) {
    // Released before the restart, so other connections can claim the blocks and the new sync
    // starts with an empty flight.
    drop_in_flight(ctx);
    restart_sync(ctx);
  }
  // 6. A header request left unanswered.
  if (s.pending && !answers_pending(s, m) && mono - s.pending->sent >= kHeaderTimeout) {
    // Outside a presync the first timeout restarts sync. Within one the request is sent again
    // until its retries reach 3.
    if (!s.presync || s.pending->retries >= kHeaderRetries)
      restart_sync(ctx);
    else
      resend_header_request(ctx);
  }
  // 7. A presync gone idle.
  if (s.presync && presync_idle(s, now)) {
    drop_in_flight(ctx);
    restart_sync(ctx);
  }
  // 8. Wanted blocks whose time came.
  if (std::vector<BlockId> due = s.wanted.take_due(mono); !due.empty())
    ask_blocks(ctx, unknown_ids(ctx, due, false));
  // 9. Parked on blocks other peers fetch: whether they came, or their
  // peer dropped out or stalled.
  if (s.parked && s.in_flight.empty() && !s.pending && !ctx.ending) drive_sync(ctx);
}

void dispatch(LoopContext& ctx, const wire::Message& m) {
  const uint8_t kind = m.kind();
  // Kinds that the node serves go to serve_request and never reach the visitor. A type without a
  // branch below is ignored.
  if (serving::is_served_kind(kind)) return serve_request(ctx, m);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, wire::msg::Hello>) {
          ctx.end();
        } else if constexpr (std::is_same_v<T, wire::msg::TxInventory>) {
          on_block_ids(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::Block>) {
          on_block(ctx, v.block);
        } else if constexpr (std::is_same_v<T, wire::msg::Tx>) {
          on_tx(ctx, v.tx);
        } else if constexpr (std::is_same_v<T, wire::msg::Ping>) {
          ctx.send(wire::Message(wire::msg::Pong{v.nonce}));
        } else if constexpr (std::is_same_v<T, wire::msg::Vote>) {
          on_vote(ctx, v.vote);
        } else if constexpr (std::is_same_v<T, wire::msg::Headers>) {
          // Headers that answer no pending request are dropped.
          if (matches_pending(ctx, v, false)) handle_headers(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::ProvenHeaders>) {
          if (auto r = matches_pending(ctx, v, true)) handle_proven_headers(ctx, v, *r);
        } else if constexpr (std::is_same_v<T, wire::msg::TipNotice>) {
          on_tip_notice(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::FinalityVote>) {
          on_finality_vote(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::Evidence>) {
          on_evidence(ctx, v.evidence);
        } else if constexpr (std::is_same_v<T, wire::msg::Addr>) {
          on_addrs(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::ListenPort>) {
          on_listen_port(ctx, v.port);
        } else if constexpr (std::is_same_v<T, wire::msg::StatsToken>) {
          on_stats_sample(ctx, v);
        } else if constexpr (std::is_same_v<T, wire::msg::CheckReachable>) {
          on_check_reachable(ctx, v.port);
        } else if constexpr (std::is_same_v<T, wire::msg::ReachableReply>) {
          record_reach_answer(ctx, v.reachable);
        }
      },
      m.value);
}

MessageLoop message_loop(DispatchServices services) {
  // The returned function shares ownership of the services, so they live as long as any copy of
  // it.
  auto shared = std::make_shared<const DispatchServices>(std::move(services));
  return [shared](Connections& net, uint64_t peer_id, const std::shared_ptr<Peer>& peer,
                  transport::EncryptedReceiver& in) {
    Node& node = net.node();
    // The allowance is looked up by a key made from the address, not by peer id, so the limits go
    // with the address.
    const wire::SocketAddr key = allowance_key(peer->address(), peer->inbound);
    auto allowance = node.allowances.with_lock([&](AllowanceTable& t) {
      return t.acquire(key, shared->mono_clock ? shared->mono_clock() : std::chrono::steady_clock::now(),
                       node.now());
    });
    LoopContext ctx(net, peer_id, peer, *shared, std::move(allowance));
    // However the connection ends, its blocks go back to the others.
    struct Release {
      LoopContext& ctx;
      ~Release() {
        drop_presync(ctx);
        drop_in_flight(ctx);
      }
    } release{ctx};
    // The release guard already exists at this point, so a connection that ends during its opening
    // gives its blocks back too.
    if (!start_connection(ctx, in)) return;
    while (!ctx.ending) {
      auto m = read_message(in, net.magic(), kMessageLimit, peer->protocol);
      if (!m) return;
      // The queue can be closed from elsewhere, as when the writer fails or maintenance
      // disconnects the peer; a message already read is then discarded.
      if (peer->queue.closed()) return;
      // Holds the time of the latest message, whatever its name says. The maintenance pass
      // measures a peer's silence from it.
      peer->connected_at.store(node.now());
      run_timers(ctx, *m);
      // A timer can end the connection, for instance through a failed send; the message is then
      // left unhandled.
      if (ctx.ending) return;
      dispatch(ctx, *m);
    }
  };
}

}  // namespace tallwick::node
