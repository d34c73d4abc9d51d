// The node's view of its stored registry, as the delegation rules use it:
// lookups read through an overlay of the changes made by the current check,
// which the node then writes as one batch or drops.
#pragma once

#include "components/consensus/delegation_rules.h"

namespace tallwick::consensus::deleg {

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
