/*
 * Keeps a node supplied with outbound connections: one loop thread decides, and short-lived
 * threads do the connecting. prepare loads the files and dials the anchors; after that pass takes
 * one snapshot of the peers and runs its steps over it in a fixed order. Each dial goes through
 * spawn, which registers its thread in threads_ under threads_mu_. A step learns what earlier
 * steps of the same pass dialled from started_ and dialling_, since the snapshot does not show it.
 */
#include "components/node/peers/discovery_loop.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "components/node/peers/address_book_files.h"

namespace tallwick::node {

namespace {

using namespace std::chrono_literals;

// Gives 0 when the clock has stepped back: now 100 and then 160 would otherwise wrap to a huge age
// and fire every timer at once.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

constexpr uint64_t kSaveEvery = 600;
// last_out_seen and last_seed_use begin at 0, so the first pass without an outbound peer may use
// the seeds at once; the 60 s count only once a peer has been seen.
constexpr uint64_t kNoOutboundForSeeds = 60;
constexpr uint64_t kSeedsEvery = 300;
constexpr uint64_t kHour = 3'600;

std::vector<PeerView> peer_views(const Connections& net) {
  std::vector<PeerView> out;
  for (const PeerInfo& p : net.peer_snapshot()) out.push_back({p.addr, p.static_key, p.inbound, p.client});
  return out;
}

// The feelers under way once those older than 59 s are forgotten.
AddrSet current_feelers(DialSets& sets, uint64_t now) {
  sets.drop_stale_feelers(now);
  AddrSet out;
  for (const auto& [a, since] : sets.feelers()) out.insert(a);
  return out;
}

}  // namespace

std::shared_ptr<Guarded<AddrBook>> make_address_book(const Node& node) {
  const bool regtest = node.params().network == common::Network::Regtest;
  return std::make_shared<Guarded<AddrBook>>(locks::kAddressBook, node.identity()->address_book_key,
                                             regtest ? uint16_t{0} : node.params().p2p_port, regtest);
}

Discovery::Discovery(DiscoveryParts parts, DiscoveryOptions opts, uint64_t start)
    : parts_(std::move(parts)),
      net_(parts_.net.get()),
      sets_(*parts_.dial_sets),
      opts_(std::move(opts)),
      regtest_(net_->node().params().network == common::Network::Regtest),
      feeler_interval_(regtest_ ? 5 : 120),
      started_at_(start) {
  t_.last_save = start;
  t_.last_feeler = start;
  t_.next_ipv6_probe = start + kHour;
  // Spreads the first statistics dial over 60 to 1859 s after the start: a draw of 4000 leaves
  // 400, so it falls due after 460 s.
  t_.next_stats_dial = start + 60 + draw() % 1'800;
}

std::shared_ptr<Discovery> Discovery::prepare(DiscoveryParts parts, DiscoveryOptions opts) {
  // Read before parts is moved from.
  const uint64_t now = parts.net->node().now();
  std::shared_ptr<Discovery> d(new Discovery(std::move(parts), std::move(opts), now));
  d->load_files(now);
  return d;
}

std::shared_ptr<Discovery> Discovery::start(DiscoveryParts parts, DiscoveryOptions opts) {
  auto d = prepare(std::move(parts), std::move(opts));
  try {
    // The thread gets a plain pointer: a shared_ptr would keep the object alive, and the
    // destructor that stops the loop could not run. The pointer stays valid because the destructor
    // joins the thread.
    d->loop_ = std::thread([raw = d.get()] { raw->run(); });
  } catch (const std::system_error&) {
    // No thread: the node runs on without discovery.
  }
  return d;
}

void Discovery::load_files(uint64_t now) {
  if (!opts_.peers_path) return;
  const uint16_t port = regtest_ ? 0 : net_->node().params().p2p_port;
  auto files = discovery::open_start_files(*opts_.peers_path, port, now, *parts_.day_token, opts_.random);
  anchors_path_ = opts_.peers_path->parent_path() / "anchors.dat";
  std::vector<SocketAddr> anchors;
  if (files) {
    // Only the content of the shared Guarded object is replaced, so the other holders of
    // address_book see the loaded book too.
    parts_.address_book->with_lock([&](AddrBook& b) { b = std::move(files->book); });
    anchors = std::move(files->anchors);
  } else {
    // No key for a fresh book: the node's empty one stays.
    anchors = addrbook::load_anchors(*anchors_path_);
  }
  // Runs before the loop thread exists, so started_ is not shared yet. The first pass clears it,
  // but attempts still under way remain in dialling_.
  for (const SocketAddr& a : anchors)
    if (!net_->is_banned(BanKey::exact(a))) dial_outbound(a);
}

Discovery::~Discovery() { stop_and_join(); }

void Discovery::stop_and_join() {
  {
    MutexLock lock(threads_mu_);
    // Set under the mutex so that the loop cannot miss the wake between its test and its wait, and
    // so that spawn adds no thread after this point.
    threads_.stopping = true;
    wake_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
  std::vector<std::thread> all;
  {
    MutexLock lock(threads_mu_);
    // The threads are moved out and joined without the lock, because each takes threads_mu_ to
    // report its end; joining under the lock would deadlock. A second call finds nothing left to
    // join.
    for (auto& [id, t] : threads_.running) all.push_back(std::move(t));
    threads_.running.clear();
    threads_.finished.clear();
  }
  for (std::thread& t : all) t.join();
}

bool Discovery::stop_seen() { return threads_.stopping || net_->stopping(); }

void Discovery::run() {
  pthread_setname_np(pthread_self(), "discovery");
  for (;;) {
    {
      MutexLock lock(threads_mu_);
      // The period in short steps, so that the node's own stop flag is
      // seen soon; this object's stop wakes the wait at once.
      const auto until = std::chrono::steady_clock::now() + opts_.period;
      while (!stop_seen() && std::chrono::steady_clock::now() < until) {
        const auto left = until - std::chrono::steady_clock::now();
        // Finishing dials notify wake_ as well, so an early wake is normal and the loop works out
        // the rest anew. With 120 ms left it waits 120 ms, not 250.
        wake_.wait_for(threads_mu_, std::min<std::chrono::steady_clock::duration>(left, 250ms));
      }
      if (stop_seen()) break;
    }
    // The lock is released by now, as pass may reach spawn, which takes threads_mu_ itself.
    pass(net_->node().now());
  }
  save_book();
}

void Discovery::save_book() {
  if (!opts_.peers_path) return;
  // Encoded under the book's lock but written after it is released, so a slow disk does not hold
  // up other users of the book.
  const Bytes bytes =
      parts_.address_book->with_lock([](const AddrBook& b) { return addrbook::encode_book(b); });
  (void)common::fs::write_replace(*opts_.peers_path, bytes, 0600);
}

// ---- One pass ----

void Discovery::pass(uint64_t now) {
  started_.clear();
  Guarded<AddrBook>& book = *parts_.address_book;
  const bool ipv6_ok = net_->ipv6_reachable();

  // Book upkeep.
  if (opts_.peers_path && since(now, t_.last_save) >= kSaveEvery) {
    // Pruned before the save, so that the file gets the tidied book.
    book.with_lock([&](AddrBook& b) { b.prune(now); });
    save_book();
    t_.last_save = now;
  }
  book.with_lock([&](AddrBook& b) { b.resolve_collisions(now); });

  const AddrSet feelers = current_feelers(sets_, now);
  // This snapshot serves the whole pass. Connections started further down are not in it and show
  // up only through dials_of_pass.
  const discovery::PeerSets peers = discovery::peer_sets(peer_views(*net_), feelers);
  book.with_lock([&](AddrBook& b) {
    for (const SocketAddr& a : peers.out) {
      if (AddrEntry* e = b.find(a)) {
        e->time = now;
        e->last_success = now;
      }
    }
  });

  if (auto anchors = discovery::anchors_to_write(peers.out, t_.anchors_written)) {
    if (anchors_path_) (void)addrbook::save_anchors(*anchors_path_, *anchors);
    t_.anchors_written = std::move(*anchors);
  }

  // Feeler.
  if (!peers.out.empty()) {
    t_.last_out_seen = now;
    if (since(now, t_.last_feeler) >= feeler_interval_) {
      AddrSet excluded = peers.all;
      const AddrSet under_way = dials_of_pass(peers.all);
      excluded.insert(under_way.begin(), under_way.end());
      const uint64_t r = draw();
      auto chosen =
          book.with_lock([&](AddrBook& b) { return discovery::choose_feeler(b, excluded, now, r, ipv6_ok); });
      if (chosen) {
        // Recorded before the dial starts, because a failed connect takes the record back; entered
        // afterwards, it could stay behind for a dial that has already failed.
        sets_.add_feeler(*chosen, now);
        dial_feeler(*chosen);
      }
      // Moves on even when no address was chosen, so the next try waits a full interval.
      t_.last_feeler = now;
    }
  }

  // Seeds while no outbound node peer is up.
  if (opts_.use_seeds && since(now, t_.last_out_seen) >= kNoOutboundForSeeds &&
      since(now, t_.last_seed_use) >= kSeedsEvery) {
    const std::vector<SocketAddr> list = seeds();
    for (const SocketAddr& a : list) sets_.add_seed(a);
    for (const SocketAddr& a : list) {
      book.with_lock([&](AddrBook& b) { (void)b.add({{a, now}}, a, now); });
      // dials_of_pass is asked again for each seed, so an address listed twice is dialled once.
      if (!peers.all.contains(a) && !dials_of_pass(peers.all).contains(a)) dial_outbound(a);
    }
    t_.last_seed_use = now;
  }

  // IPv6 probe.
  if (opts_.use_seeds && !ipv6_ok && now >= t_.next_ipv6_probe) {
    const std::vector<SocketAddr> list = seeds();
    const AddrSet under_way = dials_of_pass(peers.all);
    if (auto six = discovery::first_ipv6_candidate(list, &peers.all, &under_way)) {
      sets_.add_seed(*six);
      dial_outbound(*six);
    }
    t_.next_ipv6_probe = now + kHour;
  }

  // A seed for the day token.
  sets_.drop_stale_stats_dials(now);
  if (opts_.use_seeds && now >= t_.next_stats_dial && parts_.day_token->dial_needed(now)) {
    std::vector<SocketAddr> list = seeds();
    for (const SocketAddr& a : list) sets_.add_seed(a);
    if (!ipv6_ok) keep_ipv4_reachable(list);
    const AddrSet under_way = dials_of_pass(peers.all);
    const bool busy = std::any_of(list.begin(), list.end(), [&](const SocketAddr& a) {
      return peers.all.contains(a) || under_way.contains(a);
    });
    // One connected or dialling seed holds the dial back for this hour. The empty test also guards
    // the remainder; with three seeds a draw of 7 picks index 1.
    if (!list.empty() && !busy) dial_stats_seed(list[draw() % list.size()]);
    t_.next_stats_dial = now + kHour;
  }

  // Fill: at most one regular attempt a pass.
  discovery::FillView view;
  view.peers = &peers;
  // Taken anew, since the steps above may have dialled. Feelers and statistics dials begun in this
  // pass count through started_, though they never enter dialling_. Five peers and two dials leave
  // room for one more; six and two do not.
  const AddrSet under_way = dials_of_pass(peers.all);
  view.dialling.assign(under_way.begin(), under_way.end());
  view.feelers = current_feelers(sets_, now);
  view.regtest = regtest_;
  view.ipv6_ok = ipv6_ok;
  if (peers.out.size() + view.dialling.size() < discovery::kOutboundTarget) {
    const uint64_t r = draw();
    auto chosen = book.with_lock([&](AddrBook& b) { return discovery::choose_fill(b, view, now, r); });
    if (chosen) dial_outbound(*chosen);
  }
  passes_.fetch_add(1);
}

AddrSet Discovery::dials_of_pass(const AddrSet& peers) {
  AddrSet out = dialling();
  for (const SocketAddr& a : started_)
    if (!peers.contains(a)) out.insert(a);
  return out;
}

std::vector<SocketAddr> Discovery::seeds() {
  if (opts_.seeds) return opts_.seeds();
  return seed_addresses(net_->node().params().network);
}

// A failing random source yields 0, so choices become fixed but the pass goes on.
uint64_t Discovery::draw() { return random_u64(opts_.random).value_or(0); }

// ---- Dials ----

bool Discovery::spawn(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    MutexLock lock(threads_mu_);
    for (uint64_t id : threads_.finished) {
      auto it = threads_.running.find(id);
      if (it == threads_.running.end()) continue;
      done.push_back(std::move(it->second));
      threads_.running.erase(it);
    }
    threads_.finished.clear();
  }
  // These threads have already reported their end, so the joins are short. Ended threads wait in
  // running until the next spawn or the stop.
  for (std::thread& t : done) t.join();
  MutexLock lock(threads_mu_);
  // Tested under the same lock as the insertion: either the stop finds the new thread in running,
  // or this call sees the flag.
  if (threads_.stopping) return false;
  const uint64_t id = threads_.next++;
  try {
    // The lock is held while the thread starts, so even a body that ends at once reports its id
    // only after its entry is in running.
    threads_.running.emplace(id, std::thread([this, id, body = std::move(body)] {
                               body();
                               MutexLock l(threads_mu_);
                               threads_.finished.push_back(id);
                               wake_.notify_all();
                             }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Discovery::dial_outbound(const SocketAddr& a) {
  if (sets_.is_stats_dial(a)) return;
  started_.insert(a);
  // Entered before the thread starts, so there is no moment when the dial goes unseen; leave takes
  // it out on either outcome, and also when no thread could be started.
  dialling_.with_lock([&](AddrSet& d) { d.insert(a); });
  auto leave = [this, a] { dialling_.with_lock([&](AddrSet& d) { d.erase(a); }); };
  if (!spawn([this, a, leave] {
        (void)net_->connect_to(a);
        leave();
      }))
    leave();
}

void Discovery::dial_feeler(const SocketAddr& a) {
  started_.insert(a);
  if (!spawn([this, a] {
        if (!net_->connect_to(a)) (void)sets_.take_feeler(a);
      }))
    (void)sets_.take_feeler(a);
}

void Discovery::dial_stats_seed(const SocketAddr& a) {
  started_.insert(a);
  // Stamped with the node's clock, not with the `now` given to pass.
  sets_.add_stats_dial(a, net_->node().now());
  if (!spawn([this, a] {
        if (!net_->connect_to(a)) (void)sets_.take_stats_dial(a);
      }))
    (void)sets_.take_stats_dial(a);
}

AddrSet Discovery::dialling() {
  return dialling_.with_lock([](const AddrSet& d) { return d; });
}

bool Discovery::wait_dials_done(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  MutexLock lock(threads_mu_);
  // Ended threads stay in running until they are reaped, so equal counts mean that no body is
  // still at work. With no dials both are 0 and the call returns at once.
  while (threads_.finished.size() != threads_.running.size()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    wake_.wait_until(threads_mu_, until);
  }
  return true;
}

// ---- Small queries of the core ----

std::size_t connected_known_nodes(Connections& net) {
  // The keys are copied out so that their lock is free before the peer table is read.
  const std::vector<Hash32> known =
      net.node().known_node_keys.with_lock([](const std::vector<Hash32>& k) { return k; });
  return connected_known_nodes(known, peer_views(net));
}

}  // namespace tallwick::node
