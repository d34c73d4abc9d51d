// The node's connections: listeners and their accept threads, outbound
// dials, the slots that cap each stage before any cryptographic work, the
// encrypted handshake and the Hello, protocol agreement, registration in
// the node's peer table with admission and eviction, the writer threads,
// and the ban table. It stands beside the Node and holds it.
//
// Thread contract. Any thread may call listen_v4, listen_v6, connect_to,
// peer_snapshot, the ban calls and shutdown; connect_to blocks for the TCP
// connect only (at most the connect time-out), the handshake runs on the
// connection's own thread. shutdown_and_join blocks until every thread this
// object started has ended; it must not be called from one of them (the
// message loop calls shutdown, which does not wait). The peer table is the
// node's (`Node::peers`, taken alone); the slots, the bans and the upload
// window have one lock each, taken alone; the chain lock is taken alone to read the height for
// the Hello. The destructor joins like shutdown_and_join.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "components/node/peers/admission.h"
#include "components/node/peers/bans.h"
#include "components/node/peers/frames.h"
#include "components/node/peers/peer.h"
#include "components/node/peers/slots.h"
#include "components/node/peers/upload.h"
#include "components/node/services/node.h"
#include "components/transport/socket.h"
#include "components/wire/hello.h"

namespace tallwick::node {

// One row of the peer list, in ascending peer id.
struct PeerInfo {
  wire::SocketAddr addr;
  uint64_t id = 0;
  uint64_t start_height = 0;
  Hash32 static_key{};
  uint32_t protocol = 0;
  bool inbound = false;
  bool client = false;
  bool relay_client = false;

