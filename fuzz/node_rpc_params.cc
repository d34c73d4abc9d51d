// The RPC's parameter readers over arbitrary JSON: a reader fails only with
// code -32602 and its own text, and what it takes agrees with the value it
// read. The sorted-key writer puts every object's keys in ascending order
// and is idempotent; the dispatcher answers any name and list with a value
// or one of its three codes.
#include <fmt/format.h>

#include <string_view>

#include "components/node/rpc/json_out.h"
#include "components/node/rpc/params.h"
#include "fuzz/node_rpc_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;
namespace json = common::json;

namespace {

void check_refusal(const rpc::RpcError& e, const std::string& want) {
  check(e.code() == -32602);
  if (!want.empty()) check(e.text() == want);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void readers(rpc::ParamList p) {
  for (std::size_t pos = 0; pos <= std::min<std::size_t>(p.size(), 3); ++pos) {
    auto n = rpc::param_u64(p, pos, "count");
    if (n) {
      check(p[pos].type() == json::Value::Type::Integer);
      check(json::dump(json::Value::u64(*n)) == p[pos].str() || (*n == 0 && p[pos].str() == "-0"));
    } else {
      check_refusal(n.error(), fmt::format("parameter {} (count) must be a number", pos));
    }
    auto a = rpc::param_address(p, pos, node::chain::testing::regtest());
    if (a) check(p[pos].type() == json::Value::Type::String);
    if (!a) check_refusal(a.error(), "");
  }
  auto s = rpc::param_str(p, "peer address");
  check(s ? p[0].type() == json::Value::Type::String && *s == p[0].str()
          : s.error().text() == "parameter 0 (peer address) must be a string");
  auto h = rpc::param_hash(p, "block hash");
  if (h) check(hex::encode(*h) == lower(p[0].str()));
  if (!h) check_refusal(h.error(), "");
  auto algo = rpc::param_aux_algo(p, consensus::Algo::Sha256d);
  if (!algo) check_refusal(algo.error(), R"(parameter 1 (algorithm) must be "sha256d" or "scrypt")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;

  const json::Value s = rpc::sorted(*v);
  check(fuzz::keys_ascending(s));
  check(rpc::write(s) == json::dump(s));
  check(rpc::write(*v) == json::dump(s));

  if (v->type() != json::Value::Type::Array) return 0;
  const auto& items = v->items();
  readers(items);

  // The first item names the method, the rest are its parameters.
  if (items.empty() || items[0].type() != json::Value::Type::String) return 0;
  rpc::ParamList params(items.data() + 1, items.size() - 1);
  if (fuzz::left_out(items[0].str(), params)) return 0;
  fuzz::check_answer(rpc::call(*fuzz::rpc_node().node, items[0].str(), params));
  return 0;
}
