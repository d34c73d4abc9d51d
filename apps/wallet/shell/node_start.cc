/*
 * Builds the node in start_node and takes it down in RunningNode::stop. The chain store, the node
 * key, the node and its connections are required, and a failure there returns its text. Listeners,
 * port mapping and the asked-for dials are optional: their failures at most write a line to err.
 * RunningNode owns what was started, so dropping it, even halfway through the start, runs stop.
 */
#include "apps/wallet/shell/node_start.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "apps/wallet/app-core/chain_open.h"
#include "apps/wallet/app-core/version.h"
#include "base/fatal.h"
#include "components/node/peers/node_key.h"
#include "components/node/peers/port_mapping.h"
#include "components/node/services/netstats.h"

namespace tallwick::shell {

namespace stdfs = std::filesystem;
using wire::SocketAddr;

ConnectList parse_connect_list(std::string_view text) {
  ConnectList out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = app_core::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto a = SocketAddr::parse(piece)) {
        out.addresses.push_back(*a);
      } else {
        out.bad.emplace_back(piece);
      }
    }
    // Tested after the piece is handled, so the text behind the last comma is still read.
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
  // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 match (31 & 0xF0
  // is 16) and 172.32 does not (32 & 0xF0 is 32).
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
}

namespace {

// The ports the node tells its peers it accepts on, read by the message
// loop's threads.
struct ListenPorts {
  // Zero stands until a listener is up and the settings accept connections; a loopback listener
  // opened with accepting off leaves it at zero.
  std::atomic<uint16_t> v4{0};
  std::atomic<uint16_t> v6{0};
};

bool unspecified(const SocketAddr& a) {
  for (uint8_t b : a.octets)
    if (b != 0) return false;
  return true;
}

}  // namespace

void RunningNode::connect_all(const std::vector<SocketAddr>& addresses, std::ostream& err) {
  for (const SocketAddr& a : addresses) {
    if (auto r = net_->connect_to(a); !r)
      err << "could not connect to " << a.to_string() << ": " << r.error().text() << "\n";
  }
}

void RunningNode::stop() {
  // net_ is still null when start_node gives up before the connections exist; there is nothing to
  // stop then. stopped_ makes the destructor's call harmless after an explicit stop.
  if (stopped_ || !net_) return;
  stopped_ = true;
  // The stop flag first: dials under way and the port mapping see it.
  net_->shutdown();
  if (discovery_) discovery_->stop_and_join();
  if (maintenance_) maintenance_->stop();
  if (port_mapping_) {
    // The task is joined before unmap, so it has ended when its mapping is removed and cannot put
    // one back afterwards.
    port_mapping_->join();
    node::portmap::unmap(*port_mapping_->status);
  }
  net_->shutdown_and_join();
}

Result<std::unique_ptr<RunningNode>, std::string> start_node(const stdfs::path& folder,
                                                             common::Network network,
                                                             const app_core::ConnectionSettings& settings,
                                                             std::optional<std::string_view> connect,
                                                             std::ostream& err) {
  auto opened = app_core::open_chain_store(folder, network);
  if (!opened) return fail(opened.error().text());
  if (opened->set_aside) err << app_core::set_aside_line(*opened->set_aside) << "\n";
  auto key = node::load_node_key(folder);
  if (!key) return fail(key.error().text());
  auto made = node::Node::create(std::move(opened->chain), std::move(*key));
  if (!made) return fail(made.error().text());

  // Plain new, because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<RunningNode> r(new RunningNode());
  r->node_ = std::move(*made);
  r->damaged_chain_ = std::move(opened->damaged);
  node::install_known_node_keys(*r->node_, network);
  // Shared with the callback below, which may be called long after start_node has returned; the
  // values are filled in once the listeners are bound.
  auto ports = std::make_shared<ListenPorts>();
  r->services_.address_book = node::make_address_book(*r->node_);
  r->services_.stats_reporter = std::make_shared<node::DayToken>(app_core::kVersion);
  r->services_.dial_sets = std::make_shared<node::DialSets>();
  r->services_.listen_port = [ports](SocketAddr::Family f) {
    return f == SocketAddr::Family::V4 ? ports->v4.load() : ports->v6.load();
  };
  node::ConnectionOptions co;
  // The message loop is made from services_, so the address book, the reporter, the dial sets and
  // the port callback are set before this.
  co.message_loop = node::message_loop(r->services_);
  auto net = node::Connections::create(r->node_, std::move(co));
  if (!net) return fail(net.error().text());
  r->net_ = std::move(*net);

  const uint16_t port = r->node_->params().p2p_port;
  const SocketAddr at = listen_address(network, settings.accept_connections, port);
  // Without the IPv4 listener, IPv6 and the port mapping are not tried either, but the node still
  // starts and can dial out.
  if (auto bound = r->net_->listen_v4(at); !bound) {
    err << "not accepting peers on " << at.to_string() << ": " << bound.error().text() << "\n";
  } else {
    r->listening_ = *bound;
    const bool everywhere = unspecified(at);
    if (everywhere) {
      // Uses the port the IPv4 listener reports as bound, so both families listen on the same
      // number.
      const SocketAddr v6 = SocketAddr::v6({}, bound->port);
      if (auto b6 = r->net_->listen_v6(v6); !b6) {
        err << "not accepting peers over IPv6: " << b6.error().text() << "\n";
      } else {
        r->listening_v6_ = *b6;
        if (settings.accept_connections) ports->v6.store(b6->port);
      }
    }
    if (settings.accept_connections) ports->v4.store(bound->port);
    if (everywhere && !settings.upnp_off) {
      // The machine's address on the default route stands for 0.0.0.0.
      if (auto local = node::portmap::local_address()) {
        const SocketAddr l = SocketAddr::v4(*local, bound->port);
        if (mappable(l)) {
          r->public_port_ = std::make_shared<node::PublicPort>(r->node_->reachability_state);
          r->port_mapping_ = node::start_port_mapping(r->net_, r->public_port_, {*local, bound->port});
        }
      }
    }
  }

  if (connect) {
    const ConnectList list = parse_connect_list(*connect);
    for (const std::string& bad : list.bad)
      err << "TALLWICK_CONNECT: `" << bad << "` is not an address like 127.0.0.1:39333\n";
    r->connect_all(list.addresses, err);
  }

  try {
    r->maintenance_ = std::make_unique<node::maintenance::Thread>(r->net_);
  } catch (const std::system_error&) {
    TW_FATAL("failed to spawn thread");
  }
  // Discovery is handed this same reporter below, so the user's choice is set before discovery
  // starts.
  r->services_.stats_reporter->set_enabled(settings.count_in_stats);
  node::DiscoveryOptions d;
  d.peers_path = folder / "peers.dat";
  r->discovery_ = node::Discovery::start(
      {r->net_, r->services_.address_book, r->services_.stats_reporter, r->services_.dial_sets},
      std::move(d));
  return r;
}

}  // namespace tallwick::shell
