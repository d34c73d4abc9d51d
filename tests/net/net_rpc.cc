#include "tests/net/net_rpc.h"

namespace tallwick::net_node {

// Until the node's RPC is in the tree every method is unknown to it.
Result<common::json::Value, HookError> rpc_hook(const std::shared_ptr<node::Node>&,
                                                const std::shared_ptr<node::Connections>&, const std::string&,
                                                const std::vector<common::json::Value>&) {
  return fail(HookError{-32601, "Method not found"});
}

}  // namespace tallwick::net_node
