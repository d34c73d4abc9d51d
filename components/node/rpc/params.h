// The readers of RPC parameters, shared by every method. Each reads one
// position of the request's list and fails with code -32602 and a text that
// names the position (from 0) and the parameter's name as the method's
// table gives it. Positions past those a method reads are never looked at.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/json.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/params.h"
#include "components/node/rpc/rpc_error.h"

namespace tallwick::node::rpc {

using ParamList = std::span<const common::json::Value>;

// Position 0, a JSON text.
Result<std::string, RpcError> param_str(ParamList params, std::string_view name);

// Position 0, a text of exactly 64 hex digits (either case), read pairwise
// into 32 bytes in order.
Result<Hash32, RpcError> param_hash(ParamList params, std::string_view name);

// A JSON number that is a non-negative integer within 64 bits.
Result<uint64_t, RpcError> param_u64(ParamList params, std::size_t position, std::string_view name);

// A text that decodes as an address of `network`: its 32-byte lock id.
// The decoder's own error text is the message when it does not.
Result<Hash32, RpcError> param_address(ParamList params, std::size_t position,
                                       const consensus::Params& network);

// Position 1: absent or null gives `fallback`, else "sha256d" or "scrypt".
Result<consensus::Algo, RpcError> param_aux_algo(ParamList params, consensus::Algo fallback);

}  // namespace tallwick::node::rpc
