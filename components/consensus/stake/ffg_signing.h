// The hash a finality signature signs, bound to the network and its genesis.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "components/consensus/model/params.h"

namespace tallwick::consensus {

// tagged_hash("TLWK/ffg/" + name, magic || genesis id || ffg_domain || payload);
// the names in use are "vote" and "deposit".
Hash32 ffg_signing_hash(const Params& params, std::string_view name, ByteView payload);

}  // namespace tallwick::consensus
