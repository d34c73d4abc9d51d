// The methods that act on the node itself and its peer layer.
#include "components/node/rpc/methods.h"

#include <fmt/format.h>

#include "components/common/clock.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

json::Value peer_object(const PeerInfo& p) {
  json::Value o = json::Value::object();
  o.add("address", json::Value::string(p.addr.to_string()))
      .add("chat", json::Value::boolean(p.relay_client))
      .add("client", json::Value::boolean(p.client))
      .add("height_at_connect", json::Value::u64(p.start_height))
      .add("id", json::Value::u64(p.id))
      .add("inbound", json::Value::boolean(p.inbound))
      .add("key", json::Value::string(hex::encode(p.static_key)))
      .add("protocol", json::Value::u64(p.protocol));
  return o;
}

// a x 10,000 / b, the product saturating; 0 when b is 0.
uint64_t basis_points(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, uint64_t{10'000}, &product)) product = UINT64_MAX;
  return product / b;
}

}  // namespace

Answer getserviceinfo(Connections& node, ParamList) {
  const std::optional<ServiceNodeStatus> s = node.node().service_node_status();
  if (!s) return fail(RpcError::failed("this node isn't running as a helper node"));
  const uint64_t now = common::unix_now();
  json::Value o = json::Value::object();
  o.add("carried_bp", json::Value::u64(basis_points(s->carried_votes, s->signed_votes)))
      .add("connected_bp", json::Value::u64(basis_points(s->connected_rounds, s->rounds)))
      .add("node_key", json::Value::string(hex::encode(s->node_key)))
      .add("started_at", json::Value::u64(s->started_at))
      .add("uptime_secs", json::Value::u64(now > s->started_at ? now - s->started_at : 0))
      .add("votes_carried", json::Value::u64(s->carried_votes))
      .add("votes_signed", json::Value::u64(s->signed_votes));
  return o;
}

// A connection layer is made only for a node with its identity; no lock.
Answer getnodekey(Connections& node, ParamList) {
  return json::Value::string(hex::encode(node.node().identity()->static_key.public_key()));
}

Answer getpeerinfo(Connections& node, ParamList) {
  json::Value out = json::Value::array();
  for (const PeerInfo& p : node.peer_snapshot()) out.push(peer_object(p));
  return out;
}

Answer addnode(Connections& node, ParamList params) {
  const std::string text = TW_TRY(param_str(params, "peer address"));
  const std::optional<wire::SocketAddr> addr = wire::SocketAddr::parse(text);
  if (!addr) return fail(RpcError::invalid_params("peer address must look like 127.0.0.1:39333"));
  if (auto r = node.connect_to(*addr); !r) return fail(RpcError::failed(r.error().text()));
  return json::Value::null();
}

// Raises the stopping flag and ends every connection; answers at once and
// does not wait for the node's threads, which end when they see the flag
// or their closed connection.
Answer stop(Connections& node, ParamList) {
  node.shutdown();
  return json::Value::string("Tallwick node stopping");
}

}  // namespace tallwick::node::rpc::methods
