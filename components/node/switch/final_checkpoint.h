// The final checkpoint: a branch forking below it is never followed, and a
// conflicting one it records is the operator's to choose.
#pragma once

#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

// A branch through `b_id` forking at `f`, below the final height: never
// followed; a final checkpoint of its own above the fork is recorded as a
// conflict for the operator to settle.
// Only a corrupt store ends the rules with an error; otherwise the answer is no plan.
ChainResult<void> final_checkpoint_rules(Chain& chain, const BlockId& b_id, const IndexEntry& b,
                                         const BlockId& f_id, const IndexEntry& f);

}  // namespace tallwick::node::chain
