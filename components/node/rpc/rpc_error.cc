/*
 * Builds the error answers and derives the numeric code from the kind alone, so callers pick a
 * factory and not a number.
 */
#include "components/node/rpc/rpc_error.h"

#include <fmt/format.h>

namespace tallwick::node::rpc {

RpcError RpcError::unknown_method(std::string_view name) {
  return {Kind::UnknownMethod, fmt::format("unknown method `{}`", name)};
}

RpcError RpcError::invalid_params(std::string message) { return {Kind::InvalidParams, std::move(message)}; }

RpcError RpcError::failed(std::string message) { return {Kind::Failed, std::move(message)}; }

int32_t RpcError::code() const {
  switch (kind) {
    case Kind::UnknownMethod:
      return -32601;
    case Kind::InvalidParams:
      return -32602;
    case Kind::Failed:
      return -1;
  }
  // Reached only when `kind` holds a value outside the enum, which then counts as a general
  // failure.
  return -1;
}

}  // namespace tallwick::node::rpc
