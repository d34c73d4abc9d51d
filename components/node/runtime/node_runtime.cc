/*
 * Assembles a node from its chain and key, opens its listeners, dials the configured peers, runs
 * its background work and takes it all down again. start_node is the whole path: store, key,
 * assembly, listeners, dialling, maintenance, discovery. A failure up to the assembly ends the
 * start, while a refused listener, dial or maintenance thread is written to `err` and the start
 * continues. The message loop and discovery share the address book, day token and dial sets made
 * in assemble, so that step must precede the others.
 */
#include "components/node/runtime/node_runtime.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "base/fatal.h"
#include "components/common/utf8.h"
#include "components/node/peers/node_key.h"
#include "components/node/peers/port_mapping.h"
#include "components/node/runtime/chain_open.h"
#include "components/node/services/netstats.h"

namespace tallwick::node::runtime {

namespace stdfs = std::filesystem;
using wire::SocketAddr;

namespace {

// True when every octet is zero, as in 0.0.0.0. listen uses it to tell a bind on all addresses
// from a loopback one.
bool unspecified(const SocketAddr& a) {
  for (uint8_t b : a.octets)
    if (b != 0) return false;
  return true;
}

}  // namespace

ConnectList parse_connect_list(std::string_view text) {
  ConnectList out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos and substr takes the rest, so the last piece needs no
    // handling of its own.
    const std::string_view piece = common::utf8::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto a = SocketAddr::parse(piece)) {
        out.addresses.push_back(*a);
      } else {
        out.bad.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

SocketAddr listen_address(common::Network network, bool accept_connections, uint16_t port) {
  if (accept_connections && network != common::Network::Regtest) return SocketAddr::v4({0, 0, 0, 0}, port);
  return SocketAddr::v4({127, 0, 0, 1}, port);
}

bool mappable(const SocketAddr& local) {
  if (local.family != SocketAddr::Family::V4) return false;
  const auto& o = local.octets;
  // The mask keeps the upper four bits of the second octet, which covers 16 to 31: for 172.20 it
  // gives 16 and matches, for 172.32 it gives 32 and does not.
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
}

// Builds in order of need: the node, then the services over it, then the connection layer, whose
// message loop takes the filled services. If the connection layer fails, the half-built object is
// destroyed, and its stop returns at once because net_ is still null.
Result<std::unique_ptr<RunningNode>, std::string> RunningNode::assemble(chain::Chain chain,
                                                                        transport::StaticKey key,
                                                                        Assembly assembly) {
  auto made = Node::create(std::move(chain), std::move(key), std::move(assembly.clock));
  if (!made) return fail(made.error().text());
  std::unique_ptr<RunningNode> r(new RunningNode());
  r->node_ = std::move(*made);
  r->ports_ = std::make_shared<ListenPorts>();
  // The book, the day token and the dial sets, shared by the message loop
  // and discovery.
  r->services_.address_book = make_address_book(*r->node_);
  r->services_.stats_reporter = std::make_shared<DayToken>(assembly.version);
  r->services_.stats_collector = std::move(assembly.stats_collector);
  r->services_.dial_sets = std::make_shared<DialSets>();
  // The lambda holds its own share of the ports and loads them at each call. It can therefore be
  // made before any listener exists: it answers 0 until a port is stored and the new port
  // afterwards.
  r->services_.listen_port = [ports = r->ports_](SocketAddr::Family f) {
    return f == SocketAddr::Family::V4 ? ports->v4.load() : ports->v6.load();
  };
  r->services_.check_reachable = std::move(assembly.check_reachable);
  r->services_.mono_clock = std::move(assembly.mono_clock);
  ConnectionOptions co;
  co.dial_from_v4 = assembly.dial_from_v4;
  co.message_loop = message_loop(r->services_);
  co.mono_clock = r->services_.mono_clock;
  if (assembly.upload_limit) co.upload_limit = *assembly.upload_limit;
  auto net = Connections::create(r->node_, std::move(co));
  if (!net) return fail(net.error().text());
  r->net_ = std::move(*net);
  return r;
}

// Stores the port of the bound address, not that of `at`, and does so without the
// accept_connections condition that listen applies.
Result<SocketAddr, std::string> RunningNode::listen_v4(const SocketAddr& at) {
  auto bound = net_->listen_v4(at);
  if (!bound) return fail(bound.error().text());
  listening_ = *bound;
  ports_->v4.store(bound->port);
  return *bound;
}

// IPv4 comes first and decides the rest: if it is refused, neither IPv6 nor the port mapping is
// tried. On regtest the address is loopback even when accepting peers, so those two are skipped
// there as well.
void RunningNode::listen(common::Network network, const StartOptions& options, std::ostream& err) {
  const uint16_t port = node_->params().p2p_port;
  const SocketAddr at = listen_address(network, options.accept_connections, port);
  auto bound = net_->listen_v4(at);
  if (!bound) {
    err << "not accepting peers on " << at.to_string() << ": " << bound.error().text() << "\n";
    return;
  }
  listening_ = *bound;
  const bool everywhere = unspecified(at);
  if (everywhere) {
    // IPv6 reuses the port IPv4 got. Its refusal is only reported; the IPv4 listener and the
    // mapping go on without it.
    const SocketAddr v6 = SocketAddr::v6({}, bound->port);
    if (auto b6 = net_->listen_v6(v6); !b6) {
      err << "not accepting peers over IPv6: " << b6.error().text() << "\n";
    } else {
      listening_v6_ = *b6;
      if (options.accept_connections) ports_->v6.store(b6->port);
    }
  }
  // The port is told to peers only when the node accepts them; otherwise the loopback listener
  // runs while the told port stays 0.
  if (options.accept_connections) ports_->v4.store(bound->port);
  if (everywhere && !options.upnp_off) {
    // The machine's address on the default route stands for 0.0.0.0.
    if (auto local = portmap::local_address()) {
      const SocketAddr l = SocketAddr::v4(*local, bound->port);
      if (mappable(l)) {
        public_port_ = std::make_shared<PublicPort>(node_->reachability_state);
        port_mapping_ = start_port_mapping(net_, public_port_, {*local, bound->port});
      }
    }
  }
}

void RunningNode::connect_all(const std::vector<SocketAddr>& addresses, std::ostream& err) {
  for (const SocketAddr& a : addresses) {
    if (auto r = net_->connect_to(a); !r)
      err << "could not connect to " << a.to_string() << ": " << r.error().text() << "\n";
  }
}

Result<void, std::string> RunningNode::start_maintenance(std::chrono::milliseconds period) {
  try {
    // Starting a thread can throw system_error. It becomes an error result here, and maintenance_
    // stays null, so maintaining() answers false and stop skips it.
    maintenance_ = std::make_unique<maintenance::Thread>(net_, period);
  } catch (const std::system_error&) {
    return fail(std::string("failed to spawn thread"));
  }
  return {};
}

void RunningNode::start_discovery(DiscoveryOptions options) {
  discovery_ = Discovery::start({net_, services_.address_book, services_.stats_reporter, services_.dial_sets},
                                std::move(options));
}

// Runs once: the flag turns later calls, including the destructor's, into no-ops. Parts that were
// never started are skipped, so a node that was only assembled can be stopped too.
void RunningNode::stop() {
  if (stopped_ || !net_) return;
  stopped_ = true;
  // The stop flag first: dials under way and the port mapping see it.
  net_->shutdown();
  if (discovery_) discovery_->stop_and_join();
  if (maintenance_) maintenance_->stop();
  node_->stop_service_node();
  if (port_mapping_) {
    // The task is joined before its status is read, so the unmapping works from the final state of
    // the mapping.
    port_mapping_->join();
    portmap::unmap(*port_mapping_->status);
  }
  net_->shutdown_and_join();
}

Result<std::unique_ptr<RunningNode>, std::string> start_node(const stdfs::path& folder,
                                                             common::Network network,
                                                             const StartOptions& options, std::ostream& err) {
  auto opened = open_chain_store(folder, network);
  if (!opened) return fail(opened.error().text());
  if (opened->set_aside) err << set_aside_line(*opened->set_aside) << "\n";
  auto key = load_node_key(folder);
  if (!key) return fail(key.error().text());
  Assembly assembly;
  assembly.version = options.version;
  auto r = TW_TRY(RunningNode::assemble(std::move(opened->chain), std::move(*key), std::move(assembly)));
  // Only the chain was moved out of `opened`, so the damaged path is still there to be kept for
  // damaged_chain().
  r->damaged_chain_ = std::move(opened->damaged);
  install_known_node_keys(*r->node_, network);
  r->listen(network, options, err);
  if (options.connect) {
    const ConnectList list = parse_connect_list(*options.connect);
    for (const std::string& bad : list.bad)
      err << "TALLWICK_CONNECT: `" << bad << "` is not an address like 127.0.0.1:39333\n";
    r->connect_all(list.addresses, err);
  }
  if (auto m = r->start_maintenance(); !m) err << "no upkeep of the connections: " << m.error() << "\n";
  // The day token is switched on or off before discovery starts, since discovery is handed the
  // same token.
  r->services_.stats_reporter->set_enabled(options.count_in_stats);
  DiscoveryOptions d;
  d.peers_path = folder / "peers.dat";
  r->start_discovery(std::move(d));
  return r;
}

}  // namespace tallwick::node::runtime
