/*
 * Turns the store's records and metadata values into bytes and back. Most types pass through the
 * codec's generic write and read, and decoding goes through decode_all, which is handed the whole
 * value. Work totals and the format number are laid out by hand, and fund totals carry the id of
 * the tip they belong to in front of their body.
 */
#include "components/node/store/records.h"

namespace tallwick::node::chain {

namespace codec = common::codec;

namespace meta {
Bytes key(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes key(std::string_view prefix, const BlockId& id) {
  Bytes k = key(prefix);
  k.insert(k.end(), id.begin(), id.end());
  return k;
}
}  // namespace meta

void WorkBytes::write(Bytes& out, const uint512_t& work) {
  // export_bits gives the significant bytes only, most significant first.
  std::array<uint8_t, 64> digits{};
  // Left padding makes the width a fixed 64 bytes: for work 0x0102, n is 2, so 62 zeros are
  // written and then 01 02. Byte order then agrees with numeric order.
  const auto n = static_cast<std::size_t>(boost::multiprecision::export_bits(work, digits.begin(), 8, true) -
                                          digits.begin());
  out.insert(out.end(), digits.size() - n, 0);
  out.insert(out.end(), digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(n));
}

CodecResult<uint512_t> WorkBytes::read(codec::Reader& r) {
  const auto be = TW_TRY(codec::read_array<64>(r));
  uint512_t v;
  boost::multiprecision::import_bits(v, be.begin(), be.end(), 8, true);
  return v;
}

void IndexEntry::encode(Bytes& out) const { codec::write(out, *this); }

Bytes IndexEntry::encoded() const {
  Bytes out;
  out.reserve(kIndexEntryMaxBytes);
  encode(out);
  return out;
}

CodecResult<IndexEntry> IndexEntry::decode(ByteView value) {
  return codec::decode_all(value, codec::read<IndexEntry>);
}

Bytes Totals::encoded() const {
  Bytes out;
  codec::write(out, *this);
  return out;
}

CodecResult<Totals> Totals::decode(ByteView value) { return codec::decode_all(value, codec::read<Totals>); }

Bytes FundTotals::encoded(const BlockId& tip) const {
  Bytes out(tip.begin(), tip.end());
  codec::write(out, *this);
  return out;
}

CodecResult<FundTotals> FundTotals::decode_body(ByteView body) {
  return codec::decode_all(body, codec::read<FundTotals>);
}

std::optional<CodecResult<FundTotals>> FundTotals::for_tip(ByteView value, const BlockId& tip) {
  // The length test comes first so that the comparison cannot run past the end; 33 is the 32-byte
  // id and at least one byte of body. An empty optional means the value is not for this tip, while
  // a body that fails to decode is returned as an error inside it.
  if (value.size() < 33 || !std::equal(tip.begin(), tip.end(), value.begin())) return std::nullopt;
  return decode_body(value.subspan(32));
}

Bytes ConflictRecord::encoded() const {
  Bytes out;
  out.reserve(kConflictRecordBytes);
  codec::write(out, *this);
  return out;
}

CodecResult<ConflictRecord> ConflictRecord::decode(ByteView value) {
  return codec::decode_all(value, codec::read<ConflictRecord>);
}

namespace meta {

Bytes format_value(uint32_t format) {
  Bytes out;
  codec::write_u32(out, format);
  return out;
}

std::pair<bool, uint32_t> read_format(const std::optional<Bytes>& value) {
  // The flag tells an absent or wrongly sized value from a stored format of 0.
  if (!value || value->size() != 4) return {false, 0};
  const Bytes& v = *value;
  // Low byte first: 01 02 00 00 reads as 513. The top byte is cast before its shift because 0x80
  // or more would not fit a signed int.
  return {true, v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24};
}

CodecResult<BlockId> decode_tip(ByteView value) { return codec::decode_all(value, codec::read_array<32>); }

CodecResult<uint64_t> decode_final_epoch(ByteView value) { return codec::decode_all(value, codec::read_u64); }

}  // namespace meta

}  // namespace tallwick::node::chain
