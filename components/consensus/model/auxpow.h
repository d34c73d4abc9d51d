// Merged mining with a Bitcoin-style parent: the proof a block carries, the
// form pools submit it in, the reading of the parent coinbase and the check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/uint256.h"

namespace tallwick::consensus {

struct AuxPowProof {
  Bytes coinbase;  // legacy serialization, no witness data
  Hash32 parent_hash{};
  std::vector<Hash32> coinbase_branch;
  uint32_t coinbase_index = 0;
  std::vector<Hash32> chain_branch;
  uint32_t chain_index = 0;
  ByteArray<80> parent_header{};

  void encode(Bytes& out) const;
  static common::codec::CodecResult<AuxPowProof> decode(common::codec::Reader& r);
  bool operator==(const AuxPowProof&) const = default;
};

// What the check reports: a bad proof with its reason, or a parent hash
// above the target. The rule errors wrap these one to one.
struct AuxPowError {
  enum class Kind : uint8_t { BadAuxPow, InsufficientWork };
  Kind kind = Kind::BadAuxPow;
  const char* reason = "";

  static AuxPowError bad(const char* reason) { return {Kind::BadAuxPow, reason}; }
  static AuxPowError insufficient_work() { return {Kind::InsufficientWork, ""}; }
  std::string text() const;
  bool operator==(const AuxPowError& o) const;
};

namespace auxpow {

inline constexpr std::size_t kMaxCoinbase = 100'000;
inline constexpr std::size_t kMaxCoinbaseBranch = 32;
inline constexpr std::size_t kMaxChainBranch = 30;
// TLWK's identifier in the merged-mining tree.
inline constexpr uint16_t kChainId = 0x544C;

inline constexpr const char* kTruncated = "the parent coinbase is truncated";
inline constexpr const char* kNonCanonical = "a non-canonical length in the parent coinbase";

// Where the first input's script lies in a coinbase and how many bytes the
// transaction takes.
struct CoinbaseLayout {
  std::size_t script_begin = 0;
  std::size_t script_end = 0;
  std::size_t size = 0;
  bool operator==(const CoinbaseLayout&) const = default;
};

// Bitcoin's CompactSize, refusing every non-minimal form.
Result<uint64_t, const char*> read_compact_size(common::codec::Reader& r);

Result<CoinbaseLayout, const char*> parse_coinbase(ByteView coinbase);

common::codec::CodecResult<ByteArray<80>> read_parent_header(common::codec::Reader& r);

// The serialized proof as pools send it; the reader is left after the parent
// header.
common::codec::CodecResult<AuxPowProof> parse_submitted(common::codec::Reader& r);

// TLWK's slot in a tree of 2^k chains for a nonce and chain identifier.
uint32_t slot(uint32_t nonce, uint16_t chain_id, std::size_t k);

// Checks the proof for a TLWK header hash; algo 0 is SHA-256d, 1 scrypt.
// The result is the parent block's hash.
Result<Hash32, AuxPowError> check(const AuxPowProof& proof, const Hash32& header_hash, uint16_t chain_id,
                                  uint8_t algo, const uint256_t& target);

}  // namespace auxpow
}  // namespace tallwick::consensus
