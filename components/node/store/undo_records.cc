/*
 * Turns the store's keys and record values into bytes and back. Most records go through the
 * codec's generic read and write, so both directions follow one field layout. Range checks and the
 * capped integer are added here where the generic form is not enough. Decoders return a
 * CodecResult, so bad bytes reach the caller as an error.
 */
#include "components/node/store/undo_records.h"

#include <limits>

namespace tallwick::node::chain {

namespace codec = common::codec;
using codec::CodecError;
using codec::Reader;

Bytes outpoint_key(const OutPoint& o) {
  Bytes k;
  consensus::tx::encode_outpoint(k, o);
  return k;
}

CodecResult<CoinEntry> decode_coin_value(ByteView v) { return codec::decode_all(v, CoinEntry::decode); }

void VoteShare::encode(Bytes& out) const { codec::write(out, *this); }

CodecResult<VoteShare> VoteShare::decode(Reader& r) {
  VoteShare s = TW_TRY(codec::read<VoteShare>(r));
  // Zero votes is valid, but zero expected is refused.
  if (s.votes > 5 || s.expected < 1 || s.expected > 5)
    return fail(CodecError::invalid("vote share out of range"));
  return s;
}

void BlockUndo::encode(Bytes& out) const { codec::write(out, *this); }

Bytes BlockUndo::encoded() const { return codec::to_bytes(*this); }

CodecResult<BlockUndo> BlockUndo::decode(ByteView value) {
  return codec::decode_all(value, codec::read<BlockUndo>);
}

namespace serve {
// The kind byte comes first, so records of one kind share a prefix and the same block id can be
// used under several kinds.
Bytes key(uint8_t kind, const BlockId& id) {
  Bytes k(1 + id.size());
  k[0] = kind;
  std::copy(id.begin(), id.end(), k.begin() + 1);
  return k;
}
Bytes page_key(uint8_t kind, const BlockId& id, uint32_t page) {
  Bytes k = key(kind, id);
  // Writes the page number high byte first, so keys of one block sort in page order: page 258 ends
  // in 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<uint8_t>(page >> shift));
  return k;
}
}  // namespace serve

Bytes vote_page_value(const std::vector<consensus::Vote>& votes, const consensus::BlockTail& tail,
                      bool cancels_parent) {
  Bytes out;
  codec::write(out, VotePage{votes, tail, cancels_parent});
  return out;
}

CodecResult<VotePage> VotePage::decode(ByteView value) {
  return codec::decode_all(value, codec::read<VotePage>);
}

// Caps instead of wrapping: 5,000,000,000 is written as 4,294,967,295, where a plain cast would
// leave 705,032,704. Reading cannot undo the cap, so that maximum means "this many or more".
void CappedU32::write(Bytes& out, uint64_t v) {
  codec::write_u32(out, static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())));
}

CodecResult<uint64_t> CappedU32::read(Reader& r) { return uint64_t{TW_TRY(codec::read_u32(r))}; }

Bytes ServeCounts::encoded() const {
  Bytes out;
  codec::write(out, *this);
  return out;
}

CodecResult<ServeCounts> ServeCounts::decode(ByteView value) {
  return codec::decode_all(value, codec::read<ServeCounts>);
}

void TxEntry::encode(Bytes& out) const { codec::write(out, *this); }

CodecResult<TxEntry> TxEntry::decode(Reader& r) { return codec::read<TxEntry>(r); }

void TxPage::encode(Bytes& out) const { codec::write(out, *this); }

Bytes TxPage::encoded() const { return codec::to_bytes(*this); }

CodecResult<TxPage> TxPage::decode(ByteView value) { return codec::decode_all(value, codec::read<TxPage>); }

Bytes snapshot_value(const consensus::StakeSet& set) { return common::codec::to_bytes(set); }

CodecResult<consensus::StakeSet> decode_snapshot_value(ByteView value) {
  return codec::decode_all(value, consensus::StakeSet::decode_snapshot);
}

}  // namespace tallwick::node::chain
