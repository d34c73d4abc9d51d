// The methods that act on the node itself and its peer layer.
#include "components/node/rpc/methods.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

// Raises the stopping flag and closes every connected peer; answers at once
// and does not wait for the node's threads, which end when they see the
// flag or their closed connection.
Answer stop(const std::shared_ptr<Node>& node, ParamList) {
  node->shut_down();
  node->peers.with_lock([](PeerTable& table) {
    for (auto& [id, peer] : table) peer->close();
  });
  return json::Value::string("Tallwick node stopping");
}

}  // namespace tallwick::node::rpc::methods
