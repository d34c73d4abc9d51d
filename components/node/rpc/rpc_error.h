// The error answer of an RPC call: a message and its numeric code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallwick::node::rpc {

struct RpcError {
  enum class Kind : uint8_t {
    UnknownMethod,  // -32601: the name is not in the method table
    InvalidParams,  // -32602: a parameter is missing, of the wrong type or does not parse
    Failed,         // -1: every other failure, with the failing layer's text
  };
  Kind kind = Kind::Failed;
  std::string message;

  static RpcError unknown_method(std::string_view name);
  static RpcError invalid_params(std::string message);
  static RpcError failed(std::string message);

  int32_t code() const;
  std::string text() const { return message; }
  bool operator==(const RpcError&) const = default;
};

}  // namespace tallwick::node::rpc
