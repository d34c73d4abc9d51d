/*
 * Runs a periodic pass over the connected peers from a background thread. A pass takes a snapshot
 * of the peers, pings those heard from recently and disconnects the others, then encodes the pool
 * contents once and queues the same frames to each pinged peer. The stop flag and the pass counter
 * share one mutex, which is not held while a pass runs.
 */
#include "components/node/peers/maintenance.h"

#include <algorithm>

#include "components/node/services/random_source.h"
#include "components/node/services/tip_services.h"
#include "components/node/store/ffg_store.h"
#include "components/wire/message.h"

namespace tallwick::node::maintenance {

namespace {

void add_frame(std::vector<Bytes>& out, const wire::Message& m, uint32_t magic) {
  // An item that fails to encode is skipped, so it does not cost the pass its other frames.
  if (auto f = m.encode(magic)) out.push_back(std::move(*f));
}

// Finality as the evidence selection reads it; off when the tip's state
// cannot be read.
std::pair<bool, uint64_t> tip_finality(chain::Chain& c) {
  auto state = chain::tip_ffg_state(c);
  if (!state || !(*state)->finality_since) return {false, 0};
  const uint64_t since = *(*state)->finality_since;
  // One below the stored value, with 0 kept at 0 instead of wrapping: 5 gives 4, 0 gives 0.
  return {true, since == 0 ? 0 : since - 1};
}

}  // namespace

PoolFrames pool_frames(Node& node, uint32_t magic, std::optional<uint64_t> r_votes,
                       std::optional<uint64_t> r_evidence) {
  PoolFrames out;
  // Votes on the tip lead the list unrotated, so a peer's budget cuts into the later lists before
  // these.
  for (const consensus::Vote& v : tip_votes(node)) add_frame(out.frames, wire::msg::Vote{v}, magic);

  auto finality = node.attestation_pool.with_lock([](AttestationPool& p) { return p.all_votes(); });
  if (r_votes) rotate_left(finality, *r_votes);
  for (auto& [att, key] : finality)
    add_frame(out.frames, wire::msg::FinalityVote{std::move(att), key}, magic);

  auto evidence = node.chain.with_lock([&](chain::Chain& c) {
    // Finality is read and evidence selected under one hold of the chain lock, so the tip cannot
    // move in between.
    const std::pair<bool, uint64_t> finality = tip_finality(c);
    return node.evidence_pool.with_lock([&](EvidencePool& p) {
      return p.select_burning([](const BlsKey48&) { return true; }, finality.first, finality.second,
                              kEvidencePerPass);
    });
  });
  if (r_evidence) rotate_left(evidence, *r_evidence);
  for (auto& e : evidence) add_frame(out.frames, wire::msg::Evidence{std::move(e)}, magic);
  return out;
}

std::size_t send_within_budget(Peer& peer, const std::vector<Bytes>& frames) {
  const uint64_t held = peer.queue.queued_bytes();
  // Also keeps the subtraction below from wrapping. With 1 MiB held, 3 MiB may still be queued.
  if (held >= kPassBudget) return 0;
  const uint64_t budget = kPassBudget - held;
  uint64_t sent = 0;
  std::size_t n = 0;
  for (const Bytes& f : frames) {
    // Stops at the first frame that does not fit, even if a later one would, so what is queued is
    // an unbroken run from the front.
    if (sent + f.size() > budget) break;
    if (peer.queue.try_push(f) != PeerSendQueue::Pushed::Queued) break;
    sent += f.size();
    ++n;
  }
  return n;
}

void run_pass(Connections& conns, uint64_t now, std::optional<uint64_t> r_votes,
              std::optional<uint64_t> r_evidence) {
  std::vector<std::shared_ptr<Peer>> peers;
  // A peer can leave between the snapshot and the lookup; its id then finds nothing and is
  // skipped.
  for (const PeerInfo& info : conns.peer_snapshot())
    if (auto p = conns.peer(info.id)) peers.push_back(std::move(p));
  auto ping = wire::Message(wire::msg::Ping{now}).encode(conns.magic());
  if (!ping) return;
  std::vector<std::shared_ptr<Peer>> live;
  for (const auto& p : peers) {
    const uint64_t last = p->connected_at.load();
    // A time ahead of now counts as age 0 instead of wrapping to a huge one.
    const uint64_t age = now > last ? now - last : 0;
    if (age <= kLiveSecs) {
      // A peer that does not take the ping gets no pool frames either.
      if (p->send_frame(*ping)) live.push_back(p);
    } else {
      p->disconnect();
    }
  }
  const PoolFrames pools = pool_frames(conns.node(), conns.magic(), r_votes, r_evidence);
  if (pools.frames.empty()) return;
  for (const auto& p : live) send_within_budget(*p, pools.frames);
}

Thread::Thread(std::shared_ptr<Connections> conns, std::chrono::milliseconds period, Now now)
    : conns_(std::move(conns)),
      period_(period),
      now_(now ? std::move(now) : Now([this] { return conns_->node().now(); })) {
  thread_ = std::thread([this] { loop(); });
}

void Thread::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the loop cannot miss it between testing the flag and going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t Thread::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Thread::loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // True only when stopping; a timeout gives false and leads to a pass, so the first pass
      // comes one period after the start.
      if (cv_.wait_for(lock, period_, [&] { return stopping_; })) return;
    }
    if (conns_->stopping()) return;
    run_pass(*conns_, now_(), random_u64(os_random), random_u64(os_random));
    std::lock_guard lock(mu_);
    ++passes_;
  }
}

}  // namespace tallwick::node::maintenance
