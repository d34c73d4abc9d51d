// The block header, its hash, the block id and the framing of the proof of
// work that follows every header.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/auxpow.h"
#include "components/consensus/model/block_limits.h"
#include "components/consensus/model/monero.h"

namespace tallwick::consensus {

using BlockId = Hash32;

// The proof-of-work algorithm byte of a header. Any byte decodes; values
// past KawPow are refused by the header rules, not by the decoder.
enum class Algo : uint8_t { Sha256d = 0, Scrypt = 1, RandomX = 2, KawPow = 3 };

inline constexpr std::size_t kHeaderBytes = 217;
// The first header format whose block id commits to the proof.
inline constexpr uint8_t kProofCommittingFormat = 5;

struct BlockHeader {
  uint32_t version = 0;
  BlockId prev_id{};
  Hash32 merkle_root{};
  Hash32 filter_root{};
  Hash32 stake_root{};
  Hash32 reserved{};
  uint64_t time = 0;
  uint32_t bits = 0;
  Algo algo = Algo::Sha256d;
  uint64_t nonce = 0;
  Hash32 extra{};

  // The low byte of the version; the bits above carry upgrade signals.
  uint8_t format() const { return static_cast<uint8_t>(version & 0xff); }

  void encode(Bytes& out) const;
  static common::codec::CodecResult<BlockHeader> decode(common::codec::Reader& r);
  // Double SHA-256 of the 217-byte encoding.
  Hash32 hash() const;
  bool operator==(const BlockHeader&) const = default;
};

// The proof that follows a header: the header's own hash, or a merged-mining
// proof (large, so held by a shared immutable pointer and cheap to copy).
class PowProof {
 public:
  enum class Tag : uint8_t { Native = 0, AuxPow = 1, Monero = 2 };
  struct Native {
    bool operator==(const Native&) const = default;
  };

  PowProof() = default;
  static PowProof native() { return PowProof(); }
  static PowProof aux_pow(AuxPowProof p);
  static PowProof monero(MoneroProof p);

  Tag tag() const { return static_cast<Tag>(value_.index()); }
  // The payload, or null for another variant.
  const AuxPowProof* aux_pow() const;
  const MoneroProof* monero() const;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<PowProof> decode(common::codec::Reader& r);
  // Single SHA-256 of the encoding, tag included.
  Hash32 hash() const;
  bool operator==(const PowProof& o) const;

 private:
  std::variant<Native, std::shared_ptr<const AuxPowProof>, std::shared_ptr<const MoneroProof>> value_;
};

// A header followed by its proof, as peers exchange them.
struct HeaderWithProof {
  BlockHeader header;
  PowProof proof;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<HeaderWithProof> decode(common::codec::Reader& r);
  bool operator==(const HeaderWithProof&) const = default;
};

// A header followed by a 32-byte hash, 249 bytes.
struct HeaderWithHash {
  BlockHeader header;
  Hash32 hash{};

  void encode(Bytes& out) const;
  static common::codec::CodecResult<HeaderWithHash> decode(common::codec::Reader& r);
  bool operator==(const HeaderWithHash&) const = default;
};

namespace block {

// The id of a block from its header and proof: the header hash below format
// 5; from format 5 on the tagged hash over the header hash and proof hash.
BlockId block_id(const BlockHeader& header, const PowProof& proof);
BlockId block_id_of_entry(const HeaderWithProof& entry);
// The same id for stores that keep the proof hash instead of the proof.
BlockId block_id_with_proof_hash(const BlockHeader& header, const Hash32& proof_hash);

void encode_header_and_proof(Bytes& out, const BlockHeader& header, const PowProof& proof);

}  // namespace block
}  // namespace tallwick::consensus
