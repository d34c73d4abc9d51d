// The RPC's parameter readers over arbitrary JSON: a reader fails only with
// code -32602 and its own text, and what it takes agrees with the value it
// read. The sorted-key writer puts every object's keys in ascending order
// and is idempotent; the dispatcher answers any name and list with a value
// or one of its three codes.
#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "components/node/rpc/json_out.h"
#include "components/node/rpc/params.h"
#include "components/node/rpc/rpc.h"
#include "components/node/store/chain_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;
namespace json = common::json;

namespace {

bool keys_ascending(const json::Value& v) {
  if (v.type() == json::Value::Type::Array) {
    for (const auto& item : v.items())
      if (!keys_ascending(item)) return false;
  }
  if (v.type() == json::Value::Type::Object) {
    const auto& m = v.members();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i > 0 && !(m[i - 1].first < m[i].first)) return false;
      if (!keys_ascending(m[i].second)) return false;
    }
  }
  return true;
}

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

// One regtest node with its connection layer, never listening.
Connections& shared_node() {
  static std::shared_ptr<Connections>* n = [] {
    ByteArray<32> k;
    k.fill(0x42);
    auto node = Node::create(chain::testing::memory_chain(),
                             transport::StaticKey::from_secret(platform::noise::Secret32(k)));
    if (!node) std::abort();
    auto net = Connections::create(*node);
    if (!net) std::abort();
    return new std::shared_ptr<Connections>(*net);
  }();
  return **n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;

  const json::Value s = rpc::sorted(*v);
  check(keys_ascending(s));
  check(rpc::write(s) == json::dump(s));
  check(rpc::write(*v) == json::dump(s));

  if (v->type() != json::Value::Type::Array) return 0;
  const auto& items = v->items();
  readers(items);

  // The first item names the method, the rest are its parameters.
  if (items.empty() || items[0].type() != json::Value::Type::String) return 0;
  // addnode would dial whatever address the input names.
  if (items[0].str() == "addnode") return 0;
  rpc::ParamList params(items.data() + 1, items.size() - 1);
  auto answer = rpc::call(shared_node(), items[0].str(), params);
  if (answer) {
    check(keys_ascending(*answer));
  } else {
    const int32_t code = answer.error().code();
    check(code == -32601 || code == -32602 || code == -1);
  }
  return 0;
}
