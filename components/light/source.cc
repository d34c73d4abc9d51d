/*
 * Connects to the configured nodes, syncs block headers from them into the header store, and finds
 * a summary of the tip that several nodes agree on. sync_headers and refresh_tip_summary call
 * connections, which drops closed peers and opens new ones, and then talk to a copy of the peer
 * list. Peers that fail are held back for a time; those that answer wrongly go into a separate
 * list that connections doesn't age out. Shared state sits behind separate locks, and network
 * requests run with none held.
 */
#include "components/light/source.h"

#include <algorithm>

namespace tallwick::light {

namespace msg = wire::msg;

uint64_t protocol_30_height(const Params& params) {
  // The first height of format-5 headers, which protocol-29 nodes cannot carry.
  return params.format5_height;
}

// Copies the values by position without checking them, so callers run within_bounds before using
// the result.
TipSummary TipSummary::of(const msg::Status& s) {
  TipSummary t;
  t.tip = s.tip;
  t.height = s.values[0];
  t.amounts = {s.values[1], s.values[2], s.values[3]};
  t.count = s.values[4];
  t.flag = s.flag;
  t.pair = s.extra;
  return t;
}

bool TipSummary::within_bounds() const {
  for (uint64_t a : amounts)
    if (a > kMaxSupplyUnits) return false;
  // A count above zero needs the flag. In the pair below, the second number can't exceed the
  // first: (7, 5) passes, (5, 7) doesn't.
  if (count > kMaxSummaryCount || (count != 0 && !flag)) return false;
  if (pair && (pair->first > kMaxSupplyUnits || pair->first < pair->second)) return false;
  return true;
}

LightSource::LightSource(HeaderStore store, const std::vector<wire::SocketAddr>& addresses, Now now)
    : params_(&store.params()), now_(std::move(now)), store_(locks::kStore, std::move(store)) {
  configured_.with_lock([&](std::vector<ConfiguredNode>& c) {
    // Here the address text doubles as the name, and node keys are pinned by name.
    for (const wire::SocketAddr& a : addresses) c.push_back({a.to_string(), a});
  });
  next_request_id_ = peer::random_nonce();
  network_magic_ = wire::magic_from_bytes(params_->magic);
}

LightSource::~LightSource() {
  // Close every connection first, so that the readers end together.
  for (const auto& p : nodes()) p->close();
}

// Forgets both the pinned and the newly shown keys of names not in the list. If the store fails,
// the newly shown ones are left alone.
LightResult<void> LightSource::prune_node_keys(std::span<const std::string> names) {
  TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.retain_node_keys(names); }));
  key_changed_.with_lock([&](std::map<std::string, Hash32>& k) {
    std::erase_if(
        k, [&](const auto& e) { return std::find(names.begin(), names.end(), e.first) == names.end(); });
  });
  return {};
}

// Returns a copy of the handles, so callers can wait on the network without the lock, and a peer
// dropped meanwhile stays alive until they are done.
std::vector<std::shared_ptr<LightPeer>> LightSource::nodes() {
  return connected_.with_lock([](std::vector<std::shared_ptr<LightPeer>>& c) { return c; });
}

void LightSource::record_dropped(const wire::SocketAddr& a, bool bad) {
  const SteadyTime t = now_();
  (bad ? dropped_bad_ : dropped_failed_).with_lock([&](std::map<wire::SocketAddr, SteadyTime>& m) {
    m[a] = t;
  });
}

void LightSource::drop_node(const std::shared_ptr<LightPeer>& peer, bool bad_answer) {
  peer->close();
  connected_.with_lock([&](std::vector<std::shared_ptr<LightPeer>>& c) { std::erase(c, peer); });
  record_dropped(peer->address(), bad_answer);
}

LightError LightSource::no_node_error() {
  const bool changed = key_changed_.with_lock([](std::map<std::string, Hash32>& k) { return !k.empty(); });
  if (!changed)
    return LightError::network("no Tallwick node is reachable; check the node addresses in Settings");
  return LightError::network(
      "a node you use shows a different key than before, so it isn't used (someone may be in between); see "
      "the "
      "Node tab");
}

