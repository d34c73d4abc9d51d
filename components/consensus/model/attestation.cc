/*
 * Encodes and decodes finality votes and slashing evidence, and hashes a block's two lists from
 * those same encodings. The encoders and decoders hand over to the generic codec, which works from
 * each type's fields(), so reordering those fields changes the bytes and, through them, the list
 * hashes.
 */
#include "components/consensus/model/attestation.h"

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

void AttestationData::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<AttestationData> AttestationData::decode(Reader& r) { return codec::read<AttestationData>(r); }

void Attestation::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<Attestation> Attestation::decode(Reader& r) { return codec::read<Attestation>(r); }

void EvidenceVote::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<EvidenceVote> EvidenceVote::decode(Reader& r) { return codec::read<EvidenceVote>(r); }

void InlineProof::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<InlineProof> InlineProof::decode(Reader& r) { return codec::read<InlineProof>(r); }

void Evidence::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<Evidence> Evidence::decode(Reader& r) { return codec::read<Evidence>(r); }

namespace ffg {

namespace {

template <class T>
Hash32 list_hash(std::string_view tag, std::span<const T> items) {
  auto h = common::hash::tagged(tag);
  Bytes buf;
  // The count goes in ahead of the items, so an empty list still hashes four zero bytes after the
  // tag.
  codec::write_u32(buf, static_cast<uint32_t>(items.size()));
  h.update(buf);
  for (const auto& item : items) {
    // One buffer serves every item, so it must be emptied first or earlier items would be hashed
    // again.
    buf.clear();
    item.encode(buf);
    h.update(buf);
  }
  return h.finish();
}

}  // namespace

Hash32 attestations_hash(std::span<const Attestation> attestations) {
  return list_hash(common::tags::kFfgAttestationsV1, attestations);
}

Hash32 evidence_hash(std::span<const Evidence> evidence) {
  return list_hash(common::tags::kFfgEvidenceV1, evidence);
}

}  // namespace ffg

namespace node {

Bytes encode_vote_bytes(uint64_t slot, uint64_t source_epoch, const BlockId& source_id, uint64_t target_epoch,
                        const BlockId& target_id) {
  // The values fill the struct in declaration order. The slot and both epochs share one type, so
  // swapping them would still compile but change the signed bytes.
  return AttestationData{slot, source_epoch, source_id, target_epoch, target_id}.to_bytes();
}

}  // namespace node
}  // namespace tallwick::consensus
