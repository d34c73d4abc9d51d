// The genesis block each network derives from its parameters alone.
#pragma once

#include "base/bytes.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/params.h"

namespace tallwick::consensus::genesis {

// A fresh block, the same on every call: an empty version-2 coinbase, a
// version-4 header over the empty stake state, sha256d with the record's
// time, bits and nonce.
Block genesis_block(const Params& params);
BlockId genesis_id(const Params& params);

}  // namespace tallwick::consensus::genesis
