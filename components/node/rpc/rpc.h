// The node's RPC: a call interface into the running full node. A request is
// a method name and an ordered list of JSON parameters; the answer is one
// JSON value or an RpcError. Nothing listens for it: the in-process caller
// (the node console, a test harness) hands each request to rpc::call with
// the node's connection layer, which holds the node.
//
// Thread contract. Any thread may call, and many calls may run at once; the
// RPC keeps no state of its own, so two calls meet only in the node. A call
// runs on the caller's thread and blocks on the node locks its method takes
// (the chain first, then the mempool, never the other way round) or, for
// addnode, on the TCP connect (at most the connect time-out). Each answer reflects one locked view
// of the part of the node it reads.
#pragma once

#include <string_view>

#include "base/result.h"
#include "components/common/json.h"
#include "components/node/peers/connections.h"
#include "components/node/rpc/params.h"
#include "components/node/rpc/rpc_error.h"

namespace tallwick::node::rpc {

using Answer = Result<common::json::Value, RpcError>;

// Runs one request: the method whose name equals `method` byte for byte,
// with its parameters read in position order. The answer's objects have
// their keys in ascending byte order (json_out.h writes it as text).
Answer call(Connections& node, std::string_view method, ParamList params);

// Selects the method by its exact name and runs it; -32601 for a name
// outside the table.
Answer dispatch(Connections& node, std::string_view method, ParamList params);

}  // namespace tallwick::node::rpc
