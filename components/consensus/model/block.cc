/*
 * Turns block headers and their proofs of work into bytes and back, and derives block ids from
 * them. A header is a fixed run of fields; a proof is one tag byte and then its payload, if it has
 * one. The hashes are taken over these same encodings, so a change to an encoding changes the ids.
 * From a certain header format on, the id also covers the proof; before that it is the header's
 * hash alone.
 */
#include "components/consensus/model/block.h"

#include <array>
#include <cstring>

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

using common::codec::CodecError;
using common::codec::CodecResult;
using common::codec::Reader;
namespace codec = common::codec;

// The order here is the hashed order and must match decode. The widths add up to 4 + 5 * 32 + 8 +
// 4 + 1 + 8 + 32 = 217 bytes.
void BlockHeader::encode(Bytes& out) const {
  out.reserve(out.size() + kHeaderBytes);
  codec::write_u32(out, version);
  codec::write_array(out, prev_id);
  codec::write_array(out, merkle_root);
  codec::write_array(out, filter_root);
  codec::write_array(out, stake_root);
  codec::write_array(out, reserved);
  codec::write_u64(out, time);
  codec::write_u32(out, bits);
  codec::write_u8(out, static_cast<uint8_t>(algo));
  codec::write_u64(out, nonce);
  codec::write_array(out, extra);
}

CodecResult<BlockHeader> BlockHeader::decode(Reader& r) {
  BlockHeader h;
  h.version = TW_TRY(codec::read_u32(r));
  h.prev_id = TW_TRY(codec::read_array<32>(r));
  h.merkle_root = TW_TRY(codec::read_array<32>(r));
  h.filter_root = TW_TRY(codec::read_array<32>(r));
  h.stake_root = TW_TRY(codec::read_array<32>(r));
  h.reserved = TW_TRY(codec::read_array<32>(r));
  h.time = TW_TRY(codec::read_u64(r));
  h.bits = TW_TRY(codec::read_u32(r));
  // The byte is cast as read, so a successful decode doesn't show that it names a known algorithm.
  h.algo = static_cast<Algo>(TW_TRY(codec::read_u8(r)));
  h.nonce = TW_TRY(codec::read_u64(r));
  h.extra = TW_TRY(codec::read_array<32>(r));
  return h;
}

Hash32 BlockHeader::hash() const { return common::hash::sha256d(codec::to_bytes(*this)); }

PowProof PowProof::aux_pow(AuxPowProof p) {
  PowProof out;
  // The payload is shared and const, so copying a proof doesn't copy its branches. Alternative 1
  // of the variant goes with tag 1 in decode.
  out.value_ = std::make_shared<const AuxPowProof>(std::move(p));
  return out;
}

PowProof PowProof::monero(MoneroProof p) {
  PowProof out;
  out.value_ = std::make_shared<const MoneroProof>(std::move(p));
  return out;
}

const AuxPowProof* PowProof::aux_pow() const {
  auto* p = std::get_if<1>(&value_);
  return p ? p->get() : nullptr;
}

const MoneroProof* PowProof::monero() const {
  auto* p = std::get_if<2>(&value_);
  return p ? p->get() : nullptr;
}

void PowProof::encode(Bytes& out) const {
  codec::write_u8(out, static_cast<uint8_t>(tag()));
  // At most one of the two accessors returns non-null; a proof without a payload is the tag byte
  // alone.
  if (auto* a = aux_pow()) a->encode(out);
  if (auto* m = monero()) m->encode(out);
}

CodecResult<PowProof> PowProof::decode(Reader& r) {
  // Taken before the tag is read, so a payload of n bytes counts as n + 1 against the cap.
  std::size_t before = r.remaining();
  uint8_t tag = TW_TRY(codec::read_u8(r));
  PowProof out;
  switch (tag) {
    case 0:
      break;
    case 1:
      out = aux_pow(TW_TRY(AuxPowProof::decode(r)));
      break;
    case 2:
      out = monero(TW_TRY(MoneroProof::decode(r)));
      break;
    default:
      return fail(CodecError::invalid("unsupported proof-of-work proof"));
  }
  // Measured after the payload decoded, so a malformed payload reports its own error.
  std::size_t taken = before - r.remaining();
  if (taken > kMaxPowProofBytes) return fail(CodecError::too_long(taken, kMaxPowProofBytes));
  return out;
}

Hash32 PowProof::hash() const { return common::hash::sha256(codec::to_bytes(*this)); }

bool PowProof::operator==(const PowProof& o) const {
  // Equal tags are what make the other side's pointer safe to dereference below, where contents
  // are compared and not addresses.
  if (tag() != o.tag()) return false;
  if (auto* a = aux_pow()) return *a == *o.aux_pow();
  if (auto* m = monero()) return *m == *o.monero();
  return true;
}

void HeaderWithProof::encode(Bytes& out) const { block::encode_header_and_proof(out, header, proof); }

CodecResult<HeaderWithProof> HeaderWithProof::decode(Reader& r) {
  HeaderWithProof e;
  e.header = TW_TRY(BlockHeader::decode(r));
  e.proof = TW_TRY(PowProof::decode(r));
  return e;
}

void HeaderWithHash::encode(Bytes& out) const {
  header.encode(out);
  codec::write_array(out, hash);
}

CodecResult<HeaderWithHash> HeaderWithHash::decode(Reader& r) {
  HeaderWithHash e;
  e.header = TW_TRY(BlockHeader::decode(r));
  e.hash = TW_TRY(codec::read_array<32>(r));
  return e;
}

namespace block {

BlockId block_id_with_proof_hash(const BlockHeader& header, const Hash32& proof_hash) {
  Hash32 h = header.hash();
  // Older formats ignore the proof hash; later ones hash 64 bytes under a tag, the header's hash
  // first and the proof's second.
  if (header.format() < kProofCommittingFormat) return h;
  std::array<uint8_t, 64> buf;
  std::memcpy(buf.data(), h.data(), 32);
  std::memcpy(buf.data() + 32, proof_hash.data(), 32);
  return common::hash::tagged_hash(common::tags::kBlockIdV1, buf);
}

BlockId block_id(const BlockHeader& header, const PowProof& proof) {
  // Tested here as well, so that older formats skip encoding and hashing a proof that wouldn't
  // count.
  if (header.format() < kProofCommittingFormat) return header.hash();
  return block_id_with_proof_hash(header, proof.hash());
}

BlockId block_id_of_entry(const HeaderWithProof& entry) { return block_id(entry.header, entry.proof); }

void encode_header_and_proof(Bytes& out, const BlockHeader& header, const PowProof& proof) {
  header.encode(out);
  proof.encode(out);
}

}  // namespace block
}  // namespace tallwick::consensus
