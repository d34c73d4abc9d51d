/*
 * Takes connections in and dials them out, one thread for each, and carries each from a reserved
 * slot through the handshake and Hello to an entry in the node's peer table. Accept threads and
 * connect_to reserve a slot first and then hand the socket to start_connection; run_connection
 * does the rest on the new thread, and connection_main gives the slot back however that ended.
 * Stopping rests on the node's flag being set first: threads that register later see it, and
 * shutdown reaches the ones already listed. Finished threads can't join themselves, so they leave
 * their number for the next start_connection to collect.
 */
#include "components/node/peers/connections.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "components/transport/timed_stream.h"
#include "components/transport/transport.h"

namespace tallwick::node {

namespace {

using namespace std::chrono_literals;
using transport::TcpSocket;

constexpr const char* kSpawnFailed = "failed to spawn thread";

IoError other(const char* text) { return IoError::of(IoError::Kind::Other, text); }

// Stamps connected_at with the node's clock at each message read, so after the first one the field
// holds the time of the last message rather than of the connection.
void default_loop(Connections& net, uint64_t, const std::shared_ptr<Peer>& peer,
                  transport::EncryptedReceiver& in) {
  for (;;) {
    auto m = read_message(in, net.magic(), kMessageLimit, peer->protocol);
    if (!m) return;
    peer->connected_at.store(net.node().now());
    if (m->get<wire::msg::Hello>()) return;
  }
}

}  // namespace

Result<std::shared_ptr<Connections>, IoError> Connections::create(std::shared_ptr<Node> node,
                                                                  ConnectionOptions opts) {
  // run_connection dereferences identity() unchecked, so a node without one has to be turned away
  // here.
  if (!node || !node->identity()) return fail(other("the node has no identity key"));
  return std::shared_ptr<Connections>(new Connections(std::move(node), std::move(opts)));
}

// The parameters are moved from, so later members must be built from node_ and opts_. This works
// because the class declares those two ahead of magic_ and upload_; members are initialised in
// declaration order.
Connections::Connections(std::shared_ptr<Node> node, ConnectionOptions opts)
    : node_(std::move(node)),
      opts_(std::move(opts)),
      magic_(wire::magic_from_bytes(node_->params().magic)),
      upload_("upload window", UploadWindow(opts_.upload_limit)) {
  // run_connection calls message_loop without testing it, and an empty std::function would throw
  // on that thread.
  if (!opts_.message_loop) opts_.message_loop = default_loop;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Connections::~Connections() {
  shutdown_and_join();
  // Closed only after the join, since accept threads wait on this descriptor.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

template <class Body>
std::thread Connections::spawn(Body&& body) {
  // Throws the error std::thread itself raises when the system has no thread to give, so callers
  // need a single catch for both.
  if (opts_.spawn_fails_for_testing && opts_.spawn_fails_for_testing())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::forward<Body>(body));
}

// ---- Listeners ----

IoResult<wire::SocketAddr> Connections::listen_v4(std::optional<wire::SocketAddr> at) {
  if (!at) return fail(other("could not resolve to any addresses"));
  transport::ListenOptions lo;
  // Despite the method's name an IPv6 address is taken too; the listener is then IPv6-only, and
  // its port is published below like that of listen_v6.
  lo.v6_only = at->family == wire::SocketAddr::Family::V6;
  auto l = TW_TRY(transport::TcpListener::bind(*at, lo));
  wire::SocketAddr bound = TW_TRY(start_accepting(std::move(l)));
  if (is_plain_v6(bound)) ipv6_port_.store(bound.port);
  return bound;
}

IoResult<wire::SocketAddr> Connections::listen_v6(const wire::SocketAddr& at) {
  if (!is_plain_v6(at)) return fail(IoError::of(IoError::Kind::InvalidInput, "not an IPv6 address"));
  transport::ListenOptions lo;
  lo.v6_only = true;
  lo.reuse_address = true;
  lo.backlog = 128;
  auto l = TW_TRY(transport::TcpListener::bind(at, lo));
  wire::SocketAddr bound = TW_TRY(start_accepting(std::move(l)));
  // Taken from the bound address, not the requested one: asking for port 0 makes the system pick
  // the port.
  ipv6_port_.store(bound.port);
  return bound;
}

IoResult<wire::SocketAddr> Connections::start_accepting(transport::TcpListener listener) {
  // accept_loop depends on WouldBlock to get back to its stopping check; a blocking accept could
  // hold the thread through a shutdown.
  TW_TRY(listener.set_nonblocking(true));
  // Read before the listener is moved into the thread's body.
  const wire::SocketAddr bound = listener.local_address();
  MutexLock lock(threads_mu_);
  try {
    threads_.accept.push_back(spawn([this, l = std::move(listener)]() mutable { accept_loop(l); }));
  } catch (const std::system_error&) {
    // The listener went with the thread's body: closed.
    return fail(other(kSpawnFailed));
  }
  return bound;
}

bool Connections::pause(std::chrono::milliseconds d) {
  MutexLock lock(threads_mu_);
  // shutdown sets the flag before it takes this lock to notify. A waiter therefore either finds
  // the flag set in its predicate or is already waiting when the notification comes, and can't
  // sleep through it.
  stop_cv_.wait_for(threads_mu_, d, [this] { return stopping(); });
  return stopping();
}

void Connections::accept_loop(transport::TcpListener& listener) {
  while (!stopping()) {
    auto accepted = listener.try_accept();
    if (!accepted) {
      // Idle: wait for the next connection, at most 50 ms, or the shutdown.
      if (accepted.error().kind == IoError::Kind::WouldBlock) {
        if (!listener.wait_readable(50ms, wake_fd_)) pause(200ms);
      } else {
        // Any other accept error is likely to repeat at once, so the loop backs off instead of
        // spinning; a shutdown cuts the pause short.
        pause(200ms);
      }
      continue;
    }
    std::shared_ptr<TcpSocket> socket = std::move(*accepted);
    auto addr = socket->peer_address();
    if (!addr) continue;
    // Checked before a slot is reserved, so a banned address takes up none.
    if (is_banned(BanKey::ip(*addr))) continue;
    if (is_plain_v6(*addr)) ipv6_reachable_.store(true);
    Slot slot{true, IpAddr::of(*addr), std::nullopt};
    slot.pending_key =
        slots_.with_lock([&](ConnectionSlots& s) { return s.reserve_inbound(slot.ip, socket); });
    if (!slot.pending_key) continue;
    // The connection's thread reads and writes in blocking mode. On failure no thread owns the
    // slot yet, so it is released by hand.
    if (!socket->set_blocking(true)) {
      release(slot);
      continue;
    }
    // The result can be ignored: on failure start_connection has already shut the socket down and
    // released the slot.
    start_connection(std::move(socket), slot);
  }
}

// ---- Outbound ----

IoResult<void> Connections::connect_to(const wire::SocketAddr& addr) {
  if (is_banned(BanKey::exact(addr))) return fail(other("that peer is banned"));
  // Reserved before the dial, so dials still under way count towards the limit. From here each
  // path must release the slot or pass it to start_connection.
  if (!slots_.with_lock([](ConnectionSlots& s) { return s.reserve_outbound(); })) {
    return fail(other("connection limit reached"));
  }
  Slot slot{false, IpAddr::of(addr), std::nullopt};
  transport::ConnectOptions co;
  co.timeout = opts_.connect_timeout;
  if (addr.family == wire::SocketAddr::Family::V4) co.from = opts_.dial_from_v4;
  auto socket = TcpSocket::connect(addr, co);
  if (is_plain_v6(addr)) {
    if (socket) {
      ipv6_reachable_.store(true);
    } else {
      const auto k = socket.error().kind;
      // Only errors about this host's own route or address clear the flag. A refused or timed-out
      // dial leaves it as it was, since that may be the remote's doing.
      if (k == IoError::Kind::HostUnreachable || k == IoError::Kind::NetworkUnreachable ||
          k == IoError::Kind::AddrNotAvailable)
        ipv6_reachable_.store(false);
    }
  }
  if (!socket) {
    release(slot);
    return fail(std::move(socket).error());
  }
  // Success means only that the thread is running; the handshake may still fail, and the caller
  // won't hear of it. On failure the slot is already released, so releasing it here would count it
  // twice.
  if (!start_connection(std::move(*socket), slot)) return fail(other(kSpawnFailed));
  return {};
}

// ---- Connection threads ----

bool Connections::start_connection(std::shared_ptr<TcpSocket> socket, Slot slot) {
  // Must come before the lock below, which join_finished takes itself. Each new connection thus
  // clears away the threads that ended before it.
  join_finished();
  // Held from the spawn until the entry is stored. A connection that ends at once waits for this
  // lock in connection_main, so its number can't reach finished before its entry exists.
  MutexLock lock(threads_mu_);
  const uint64_t conn = threads_.next++;
  try {
    std::thread t = spawn([this, conn, socket, slot] { connection_main(conn, socket, slot); });
    threads_.connections.emplace(conn, std::make_pair(std::move(t), socket));
    // A shutdown that ran before the entry existed could not reach it.
    if (stopping()) socket->shutdown();
    return true;
  } catch (const std::system_error&) {
    socket->shutdown();
    release(slot);
    return false;
  }
}

// slot is this thread's own copy, passed on by reference: run_connection clears pending_key once
// the peer is admitted, and release must see that change to free the right kind of slot.
void Connections::connection_main(uint64_t conn, std::shared_ptr<TcpSocket> socket, Slot slot) {
  (void)run_connection(socket, slot);
  socket->shutdown();
  release(slot);
  MutexLock lock(threads_mu_);
  threads_.finished.push_back(conn);
}

void Connections::join_finished() {
  std::vector<std::thread> done;
  {
    MutexLock lock(threads_mu_);
    for (uint64_t conn : threads_.finished) {
      auto it = threads_.connections.find(conn);
      // shutdown_and_join may have taken the entry already; a connection ending after that still
      // leaves its number here.
      if (it == threads_.connections.end()) continue;
      done.push_back(std::move(it->second.first));
      threads_.connections.erase(it);
    }
    threads_.finished.clear();
  }
  // Joined outside the lock, because a thread listed as finished may still be on its way out of
  // connection_main, and other threads should not wait for that.
  for (std::thread& t : done) t.join();
}

void Connections::release(const Slot& slot) {
  slots_.with_lock([&](ConnectionSlots& s) {
    if (slot.inbound) {
      s.release_inbound(slot.ip, slot.pending_key);
    } else {
      s.release_outbound();
    }
  });
}

// The caller holds the peer table's lock. Handles that are not a Peer are left out and so don't
// count in admission.
std::vector<RegisteredPeer> Connections::registered(const PeerTable& table) const {
  std::vector<RegisteredPeer> out;
  for (const auto& [id, handle] : table) {
    auto p = std::dynamic_pointer_cast<Peer>(handle);
    if (!p) continue;
    out.push_back({id, AdmissionKey::of(p->address(), p->inbound, p->client, p->relay_client),
                   p->last_block_at.load()});
  }
  return out;
}

IoResult<void> Connections::run_connection(const std::shared_ptr<TcpSocket>& socket, Slot& slot) {
  const bool inbound = slot.inbound;
  const Node::PeerIdentity& me = *node_->identity();
  const wire::SocketAddr addr = TW_TRY(socket->peer_address());
  TW_TRY(socket->set_nodelay(true));

  // 1. One deadline over the handshake and the Hello exchange.
  auto deadline = std::make_shared<transport::MessageDeadline>();
  deadline->set(std::chrono::steady_clock::now() + opts_.handshake_deadline);
  auto in = std::make_shared<transport::TimedStream>(socket);
  transport::Link link{in, std::make_shared<transport::DeadlineStream>(socket, deadline)};
  transport::HandshakeOptions ho;
  ho.deadline = opts_.handshake_deadline;

  // 2. Inbound answers with the node key; outbound shows a key of its own,
  // wiped when this block ends.
  auto shaken = [&]() -> Result<transport::EncryptedStream, transport::TransportError> {
    if (inbound) return transport::accept(link, me.static_key, magic_, ho);
    auto fresh = transport::StaticKey::generate();
    if (!fresh) return fail(std::move(fresh).error());
    return transport::initiate(link, *fresh, magic_, ho);
  }();
  if (!shaken) return fail(other(shaken.error().text().c_str()));
  transport::EncryptedStream stream = std::move(*shaken);
  // Catches a self-dial on the dialling side, where the remote shows the node key. The accepting
  // side sees only the fresh key made above and relies on the nonce check after the Hello.
  if (stream.remote_static == me.static_key.public_key()) return {};

  // 3. Hello both ways, ours straight on the stream.
  const uint64_t blocks =
      node_->chain.with_lock([](const chain::Chain& c) { return uint64_t{c.active().size()}; });
  // Height counts from the genesis at 0, so a chain of 1 block announces 0.
  wire::msg::Hello ours{wire::kHelloBaseProtocol, blocks - 1, me.hello_nonce, std::nullopt};
  {
    auto w = write_message(stream.sender, wire::Message(ours), magic_, wire::PROTOCOL_VERSION);
    if (!w) return fail(other(w.error().text().c_str()));
  }
  auto first = read_message(stream.receiver, magic_, kFirstMessageLimit, wire::PROTOCOL_VERSION);
  if (!first) return fail(other(first.error().text().c_str()));
  const wire::msg::Hello* hello = first->get<wire::msg::Hello>();
  if (!hello || hello->nonce == me.hello_nonce) return {};

  // 4. Protocol agreement and role.
  const std::optional<uint32_t> protocol = wire::peer_protocol(*hello);
  if (!protocol) return {};
  if (*protocol < wire::kFirstFormat5Protocol) {
    // Read again, since the chain may have grown while the Hello was awaited. The size is also the
    // height of the next block: with format5_height 100, a chain of 100 blocks (heights 0 to 99)
    // already refuses older protocols.
    const uint64_t now_blocks =
        node_->chain.with_lock([](const chain::Chain& c) { return uint64_t{c.active().size()}; });
    if (now_blocks >= node_->params().format5_height) return {};
  }
  const wire::PeerRole role = wire::peer_role(*hello);
  const bool client = role != wire::PeerRole::Node;
  // A client is accepted only when it came to us; an outbound slot is for a node.
  if (client && !inbound) return {};

  PeerSettings ps;
  ps.addr = addr;
  std::copy(stream.remote_static.begin(), stream.remote_static.end(), ps.static_key.begin());
  ps.connected_at = node_->now();
  ps.start_height = hello->height;
  ps.protocol = *protocol;
  ps.inbound = inbound;
  ps.client = client;
  ps.relay_client = role == wire::PeerRole::RelayClient;
  auto peer = std::make_shared<Peer>(ps, socket);
  const AdmissionKey key = AdmissionKey::of(addr, inbound, ps.client, ps.relay_client);
  const ByteArray<32>& salt = me.eviction_salt;

  // 5. A first look at admission before a thread is spent on the peer.
  {
    Guarded<PeerTable>::Lock table(node_->peers);
    // Only a refusal counts here; an eviction is decided again at registration. A peer refused at
    // this point uses up no id.
    if (admit(key, registered(*table), salt).kind == Admission::Kind::Refuse) return {};
  }

  // 6. The writer, then Ready through the queue; the deadline goes.
  std::thread writer;
  try {
    // The writer isn't started through spawn, so the test seam is consulted here as well.
    if (opts_.spawn_fails_for_testing && opts_.spawn_fails_for_testing())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    writer = spawn_writer_thread(peer, std::move(stream.sender), deadline);
  } catch (const std::system_error& e) {
    return fail(other(e.what()));
  }
  // Covers each return below: a std::thread destroyed while joinable ends the process.
  // Disconnecting comes first to give the writer a reason to end before the join waits on it.
  // Being declared after writer, this is destroyed before it.
  struct JoinWriter {
    std::shared_ptr<Peer>& peer;
    std::thread& t;
    ~JoinWriter() {
      peer->disconnect();
      t.join();
    }
  } join_writer{peer, writer};
  // Queued before the peer enters the table, so no broadcast can get into the queue ahead of it.
  if (auto r = peer->send(wire::Message(wire::msg::HelloAck{}), magic_); !r)
    return fail(other(r.error().text().c_str()));
  in->clear_deadline();
  deadline->set(std::nullopt);
  // From here a message begun has its own deadline; silence between
  // messages is the upkeep's to end.
  auto pace = std::make_shared<transport::MessagePace>(opts_.mono_clock);
  in->set_pace(pace);
  stream.receiver.set_pace(pace);
  peer->pace = pace;

  // 7. Registration, making room when admission names a victim.
  const uint64_t id = next_peer_id_.fetch_add(1);
  std::shared_ptr<Peer> victim;
  {
    Guarded<PeerTable>::Lock table(node_->peers);
    // Tested under the table's lock. shutdown sets the flag and then lists the table under the
    // same lock, so a peer is either in that list or stopped here.
    if (stopping()) return {};
    // Asked afresh because other peers may have registered since the first look. The lock is kept
    // through the eviction and the emplace, so no other peer can take the freed place.
    const Admission a = admit(key, registered(*table), salt);
    if (a.kind == Admission::Kind::Refuse) return {};
    if (a.kind == Admission::Kind::Evict) {
      auto it = table->find(a.victim);
      if (it != table->end()) {
        victim = std::dynamic_pointer_cast<Peer>(it->second);
        table->erase(it);
      }
      if (victim) {
        std::fprintf(stderr, "dropping peer %s to make room for %s\n", victim->address().to_string().c_str(),
                     addr.to_string().c_str());
        // The victim's own thread does the rest: its message loop ends, it finds its id gone from
        // the table, and it releases its slot.
        victim->disconnect();
      }
    }
    table->emplace(id, peer);
  }
  // Only inbound slots have a key. Clearing it makes the later release free an admitted slot
  // rather than a pending one.
  if (slot.pending_key) {
    slots_.with_lock([&](ConnectionSlots& s) { s.admitted(*slot.pending_key); });
    slot.pending_key.reset();
  }

  // 8. The message loop, then out of the table.
  opts_.message_loop(*this, id, peer, stream.receiver);
  node_->peers.with_lock([&](PeerTable& t) {
    auto it = t.find(id);
    // An evicted peer is already gone from the table, so finding nothing is normal here.
    if (it != t.end() && it->second == peer) t.erase(it);
  });
  return {};
}

// ---- Peers and bans ----

std::vector<PeerInfo> Connections::peer_snapshot() const {
  std::vector<PeerInfo> out;
  Guarded<PeerTable>::Lock table(node_->peers);
  for (const auto& [id, handle] : *table) {
    auto p = std::dynamic_pointer_cast<Peer>(handle);
    if (!p) continue;
    PeerInfo info;
    info.addr = p->address();
    info.id = id;
    info.start_height = p->start_height;
    info.static_key = p->node_key();
    info.protocol = p->protocol;
    info.inbound = p->inbound;
    info.client = p->client;
    info.relay_client = p->relay_client;
    out.push_back(info);
  }
  return out;
}

// Null for an unknown id and also for a handle that is not a Peer. The pointer keeps the Peer
// alive after it leaves the table, so holding one doesn't mean it is still registered.
std::shared_ptr<Peer> Connections::peer(uint64_t id) const {
  Guarded<PeerTable>::Lock table(node_->peers);
  auto it = table->find(id);
  return it == table->end() ? nullptr : std::dynamic_pointer_cast<Peer>(it->second);
}

void Connections::broadcast_frame(const Bytes& frame) {
  // Pointers are copied under the lock and the frames sent after it, so sending never holds up the
  // table. A peer registering after the copy misses this frame.
  std::vector<std::shared_ptr<Peer>> all;
  node_->peers.with_lock([&](PeerTable& t) {
    for (const auto& [id, h] : t) {
      if (auto p = std::dynamic_pointer_cast<Peer>(h)) all.push_back(std::move(p));
    }
  });
  for (const auto& p : all) p->send_frame(frame);
}

bool Connections::take_upload(const wire::SocketAddr& key, uint64_t bytes) {
  const uint64_t now = node_->now();
  return upload_.with_lock([&](UploadWindow& w) { return w.take(key, bytes, now); });
}

bool Connections::upload_spent(const wire::SocketAddr& key) {
  const uint64_t now = node_->now();
  return upload_.with_lock([&](UploadWindow& w) { return w.spent(key, now); });
}

std::pair<uint64_t, uint64_t> Connections::upload_counts(const wire::SocketAddr& key) const {
  // Both figures are read under one lock, so they belong to the same moment.
  return upload_.with_lock([&](const UploadWindow& w) { return std::pair{w.sent(), w.taken(key)}; });
}

bool Connections::is_banned(const BanKey& key) {
  const uint64_t now = node_->now();
  return bans_.with_lock([&](BanTable& b) { return b.is_banned(key, now); });
}

void Connections::ban(const BanKey& key, uint64_t secs) {
  const uint64_t now = node_->now();
  bans_.with_lock([&](BanTable& b) { b.ban(key, secs, now); });
}

void Connections::ban_for_bad_proof(const Peer& peer) {
  // The key matches the check that will meet it: accept_loop looks up the IP, as an inbound peer's
  // port usually changes with each connection, while connect_to looks up the exact address. This
  // bans only; ending the connection is left to the caller.
  ban(peer.inbound ? BanKey::ip(peer.address()) : BanKey::exact(peer.address()), kBadProofBanSecs);
  std::fprintf(stderr, "banning %s for 24 hours: it sent a block whose proof of work failed\n",
               peer.address().to_string().c_str());
}

// ---- Stopping ----

void Connections::shutdown() {
  // Has to come first: run_connection, start_connection and pause test this flag to catch what the
  // steps below come too early to reach.
  node_->shut_down();
  std::vector<std::shared_ptr<PeerHandle>> all;
  node_->peers.with_lock([&](PeerTable& t) {
    for (const auto& [id, h] : t) all.push_back(h);
  });
  for (const auto& h : all) {
    if (auto p = std::dynamic_pointer_cast<Peer>(h)) p->disconnect();
  }
  if (wake_fd_ >= 0) {
    // An eventfd stays readable until it is read, so one write can wake several accept threads.
    // Should it fail, the idle wait of at most 50 ms still brings them back to the flag.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  MutexLock lock(threads_mu_);
  // Reaches connections still in their handshake, which are not in the peer table yet.
  for (auto& [conn, entry] : threads_.connections) entry.second->shutdown();
  stop_cv_.notify_all();
}

void Connections::shutdown_and_join() {
  shutdown();
  std::vector<std::thread> all;
  {
    // The handles are taken under the lock but joined without it, because connection_main needs
    // the same lock to finish and would otherwise deadlock with the join. A second call, such as
    // the destructor's, finds the lists emptied.
    MutexLock lock(threads_mu_);
    for (std::thread& t : threads_.accept) all.push_back(std::move(t));
    threads_.accept.clear();
    for (auto& [conn, entry] : threads_.connections) all.push_back(std::move(entry.first));
    threads_.connections.clear();
    threads_.finished.clear();
  }
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

SlotCounts Connections::slot_counts() const {
  return slots_.with_lock([](ConnectionSlots& s) {
    return SlotCounts{s.outbound(), s.inbound(), s.pending()};
  });
}

}  // namespace tallwick::node
