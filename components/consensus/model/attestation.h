// Finality votes carried by blocks: committee attestations and slashing
// evidence, their encodings and the hashes of a block's two lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/block.h"

namespace tallwick::consensus {

inline constexpr std::size_t kAttestationDataBytes = 88;
inline constexpr std::size_t kInlineProofBytes = 144;
// Decoder caps.
inline constexpr std::size_t kMaxAttestationBits = 1'000'000;
inline constexpr std::size_t kMaxEvidenceVoteKeys = 64;
inline constexpr std::size_t kMaxInlineProofs = 128;

// The signed content of a finality vote.
struct AttestationData {
  uint64_t slot = 0;
  uint64_t source_epoch = 0;
  BlockId source_id{};
  uint64_t target_epoch = 0;
  BlockId target_id{};

  static constexpr auto fields() {
    return common::codec::fields(&AttestationData::slot, &AttestationData::source_epoch,
                                 &AttestationData::source_id, &AttestationData::target_epoch,
                                 &AttestationData::target_id);
  }
  void encode(Bytes& out) const;
  static constexpr std::size_t encoded_size() { return kAttestationDataBytes; }
  // The 88 bytes on their own: the payload of the "vote" signing hash.
  Bytes to_bytes() const { return common::codec::to_bytes(*this); }
  static common::codec::CodecResult<AttestationData> decode(common::codec::Reader& r);
  bool operator==(const AttestationData&) const = default;
};

// One committee's aggregate vote; bit i of `bits` is bit i % 8 of byte i / 8.
struct Attestation {
  uint32_t committee = 0;
  AttestationData data;
  Bytes bits;
  BlsSig96 signature{};

  static constexpr auto fields() {
    return common::codec::fields(&Attestation::committee, &Attestation::data,
                                 common::codec::capped<kMaxAttestationBits>(&Attestation::bits),
                                 &Attestation::signature);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<Attestation> decode(common::codec::Reader& r);
  bool operator==(const Attestation&) const = default;
};

// One of the two conflicting votes of an evidence item.
struct EvidenceVote {
  std::vector<BlsKey48> keys;
  AttestationData data;
  BlsSig96 signature{};

  static constexpr auto fields() {
    return common::codec::fields(common::codec::capped<kMaxEvidenceVoteKeys>(&EvidenceVote::keys),
                                 &EvidenceVote::data, &EvidenceVote::signature);
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<EvidenceVote> decode(common::codec::Reader& r);
  bool operator==(const EvidenceVote&) const = default;
};

// A finality key with its proof of possession.
struct InlineProof {
  BlsKey48 key{};
  BlsSig96 signature{};

  static constexpr auto fields() { return common::codec::fields(&InlineProof::key, &InlineProof::signature); }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<InlineProof> decode(common::codec::Reader& r);
  bool operator==(const InlineProof&) const = default;
};

struct Evidence {
  EvidenceVote first;
  EvidenceVote second;
  std::vector<InlineProof> proofs;

  static constexpr auto fields() {
    return common::codec::fields(&Evidence::first, &Evidence::second,
                                 common::codec::capped<kMaxInlineProofs>(&Evidence::proofs));
  }
  void encode(Bytes& out) const;
  static common::codec::CodecResult<Evidence> decode(common::codec::Reader& r);
  bool operator==(const Evidence&) const = default;
};

namespace ffg {

// Tagged hashes over the u32 count and the items' encodings.
Hash32 attestations_hash(std::span<const Attestation> attestations);
Hash32 evidence_hash(std::span<const Evidence> evidence);

}  // namespace ffg

namespace node {

// The node's encoder of an attestation's signed data: the 88 bytes of
// AttestationData, which the "vote" finality signing hash covers.
Bytes encode_vote_bytes(uint64_t slot, uint64_t source_epoch, const BlockId& source_id, uint64_t target_epoch,
                        const BlockId& target_id);

}  // namespace node
}  // namespace tallwick::consensus
