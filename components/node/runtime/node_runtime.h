// A running node as a program runs it: the node over its chain and key, the
// connection layer with its message loop, the listeners, the links asked
// for, maintenance and discovery; and stopped in the reverse order, so that
// the address book is saved last of all. The wallet program starts it with
// start_node over its data folder; the network tests' node process builds
// the same assembly step by step over a folder and a key of its own.
//
// Thread contract: the start, each step and stop run on one thread (the
// program's start-up and exit thread); stop may run more than once. The
// node's own threads take their own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "components/common/network.h"
#include "components/node/peers/connections.h"
#include "components/node/peers/discovery_loop.h"
#include "components/node/peers/maintenance.h"
#include "components/node/peers/message_loop.h"
#include "components/node/peers/node_control.h"
#include "components/node/services/node.h"
#include "components/node/services/port_map.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node::runtime {

// The addresses of a TALLWICK_CONNECT text: split at commas, each piece
// trimmed of white space, empty pieces skipped; the pieces that are no
// socket address, trimmed, in `bad`.
struct ConnectList {
  std::vector<wire::SocketAddr> addresses;
  std::vector<std::string> bad;
};
ConnectList parse_connect_list(std::string_view text);

// Where the IPv4 listener binds: every address when accepting peers off
// regtest, otherwise loopback only.
wire::SocketAddr listen_address(common::Network network, bool accept_connections, uint16_t port);

// Only a private IPv4 address is mapped on the router (10/8, 172.16/12,
// 192.168/16); loopback and public ones never are.
bool mappable(const wire::SocketAddr& local);

// What the program hands the node: its version text (told in the daily
// statistics token) and its connection choices.
struct StartOptions {
  std::string version;
  bool accept_connections = true;
  bool upnp_off = false;
  bool count_in_stats = false;
  // TALLWICK_CONNECT's text.
  std::optional<std::string> connect;
};

// What a node built step by step may set beyond the program's defaults.
struct Assembly {
  std::string version;
  // The node's wall clock; empty is the system clock.
  Node::Clock clock;
  std::optional<wire::SocketAddr> dial_from_v4;
  // The message loops' monotonic clock, reachability checks and a
  // collector of day tokens (DispatchServices).
  std::function<Instant()> mono_clock;
  std::function<std::optional<bool>(const wire::SocketAddr& at)> check_reachable;
  std::shared_ptr<NetStatsRecorder> stats_collector;
  // The node-wide upload window's bytes; none keeps the connection layer's.
  std::optional<uint64_t> upload_limit;
};

class RunningNode {
 public:
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;
  ~RunningNode() { stop(); }

  // The node over `chain` and `key` with its connection layer and message
  // loop; nothing listens or runs yet.
  static Result<std::unique_ptr<RunningNode>, std::string> assemble(chain::Chain chain,
                                                                    transport::StaticKey key,
                                                                    Assembly assembly);

  const std::shared_ptr<Node>& node() const { return node_; }
  const std::shared_ptr<Connections>& net() const { return net_; }
  const DispatchServices& services() const { return services_; }
  const std::shared_ptr<Discovery>& discovery() const { return discovery_; }
  // The IPv4 listener's address; none when it did not start.
  const std::optional<wire::SocketAddr>& listening() const { return listening_; }
  bool discovering() const { return discovery_ != nullptr; }
  bool maintaining() const { return maintenance_ != nullptr; }
  bool mapping_ports() const { return port_mapping_.has_value(); }
  // Where a damaged chain folder was set aside at the start; none when the
  // folder opened as it was.
  const std::optional<std::filesystem::path>& damaged_chain() const { return damaged_chain_; }

  // Listens on `at` and tells peers that port.
  Result<wire::SocketAddr, std::string> listen_v4(const wire::SocketAddr& at);
  // The program's listeners on the network's port: loopback, or every
  // address (IPv6 too, and the router's mapping unless UPnP is off) when
  // accepting peers; a refusal is written to `err` and the start goes on.
  void listen(common::Network network, const StartOptions& options, std::ostream& err);
  // Dials each address one after the other (each bounded by the connect
  // time-out), writing "could not connect to {}: {}" for a refusal.
  void connect_all(const std::vector<wire::SocketAddr>& addresses, std::ostream& err);
  // Pings, silent peers and the pools' rebroadcast on their own thread.
  Result<void, std::string> start_maintenance(std::chrono::milliseconds period = maintenance::kPeriod);
  void start_discovery(DiscoveryOptions options);

  // Discovery (its last book save), maintenance, the service node, the port
  // mapping (the router's mapping removed), then every connection and
  // accept thread.
  void stop();

 private:
  friend Result<std::unique_ptr<RunningNode>, std::string> start_node(const std::filesystem::path&,
                                                                      common::Network, const StartOptions&,
                                                                      std::ostream&);
  RunningNode() = default;

  // The ports the node tells its peers it accepts on, read by the message
  // loop's threads.
  struct ListenPorts {
    std::atomic<uint16_t> v4{0};
    std::atomic<uint16_t> v6{0};
  };

  std::shared_ptr<Node> node_;
  std::shared_ptr<Connections> net_;
  DispatchServices services_;
  std::shared_ptr<ListenPorts> ports_;
  std::optional<wire::SocketAddr> listening_;
  std::optional<wire::SocketAddr> listening_v6_;
  std::shared_ptr<Discovery> discovery_;
  std::unique_ptr<maintenance::Thread> maintenance_;
  std::shared_ptr<PublicPort> public_port_;
  std::optional<portmap::Task> port_mapping_;
  std::optional<std::filesystem::path> damaged_chain_;
  bool stopped_ = false;
};

// The program's node: opens the chain store and the node key of `folder`,
// builds the node and starts its threads as the options say, dialling the
// addresses of `options.connect` before maintenance and discovery start;
// messages that do not stop the start go to `err`.
Result<std::unique_ptr<RunningNode>, std::string> start_node(const std::filesystem::path& folder,
                                                             common::Network network,
                                                             const StartOptions& options, std::ostream& err);

}  // namespace tallwick::node::runtime
