// The RPC methods, one function each, as the dispatcher's table calls them.
#pragma once

#include <memory>

#include "components/node/rpc/rpc.h"

namespace tallwick::node::rpc::methods {

using Method = Answer (*)(const std::shared_ptr<Node>& node, ParamList params);

// Chain queries: each reads one locked view of the chain.
Answer getblockcount(const std::shared_ptr<Node>& node, ParamList params);
Answer getbestblockhash(const std::shared_ptr<Node>& node, ParamList params);

// Node control.
Answer stop(const std::shared_ptr<Node>& node, ParamList params);

}  // namespace tallwick::node::rpc::methods
