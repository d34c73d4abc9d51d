// Finality votes carried by blocks: committee attestations and slashing
// evidence, their encodings, the hashes of a block's two lists and the
// structural checks those lists pass before any signature is looked at.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/block.h"
#include "components/consensus/block_rule_error.h"
#include "components/consensus/params.h"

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

  void encode(Bytes& out) const;
  static common::codec::CodecResult<Attestation> decode(common::codec::Reader& r);
  bool operator==(const Attestation&) const = default;
};

// One of the two conflicting votes of an evidence item.
struct EvidenceVote {
  std::vector<BlsKey48> keys;
  AttestationData data;
  BlsSig96 signature{};

  void encode(Bytes& out) const;
  static common::codec::CodecResult<EvidenceVote> decode(common::codec::Reader& r);
  bool operator==(const EvidenceVote&) const = default;
};

// A finality key with its proof of possession.
struct InlineProof {
  BlsKey48 key{};
  BlsSig96 signature{};

  void encode(Bytes& out) const;
  static common::codec::CodecResult<InlineProof> decode(common::codec::Reader& r);
  bool operator==(const InlineProof&) const = default;
};

struct Evidence {
  EvidenceVote first;
  EvidenceVote second;
  std::vector<InlineProof> proofs;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<Evidence> decode(common::codec::Reader& r);
  bool operator==(const Evidence&) const = default;
};

struct Block;

namespace ffg {

// Tagged hashes over the u32 count and the items' encodings.
Hash32 attestations_hash(std::span<const Attestation> attestations);
Hash32 evidence_hash(std::span<const Evidence> evidence);

// Orders attestations by (target_epoch, committee, slot, source_epoch,
// source_id, target_id); negative, zero or positive.
int compare_attestation_keys(const Attestation& a, const Attestation& b);

// Two votes are slashable together: a double vote or `first` surrounding `second`.
bool votes_conflict(const AttestationData& first, const AttestationData& second);

// Counts, the signature budget, order, repetition, conflict and key naming of
// a block's finality lists. `extra_signatures` counts the block's other
// signatures (one per stake deposit). The failure is a static reason text.
Result<void, const char*> check_evidence_list(std::span<const Attestation> attestations,
                                              std::span<const Evidence> evidence, uint64_t extra_signatures,
                                              const Params& params);

// The same check over a block, with one extra signature per stake output;
// a failure is BadFinalityData with the reason.
Result<void, BlockRuleError> check_block_evidence(const Block& block, const Params& params);

}  // namespace ffg

namespace node {

// The node's encoder of an attestation's signed data: the 88 bytes of
// AttestationData, which the "vote" finality signing hash covers.
Bytes encode_vote_bytes(uint64_t slot, uint64_t source_epoch, const BlockId& source_id, uint64_t target_epoch,
                        const BlockId& target_id);

}  // namespace node
}  // namespace tallwick::consensus
