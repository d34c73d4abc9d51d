// The RPC methods, one function each, as the dispatcher's table calls them.
#pragma once

#include "components/node/rpc/rpc.h"

namespace tallwick::node::rpc::methods {

using Method = Answer (*)(Connections& node, ParamList params);

// Chain queries: each reads one locked view of the chain.
Answer getblockcount(Connections& node, ParamList params);
Answer getbestblockhash(Connections& node, ParamList params);

// The node's key and its peers.
Answer getnodekey(Connections& node, ParamList params);
Answer getpeerinfo(Connections& node, ParamList params);
Answer addnode(Connections& node, ParamList params);

// Node control.
Answer stop(Connections& node, ParamList params);

}  // namespace tallwick::node::rpc::methods
