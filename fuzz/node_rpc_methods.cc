// Any method name and parameter list against a node with a chain, a served
// merged-mining item and a template taken: the answer is a value with its
// keys in order, or an error with one of the three codes, never a crash.
// The input is a JSON array: the method name, then its parameters.
#include <memory>
#include <string_view>

#include "components/common/address.h"
#include "components/node/rpc/rpc.h"
#include "components/node/store/chain_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;
namespace json = common::json;

namespace {

bool keys_ascending(const json::Value& v) {
  for (const auto& item : v.items())
    if (!keys_ascending(item)) return false;
  const auto& m = v.members();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i > 0 && !(m[i - 1].first < m[i].first)) return false;
    if (!keys_ascending(m[i].second)) return false;
  }
  return true;
}

Connections& populated_node() {
  static std::shared_ptr<Connections>* n = [] {
    ByteArray<32> k;
    k.fill(0x43);
    auto node = Node::create(chain::testing::memory_chain(),
                             transport::StaticKey::from_secret(platform::noise::Secret32(k)));
    if (!node) std::abort();
    auto net = Connections::create(*node);
    if (!net) std::abort();
    Hash32 lock{};
    lock.fill(0x21);
    const std::string addr = common::address::encode(chain::testing::regtest().address_prefix, lock).value();
    const std::vector<json::Value> gen = {json::Value::u64(30), json::Value::string(addr)};
    if (!rpc::call(**net, "generatetoaddress", gen)) std::abort();
    const std::vector<json::Value> aux = {json::Value::string(addr)};
    if (!rpc::call(**net, "createauxblock", aux)) std::abort();
    return new std::shared_ptr<Connections>(*net);
  }();
  return **n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || v->type() != json::Value::Type::Array || v->items().empty()) return 0;
  const auto& items = v->items();
  if (items[0].type() != json::Value::Type::String) return 0;
  const std::string& method = items[0].str();
  // addnode dials out and stop ends the node; a long generation only grows
  // the chain.
  if (method == "addnode" || method == "stop") return 0;
  if (method == "generatetoaddress" && items.size() > 1) {
    auto n = json::as_u64(items[1]);
    if (n && *n > 2 && *n <= 1000) return 0;
  }
  rpc::ParamList params(items.data() + 1, items.size() - 1);
  auto answer = rpc::call(populated_node(), method, params);
  if (answer) {
    check(keys_ascending(*answer));
  } else {
    const int32_t code = answer.error().code();
    check(code == -32601 || code == -32602 || code == -1);
    check(!answer.error().text().empty());
  }
  return 0;
}
