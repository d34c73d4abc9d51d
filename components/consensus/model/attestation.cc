#include "components/consensus/model/attestation.h"

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

void AttestationData::encode(Bytes& out) const {
  codec::write_u64(out, slot);
  codec::write_u64(out, source_epoch);
  codec::write_array(out, source_id);
  codec::write_u64(out, target_epoch);
  codec::write_array(out, target_id);
}

CodecResult<AttestationData> AttestationData::decode(Reader& r) {
  AttestationData d;
  d.slot = TW_TRY(codec::read_u64(r));
  d.source_epoch = TW_TRY(codec::read_u64(r));
  d.source_id = TW_TRY(codec::read_array<32>(r));
  d.target_epoch = TW_TRY(codec::read_u64(r));
  d.target_id = TW_TRY(codec::read_array<32>(r));
  return d;
}

void Attestation::encode(Bytes& out) const {
  codec::write_u32(out, committee);
  data.encode(out);
  codec::write_bytes(out, bits);
  codec::write_array(out, signature);
}

CodecResult<Attestation> Attestation::decode(Reader& r) {
  Attestation a;
  a.committee = TW_TRY(codec::read_u32(r));
  a.data = TW_TRY(AttestationData::decode(r));
  a.bits = TW_TRY(codec::read_bytes(r, kMaxAttestationBits));
  a.signature = TW_TRY(codec::read_array<96>(r));
  return a;
}

void EvidenceVote::encode(Bytes& out) const {
  codec::write_vec(out, keys, [](Bytes& o, const BlsKey48& k) { codec::write_array(o, k); });
  data.encode(out);
  codec::write_array(out, signature);
}

CodecResult<EvidenceVote> EvidenceVote::decode(Reader& r) {
  EvidenceVote v;
  v.keys = TW_TRY(codec::read_vec(r, kMaxEvidenceVoteKeys, codec::read_array<48>));
  v.data = TW_TRY(AttestationData::decode(r));
  v.signature = TW_TRY(codec::read_array<96>(r));
  return v;
}

void InlineProof::encode(Bytes& out) const {
  codec::write_array(out, key);
  codec::write_array(out, signature);
}

CodecResult<InlineProof> InlineProof::decode(Reader& r) {
  InlineProof p;
  p.key = TW_TRY(codec::read_array<48>(r));
  p.signature = TW_TRY(codec::read_array<96>(r));
  return p;
}

void Evidence::encode(Bytes& out) const {
  first.encode(out);
  second.encode(out);
  codec::write_vec(out, proofs, [](Bytes& o, const InlineProof& p) { p.encode(o); });
}

CodecResult<Evidence> Evidence::decode(Reader& r) {
  Evidence e;
  e.first = TW_TRY(EvidenceVote::decode(r));
  e.second = TW_TRY(EvidenceVote::decode(r));
  e.proofs = TW_TRY(codec::read_vec(r, kMaxInlineProofs, InlineProof::decode));
  return e;
}

namespace ffg {

namespace {

template <class T>
Hash32 list_hash(std::string_view tag, std::span<const T> items) {
  auto h = common::hash::tagged(tag);
  Bytes buf;
  codec::write_u32(buf, static_cast<uint32_t>(items.size()));
  h.update(buf);
  for (const auto& item : items) {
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
  return AttestationData{slot, source_epoch, source_id, target_epoch, target_id}.to_bytes();
}

}  // namespace node
}  // namespace tallwick::consensus
