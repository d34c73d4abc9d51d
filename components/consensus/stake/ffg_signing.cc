/*
 * Takes the magic, genesis id and domain from one Params, so a caller supplies just the message
 * name and the payload bytes.
 */
#include "components/consensus/stake/ffg_signing.h"

#include "components/consensus/model/bls.h"
#include "components/consensus/stake/genesis.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus {

Hash32 ffg_signing_hash(const Params& params, std::string_view name, ByteView payload) {
  return ffg::message_hash(name, vote::magic_u32(params), genesis::genesis_id(params), params.ffg_domain,
                           payload);
}

}  // namespace tallwick::consensus
