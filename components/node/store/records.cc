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

void write_work(Bytes& out, const uint512_t& work) {
  // export_bits gives the significant bytes only, most significant first.
  std::array<uint8_t, 64> digits{};
  const auto n = static_cast<std::size_t>(boost::multiprecision::export_bits(work, digits.begin(), 8, true) -
                                          digits.begin());
  out.insert(out.end(), digits.size() - n, 0);
  out.insert(out.end(), digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(n));
}

CodecResult<uint512_t> read_work(codec::Reader& r) {
  const auto be = TW_TRY(codec::read_array<64>(r));
  uint512_t v;
  boost::multiprecision::import_bits(v, be.begin(), be.end(), 8, true);
  return v;
}

namespace {

void write_option(Bytes& out, const std::optional<BlockId>& id) {
  codec::write_u8(out, id ? 1 : 0);
  if (id) codec::write_array(out, *id);
}

CodecResult<std::optional<BlockId>> read_option(codec::Reader& r, const char* what) {
  uint8_t flag = TW_TRY(codec::read_u8(r));
  if (flag > 1) return fail(codec::CodecError::invalid(what));
  if (flag == 0) return std::optional<BlockId>();
  return std::optional<BlockId>(TW_TRY(codec::read_array<32>(r)));
}

}  // namespace

void IndexEntry::encode(Bytes& out) const {
  header.encode(out);
  codec::write_u64(out, height);
  write_work(out, chain_work);
  codec::write_u8(out, invalid ? 1 : 0);
  for (const auto& id : last_by_algo) write_option(out, id);
  codec::write_u8(out, has_proof ? 1 : 0);
  write_option(out, seed_state_at);
  codec::write_array(out, proof_hash);
  codec::write_array(out, work_hash);
}

Bytes IndexEntry::encoded() const {
  Bytes out;
  out.reserve(kIndexEntryMaxBytes);
  encode(out);
  return out;
}

CodecResult<IndexEntry> IndexEntry::decode(ByteView value) {
  return codec::decode_all(value, [](codec::Reader& r) -> CodecResult<IndexEntry> {
    IndexEntry e;
    e.header = TW_TRY(consensus::BlockHeader::decode(r));
    e.height = TW_TRY(codec::read_u64(r));
    e.chain_work = TW_TRY(read_work(r));
    e.invalid = TW_TRY(codec::read_u8(r)) != 0;
    for (auto& id : e.last_by_algo) id = TW_TRY(read_option(r, "a back-pointer flag"));
    uint8_t proof = TW_TRY(codec::read_u8(r));
    if (proof > 1) return fail(codec::CodecError::invalid("a proof flag"));
    e.has_proof = proof == 1;
    e.seed_state_at = TW_TRY(read_option(r, "a merged-seed back-pointer flag"));
    e.proof_hash = TW_TRY(codec::read_array<32>(r));
    e.work_hash = TW_TRY(codec::read_array<32>(r));
    return e;
  });
}

Bytes Totals::encoded() const {
  Bytes out;
  codec::write_u64(out, issued);
  codec::write_u64(out, reserve);
  return out;
}

CodecResult<Totals> Totals::decode(ByteView value) {
  return codec::decode_all(value, [](codec::Reader& r) -> CodecResult<Totals> {
    Totals t;
    t.issued = TW_TRY(codec::read_u64(r));
    t.reserve = TW_TRY(codec::read_u64(r));
    return t;
  });
}

Bytes FundTotals::encoded(const BlockId& tip) const {
  Bytes out(tip.begin(), tip.end());
  codec::write_u64(out, dev_fund);
  codec::write_u64(out, lp_fund);
  codec::write_u64(out, stake);
  return out;
}

CodecResult<FundTotals> FundTotals::decode_body(ByteView body) {
  return codec::decode_all(body, [](codec::Reader& r) -> CodecResult<FundTotals> {
    FundTotals f;
    f.dev_fund = TW_TRY(codec::read_u64(r));
    f.lp_fund = TW_TRY(codec::read_u64(r));
    f.stake = TW_TRY(codec::read_u64(r));
    return f;
  });
}

std::optional<CodecResult<FundTotals>> FundTotals::for_tip(ByteView value, const BlockId& tip) {
  if (value.size() < 33 || !std::equal(tip.begin(), tip.end(), value.begin())) return std::nullopt;
  return decode_body(value.subspan(32));
}

Bytes ConflictRecord::encoded() const {
  Bytes out;
  out.reserve(kConflictRecordBytes);
  codec::write_u64(out, own_final_epoch);
  codec::write_array(out, own_final_id);
  codec::write_u64(out, conflicting_final_epoch);
  codec::write_array(out, conflicting_final_id);
  codec::write_array(out, branch_block);
  codec::write_u64(out, fork_height);
  codec::write_u8(out, fully_checked ? 1 : 0);
  return out;
}

CodecResult<ConflictRecord> ConflictRecord::decode(ByteView value) {
  return codec::decode_all(value, [](codec::Reader& r) -> CodecResult<ConflictRecord> {
    ConflictRecord c;
    c.own_final_epoch = TW_TRY(codec::read_u64(r));
    c.own_final_id = TW_TRY(codec::read_array<32>(r));
    c.conflicting_final_epoch = TW_TRY(codec::read_u64(r));
    c.conflicting_final_id = TW_TRY(codec::read_array<32>(r));
    c.branch_block = TW_TRY(codec::read_array<32>(r));
    c.fork_height = TW_TRY(codec::read_u64(r));
    c.fully_checked = TW_TRY(codec::read_u8(r)) != 0;
    return c;
  });
}

namespace meta {

Bytes format_value(uint32_t format) {
  Bytes out;
  codec::write_u32(out, format);
  return out;
}

std::pair<bool, uint32_t> read_format(const std::optional<Bytes>& value) {
  if (!value || value->size() != 4) return {false, 0};
  const Bytes& v = *value;
  return {true, v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24};
}

CodecResult<BlockId> decode_tip(ByteView value) { return codec::decode_all(value, codec::read_array<32>); }

CodecResult<uint64_t> decode_final_epoch(ByteView value) { return codec::decode_all(value, codec::read_u64); }

}  // namespace meta

}  // namespace tallwick::node::chain
