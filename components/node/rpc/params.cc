/*
 * Turns positions of a request's parameter list into typed values or an invalid-params error. The
 * string, hash and address readers go through string_at, which settles presence and JSON type
 * first, so the later checks on length, hex digits or address see only strings. The list is a span
 * that the caller owns, and results are copied out of it.
 */
#include "components/node/rpc/params.h"

#include <fmt/format.h>

#include "components/common/address.h"

namespace tallwick::node::rpc {

namespace json = common::json;

namespace {

// Null stands for a missing position, so absent and wrong-typed values can share one error. The
// pointer is good only while the caller's list lives.
const json::Value* at(ParamList params, std::size_t position) {
  return position < params.size() ? &params[position] : nullptr;
}

RpcError must_be(std::size_t position, std::string_view name, std::string_view what) {
  return RpcError::invalid_params(fmt::format("parameter {} ({}) must be {}", position, name, what));
}

Result<std::string, RpcError> string_at(ParamList params, std::size_t position, std::string_view name) {
  const json::Value* v = at(params, position);
  if (!v || v->type() != json::Value::Type::String) return fail(must_be(position, name, "a string"));
  return v->str();
}

}  // namespace

Result<std::string, RpcError> param_str(ParamList params, std::string_view name) {
  return string_at(params, 0, name);
}

Result<Hash32, RpcError> param_hash(ParamList params, std::string_view name) {
  std::string text = TW_TRY(string_at(params, 0, name));
  // With the length tested first, 63 or 66 characters and the empty text get the same error as a
  // non-hex digit.
  auto bytes = text.size() == 64 ? hex::decode_array<32>(text) : std::nullopt;
  if (!bytes) return fail(must_be(0, name, "64 hex characters"));
  return *bytes;
}

Result<uint64_t, RpcError> param_u64(ParamList params, std::size_t position, std::string_view name) {
  const json::Value* v = at(params, position);
  if (!v) return fail(must_be(position, name, "a number"));
  // as_u64 takes integer texts only: a fraction, an exponent, a sign or a
  // value past 64 bits is not a count.
  auto n = json::as_u64(*v);
  if (!n) return fail(must_be(position, name, "a number"));
  return *n;
}

Result<Hash32, RpcError> param_address(ParamList params, std::size_t position,
                                       const consensus::Params& network) {
  std::string text = TW_TRY(string_at(params, position, "address"));
  auto lock = common::address::decode(text, network.address_prefix);
  if (!lock) return fail(RpcError::invalid_params(lock.error().text()));
  return *lock;
}

Result<consensus::Algo, RpcError> param_aux_algo(ParamList params, consensus::Algo fallback) {
  const json::Value* v = at(params, 1);
  // Only absent and null choose the fallback. A number such as 0 drops through to the error, and
  // so does "SHA256D", since the names are compared case-sensitively.
  if (!v || v->is_null()) return fallback;
  if (v->type() == json::Value::Type::String) {
    if (v->str() == "sha256d") return consensus::Algo::Sha256d;
    if (v->str() == "scrypt") return consensus::Algo::Scrypt;
  }
  return fail(RpcError::invalid_params(R"(parameter 1 (algorithm) must be "sha256d" or "scrypt")"));
}

}  // namespace tallwick::node::rpc
