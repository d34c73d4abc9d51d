/*
 * Puts JSON values into the key order in which answers are written. The sorting rebuilds a value
 * recursively, keeping array order and reordering object members, and the writer dumps that copy;
 * the check walks a value the same way without building anything.
 */
#include "components/node/rpc/json_out.h"

#include <algorithm>
#include <vector>

namespace tallwick::node::rpc {

namespace json = common::json;

json::Value sorted(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Array: {
      std::vector<json::Value> items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) items.push_back(sorted(item));
      return json::Value::array(std::move(items));
    }
    case json::Value::Type::Object: {
      // Sorting pointers avoids copying whole subtrees just to reorder them. The sort is stable,
      // so members with equal keys keep the order they were added in.
      std::vector<const json::Value::Member*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      // std::string compares as unsigned bytes, a prefix first.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      json::Value out = json::Value::object();
      for (const auto* m : members) out.add(m->first, sorted(m->second));
      return out;
    }
    default:
      return v;
  }
}

bool in_key_order(const json::Value& v) {
  for (const auto& item : v.items())
    if (!in_key_order(item)) return false;
  const auto& m = v.members();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Only a strictly smaller key breaks the order, so equal neighbours pass.
    if (i > 0 && m[i].first < m[i - 1].first) return false;
    if (!in_key_order(m[i].second)) return false;
  }
  return true;
}

std::string write(const json::Value& v) { return json::dump(sorted(v)); }

}  // namespace tallwick::node::rpc
