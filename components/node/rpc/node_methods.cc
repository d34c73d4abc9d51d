// The methods that act on the node itself and its peer layer.
#include "components/node/rpc/methods.h"

#include <fmt/format.h>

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

}  // namespace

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
