// Compact block filters: a Golomb-Rice coded set (P = 19, M = 784,931) of
// short hashes of the lock ids a block pays to and the outpoints it spends,
// keyed by the parent's id, and the filter header chain that commits to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"

namespace tallwick::consensus {

struct BlockFilter {
  Bytes data;      // the Golomb-Rice bit string, most significant bit first
  uint32_t n = 0;  // number of distinct items coded

  bool operator==(const BlockFilter&) const = default;
};

namespace filter {

inline constexpr unsigned kFilterP = 19;
inline constexpr uint64_t kFilterM = 784931;

// The per-block SipHash key: the first 16 bytes of the tagged hash of the
// parent's id, as two little-endian words.
struct FilterKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};
FilterKey filter_key(const Hash32& prev_block_id);

// SipHash-2-4 of the item under the key, mapped into [0, f) by the high 64
// bits of the 128-bit product.
uint64_t hash_to_range(const FilterKey& key, ByteView item, uint64_t f);
uint64_t item_hash(const Hash32& prev_block_id, ByteView item, uint64_t f);

// The range of a filter of n items: n x M.
inline uint64_t range(uint32_t n) { return uint64_t{n} * kFilterM; }

// Golomb-Rice coding of ascending values (P = 19); the last byte is padded
// with zero bits.
Bytes encode_values(std::span<const uint64_t> sorted);
// The n coded values in ascending order; nothing for data too short for n,
// bits that end inside a value, or a value past 2^64.
std::optional<std::vector<uint64_t>> decode_values(ByteView data, uint32_t n);
inline std::optional<std::vector<uint64_t>> decode_values(const BlockFilter& f) {
  return decode_values(f.data, f.n);
}

// The filter of a block whose parent is prev_block_id and whose
// transactions are txs.
BlockFilter block_filter(const Hash32& prev_block_id, std::span<const Transaction> txs);
template <class B>
requires requires(const B& b) {
  b.header.prev_id;
  b.transactions;
}
BlockFilter block_filter(const B& block) { return block_filter(block.header.prev_id, block.transactions); }

// tagged_hash("TLWK/filter/v1", n as u32 || data as a counted byte string).
Hash32 filter_id(const BlockFilter& f);
// tagged_hash("TLWK/filter-header/v1", filter id || previous filter header).
Hash32 chain_filter_header(const Hash32& filter_id, const Hash32& prev_filter_header);

Hash32 filter_header(const Hash32& prev_block_id, std::span<const Transaction> txs,
                     const Hash32& prev_filter_header);
template <class B>
requires requires(const B& b) {
  b.header.prev_id;
  b.transactions;
}
Hash32 filter_header(const B& block, const Hash32& prev_filter_header) {
  return filter_header(block.header.prev_id, block.transactions, prev_filter_header);
}

// Whether any of the items may be in the filter of the block whose parent is
// prev_block_id; nothing when the filter is malformed. A true answer can be
// a false positive (about 1 in 784,931 per item).
std::optional<bool> match_any(const BlockFilter& f, const Hash32& prev_block_id,
                              std::span<const ByteView> items);

}  // namespace filter
}  // namespace tallwick::consensus
