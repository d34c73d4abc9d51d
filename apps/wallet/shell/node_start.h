// The built-in node of full mode as the program runs it: the chain store and
// the node key of the data folder, the peer listeners, the links asked for
// in TALLWICK_CONNECT, the message loop, maintenance, the daily statistics
// flag and discovery, started in that order; and stopped in the reverse one
// at exit, so that the address book is saved last of all.
//
// Thread contract: start_node and RunningNode::stop run on the start-up and
// exit thread (the main thread); stop may run more than once. The node's own
// threads take their own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/wallet/app-core/settings.h"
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

namespace tallwick::shell {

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

class RunningNode {
 public:
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;
  ~RunningNode() { stop(); }

  const std::shared_ptr<node::Node>& node() const { return node_; }
  const std::shared_ptr<node::Connections>& net() const { return net_; }
  // The IPv4 listener's address; none when it did not start.
  const std::optional<wire::SocketAddr>& listening() const { return listening_; }
  bool discovering() const { return discovery_ != nullptr; }
  bool maintaining() const { return maintenance_ != nullptr; }
  bool mapping_ports() const { return port_mapping_.has_value(); }
  // Where a damaged chain folder was set aside at the start; none when the
  // folder opened as it was.
  const std::optional<std::filesystem::path>& damaged_chain() const { return damaged_chain_; }

  // Dials each address one after the other (each bounded by the connect
  // time-out), writing "could not connect to {}: {}" for a refusal.
  void connect_all(const std::vector<wire::SocketAddr>& addresses, std::ostream& err);

  // Discovery (its last book save), maintenance, the port mapping (the
  // router's mapping removed), then every connection and accept thread.
  void stop();

 private:
  friend Result<std::unique_ptr<RunningNode>, std::string> start_node(const std::filesystem::path&,
                                                                      common::Network,
                                                                      const app_core::ConnectionSettings&,
                                                                      std::optional<std::string_view>,
                                                                      std::ostream&);
  RunningNode() = default;

  std::shared_ptr<node::Node> node_;
  std::shared_ptr<node::Connections> net_;
  node::DispatchServices services_;
  std::optional<wire::SocketAddr> listening_;
  std::optional<wire::SocketAddr> listening_v6_;
  std::shared_ptr<node::Discovery> discovery_;
  std::unique_ptr<node::maintenance::Thread> maintenance_;
  std::shared_ptr<node::PublicPort> public_port_;
  std::optional<node::portmap::Task> port_mapping_;
  std::optional<std::filesystem::path> damaged_chain_;
  bool stopped_ = false;
};

// Opens the chain store and the node key of `folder`, builds the node and
// starts its threads as the connection settings say, dialling the
// addresses of `connect` (TALLWICK_CONNECT's text) before maintenance and
// discovery start; messages that do not stop the start go to `err`.
Result<std::unique_ptr<RunningNode>, std::string> start_node(const std::filesystem::path& folder,
                                                             common::Network network,
                                                             const app_core::ConnectionSettings& settings,
                                                             std::optional<std::string_view> connect,
                                                             std::ostream& err);

}  // namespace tallwick::shell
