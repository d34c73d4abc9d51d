/*
 * Weighs our tip against the final checkpoint, the pooled votes and the tips that peers report.
 * The peer measures copy the reports under the peer table's lock, release it, and only then take
 * the chain lock to place each reported tip, so the two locks are not held together. signing_check
 * combines these measures into one code; each takes its own locks, so the figures come from
 * successive moments and not from one snapshot.
 */
#include "components/node/services/tip_services.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/checked.h"
#include "components/node/services/node.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/sync/sync_plan.h"

namespace tallwick::node {

namespace {

constexpr uint64_t kNearTip = 7;
constexpr uint64_t kFarForkDepth = 6;
constexpr uint64_t kWalkSlack = 64;
constexpr uint64_t kMaxWalk = 4'096;
constexpr uint64_t kSettledGroups = 3;

struct PeerCopy {
  Hash32 node_key{};
  wire::SocketAddr address;
  TipReport report;
};

// The reports of the live peers whose flag is set, in table order; with
// `stop_at_silent`, the visit ends at the first live peer without a report.
std::vector<PeerCopy> peer_reports(Node& node, bool stop_at_silent) {
  std::vector<PeerCopy> out;
  Guarded<PeerTable>::Lock peers(node.peers);
  for (const auto& [handle, peer] : *peers) {
    if (!peer || !peer->live()) continue;
    const auto report = peer->report();
    if (!report) {
      // The table is ordered by handle, so one silent peer hides those with higher handles from
      // the agreement counts. A report with flag 0 does not end the visit; it is merely left out.
      if (stop_at_silent) break;
      continue;
    }
    if (report->flag != 0) out.push_back({peer->node_key(), peer->address(), *report});
  }
  return out;
}

std::vector<Hash32> known_keys(Node& node) {
  return node.known_node_keys.with_lock([](const std::vector<Hash32>& keys) { return keys; });
}

bool near_tip(const chain::Chain& c, const BlockId& id) {
  const auto& active = c.active();
  // Clamped, since on a chain shorter than seven blocks the search would otherwise start before
  // begin(). With the tip at height 30 it covers heights 24 to 30.
  const std::size_t n = std::min<std::size_t>(kNearTip, active.size());
  return std::find(active.end() - static_cast<std::ptrdiff_t>(n), active.end(), id) != active.end();
}

// Whether the reported tip leaves our chain too deep, or cannot be placed.
bool far_from_tip(const chain::Chain& c, const BlockId& id) {
  const chain::IndexEntry* e = c.index_entry(id);
  // An id without an index entry does not count as far. Only a known block whose ancestry breaks
  // off, or outlasts the walk limit, is far for want of a place.
  if (!e) return false;
  if (c.is_on_active_chain(id)) return false;
  const uint64_t tip_h = c.tip_height();
  // A side block at height 130 against our tip at 100 may walk 30 + 64 = 94 parents; one at or
  // below our tip gets 64.
  const uint64_t limit = std::min(saturating::sub(e->height, tip_h) + kWalkSlack, kMaxWalk);
  BlockId at = id;
  for (uint64_t steps = 0; steps < limit; ++steps) {
    const chain::IndexEntry* cur = c.index_entry(at);
    if (!cur || cur->height == 0) return true;
    at = cur->parent();
    const chain::IndexEntry* parent = c.index_entry(at);
    if (!parent) return true;
    // The first active ancestor is the fork point. Under a tip at 30, a fork at 23 gives 7 > 6 and
    // is far, while one at 24 gives 6 and is not.
    if (c.is_on_active_chain(at)) return tip_h - std::min(tip_h, parent->height) > kFarForkDepth;
  }
  return true;
}

}  // namespace

Bytes discovery_group(const wire::SocketAddr& a) {
  const auto& o = a.octets;
  const bool mapped = a.family == wire::SocketAddr::Family::V6 &&
                      std::all_of(o.begin(), o.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      o[10] == 0xff && o[11] == 0xff;
  if (a.family == wire::SocketAddr::Family::V4) return {4, o[0], o[1]};
  if (mapped) return {4, o[12], o[13]};
  return {6, o[0], o[1], o[2], o[3]};
}

std::vector<consensus::Vote> tip_votes(Node& node) {
  // The chain lock is released before the pool is locked, so the tip may move in between; the
  // votes returned still all belong to the one id read here.
  const BlockId tip = node.chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  std::vector<consensus::Vote> out;
  Guarded<Node::VotePool>::Lock pool(node.vote_pool);
  for (auto it = pool->lower_bound({tip, consensus::OutPoint{}}); it != pool->end() && it->first.first == tip;
       ++it)
    out.push_back(it->second);
  return out;
}

bool reached_param_height(Node& node) {
  // The active chain includes height 0, so its size is the height of the next block: with a format
  // height of 10, a tip at 9 already answers true.
  return node.chain.with_lock(
      [](const chain::Chain& c) { return c.active().size() >= c.params().format5_height; });
}

uint64_t final_height(Node& node) {
  Guarded<chain::Chain>::Lock c(node.chain);
  const auto f = chain::final_height(*c);
  return f ? *f : 0;
}

bool check_finality_gap(Node& node) {
  if (node.finality_gap_latch.load()) return true;
  uint64_t final_h = 0, tip_h = 0, limit = 0;
  {
    Guarded<chain::Chain>::Lock c(node.chain);
    const auto f = chain::final_height(*c);
    if (!f) return false;
    final_h = *f;
    tip_h = c->tip_height();
    limit = c->params().reorg_depth_limit;
  }
  if (final_h == 0) return false;
  // With the final height at 40 and a limit of 60, a height of 100 leaves a gap of 60 and no
  // alarm; 101 leaves 61 and sets the latch.
  const uint64_t gap = saturating::sub(std::max(tip_h, node.highest_height_heard.load()), final_h);
  if (gap <= limit) return false;
  node.finality_gap_latch.store(true);
  return true;
}

namespace {
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t seen = a.load();
  // A failed exchange reloads `seen`, so the loop ends once v is stored or another thread has
  // stored something at least as high.
  while (seen < v && !a.compare_exchange_weak(seen, v)) {
  }
}
}  // namespace

void raise_proven_height(Node& node, uint64_t height) {
  raise_to(node.presync_height, height);
  raise_to(node.highest_height_heard, height);
}

std::optional<wire::msg::TipNotice> tip_ffg_message(Node& node) {
  Guarded<chain::Chain>::Lock c(node.chain);
  const auto next = chain::ffg_state_next_epoch(*c);
  if (!next) return std::nullopt;
  return wire::msg::TipNotice{c->tip(), next->checkpoint.epoch};
}

bool peer_on_far_fork(Node& node) {
  // Silent peers are skipped here instead of ending the visit, so a fork reported further along
  // the table is still found.
  const auto reports = peer_reports(node, false);
  Guarded<chain::Chain>::Lock c(node.chain);
  return std::any_of(reports.begin(), reports.end(),
                     [&](const PeerCopy& p) { return far_from_tip(*c, p.report.tip); });
}

uint64_t agreeing_peer_groups(Node& node) {
  const auto reports = peer_reports(node, true);
  std::set<Bytes> groups;
  Guarded<chain::Chain>::Lock c(node.chain);
  for (const PeerCopy& p : reports)
    if (near_tip(*c, p.report.tip)) groups.insert(discovery_group(p.address));
  return groups.size();
}

uint64_t agreeing_known_keys(Node& node) {
  const auto known = known_keys(node);
  if (known.empty()) return 0;
  const auto reports = peer_reports(node, true);
  std::set<Hash32> keys;
  Guarded<chain::Chain>::Lock c(node.chain);
  for (const PeerCopy& p : reports)
    if (std::find(known.begin(), known.end(), p.node_key) != known.end() && near_tip(*c, p.report.tip))
      keys.insert(p.node_key);
  return keys.size();
}

uint64_t connected_known_keys(Node& node) {
  const auto known = known_keys(node);
  std::set<Hash32> keys;
  Guarded<PeerTable>::Lock peers(node.peers);
  for (const auto& [handle, peer] : *peers)
    if (peer && peer->live() && std::find(known.begin(), known.end(), peer->node_key()) != known.end())
      keys.insert(peer->node_key());
  return keys.size();
}

SigningCheck signing_check(Node& node, bool a, bool b, bool c) {
  using Code = SigningCheck::Code;
  const bool regtest = node.params().network == common::Network::Regtest;
  const bool eligible = a && (!regtest || node.regtest_switch);
  if (!eligible) return {b ? Code::Unchanged : Code::Settled};
  if (b) return {c && peer_on_far_fork(node) ? Code::FarForkSigning : Code::Unchanged};
  const uint64_t g = agreeing_peer_groups(node);
  // Four agreeing groups settle the matter before forks are looked at. Below that, a far fork
  // outranks agreeing known keys, so the order of these tests is part of the decision.
  if (g > kSettledGroups) return {Code::Settled};
  const uint64_t k = agreeing_known_keys(node);
  if (peer_on_far_fork(node)) return {Code::FarForkPending};
  if (k > 1) return {Code::KnownKeysAgree};
  return {Code::Pending, g, k};
}

}  // namespace tallwick::node
