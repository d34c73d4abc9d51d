// Any method name and parameter list against a populated node: the answer
// is a value with its keys in order, or an error with one of the three
// codes, never a crash. The input is a JSON array: the method name, then its
// parameters.
#include <string_view>

#include "fuzz/node_rpc_support.h"

using namespace tallwick;
namespace json = common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || v->type() != json::Value::Type::Array || v->items().empty()) return 0;
  const auto& items = v->items();
  if (items[0].type() != json::Value::Type::String) return 0;
  node::rpc::ParamList params(items.data() + 1, items.size() - 1);
  if (fuzz::left_out(items[0].str(), params)) return 0;
  fuzz::check_answer(node::rpc::call(*fuzz::rpc_node().node, items[0].str(), params));
  return 0;
}
