/*
 * Runs one RPC method against a test node's connections and returns its value or its error.
 */
#include "tests/net/net_rpc.h"

#include "components/node/rpc/rpc.h"

namespace tallwick::net_node {

Result<common::json::Value, HookError> rpc_hook(const std::shared_ptr<node::Node>&,
                                                const std::shared_ptr<node::Connections>& net,
                                                const std::string& method,
                                                const std::vector<common::json::Value>& params) {
  auto a = node::rpc::call(*net, method, node::rpc::ParamList(params));
  // Only the code and text cross over, so callers of net_rpc.h need not include the RPC's own
  // error type.
  if (!a) return fail(HookError{a.error().code(), a.error().text()});
  return std::move(*a);
}

}  // namespace tallwick::net_node
