#include "components/consensus/model/filter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "platform/siphash/siphash.h"

namespace tallwick::consensus::filter {

namespace codec = common::codec;

namespace {

using Outpoint36 = ByteArray<36>;

// Bits most significant first, gathered in a word and written out a byte
// at a time.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  ~BitWriter() {
    if (held_ > 0) out_.push_back(static_cast<uint8_t>(acc_ << (8 - held_)));
  }

  // The low `width` bits of v, highest first; width at most 32.
  void bits(uint64_t v, unsigned width) {
    acc_ = (acc_ << width) | (v & ((uint64_t{1} << width) - 1));
    held_ += width;
    while (held_ >= 8) {
      held_ -= 8;
      out_.push_back(static_cast<uint8_t>(acc_ >> held_));
    }
    acc_ &= (uint64_t{1} << held_) - 1;
  }
  void ones(uint64_t count) {
    for (; count >= 32; count -= 32) bits(0xffffffffu, 32);
    bits(0xffffffffu, static_cast<unsigned>(count));
  }

 private:
  Bytes& out_;
  uint64_t acc_ = 0;
  unsigned held_ = 0;  // bits in acc_, below 8 between calls
};

class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data), total_(data.size() * 8) {}

  // Counts one bits up to and including the next zero bit; nothing when
  // the data ends first.
  std::optional<uint64_t> unary() {
    uint64_t q = 0;
    while (pos_ < total_) {
      const unsigned off = pos_ & 7;
      // The byte's unread bits at the top, the rest filled with zeros.
      const uint8_t rest = static_cast<uint8_t>(data_[pos_ >> 3] << off);
      const uint8_t inv = static_cast<uint8_t>(~rest);
      const unsigned run = static_cast<unsigned>(__builtin_clz(uint32_t{inv} << 24 | 0xffffff));
      if (run < 8 - off) {
        q += run;
        pos_ += run + 1;
        return q;
      }
      q += 8 - off;
      pos_ += 8 - off;
    }
    return std::nullopt;
  }
  std::optional<uint64_t> bits(unsigned width) {
    if (total_ - pos_ < width) return std::nullopt;
    uint64_t v = 0;
    while (width > 0) {
      const unsigned off = pos_ & 7;
      const unsigned take = std::min(8 - off, width);
      const unsigned byte = data_[pos_ >> 3];
      v = (v << take) | ((byte >> (8 - off - take)) & ((1u << take) - 1));
      pos_ += take;
      width -= take;
    }
    return v;
  }

 private:
  ByteView data_;
  std::size_t total_;
  std::size_t pos_ = 0;
};

Outpoint36 outpoint_item(const OutPoint& o) {
  Outpoint36 b;
  std::memcpy(b.data(), o.txid.data(), 32);
  for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<uint8_t>(o.index >> (8 * i));
  return b;
}

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

FilterKey filter_key(const Hash32& prev_block_id) {
  const Hash32 h = common::hash::tagged_hash(common::tags::kFilterKeyV1, prev_block_id);
  FilterKey k;
  for (int i = 7; i >= 0; --i) {
    k.k0 = (k.k0 << 8) | h[i];
    k.k1 = (k.k1 << 8) | h[8 + i];
  }
  return k;
}

uint64_t hash_to_range(const FilterKey& key, ByteView item, uint64_t f) {
  const uint64_t h = platform::siphash::siphash24(key.k0, key.k1, item);
  return static_cast<uint64_t>((static_cast<uint128_t>(h) * f) >> 64);
}

uint64_t item_hash(const Hash32& prev_block_id, ByteView item, uint64_t f) {
  return hash_to_range(filter_key(prev_block_id), item, f);
}

Bytes encode_values(std::span<const uint64_t> sorted) {
  Bytes out;
  out.reserve(sorted.size() * (kFilterP + 2) / 8 + 1);
  {
    BitWriter w(out);
    uint64_t prev = 0;
    for (uint64_t v : sorted) {
      const uint64_t d = v - prev;
      w.ones(d >> kFilterP);
      // The unary part's closing zero, then the low bits.
      w.bits(d & ((uint64_t{1} << kFilterP) - 1), kFilterP + 1);
      prev = v;
    }
  }
  return out;
}

std::optional<std::vector<uint64_t>> decode_values(ByteView data, uint32_t n) {
  // Every value takes at least 20 bits; checked before anything is reserved.
  if (n > data.size() * 8 / (kFilterP + 1)) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(n);
  BitReader r(data);
  uint64_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto q_read = r.unary();
    if (!q_read) return std::nullopt;
    const uint64_t q = *q_read;
    auto low = r.bits(kFilterP);
    if (!low) return std::nullopt;
    if (q > (std::numeric_limits<uint64_t>::max() >> kFilterP)) return std::nullopt;
    const uint64_t d = (q << kFilterP) | *low;
    uint64_t v;
    if (__builtin_add_overflow(prev, d, &v)) return std::nullopt;
    out.push_back(v);
    prev = v;
  }
  return out;
}

BlockFilter block_filter(const Hash32& prev_block_id, std::span<const Transaction> txs) {
  // Lock ids (32 bytes) and outpoints (36 bytes) can never be equal, so the
  // two kinds are made distinct separately.
  std::vector<Hash32> locks;
  std::vector<Outpoint36> spent;
  for (const auto& tx : txs) {
    for (const auto& o : tx.outputs)
      if (!o.kind.is<OutputKind::Data>()) locks.push_back(o.lock);
    for (const auto& in : tx.inputs) spent.push_back(outpoint_item(in.prev));
  }
  sort_unique(locks);
  sort_unique(spent);

  const std::size_t count = locks.size() + spent.size();
  BlockFilter f;
  f.n = static_cast<uint32_t>(std::min<std::size_t>(count, std::numeric_limits<uint32_t>::max()));
  const uint64_t range_f = range(f.n);
  const FilterKey key = filter_key(prev_block_id);
  std::vector<uint64_t> values;
  values.reserve(count);
  for (const auto& l : locks) values.push_back(hash_to_range(key, l, range_f));
  for (const auto& s : spent) values.push_back(hash_to_range(key, s, range_f));
  std::sort(values.begin(), values.end());
  f.data = encode_values(values);
  return f;
}

Hash32 filter_id(const BlockFilter& f) {
  Bytes b;
  b.reserve(8 + f.data.size());
  codec::write_u32(b, f.n);
  codec::write_bytes(b, f.data);
  return common::hash::tagged_hash(common::tags::kFilterV1, b);
}

Hash32 chain_filter_header(const Hash32& filter_id, const Hash32& prev_filter_header) {
  return common::hash::tagged_hash(common::tags::kFilterHeaderV1, concat({filter_id, prev_filter_header}));
}

Hash32 filter_header(const Hash32& prev_block_id, std::span<const Transaction> txs,
                     const Hash32& prev_filter_header) {
  return chain_filter_header(filter_id(block_filter(prev_block_id, txs)), prev_filter_header);
}

std::optional<bool> match_any(const BlockFilter& f, const Hash32& prev_block_id,
                              std::span<const ByteView> items) {
  auto values = decode_values(f);
  if (!values) return std::nullopt;
  if (values->empty() || items.empty()) return false;
  const FilterKey key = filter_key(prev_block_id);
  const uint64_t range_f = range(f.n);
  // A block holds few values and a wallet watches many items: each item is
  // looked up among the block's values (ascending as decoded), rather than
  // all the items sorted for every block.
  for (auto it : items)
    if (std::binary_search(values->begin(), values->end(), hash_to_range(key, it, range_f))) return true;
  return false;
}

}  // namespace tallwick::consensus::filter