  wire::PeerRole role() const {
    if (!client) return wire::PeerRole::Node;
    return relay_client ? wire::PeerRole::RelayClient : wire::PeerRole::LightClient;
  }
};

class Connections;

// Runs one registered peer until its connection is to end (the message
// dispatcher's entry). The default reads and drops every message, ending on
// a read error or a second Hello.
using MessageLoop = std::function<void(Connections&, uint64_t peer_id, const std::shared_ptr<Peer>&,
                                       transport::EncryptedReceiver&)>;

struct ConnectionOptions {
  // The source address of outbound IPv4 dials (port 0); none lets the
  // system choose.
  std::optional<wire::SocketAddr> dial_from_v4;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_deadline{10'000};
  MessageLoop message_loop;
  // What the node may send as answers in 60 s, all peers together.
  uint64_t upload_limit = UploadWindow::kDefaultLimit;
  // The clock a started message is timed on after the hello (empty: the
  // steady clock); the message loop's, so that a test holds both still.
  transport::MessagePace::Clock mono_clock;
  // Test seam: while it answers true, every thread this object would start
  // fails to start, as when the system has none to give.
  std::function<bool()> spawn_fails_for_testing;
};

// What the slots hold, for the node's own status and for tests.
struct SlotCounts {
  uint64_t outbound = 0;
  uint64_t inbound = 0;
  std::size_t pending = 0;
};

class Connections {
 public:
  // The node must have its identity (Node::create).
  static Result<std::shared_ptr<Connections>, IoError> create(std::shared_ptr<Node> node,
                                                              ConnectionOptions opts = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();

  Node& node() { return *node_; }
  const std::shared_ptr<Node>& node_ptr() const { return node_; }
  uint32_t magic() const { return magic_; }

  // Binds a listener at the resolved address ("could not resolve to any
  // addresses" for none) and starts its accept thread; the bound address.
  IoResult<wire::SocketAddr> listen_v4(std::optional<wire::SocketAddr> at);
  // An IPv6-only listener ("not an IPv6 address", invalid input, for IPv4
  // or IPv4-mapped); its port becomes ipv6_port.
  IoResult<wire::SocketAddr> listen_v6(const wire::SocketAddr& at);

  // Dials and hands the socket to a new connection thread: "that peer is
  // banned", "connection limit reached", "failed to spawn thread" (kind
  // other), or the connect error.
  IoResult<void> connect_to(const wire::SocketAddr& addr);

  // Every registered peer, under the peer table's lock.
  std::vector<PeerInfo> peer_snapshot() const;
  std::shared_ptr<Peer> peer(uint64_t id) const;
  // Queues one encoded frame to every registered peer without waiting; a
  // peer whose queue is full is dropped.
  void broadcast_frame(const Bytes& frame);

  // The node-wide upload window, by allowance key: take counts bytes that
  // may be sent, spent says whether the key would be refused any more.
  bool take_upload(const wire::SocketAddr& key, uint64_t bytes);
  bool upload_spent(const wire::SocketAddr& key);
  // (sent in the window, taken by the key), for the node's status and tests.
  std::pair<uint64_t, uint64_t> upload_counts(const wire::SocketAddr& key) const;

  bool is_banned(const BanKey& key);
  void ban(const BanKey& key, uint64_t secs);
  // 24 hours, by IP for an inbound peer, else by the address dialled.
  void ban_for_bad_proof(const Peer& peer);

  // Sets the node's stopping flag and ends every connection; returns at once.
  void shutdown();
  // shutdown, then joins every accept, connection and writer thread.
  void shutdown_and_join();

  SlotCounts slot_counts() const;
  uint16_t ipv6_port() const { return ipv6_port_.load(); }
  bool ipv6_reachable() const { return ipv6_reachable_.load(); }
  bool stopping() const { return node_->shutting_down(); }

 private:
  Connections(std::shared_ptr<Node> node, ConnectionOptions opts);

  struct Slot {
    bool inbound = false;
    IpAddr ip;
    std::optional<uint64_t> pending_key;
  };

  // Starts the accept thread; "failed to spawn thread" (the listener is
  // closed) when there is none to be had.
  IoResult<wire::SocketAddr> start_accepting(transport::TcpListener listener);
  // A thread running body; std::system_error when it cannot start.
  template <class Body>
  std::thread spawn(Body&& body);
  void accept_loop(transport::TcpListener& listener);
  // Starts the connection thread; on failure the socket is closed and the
  // slot released, and false is returned.
  bool start_connection(std::shared_ptr<transport::TcpSocket> socket, Slot slot);
  void connection_main(uint64_t conn, std::shared_ptr<transport::TcpSocket> socket, Slot slot);
  IoResult<void> run_connection(const std::shared_ptr<transport::TcpSocket>& socket, Slot& slot);
  void release(const Slot& slot);
  std::vector<RegisteredPeer> registered(const PeerTable& table) const;
  // Waits up to d or until shutdown; true when stopping.
  bool pause(std::chrono::milliseconds d);
  void join_finished();

  std::shared_ptr<Node> node_;
  ConnectionOptions opts_;
  uint32_t magic_;
  std::atomic<uint64_t> next_peer_id_{1};
  std::atomic<uint16_t> ipv6_port_{0};
  std::atomic<bool> ipv6_reachable_{false};

  mutable Guarded<ConnectionSlots> slots_{"connection slots"};
  Guarded<BanTable> bans_{"ban table"};
  mutable Guarded<UploadWindow> upload_;

  // The threads this object started, with each connection's socket so that
  // shutdown can end a connection still in its handshake.
  struct Threads {
    std::vector<std::thread> accept;
    std::map<uint64_t, std::pair<std::thread, std::shared_ptr<transport::TcpSocket>>> connections;
    std::vector<uint64_t> finished;
    uint64_t next = 0;
  };
  Mutex threads_mu_{"connection threads"};
  Threads threads_ GUARDED_BY(threads_mu_);
  std::condition_variable_any stop_cv_;
  // Readable once shutdown starts, so that accept threads waiting on their
  // listeners wake at once.
  int wake_fd_ = -1;
};

}  // namespace tallwick::node
