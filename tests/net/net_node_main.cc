// A regtest node process for the network tests, assembled by the node's
// runtime as the program's node is: it opens a chain folder, listens where
// it is told, dials the addresses it is given, and answers
// one JSON request per line on standard input with one JSON line on
// standard output. Test-only: not installed, not a user program.
//
//   tw_net_node --chain DIR --listen A.B.C.D:PORT [--from A.B.C.D]
//               [--dial ADDR]... [--clock-offset SECS]
//               [--discover DIR] [--seed ADDR]... [--discovery-ms N]
//               [--collector DIR] [--service-key FILE] [--frozen-loop-clock 1]
//               [--held-clock 1] [--maintenance-ms N] [--upload-limit BYTES]
//
// --discover runs discovery with DIR/peers.dat (and the anchors beside it),
// its seed list the --seed addresses, a pass every N ms (5,000 by default).
// --collector counts the day tokens of inbound peers into day files in DIR.
// --frozen-loop-clock holds the message loops' monotonic clock still but
// for test_advance_clock, so that a test sees a time-out's exact edge.
// --held-clock does the same and holds the node's unix clock too, so that
// the upkeep's silence rule moves with it; --maintenance-ms sets the
// upkeep's period (30,000 by default); --upload-limit the node-wide bound
// on answers in 60 s.
// --service-key runs the node as a service node with the key of a service
// key file (sealed under TLWK_SERVICE_KEY_PASSWORD, or plain); the secret
// stays in the wallet's self-wiping key and signs vote hashes only.
//
// Requests: {"method": name, "params": [...]}; answers {"result": ...} or
// {"error": {"code": n, "message": text}}. Methods starting with "test_"
// are the program's own; every other name goes to the node's RPC. The
// first line written is {"listening": "addr"}. The end of standard input,
// or the RPC's "stop", stops the node, joins its threads and ends the
// program.
#include <secp256k1.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "components/common/json.h"
#include "components/consensus/pow/pow.h"
#include "components/node/runtime/node_runtime.h"
#include "components/node/services/reachability_probe.h"
#include "components/node/services/service_round.h"
#include "components/node/switch/chain_switch.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/service_key.h"
#include "tests/net/net_rpc.h"

