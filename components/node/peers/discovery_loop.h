// The discovery thread of a running node. Every pass (5 s) it saves and
// tidies the address book, notes the two oldest outbound peers as anchors,
// tests an address of the book with a feeler, falls back on the seeds while
// no outbound node peer is up, probes IPv6 once an hour until it works,
// dials a seed when the day token is due, and starts one regular outbound
// connection while outbound peers and dials under way make fewer than 8.
// Each connection attempt runs on a short thread of its own, which this
// object joins when it stops.
//
// Thread contract. start and stop_and_join may be called from any thread
// but this object's own; pass and the dial calls belong to the discovery
// thread (and to tests that run passes by hand on an object made by
// prepare, never beside the thread); dialling, passes and wait_dials_done
// may be called from any thread. The book,
// the dial records, the dialling set and the day token are each locked
// alone, one after the other; connect_to is never called with a lock held.
// stop_and_join blocks until every thread of this object has ended (an
// attempt under way ends within the connect time-out).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "components/node/peers/connections.h"
#include "components/node/peers/dial_sets.h"
#include "components/node/peers/discovery.h"
#include "components/node/services/random_source.h"

namespace tallwick::node {

// The node-wide parts discovery works on beside the connection layer; the
// message loop shares them.
struct DiscoveryParts {
  std::shared_ptr<Connections> net;
  std::shared_ptr<Guarded<AddrBook>> address_book;
  std::shared_ptr<DayToken> day_token;
  std::shared_ptr<DialSets> dial_sets;
};

// The node's book until discovery loads peers.dat: empty, under the key
// drawn with the node's identity, taking the network's peer port only (any
// port and local addresses on regtest).
std::shared_ptr<Guarded<AddrBook>> make_address_book(const Node& node);

struct DiscoveryOptions {
  // peers.dat; anchors.dat and stats-day.dat sit beside it. None: the book
  // lives in memory only and no anchors are kept.
  std::optional<std::filesystem::path> peers_path;
  bool use_seeds = true;
  // The seed list, resolved; empty: the network's built-in one.
  std::function<std::vector<SocketAddr>()> seeds;
  std::chrono::milliseconds period{5000};
  RandomSource random = os_random;
};

class Discovery {
 public:
  // Loads peers.dat into the node's book (a book that gets no key from the
  // random source keeps the node's empty one), reads and empties
  // anchors.dat, dials each anchor that is not banned, then starts the
  // thread "discovery" (a failure to start it is dropped).
  static std::shared_ptr<Discovery> start(DiscoveryParts parts, DiscoveryOptions opts);
  // The same without the thread, for passes run by hand.
  static std::shared_ptr<Discovery> prepare(DiscoveryParts parts, DiscoveryOptions opts);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  ~Discovery();

  // Ends the thread (which saves the book once more) and joins every dial.
  void stop_and_join();
  // One pass at `now` (Unix seconds).
  void pass(uint64_t now);

  // A regular outbound attempt, unless the address is a statistics dial.
  void dial_outbound(const SocketAddr& a);
  // A feeler; the caller has entered it in the records.
  void dial_feeler(const SocketAddr& a);
  // A connection to a seed to hand it the day token.
  void dial_stats_seed(const SocketAddr& a);

  AddrSet dialling();
  // The Unix second the object was made, where its timers start.
  uint64_t started_at() const { return started_at_; }
  // Passes run so far.
  uint64_t passes() const { return passes_.load(); }
  // Waits (at most `bound`) until no dial is under way; false on time-out.
  bool wait_dials_done(std::chrono::milliseconds bound);

 private:
  Discovery(DiscoveryParts parts, DiscoveryOptions opts, uint64_t start);
  void load_files(uint64_t now);
  void run();
  bool stop_seen() REQUIRES(threads_mu_);
  std::vector<SocketAddr> seeds();
  // The dials under way, and those this pass started whose connections are
  // not in the peer table yet: a connect returns before its handshake, so
  // the dialling set alone would let one pass dial an address twice.
  AddrSet dials_of_pass(const AddrSet& peers);
  uint64_t draw();
  // Runs `body` on a dial thread; false when no thread could be started or
  // the object is stopping.
  bool spawn(std::function<void()> body);
  void save_book();

  const DiscoveryParts parts_;
  Connections* const net_;
  DialSets& sets_;
  const DiscoveryOptions opts_;
  const bool regtest_;
  const uint64_t feeler_interval_;
  const uint64_t started_at_;
  std::optional<std::filesystem::path> anchors_path_;

  // The thread's own memory, Unix seconds.
  struct Timers {
    uint64_t last_save, last_feeler, last_out_seen = 0, last_seed_use = 0, next_ipv6_probe, next_stats_dial;
    std::vector<SocketAddr> anchors_written;
  } t_;

  Guarded<AddrSet> dialling_{"dialling"};
  // Addresses dialled by the running pass; the discovery thread's own.
  AddrSet started_;
  std::atomic<uint64_t> passes_{0};

  struct Threads {
    std::map<uint64_t, std::thread> running;
    std::vector<uint64_t> finished;
    uint64_t next = 0;
    bool stopping = false;
  };
  Mutex threads_mu_{"discovery threads"};
  Threads threads_ GUARDED_BY(threads_mu_);
  std::condition_variable_any wake_;
  std::thread loop_;
};

// The running node's known node keys that its outbound node peers hold.
std::size_t connected_known_nodes(Connections& net);

}  // namespace tallwick::node
