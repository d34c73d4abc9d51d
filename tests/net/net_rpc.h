// The test node's way into the node's RPC: one function, so that the
// program speaks whatever the RPC answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/common/json.h"
#include "components/node/peers/connections.h"

namespace tallwick::net_node {

struct HookError {
  int64_t code = 0;
  std::string message;
};

Result<common::json::Value, HookError> rpc_hook(const std::shared_ptr<node::Node>& node,
                                                const std::shared_ptr<node::Connections>& net,
                                                const std::string& method,
                                                const std::vector<common::json::Value>& params);

}  // namespace tallwick::net_node