namespace tallwick::net_node {
namespace {

namespace json = common::json;
using node::Connections;

// Seconds added to the node's wall clock beside --clock-offset, moved on by
// test_advance_wall_clock.
std::atomic<int64_t> wall_shift{0};

struct Options {
  std::string chain;
  wire::SocketAddr listen;
  std::optional<wire::SocketAddr> from;
  std::vector<wire::SocketAddr> dial;
  int64_t clock_offset = 0;
  std::optional<std::string> discover;
  std::vector<wire::SocketAddr> seeds;
  int64_t discovery_ms = 5000;
  std::optional<std::string> collector;
  std::optional<std::string> service_key;
  bool frozen_loop_clock = false;
  bool held_clock = false;
  int64_t maintenance_ms = 30'000;
  std::optional<uint64_t> upload_limit;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tw_net_node: %s\n", why.c_str());
  std::exit(2);
}

wire::SocketAddr addr_arg(const char* text) {
  auto a = wire::SocketAddr::parse(text);
  if (!a) usage(std::string("not an address: ") + text);
  return *a;
}

Options parse_args(int argc, char** argv) {
  Options o;
  bool listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value after " + a);
    const char* v = argv[++i];
    if (a == "--chain") {
      o.chain = v;
    } else if (a == "--listen") {
      o.listen = addr_arg(v);
      listen = true;
    } else if (a == "--from") {
      o.from = addr_arg((std::string(v) + ":0").c_str());
    } else if (a == "--dial") {
      o.dial.push_back(addr_arg(v));
    } else if (a == "--clock-offset") {
      o.clock_offset = std::stoll(v);
    } else if (a == "--discover") {
      o.discover = v;
    } else if (a == "--seed") {
      o.seeds.push_back(addr_arg(v));
    } else if (a == "--collector") {
      o.collector = v;
    } else if (a == "--service-key") {
      o.service_key = v;
    } else if (a == "--frozen-loop-clock") {
      o.frozen_loop_clock = std::string(v) == "1";
    } else if (a == "--held-clock") {
      o.held_clock = std::string(v) == "1";
      o.frozen_loop_clock = o.frozen_loop_clock || o.held_clock;
    } else if (a == "--upload-limit") {
      o.upload_limit = std::stoull(v);
    } else if (a == "--maintenance-ms") {
      o.maintenance_ms = std::stoll(v);
    } else if (a == "--discovery-ms") {
      o.discovery_ms = std::stoll(v);
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.chain.empty() || !listen) usage("--chain and --listen are required");
  return o;
}

json::Value error(int64_t code, std::string message) {
  json::Value e = json::Value::object();
  e.add("code", json::Value::i64(code));
  e.add("message", json::Value::string(std::move(message)));
  json::Value out = json::Value::object();
  out.add("error", std::move(e));
  return out;
}

json::Value result(json::Value v) {
  json::Value out = json::Value::object();
  out.add("result", std::move(v));
  return out;
}

// The process's resident set in bytes, from /proc.
uint64_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class Harness {
 public:
  Harness(std::shared_ptr<node::Node> node, std::shared_ptr<Connections> net, node::DiscoveryParts parts,
          std::shared_ptr<node::Discovery> discovery, node::DispatchServices services,
          std::shared_ptr<std::atomic<int64_t>> ahead)
      : node_(std::move(node)),
        net_(std::move(net)),
        parts_(std::move(parts)),
        discovery_(std::move(discovery)),
        services_(std::move(services)),
        ahead_(std::move(ahead)) {}

  json::Value answer(const std::string& line) {
    auto req = json::parse(line);
    if (!req) return error(-32700, "parse error: " + req.error().text());
    const json::Value* m = req->find("method");
    if (!m) return error(-32600, "missing method");
    auto method = json::as_string(*m);
    if (!method) return error(-32600, "method is not a text");
    std::vector<json::Value> params;
    if (const json::Value* p = req->find("params")) {
      auto items = json::as_array(*p);
      if (!items) return error(-32600, "params is not a list");
      params = **items;
    }
    if (method->starts_with("test_")) return test_verb(*method, params);
    auto a = rpc_hook(node_, net_, *method, params);
    if (!a) return error(a.error().code, a.error().message);
    return result(std::move(*a));
  }

 private:
  json::Value test_verb(const std::string& m, const std::vector<json::Value>& params) {
    auto u64_at = [&](std::size_t i) -> std::optional<uint64_t> {
      if (i >= params.size()) return std::nullopt;
      auto v = json::as_u64(params[i]);
      return v ? std::optional<uint64_t>(*v) : std::nullopt;
    };
    auto text_at = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= params.size()) return std::nullopt;
      auto v = json::as_string(params[i]);
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    if (m == "test_mine") {
      auto n = u64_at(0);
      if (!n) return error(-32602, "test_mine takes a block count");
      for (uint64_t i = 0; i < *n; ++i) {
        if (auto e = mine_one()) return error(-1, *e);
      }
      return result(json::Value::u64(height()));
    }
    if (m == "test_peers") {
      json::Value list = json::Value::array();
      for (const node::PeerInfo& p : net_->peer_snapshot()) {
        json::Value row = json::Value::object();
        row.add("address", json::Value::string(p.addr.to_string()));
        row.add("client", json::Value::boolean(p.client));
        row.add("deadline_in", deadline_in(p.id));
        row.add("id", json::Value::u64(p.id));
        row.add("inbound", json::Value::boolean(p.inbound));
        row.add("protocol", json::Value::u64(p.protocol));
        row.add("queued", json::Value::u64(queued(p.id)));
        row.add("relay", json::Value::boolean(p.relay_client));
        row.add("start_height", json::Value::u64(p.start_height));
        list.push(std::move(row));
      }
      return result(std::move(list));
    }
    if (m == "test_ban") {
      auto t = text_at(0);
      auto a = t ? wire::SocketAddr::parse(*t) : std::nullopt;
      auto secs = u64_at(1);
      if (!a || !secs) return error(-32602, "test_ban takes an address and seconds");
      net_->ban(node::BanKey::ip(*a), *secs);
      return result(json::Value::null());
    }
    if (m == "test_flood") {
      // Frames of the given size to every peer, without waiting.
      auto count = u64_at(0), size = u64_at(1);
      if (!count || !size) return error(-32602, "test_flood takes a count and a size");
      const Bytes frame = wire::encode_frame(net_->magic(), 8, Bytes(*size)).value();
      for (uint64_t i = 0; i < *count; ++i) net_->broadcast_frame(frame);
      return result(json::Value::null());
    }
    if (m == "test_send_tx") {
      // A transaction in hex, submitted as the wallet would.
      auto t = text_at(0);
      auto raw = t ? hex::decode(*t) : std::nullopt;
      if (!raw) return error(-32602, "test_send_tx takes a transaction in hex");
      auto tx = common::codec::decode_all(*raw, consensus::Transaction::decode);
      if (!tx) return error(-32602, tx.error().text());
      auto id = node_->submit_transaction(*tx);
      if (!id) return error(-1, id.error().text());
      return result(json::Value::string(hex::encode(*id)));
    }
    if (m == "test_accept_block") {
      // A block in hex, accepted as from the miner, so that it is relayed.
      auto t = text_at(0);
      auto raw = t ? hex::decode(*t) : std::nullopt;
      if (!raw) return error(-32602, "test_accept_block takes a block in hex");
      auto b = common::codec::decode_all(*raw, consensus::Block::decode);
      if (!b) return error(-32602, b.error().text());
      auto r = node_->accept_block(*b);
      if (!r) return error(-1, r.error().text());
      return result(json::Value::u64(height()));
    }
    if (m == "test_store_block") {
      // A block in hex, stored without telling any peer: a node that then
      // relays a child leaves its peers without the parent.
      auto t = text_at(0);
      auto raw = t ? hex::decode(*t) : std::nullopt;
      if (!raw) return error(-32602, "test_store_block takes a block in hex");
      auto b = common::codec::decode_all(*raw, consensus::Block::decode);
      if (!b) return error(-32602, b.error().text());
      auto r = node_->chain.with_lock(
          [&](node::chain::Chain& c) { return node::chain::store_block(c, *b, node_->now()); });
      if (!r) return error(-1, r.error().text());
      return result(json::Value::u64(height()));
    }
    if (m == "test_mempool") {
      json::Value list = json::Value::array();
      for (const auto& id :
           node_->mempool.with_lock([](const node::Mempool& p) { return p.top_txids(100'000); }))
        list.push(json::Value::string(hex::encode(id)));
      return result(std::move(list));
    }
    if (m == "test_local") {
      // A stake vote (kind 10) or a finality vote (kind 38) in hex, taken as
      // the core's own: the answer names the outcome.
      auto kind = u64_at(0);
      auto t = text_at(1);
      auto raw = t ? hex::decode(*t) : std::nullopt;
      if (!kind || !raw) return error(-32602, "test_local takes a kind and a payload in hex");
      auto msg = wire::Message::decode_payload(static_cast<uint8_t>(*kind), *raw, wire::PROTOCOL_VERSION);
      if (!msg) return error(-32602, msg.error().text());
      if (const auto* v = msg->get<wire::msg::Vote>()) {
        auto r = node_->cast_vote(v->vote);
        if (!r) return error(-1, "vote refused: " + std::to_string(static_cast<int>(r.error().kind)));
        return result(json::Value::boolean(*r));
      }
      if (const auto* f = msg->get<wire::msg::FinalityVote>()) {
        const node::FinalityVoteOutcome o = node_->submit_finality_vote(f->attestation);
        if (o.kind != node::FinalityVoteOutcome::Kind::Accepted)
          return error(-1,
                       "finality vote refused: " + std::to_string(static_cast<int>(o.kind)) + " " + o.text);
        return result(json::Value::boolean(o.fresh));
      }
      return error(-32602, "test_local takes a vote or a finality vote");
    }
    if (m == "test_pools") {
      json::Value v = json::Value::object();
      v.add("attestations", json::Value::u64(node_->attestation_pool.with_lock(
                                [](const node::AttestationPool& p) { return p.total(); })));
      v.add("evidence", json::Value::u64(node_->evidence_pool.with_lock(
                            [](const node::EvidencePool& p) { return p.burn_size(); })));
      v.add("votes", json::Value::u64(
                         node_->vote_pool.with_lock([](const node::Node::VotePool& p) { return p.size(); })));
      return result(std::move(v));
    }
    if (m == "test_template") {
      // What the next block would carry.
      Hash32 payout{};
      payout.fill(0x5a);
      auto b = node_->block_template(payout);
      if (!b) return error(-1, b.error().text());
      json::Value v = json::Value::object();
      v.add("attestations", json::Value::u64(b->attestations.size()));
      v.add("evidence", json::Value::u64(b->evidence.size()));
      v.add("votes", json::Value::u64(b->votes.size()));
      return result(std::move(v));
    }
    if (m == "test_advance_clock") {
      // Moves the message loops' monotonic clock on: their time-outs come
      // due at the next message each connection reads.
      auto secs = u64_at(0);
      if (!secs) return error(-32602, "test_advance_clock takes seconds");
      return result(json::Value::u64(static_cast<uint64_t>(ahead_->fetch_add(static_cast<int64_t>(*secs)) +
                                                           static_cast<int64_t>(*secs))));
    }
    if (m == "test_advance_wall_clock") {
      // Moves the node's wall clock on: ban ends and the like come due.
      auto secs = u64_at(0);
      if (!secs) return error(-32602, "test_advance_wall_clock takes seconds");
      return result(json::Value::u64(static_cast<uint64_t>(wall_shift.fetch_add(static_cast<int64_t>(*secs)) +
                                                           static_cast<int64_t>(*secs))));
    }
    if (m == "test_presync_height")
      // The height up to which a presync's proof pass has verified headers.
      return result(json::Value::u64(node_->presync_height.load()));
    if (m == "test_blocks_served")
      // Blocks this node sent to its peers in answer to their requests.
      return result(json::Value::u64(node_->blocks_served.load()));
    if (m == "test_upload") {
      // The node-wide upload window, and what an inbound address took of it
      // and was charged in its own serving window.
      auto t = text_at(0);
      auto a = t ? wire::SocketAddr::parse(*t) : std::nullopt;
      if (!a) return error(-32602, "test_upload takes an address");
      const wire::SocketAddr key = node::allowance_key(*a, true);
      const auto [sent, taken] = net_->upload_counts(key);
      uint64_t charged = 0;
      node_->allowances.with_lock([&](node::AllowanceTable& t) {
        if (t.contains(key))
          charged = t.acquire(key, std::chrono::steady_clock::now(), node_->now())->serving().charged;
      });
      json::Value v = json::Value::object();
      v.add("charged", json::Value::u64(charged));
      v.add("sent", json::Value::u64(sent));
      v.add("taken", json::Value::u64(taken));
      return result(std::move(v));
    }
    if (m == "test_rss") return result(json::Value::u64(rss_bytes()));
    if (m == "test_slots") {
      node::SlotCounts s = net_->slot_counts();
      json::Value v = json::Value::object();
      v.add("inbound", json::Value::u64(s.inbound));
      v.add("outbound", json::Value::u64(s.outbound));
      v.add("pending", json::Value::u64(s.pending));
      return result(std::move(v));
    }
    if (m == "test_nonce") return result(json::Value::u64(node_->identity()->hello_nonce));
    if (m == "test_discovery") return result(discovery_state());
    if (m == "test_day_tokens") {
      // Day tokens this node counted today (0 without a collector).
      const auto& c = services_.stats_collector;
      return result(json::Value::u64(c ? c->snapshot().counter.value_or(0) : 0));
    }
    return error(-32601, "Method not found");
  }

  json::Value discovery_state() {
    auto list = [](const node::AddrSet& set) {
      json::Value v = json::Value::array();
      for (const auto& a : set) v.push(json::Value::string(a.to_string()));
      return v;
    };
    json::Value v = json::Value::object();
    v.add("book",
          json::Value::u64(parts_.address_book->with_lock([](node::AddrBook& b) { return b.size(); })));
    v.add("dialling", list(discovery_ ? discovery_->dialling() : node::AddrSet{}));
    node::AddrSet feelers;
    for (const auto& [a, since] : parts_.dial_sets->feelers()) feelers.insert(a);
    v.add("feelers", list(feelers));
    v.add("passes", json::Value::u64(discovery_ ? discovery_->passes() : 0));
    node::AddrSet tried, known;
    json::Value times = json::Value::object();
    parts_.address_book->with_lock([&](node::AddrBook& b) {
      for (const auto& [a, e] : b.entries()) {
        known.insert(a);
        if (e.tried) tried.insert(a);
        times.add(a.to_string(), json::Value::u64(e.time));
      }
    });
    v.add("tried", list(tried));
    v.add("known", list(known));
    v.add("times", std::move(times));
    return v;
  }

  // Whole seconds left, on the loop clock, for the message the peer has
  // begun; null while none is.
  json::Value deadline_in(uint64_t id) const {
    auto p = net_->peer(id);
    if (!p || !p->pace) return json::Value::null();
    auto d = p->pace->deadline();
    if (!d) return json::Value::null();
    return json::Value::i64(std::chrono::duration_cast<std::chrono::seconds>(*d - p->pace->now()).count());
  }

  uint64_t queued(uint64_t id) const {
    auto p = net_->peer(id);
    return p ? p->queue.queued_bytes() : 0;
  }

  uint64_t height() const {
    return node_->chain.with_lock([](const node::chain::Chain& c) { return c.tip_height(); });
  }

  std::optional<std::string> mine_one() {
    Hash32 payout{};
    payout.fill(0x5a);
    auto b = node_->block_template(payout);
    if (!b) return b.error().text();
    if (!consensus::pow::grind_nonce(b->header, node_->params())) return "no nonce found";
    const uint64_t now = node_->now();
    auto r = node_->accept_block_at(*b, now);
    if (!r) return r.error().text();
    return std::nullopt;
  }

  std::shared_ptr<node::Node> node_;
  std::shared_ptr<Connections> net_;
  node::DiscoveryParts parts_;
  std::shared_ptr<node::Discovery> discovery_;
  node::DispatchServices services_;
  std::shared_ptr<std::atomic<int64_t>> ahead_;
};

// The key of a service key file, as the wallet reads it.
wallet_core::store::SecretKey read_service_key(const std::string& path) {
  namespace sk = wallet_core::store::service_key;
  auto bytes = sk::read_file(path);
  if (!bytes) usage("service key: " + bytes.error().text());
  if (!sk::is_sealed(*bytes)) {
    auto plain = sk::parse_plain(*bytes);
    if (!plain) usage("service key: " + plain.error().text());
    return *plain;
  }
  auto password = sk::password_from_environment();
  if (!password || !*password) usage("service key: no password in TLWK_SERVICE_KEY_PASSWORD");
  auto secret = sk::open_sealed(*bytes, common::Network::Regtest, **password);
  if (!secret) usage("service key: " + secret.error().text());
  return *secret;
}

// A compact lower-S ECDSA signature of a vote hash.
std::optional<Sig64> sign_hash(const wallet_core::store::SecretKey& key, const Hash32& hash) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(ctx, &sig, hash.data(), key.bytes.data(), nullptr, nullptr)) return std::nullopt;
  Sig64 out;
  secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &sig);
  return out;
}

void start_service_node(const std::shared_ptr<node::Node>& n, const std::shared_ptr<Connections>& net,
                        const std::string& path) {
  auto secret = std::make_shared<const wallet_core::store::SecretKey>(read_service_key(path));
  auto pub = wallet_core::store::wallet::public_key_of(*secret);
  if (!pub) usage("service key: " + pub.error().text());
  std::weak_ptr<Connections> peers_of = net;
  auto round = std::make_shared<node::ServiceRound>(
      *pub, [secret](const Hash32& h) { return sign_hash(*secret, h); },
      [peers_of] {
        node::PeerPresence p;
        if (auto net = peers_of.lock())
          for (const node::PeerInfo& peer : net->peer_snapshot()) {
            p.any = true;
            p.outbound_node = p.outbound_node || (!peer.inbound && !peer.client);
          }
        return p;
      });
  if (!n->start_in_slot(n, node::ServiceNodeSettings{*pub, std::move(round)}))
    usage("a service node runs already");
}

int run(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  const auto& params = consensus::Params::for_network(common::Network::Regtest);
  auto chain = node::chain::Chain::open_at(o.chain, params);
  if (!chain) usage("the chain folder did not open: " + chain.error().text());
  auto key = transport::StaticKey::generate();
  if (!key) usage("no node key: " + key.error().text());
  node::runtime::Assembly assembly;
  assembly.version = "0.0.0-test";
  const int64_t offset = o.clock_offset;
  // The loop clock's seconds ahead, moved on by test_advance_clock.
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);
  const int64_t started = static_cast<int64_t>(common::unix_now());
  const bool held = o.held_clock;
  assembly.clock = [offset, held, started, ahead] {
    const int64_t now = held ? started + ahead->load() : static_cast<int64_t>(common::unix_now());
    return static_cast<uint64_t>(std::max<int64_t>(0, now + offset + wall_shift.load()));
  };
  assembly.dial_from_v4 = o.from;
  assembly.upload_limit = o.upload_limit;
  // The message loops' monotonic clock, moved on by test_advance_clock.
  if (o.frozen_loop_clock)
    assembly.mono_clock = [ahead, start = std::chrono::steady_clock::now()] {
      return start + std::chrono::seconds(ahead->load());
    };
  else
    assembly.mono_clock = [ahead] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load());
    };
  // A node that counts day samples answers its peers' reachability checks.
  std::shared_ptr<std::weak_ptr<node::Node>> clock_of = std::make_shared<std::weak_ptr<node::Node>>();
  if (o.collector) {
    auto prober = std::make_shared<node::ReachabilityProber>();
    assembly.check_reachable = [prober, clock_of](const wire::SocketAddr& at) -> std::optional<bool> {
      auto node = clock_of->lock();
      if (!node) return std::nullopt;
      const node::ProbeAnswer a = prober->check_reachable(at, at.port, node->now());
      if (a == node::ProbeAnswer::Refused) return std::nullopt;
      return a == node::ProbeAnswer::Reachable;
    };
    assembly.stats_collector = std::make_shared<node::NetStatsRecorder>(
        *o.collector, [](const node::netstats::Ip&) { return std::nullopt; }, std::nullopt, assembly.clock());
  }
  auto running = node::runtime::RunningNode::assemble(std::move(*chain), *key, std::move(assembly));
  if (!running) usage("the node did not start: " + running.error());
  node::runtime::RunningNode& r = **running;
  *clock_of = r.node();
  // The port the node listens on, as the program gives it: what a seed's
  // reachability check tries and what the node then tells the seed.
  auto bound = r.listen_v4(o.listen);
  if (!bound) usage("could not listen: " + bound.error());
  {
    json::Value hello = json::Value::object();
    hello.add("listening", json::Value::string(bound->to_string()));
    std::cout << json::dump(hello) << std::endl;
  }
  // Pings, silent peers and the pools' rebroadcast: after the listener,
  // before the dials.
  if (auto m = r.start_maintenance(std::chrono::milliseconds(o.maintenance_ms)); !m) usage(m.error());
  for (const wire::SocketAddr& a : o.dial) {
    if (auto c = r.net()->connect_to(a); !c)
      std::fprintf(stderr, "dial %s: %s\n", a.to_string().c_str(), c.error().text().c_str());
  }
  if (o.service_key) start_service_node(r.node(), r.net(), *o.service_key);
  if (o.discover) {
    node::DiscoveryOptions d;
    d.peers_path = std::filesystem::path(*o.discover) / "peers.dat";
    d.seeds = [seeds = o.seeds] { return seeds; };
    d.period = std::chrono::milliseconds(o.discovery_ms);
    r.start_discovery(std::move(d));
  }
  const node::DispatchServices& services = r.services();
  node::DiscoveryParts parts{r.net(), services.address_book, services.stats_reporter, services.dial_sets};
  Harness h(r.node(), r.net(), parts, r.discovery(), services, ahead);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << json::dump(h.answer(line)) << std::endl;
    // The RPC's "stop" answers at once; the program then ends the node.
    if (r.node()->shutting_down()) break;
  }
  r.stop();
  return 0;
}

}  // namespace
}  // namespace tallwick::net_node

int main(int argc, char** argv) { return tallwick::net_node::run(argc, argv); }
