// The node's view of its stored registry, as the delegation rules use it:
// lookups read through an overlay of the changes made by the current check,
// which the node then writes as one batch or drops.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "components/consensus/stake/delegation_rules.h"

namespace tallwick::consensus::deleg {

// The entries of `stored` with `overlay` written over them (a none removes
// its key), in key order.
template <class Stored, class K, class V>
std::vector<std::pair<K, V>> overlaid(const Stored& stored, const std::map<K, std::optional<V>>& overlay) {
  std::map<K, V> m(stored.begin(), stored.end());
  for (const auto& [k, v] : overlay) {
    if (v)
      m.insert_or_assign(k, *v);
    else
      m.erase(k);
  }
  return {m.begin(), m.end()};
}

// Lookups never fail to their caller: a store or decode failure is kept by the
// view as its first error and answers as the registry's defaults do (no
// entry, no tombstone, no pending value, (delegation::min_self_stake(), 0)).
// A set records the new value in the overlay, remembering the stored value
// before the first change of a key; later lookups see the new value.
class RegistryView : public ListedRegistry {
 public:
  // Forgets every change of the current check.
  virtual void drop_overlay() = 0;
};

}  // namespace tallwick::consensus::deleg
