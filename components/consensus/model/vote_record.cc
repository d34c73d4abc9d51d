/*
 * Turns a vote into bytes and back, field by field, in one fixed order that both directions must
 * share.
 */
#include "components/consensus/model/vote_record.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

void Vote::encode(Bytes& out) const {
  tx::encode_outpoint(out, voter);
  codec::write_array(out, block_id);
  codec::write_u8(out, vote);
  codec::write_u32(out, extra);
  codec::write_array(out, signature);
}

CodecResult<Vote> Vote::decode(Reader& r) {
  Vote v;
  v.voter = TW_TRY(tx::decode_outpoint(r));
  v.block_id = TW_TRY(codec::read_array<32>(r));
  v.vote = TW_TRY(codec::read_u8(r));
  // Values 2 to 255 end the decode here, before extra and signature are read.
  if (v.vote > 1) return fail(codec::CodecError::invalid("vote must be 0 or 1"));
  v.extra = TW_TRY(codec::read_u32(r));
  v.signature = TW_TRY(codec::read_array<64>(r));
  return v;
}

}  // namespace tallwick::consensus