void LightSource::set_node_addresses(std::vector<ConfiguredNode> list) {
  std::vector<std::shared_ptr<LightPeer>> removed;
  {
    Guarded<std::map<wire::SocketAddr, std::string>>::Lock names(connected_names_);
    // Connections are kept or closed by node name: an address whose name has left the list goes
    // from connected_names_, and then its peer goes as well.
    std::erase_if(*names, [&](const auto& e) {
      return std::none_of(list.begin(), list.end(),
                          [&](const ConfiguredNode& n) { return n.name == e.second; });
    });
    Guarded<std::vector<std::shared_ptr<LightPeer>>>::Lock conn(connected_);
    for (auto it = conn->begin(); it != conn->end();) {
      if (!names->contains((*it)->address())) {
        removed.push_back(std::move(*it));
        it = conn->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the locks; the last handle joins its reader.
  for (const auto& p : removed) p->close();
  removed.clear();
  last_sync_.with_lock([](std::optional<SteadyTime>& t) { t.reset(); });
  configured_.with_lock([&](std::vector<ConfiguredNode>& c) { c = std::move(list); });
}

// Removes closed or outdated peers first, then goes through the configured nodes in turn. Failures
// aren't returned; callers look at nodes() afterwards.
void LightSource::connections() {
  const std::vector<ConfiguredNode> configured = configured_.with_lock([](auto& c) { return c; });
  bool cut = false;
  // Looks at the next header, not the tip: if format 5 starts at 1'000, a tip at 999 already cuts
  // off older peers. The check on UINT64_MAX keeps the addition from wrapping to 0.
  if (auto tip = store_.with_lock([](HeaderStore& s) { return s.active_tip(); }))
    cut = (tip->first == UINT64_MAX ? UINT64_MAX : tip->first + 1) >= protocol_30_height(*params_);
  std::vector<std::shared_ptr<LightPeer>> cut_off;
  connected_.with_lock([&](std::vector<std::shared_ptr<LightPeer>>& c) {
    for (auto it = c.begin(); it != c.end();) {
      if ((*it)->closed()) {
        it = c.erase(it);
      } else if (cut && (*it)->protocol() < 30) {
        cut_off.push_back(std::move(*it));
        it = c.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& p : cut_off) {
    p->close();
    // Recorded as failed, not bad, so the node can be tried again after the hold-back.
    record_dropped(p->address(), false);
  }
  cut_off.clear();
  std::set<wire::SocketAddr> open;
  for (const auto& p : nodes()) open.insert(p->address());
  const std::map<wire::SocketAddr, SteadyTime> bad = dropped_bad_.with_lock([](auto& m) { return m; });
  const SteadyTime now = now_();
  dropped_failed_.with_lock([&](std::map<wire::SocketAddr, SteadyTime>& m) {
    std::erase_if(m, [&](const auto& e) { return now - e.second >= kFailedHoldBack; });
  });

  for (const ConfiguredNode& n : configured) {
    if (open.contains(n.addr) || bad.contains(n.addr)) continue;
    // Goes by name, so a new address doesn't let the node back in; trust_node_key or
    // prune_node_keys does.
    if (key_changed_.with_lock([&](auto& k) { return k.contains(n.name); })) continue;
    if (dropped_failed_.with_lock([&](auto& m) { return m.contains(n.addr); })) continue;
    auto connected = peer::connect(n.addr, network_magic_, peer::random_nonce(), 0);
    if (!connected) {
      record_dropped(n.addr, connected.error().kind == LightError::Kind::Invalid);
      continue;
    }
    std::shared_ptr<LightPeer> p = std::move(*connected);
    if (cut && p->protocol() < 30) {
      p->close();
      record_dropped(n.addr, false);
      continue;
    }
    // The list may have been replaced during the connect; both name and address must still match.
    const bool still_listed = configured_.with_lock(
        [&](std::vector<ConfiguredNode>& c) { return std::find(c.begin(), c.end(), n) != c.end(); });
    if (!still_listed) {
      p->close();
      continue;
    }
    // The store is released before the key-changed list is touched, so the
    // two are never held together here.
    enum class Pin { Accept, Changed, Failed };
    // The first key seen under a name is stored and accepted, and later ones must equal it. If the
    // key can't be read or written the peer is refused, so no connection goes on with an unchecked
    // key.
    const Pin pin = store_.with_lock([&](HeaderStore& s) {
      auto pinned = s.node_key(n.name);
      if (!pinned) return Pin::Failed;
      if (!*pinned) return s.put_node_key(n.name, p->peer_key()) ? Pin::Accept : Pin::Failed;
      return **pinned == p->peer_key() ? Pin::Accept : Pin::Changed;
    });
    if (pin == Pin::Changed) {
      p->close();
      key_changed_.with_lock([&](std::map<std::string, Hash32>& k) { k[n.name] = p->peer_key(); });
      continue;
    }
    if (pin == Pin::Failed) {
      p->close();
      record_dropped(n.addr, false);
      continue;
    }
    // The name goes in before the peer, as set_node_addresses closes a peer whose address has no
    // name.
    connected_names_.with_lock([&](auto& m) { m[n.addr] = n.name; });
    open.insert(n.addr);
    connected_.with_lock([&](std::vector<std::shared_ptr<LightPeer>>& c) { c.push_back(std::move(p)); });
  }
}

namespace {

uint64_t wall_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0 instead of wrapping to a huge time.
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// Whether one more header with the largest proof would still have fit.
bool batch_is_full(const std::vector<HeaderWithProof>& batch) {
  if (batch.size() >= kFullBatchItems) return true;
  uint64_t total = 4;
  for (const HeaderWithProof& e : batch) {
    Bytes enc;
    consensus::block::encode_header_and_proof(enc, e.header, e.proof);
    total += enc.size();
  }
  // A batch can end for its size before it reaches the item limit, so a short one may still count
  // as full, and the caller then asks for more.
  return total + consensus::kHeaderBytes + kLargestProofBytes > kHeadersMessageBytes;
}

}  // namespace

// Asks the peers one after another, all feeding the same store. A peer at fault is dropped and the
// next one tried; other errors end the sync at once and leave the last sync time as it was.
LightResult<void> LightSource::sync_headers() {
  connections();
  const std::vector<std::shared_ptr<LightPeer>> peers = nodes();
  if (peers.empty()) return fail(no_node_error());
  for (const auto& p : peers) {
    p->clear_announced();
    // If the first reply is empty, our own best header is noted as this node's tip.
    BlockId last = TW_TRY(store_.with_lock([](HeaderStore& s) { return s.best(); }));
    std::optional<LightError> stop;
    for (int i = 0; i < kRequestsPerNode; ++i) {
      // Built anew in every round, since the last batch may have moved the store on.
      std::vector<BlockId> locator = TW_TRY(store_.with_lock([](HeaderStore& s) { return s.locator(); }));
      auto batch = p->request_headers(msg::GetHeaderProofs{std::move(locator)});
      if (!batch) {
        stop = std::move(batch).error();
        break;
      }
      if (batch->empty()) break;
      last = consensus::block::block_id_of_entry(batch->back());
      const bool full = batch_is_full(*batch);
      const std::optional<BlockId> pending_before = store_.with_lock([](HeaderStore& s) {
        return s.pending_branch() ? std::optional<BlockId>(s.pending_branch()->tip()) : std::nullopt;
      });
      auto added = store_.with_lock([&](HeaderStore& s) { return s.add_headers(*batch, wall_seconds()); });
      if (!added) {
        // Headers that don't connect count as a network error, so the node is held back but not
        // banned.
        if (added.error().kind == LightError::Kind::Orphan)
          stop = LightError::network(p->name() + " sent headers that do not connect");
        else
          stop = std::move(added).error();
        break;
      }
      // A full batch that taught nothing: no row written and the branch
      // being weighed did not move on (a node that sends the same known run
      // again would otherwise keep us asking).
      const std::optional<BlockId> pending_after = store_.with_lock([](HeaderStore& s) {
        return s.pending_branch() ? std::optional<BlockId>(s.pending_branch()->tip()) : std::nullopt;
      });
      // For example, a full batch with nothing stored but entries pending goes on if the pending
      // tip moved, and stops if it is the same as before.
      if (full && added->stored == 0 && (added->pending == 0 || pending_after == pending_before)) {
        stop = LightError::network(p->name() + " sent only headers already known");
        break;
      }
      // A batch that isn't full is taken as the node's last, so a branch still pending has nothing
      // more to come and is given up.
      if (!full) {
        store_.with_lock([](HeaderStore& s) { s.discard_pending(); });
        break;
      }
    }
    if (stop) {
      if (stop->kind == LightError::Kind::Invalid || stop->kind == LightError::Kind::Network) {
        drop_node(p, stop->kind == LightError::Kind::Invalid);
        continue;
      }
      return fail(std::move(*stop));
    }
    node_tips_.with_lock([&](std::map<wire::SocketAddr, BlockId>& m) { m[p->address()] = last; });
  }
  if (nodes().empty()) return fail(LightError::network("no Tallwick node gave usable headers"));
  const SteadyTime t = now_();
  last_sync_.with_lock([&](std::optional<SteadyTime>& s) { s = t; });
  return {};
}

// Needs two nodes with the same figures for our own tip; with fewer the result is empty.
std::optional<TipSummary> LightSource::refresh_tip_summary() {
  const SteadyTime now = now_();
  auto cached = tip_summary_.with_lock([](auto& t) { return t; });
  // An empty result is cached too, so nodes aren't asked again until it has aged.
  if (cached && now - cached->first < kTipSummaryFresh) return cached->second;
  connections();
  std::optional<TipSummary> result;
  auto tip = store_.with_lock([](HeaderStore& s) { return s.active_tip(); });
  if (tip) {
    std::vector<TipSummary> kept;
    for (const auto& p : nodes()) {
      auto rec = p->request_node_record();
      if (!rec) {
        drop_node(p, false);
        continue;
      }
      const TipSummary t = TipSummary::of(*rec);
      // Being on another tip is no fault, so the node stays. The right tip with a wrong height or
      // impossible amounts counts as bad.
      if (t.tip != tip->second) continue;
      if (t.height != tip->first || !t.within_bounds()) {
        drop_node(p, true);
        continue;
      }
      kept.push_back(t);
    }
    std::size_t best_count = 0;
    for (const TipSummary& t : kept) {
      // The count includes the summary itself, so 2 means one other node agrees. On equal counts
      // the earlier group stays: of A, A, B, B the result is A.
      const auto n = static_cast<std::size_t>(
          std::count_if(kept.begin(), kept.end(), [&](const TipSummary& o) { return o.same_main(t); }));
      if (n >= 2 && n > best_count) {
        best_count = n;
        result = t;
        // The pair is voted on apart from the main figures, so one node's own value must not slip
        // through.
        result->pair.reset();
      }
    }
    if (result) {
      std::map<std::pair<uint64_t, uint64_t>, std::size_t> pairs;
      for (const TipSummary& t : kept)
        if (t.same_main(*result) && t.pair) ++pairs[*t.pair];
      std::size_t most = 0, ties = 0;
      std::optional<std::pair<uint64_t, uint64_t>> chosen;
      for (const auto& [pair, n] : pairs) {
        if (n > most) {
          most = n;
          ties = 1;
          chosen = pair;
        } else if (n == most) {
          ++ties;
        }
      }
      // A pair needs two votes and a clear lead: counts of 2 and 1 set it, 2 and 2 leave it empty.
      if (most >= 2 && ties == 1) result->pair = chosen;
    }
  }
  tip_summary_.with_lock([&](auto& t) { t = std::make_pair(now, result); });
  return result;
}

// Asks no node. The cached summary counts while its tip is still ours, whatever its age.
std::optional<TipSummary> LightSource::tip_supply_summary() {
  auto tip = store_.with_lock([](HeaderStore& s) { return s.active_tip(); });
  if (!tip) return std::nullopt;
  return tip_summary_.with_lock([&](auto& t) -> std::optional<TipSummary> {
    if (t && t->second && t->second->tip == tip->second) return t->second;
    return std::nullopt;
  });
}

FollowStatus LightSource::status() {
  return status_.with_lock([](FollowStatus& s) { return s; });
}

std::vector<wire::SocketAddr> LightSource::connected_nodes() {
  std::vector<wire::SocketAddr> out;
  for (const auto& p : nodes())
    if (!p->closed()) out.push_back(p->address());
  return out;
}

std::vector<std::pair<wire::SocketAddr, Hash32>> LightSource::connected_node_keys() {
  std::vector<std::pair<wire::SocketAddr, Hash32>> out;
  for (const auto& p : nodes())
    if (!p->closed()) out.emplace_back(p->address(), p->peer_key());
  return out;
}

std::map<std::string, Hash32> LightSource::key_changed_nodes() {
  return key_changed_.with_lock([](auto& k) { return k; });
}

std::vector<wire::SocketAddr> LightSource::banned_nodes() {
  return dropped_bad_.with_lock([](std::map<wire::SocketAddr, SteadyTime>& m) {
    std::vector<wire::SocketAddr> out;
    for (const auto& e : m) out.push_back(e.first);
    return out;
  });
}

std::map<wire::SocketAddr, BlockId> LightSource::node_tips() {
  return node_tips_.with_lock([](auto& m) { return m; });
}

std::optional<SteadyTime> LightSource::last_sync() {
  return last_sync_.with_lock([](auto& t) { return t; });
}

LightResult<std::pair<uint64_t, BlockId>> LightSource::active_tip() {
  return store_.with_lock([](HeaderStore& s) { return s.active_tip(); });
}

LightResult<std::optional<BlockId>> LightSource::active_hash_at(uint64_t height) {
  return store_.with_lock([&](HeaderStore& s) { return s.active_hash_at(height); });
}

LightResult<std::optional<StoredHeader>> LightSource::header_by_id(const BlockId& id) {
  return store_.with_lock([&](HeaderStore& s) { return s.header_row(id); });
}

LightResult<std::optional<uint64_t>> LightSource::header_height(const BlockId& id) {
  std::optional<StoredHeader> h = TW_TRY(header_by_id(id));
  // An unknown header is a success with no value, not an error.
  if (!h) return std::optional<uint64_t>();
  return std::optional<uint64_t>(h->height);
}

void LightSource::approve_branch(const BlockId& fork, const BlockId& tip) {
  approved_.with_lock([&](auto& a) { a.insert({fork, tip}); });
  last_sync_.with_lock([](std::optional<SteadyTime>& t) { t.reset(); });
}

std::set<std::pair<BlockId, BlockId>> LightSource::approved_branches() {
  return approved_.with_lock([](auto& a) { return a; });
}

LightResult<bool> LightSource::trust_node_key(const std::string& name, const Hash32& key) {
  // Held while the store is locked, so the order is key_changed_ before store_; taking them the
  // other way round elsewhere could deadlock.
  Guarded<std::map<std::string, Hash32>>::Lock changed(key_changed_);
  auto it = changed->find(name);
  // Approval is for one exact key: if the node has shown yet another key since, nothing is stored
  // and the answer is false.
  if (it == changed->end() || it->second != key) return false;
  TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_node_key(name, key); }));
  // Erased after the store has the key, so a failed write leaves the node blocked.
  changed->erase(it);
  return true;
}

}  // namespace tallwick::light
