// The block: header and proof followed by its five lists, the encoding with
// the decoder's caps, the Merkle tree over the transactions and the trailing
// commitments, the stake changes, and the proofs a light client checks a
// block's tail or one transaction with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/vote_record.h"

namespace tallwick::consensus {

// Decoder caps of the block's lists.
inline constexpr std::size_t kMaxBlockTransactions = 62'500;
inline constexpr std::size_t kMaxBlockExtensions = 8;
inline constexpr std::size_t kMaxBlockExtensionData = 65'536;
inline constexpr std::size_t kMaxBlockAttestationItems = 64;
inline constexpr std::size_t kMaxBlockEvidenceItems = 4;
// Decoder caps of a tail.
inline constexpr std::size_t kMaxStakeChangeEntries = 27'000;
inline constexpr std::size_t kMaxTailBranch = 32;
// Leaves after the transactions: without and with an extension root.
inline constexpr std::size_t kTrailingLeaves = 4;
inline constexpr std::size_t kTrailingLeavesWithExtensions = 5;

struct BlockExtension {
  uint32_t kind = 0;
  Bytes data;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<BlockExtension> decode(common::codec::Reader& r);
  bool operator==(const BlockExtension&) const = default;
};

struct Block;

struct StakeChanges {
  std::vector<OutPoint> unstaked;    // sorted
  std::vector<OutPoint> staked;      // sorted
  std::vector<Txid> registry_txids;  // block order

  static StakeChanges of_block(const Block& b);
  Hash32 root() const;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<StakeChanges> decode(common::codec::Reader& r);
  bool operator==(const StakeChanges&) const = default;
};

// What a light client needs, beside the votes, to check a block's trailing
// commitments against its header.
struct BlockTail {
  StakeChanges stake_changes;
  std::optional<Hash32> extension_root;
  Hash32 attestations_hash{};
  Hash32 evidence_hash{};
  std::vector<Hash32> branch;  // left neighbours of the trailing run, lowest level first
  uint32_t leaf_count = 0;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<BlockTail> decode(common::codec::Reader& r);
  bool check(const BlockHeader& header, std::span<const Vote> votes) const;
  bool operator==(const BlockTail&) const = default;
};

// Sibling hashes from a transaction's leaf to the root, lowest level first.
struct TxBranch {
  std::vector<Hash32> branch;
  uint32_t leaf_count = 0;
  bool operator==(const TxBranch&) const = default;
};

struct Block {
  BlockHeader header;
  PowProof proof;
  std::vector<Transaction> transactions;  // the first is the coinbase
  std::vector<Vote> votes;
  std::vector<BlockExtension> extensions;
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;

  void encode(Bytes& out) const;
  // A list over its cap fails with TooLong before any of its items is read.
  static common::codec::CodecResult<Block> decode(common::codec::Reader& r);

  BlockId id() const { return block::block_id(header, proof); }
  // The encoded length less the proof's: what the size limit measures.
  uint64_t size_without_proof() const;
  BlockTail tail() const;
  // Nothing for an index past the transactions or a tree too large for a u32 count.
  std::optional<TxBranch> tx_branch(std::size_t index) const;

  bool operator==(const Block&) const = default;
};

namespace merkle {

Hash32 leaf_hash(const Hash32& item);
Hash32 node_hash(const Hash32& left, const Hash32& right);
// 32 zero bytes for no items; a single item gives its leaf hash.
Hash32 root(std::span<const Hash32> items);

}  // namespace merkle

namespace block {

// Wtxids, the stake-change root, the extension root (only with extensions),
// the attestations and evidence hashes, the votes root.
std::vector<Hash32> leaves(const Block& b, const StakeChanges& changes);
// The same over the block's wtxids already at hand, in block order.
std::vector<Hash32> leaves(const Block& b, const StakeChanges& changes, std::vector<Hash32> wtxids);
Hash32 merkle_root(const Block& b);
Hash32 votes_root(std::span<const Vote> votes);
Hash32 extension_root(std::span<const BlockExtension> extensions);
// The root the branch leads to from `item` at `index`; nothing when the
// branch does not fit the position and count.
std::optional<Hash32> root_from_branch(const Hash32& item, uint64_t index, uint32_t leaf_count,
                                       std::span<const Hash32> branch);

}  // namespace block
}  // namespace tallwick::consensus
