// The stored forms of the block index and the "meta" values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"

namespace tallwick::node::chain {

using common::codec::CodecResult;
using consensus::BlockId;

inline constexpr uint32_t kStoreFormat = 26;
inline constexpr uint32_t kCarriedFormat = 25;
// The shortest record: the header, then 8 bytes of height, 64 of work, seven one-byte flags and
// two 32-byte hashes. The parts after the header come to 143 bytes, which leaves 217 for the
// header.
inline constexpr std::size_t kIndexEntryMinBytes = 360;
// Five ids can be present, the four back-pointers and the seed one, and each adds 32 bytes behind
// its flag: 360 + 5 * 32 = 520.
inline constexpr std::size_t kIndexEntryMaxBytes = 520;
// Two epochs and a height at 8 bytes each, three 32-byte ids and one flag byte: 24 + 96 + 1 = 121.
inline constexpr std::size_t kConflictRecordBytes = 121;

// Text keys of "meta".
namespace meta {
inline constexpr std::string_view kTip = "tip";
inline constexpr std::string_view kFormat = "format";
inline constexpr std::string_view kTotals = "totals";
inline constexpr std::string_view kFundTotals = "fund-totals";
inline constexpr std::string_view kFfgFinal = "ffg-final";
inline constexpr std::string_view kFfgConflict = "ffg-conflict";
// The colon keeps these keys apart from "ffg-final" and "ffg-conflict", which start with the same
// three letters.
inline constexpr std::string_view kFfgPrefix = "ffg:";
inline constexpr std::string_view kSnapshotPrefix = "snapshot:";
inline constexpr std::string_view kStakeRootPrefix = "stakeroot:";

Bytes key(std::string_view text);
Bytes key(std::string_view prefix, const BlockId& id);
}  // namespace meta

// Chain work in 64 big-endian bytes.
struct WorkBytes {
  static void write(Bytes& out, const uint512_t& work);
  static CodecResult<uint512_t> read(common::codec::Reader& r);
  // The size does not depend on the value: small work is padded in front, so 1 is stored as 63
  // zero bytes and then 01.
  static constexpr std::size_t size(const uint512_t&) { return 64; }
};

// One block's record in the index. Its stored layout comes from fields(), not from the order of
// the members, and the two index size constants above must be kept in step with that list.
struct IndexEntry {
  consensus::BlockHeader header;
  uint64_t height = 0;
  uint512_t chain_work = 0;
  bool invalid = false;
  std::array<std::optional<BlockId>, 4> last_by_algo;  // by algorithm byte
  bool has_proof = false;
  std::optional<BlockId> seed_state_at;
  Hash32 proof_hash{};
  Hash32 work_hash{};

  const BlockId& parent() const { return header.prev_id; }
  static constexpr auto fields() {
    namespace codec = common::codec;
    // The order here is the stored order, so moving a field changes how existing records read. The
    // invalid byte counts as true for any nonzero value, while the other flags refuse a byte such
    // as 2, with an error that carries the quoted text.
    return codec::fields(&IndexEntry::header, &IndexEntry::height,
                         codec::with<WorkBytes>(&IndexEntry::chain_work),
                         codec::nonzero(&IndexEntry::invalid),
                         codec::optional(&IndexEntry::last_by_algo, "a back-pointer flag"),
                         codec::flag(&IndexEntry::has_proof, "a proof flag"),
                         codec::optional(&IndexEntry::seed_state_at, "a merged-seed back-pointer flag"),
                         &IndexEntry::proof_hash, &IndexEntry::work_hash);
  }
  void encode(Bytes& out) const;
  Bytes encoded() const;
  // One whole record; bytes left over are refused.
  static CodecResult<IndexEntry> decode(ByteView value);
  bool operator==(const IndexEntry&) const = default;
};

struct Totals {
  uint64_t issued = 0;
  uint64_t reserve = 0;
  static constexpr auto fields() { return common::codec::fields(&Totals::issued, &Totals::reserve); }
  Bytes encoded() const;
  static CodecResult<Totals> decode(ByteView value);
  bool operator==(const Totals&) const = default;
};

// The tip id is part of the record but not a member, so fields() covers only the 24 bytes after it
// and a whole record is 32 + 24 = 56 bytes. A reader has to match the id before it uses the
// values.
struct FundTotals {
  uint64_t dev_fund = 0;
  uint64_t lp_fund = 0;
  uint64_t stake = 0;
  static constexpr auto fields() {
    return common::codec::fields(&FundTotals::dev_fund, &FundTotals::lp_fund, &FundTotals::stake);
  }
  // The tip id followed by the three values.
  Bytes encoded(const BlockId& tip) const;
  // The three values after the id.
  static CodecResult<FundTotals> decode_body(ByteView body);
  // The totals when the record is for `tip`; nothing for another tip or a short value.
  static std::optional<CodecResult<FundTotals>> for_tip(ByteView value, const BlockId& tip);
  bool operator==(const FundTotals&) const = default;
};

struct ConflictRecord {
  uint64_t own_final_epoch = 0;
  BlockId own_final_id{};
  uint64_t conflicting_final_epoch = 0;
  BlockId conflicting_final_id{};
  BlockId branch_block{};
  uint64_t fork_height = 0;
  bool fully_checked = false;

  static constexpr auto fields() {
    // The last byte is read loosely: 7 decodes as true, just as 1 does.
    return common::codec::fields(&ConflictRecord::own_final_epoch, &ConflictRecord::own_final_id,
                                 &ConflictRecord::conflicting_final_epoch,
                                 &ConflictRecord::conflicting_final_id, &ConflictRecord::branch_block,
                                 &ConflictRecord::fork_height,
                                 common::codec::nonzero(&ConflictRecord::fully_checked));
  }
  Bytes encoded() const;
  static CodecResult<ConflictRecord> decode(ByteView value);
  bool operator==(const ConflictRecord&) const = default;
};

namespace meta {
// Four bytes, lowest first: 26 is stored as 1a 00 00 00.
Bytes format_value(uint32_t format);
// Whether the value is exactly 4 bytes, and the number it holds (0 otherwise).
std::pair<bool, uint32_t> read_format(const std::optional<Bytes>& value);
CodecResult<BlockId> decode_tip(ByteView value);
CodecResult<uint64_t> decode_final_epoch(ByteView value);
}  // namespace meta

}  // namespace tallwick::node::chain
