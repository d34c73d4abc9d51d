// The genesis block each network derives from its parameters alone, and the
// hash a finality signature signs, bound to the network and its genesis.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "components/consensus/block_body.h"
#include "components/consensus/params.h"

namespace tallwick::consensus::genesis {

// A fresh block, the same on every call: an empty version-2 coinbase, a
// version-4 header over the empty stake state, sha256d with the record's
// time, bits and nonce.
Block genesis_block(const Params& params);
BlockId genesis_id(const Params& params);

// tagged_hash("TLWK/ffg/" + name, magic || genesis id || ffg_domain || payload);
// the names in use are "vote" and "deposit".
Hash32 ffg_signing_hash(const Params& params, std::string_view name, ByteView payload);

}  // namespace tallwick::consensus::genesis
