// Monero merged mining: the proof a RandomX block may carry, Monero's
// varints, miner transaction, tx_extra fields and tree hash, and the check
// that yields the Monero block's hashing blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"

namespace tallwick::consensus {

struct MoneroProof {
  Bytes monero_header;
  Bytes miner_tx;
  uint64_t tx_count = 0;
  std::vector<Hash32> tx_branch;
  uint32_t aux_slot = 0;
  uint32_t aux_count = 0;
  std::vector<Hash32> aux_branch;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<MoneroProof> decode(common::codec::Reader& r);
  // Bytes of encode(), without the proof-of-work tag.
  std::size_t encoded_size() const;
  bool operator==(const MoneroProof&) const = default;
};

struct MoneroProofError {
  enum class Kind : uint8_t { BadMoneroProof };
  Kind kind = Kind::BadMoneroProof;
  const char* reason = "";

  static MoneroProofError bad(const char* reason) { return {Kind::BadMoneroProof, reason}; }
  std::string text() const;
  bool operator==(const MoneroProofError& o) const;
};

namespace monero_mm {

inline constexpr std::size_t kMaxMoneroHeader = 256;
inline constexpr std::size_t kMaxMinerTx = 100'000;
inline constexpr std::size_t kMaxBranch = 32;
inline constexpr uint64_t kMaxTxCount = 1'048'576;

// Where the parts of a miner transaction lie: the prefix is [0, prefix_end),
// the tx_extra [extra_begin, extra_end); size is the whole transaction.
struct MinerTxLayout {
  std::size_t prefix_end = 0;
  std::size_t extra_begin = 0;
  std::size_t extra_end = 0;
  std::size_t size = 0;
  bool operator==(const MinerTxLayout&) const = default;
};

struct MergeMiningTag {
  Hash32 root{};
  uint32_t chain_count = 0;
  uint32_t nonce = 0;
  bool operator==(const MergeMiningTag&) const = default;
};

// Unsigned LEB128, at most 10 bytes, minimal form only; advances cursor.
Result<uint64_t, const char*> read_varint(ByteView data, std::size_t& cursor);
void write_varint(Bytes& out, uint64_t v);

Result<MinerTxLayout, const char*> parse_miner_tx(ByteView miner_tx);
Result<MergeMiningTag, const char*> parse_tx_extra(ByteView extra);

uint32_t aux_slot(const Hash32& chain_tag, uint32_t nonce, uint32_t chain_count);

// Root of Monero's tree over `count` leaves from one leaf and its branch;
// nothing when the branch does not fit the leaf's place.
std::optional<Hash32> tree_root(const Hash32& leaf, const std::vector<Hash32>& branch, uint64_t index,
                                uint64_t count);

Result<Hash32, const char*> tx_tree_root(const Hash32& miner_tx_hash, const std::vector<Hash32>& tx_branch,
                                         uint64_t tx_count);

Hash32 miner_tx_hash(ByteView miner_tx, std::size_t prefix_end);

Bytes pow_blob(ByteView monero_header, const Hash32& tx_tree_root, uint64_t tx_count);

// Checks the proof for a TLWK header hash and chain tag; the result is the
// Monero block's hashing blob.
Result<Bytes, MoneroProofError> check(const MoneroProof& proof, const Hash32& header_hash,
                                      const Hash32& chain_tag);

}  // namespace monero_mm
}  // namespace tallwick::consensus
