/*
 * Checks that a Monero block commits to a block of this chain and rebuilds the bytes Monero hashes
 * for it. check() drives the work: parse_miner_tx finds tx_extra, parse_tx_extra takes the
 * merge-mining tag from it, aux_slot and tree_root tie the header hash to the tag's root, and
 * miner_tx_hash, tx_tree_root and pow_blob build the result. The parsers share a cursor passed by
 * reference that moves forward past what was read. MoneroProof's own methods carry the proof to
 * and from bytes.
 */
#include "components/consensus/model/monero.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "components/common/hash.h"
#include "components/consensus/model/block_limits.h"
#include "platform/keccak/keccak.h"

namespace tallwick::consensus {

using common::codec::CodecError;
using common::codec::CodecResult;
using common::codec::Reader;
namespace codec = common::codec;

namespace {

constexpr const char* kTruncated = "truncated";

// The order of the two hashes matters, so callers choose the left one from the parity of the
// node's index.
Hash32 keccak_pair(const Hash32& a, const Hash32& b) {
  std::array<uint8_t, 64> buf;
  std::memcpy(buf.data(), a.data(), 32);
  std::memcpy(buf.data() + 32, b.data(), 32);
  return platform::keccak::keccak256(buf);
}

void write_branch(Bytes& out, const std::vector<Hash32>& branch) {
  codec::write_len(out, branch.size());
  for (const auto& h : branch) codec::write_array(out, h);
}

CodecResult<std::vector<Hash32>> read_branch(Reader& r) {
  // The cap is applied to the length before any hash is read.
  std::size_t n = TW_TRY(codec::read_len(r, monero_mm::kMaxBranch));
  return codec::read_hashes(r, n);
}

// Reads one byte at the cursor.
Result<uint8_t, const char*> read_byte(ByteView data, std::size_t& cursor) {
  if (cursor >= data.size()) return fail(kTruncated);
  return data[cursor++];
}

// Skips n bytes at the cursor.
Result<void, const char*> skip(ByteView data, std::size_t& cursor, uint64_t n) {
  // Comparing with the bytes left, not with cursor + n, keeps a huge n from wrapping. The
  // subtraction can't wrap because the cursor never passes the end.
  if (n > data.size() - cursor) return fail(kTruncated);
  cursor += static_cast<std::size_t>(n);
  return {};
}

// The fewest bits (at least one) that hold v.
uint32_t bits_for(uint32_t v) { return v == 0 ? 1 : static_cast<uint32_t>(std::bit_width(v)); }

// The varint packs three values: the low 3 bits hold the width less one, the next `width` bits the
// chain count less one, and the rest the nonce. For 490, 490 & 7 = 2 gives width 3, (490 >> 3) & 7
// = 5 gives 6 chains, and 490 >> 6 = 7 is the nonce.
Result<monero_mm::MergeMiningTag, const char*> read_merge_mining_tag(ByteView field) {
  std::size_t cursor = 0;
  uint64_t d = TW_TRY(monero_mm::read_varint(field, cursor));
  if (field.size() - cursor < 32) return fail(kTruncated);
  monero_mm::MergeMiningTag tag;
  std::memcpy(tag.root.data(), field.data() + cursor, 32);
  cursor += 32;
  if (cursor != field.size()) return fail("a merge-mining tag's size doesn't match its contents");
  uint32_t bits = static_cast<uint32_t>(d & 7) + 1;
  uint32_t count_field = static_cast<uint32_t>((d >> 3) & ((uint64_t(1) << bits) - 1));
  tag.chain_count = count_field + 1;
  tag.nonce = static_cast<uint32_t>(d >> (3 + bits));
  // A wider field could hold the same count, so just the narrowest is accepted; one chain still
  // takes one bit.
  if (bits != bits_for(count_field)) return fail("a merge-mining tag's tree size isn't minimally encoded");
  return tag;
}

}  // namespace

void MoneroProof::encode(Bytes& out) const {
  codec::write_bytes(out, monero_header);
  codec::write_bytes(out, miner_tx);
  codec::write_u64(out, tx_count);
  write_branch(out, tx_branch);
  codec::write_u32(out, aux_slot);
  codec::write_u32(out, aux_count);
  write_branch(out, aux_branch);
}

// Must stay in step with encode(): each length prefix counts 4 bytes, so an empty proof takes 32.
std::size_t MoneroProof::encoded_size() const {
  return 4 + monero_header.size() + 4 + miner_tx.size() + 8 + 4 + 32 * tx_branch.size() + 4 + 4 + 4 +
         32 * aux_branch.size();
}

CodecResult<MoneroProof> MoneroProof::decode(Reader& r) {
  MoneroProof p;
  p.monero_header = TW_TRY(codec::read_bytes(r, monero_mm::kMaxMoneroHeader));
  p.miner_tx = TW_TRY(codec::read_bytes(r, monero_mm::kMaxMinerTx));
  p.tx_count = TW_TRY(codec::read_u64(r));
  p.tx_branch = TW_TRY(read_branch(r));
  p.aux_slot = TW_TRY(codec::read_u32(r));
  p.aux_count = TW_TRY(codec::read_u32(r));
  p.aux_branch = TW_TRY(read_branch(r));
  // The extra byte is the proof-of-work tag, which encoded_size() leaves out but the cap includes.
  std::size_t framed = p.encoded_size() + 1;
  if (framed > kMaxPowProofBytes) return fail(CodecError::too_long(framed, kMaxPowProofBytes));
  return p;
}

std::string MoneroProofError::text() const {
  return std::string("invalid Monero merge-mining proof: ") + reason;
}

// Compares the text, since equal reasons may sit at different addresses.
bool MoneroProofError::operator==(const MoneroProofError& o) const {
  return kind == o.kind && std::strcmp(reason, o.reason) == 0;
}

namespace monero_mm {

Result<uint64_t, const char*> read_varint(ByteView data, std::size_t& cursor) {
  uint64_t v = 0;
  for (unsigned i = 0;; ++i) {
    uint8_t b = TW_TRY(read_byte(data, cursor));
    // A zero byte after the first adds nothing to the value: 80 00 would be a second way to write
    // 0. A lone 00 is fine.
    if (i > 0 && b == 0) return fail("a non-minimal varint");
    if (i == 9) {
      // Only bit 63 is left for the tenth byte.
      if (b != 1) return fail("a varint over 64 bits");
      return v | uint64_t(1) << 63;
    }
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
}

void write_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low 7 bits and the set top bit says more follow, so 300 becomes ac 02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Walks the transaction field by field, as nothing gives the offset of tx_extra. Bytes after the
// transaction are not an error here, so it can also read one at the front of a longer blob;
// check() rejects them itself.
Result<MinerTxLayout, const char*> parse_miner_tx(ByteView tx) {
  std::size_t c = 0;
  if (TW_TRY(read_varint(tx, c)) != 2) return fail("a miner transaction version other than 2");
  TW_TRY(read_varint(tx, c));  // unlock time
  if (TW_TRY(read_varint(tx, c)) != 1) return fail("a miner transaction without exactly one input");
  if (TW_TRY(read_byte(tx, c)) != 0xff) return fail("a miner transaction's input isn't a generating input");
  TW_TRY(read_varint(tx, c));  // height
  // Every output takes bytes, so a huge count ends at the input's end.
  uint64_t outputs = TW_TRY(read_varint(tx, c));
  for (uint64_t i = 0; i < outputs; ++i) {
    TW_TRY(read_varint(tx, c));  // amount
    uint8_t type = TW_TRY(read_byte(tx, c));
    // Type 2 is a 32-byte output key; type 3 adds a one-byte view tag.
    if (type == 2)
      TW_TRY(skip(tx, c, 32));
    else if (type == 3)
      TW_TRY(skip(tx, c, 33));
    else
      return fail("an output type not in the format table");
  }
  uint64_t extra_len = TW_TRY(read_varint(tx, c));
  MinerTxLayout out;
  out.extra_begin = c;
  TW_TRY(skip(tx, c, extra_len));
  out.extra_end = c;
  // The prefix ends with tx_extra. The RingCT type byte read next belongs to the size but not to
  // the prefix, which is hashed apart from it.
  out.prefix_end = c;
  if (TW_TRY(read_byte(tx, c)) != 0) return fail("a miner transaction with a RingCT type other than 0");
  out.size = c;
  return out;
}

Result<MergeMiningTag, const char*> parse_tx_extra(ByteView extra) {
  std::optional<MergeMiningTag> tag;
  std::size_t c = 0;
  while (c < extra.size()) {
    uint8_t field = extra[c++];
    switch (field) {
      case 0x00: {
        ByteView rest = extra.subspan(c);
        // Padding has no length of its own, so it must run to the end; with its leading 00 it
        // takes at most 255 bytes.
        if (rest.size() > 254 || std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; }))
          return fail("tx_extra padding that isn't zeros to the end");
        c = extra.size();
        break;
      }
      case 0x01:
        TW_TRY(skip(extra, c, 32));
        break;
      case 0x02: {
        uint64_t len = TW_TRY(read_varint(extra, c));
        if (len > 255) return fail("a tx_extra nonce over 255 bytes");
        TW_TRY(skip(extra, c, len));
        break;
      }
      case 0x03: {
        // A second tag would leave it unclear which root the miner committed to.
        if (tag) return fail("two merge-mining tags");
        uint64_t size = TW_TRY(read_varint(extra, c));
        std::size_t begin = c;
        TW_TRY(skip(extra, c, size));
        tag = TW_TRY(read_merge_mining_tag(extra.subspan(begin, c - begin)));
        break;
      }
      case 0x04: {
        uint64_t keys = TW_TRY(read_varint(extra, c));
        // Dividing the bytes left avoids the overflow that keys * 32 could cause.
        if (keys > (extra.size() - c) / 32) return fail(kTruncated);
        c += static_cast<std::size_t>(keys) * 32;
        break;
      }
      case 0xde: {
        uint64_t len = TW_TRY(read_varint(extra, c));
        TW_TRY(skip(extra, c, len));
        break;
      }
      default:
        return fail("a tx_extra field not in the format table");
    }
  }
  if (!tag) return fail("no merge-mining tag");
  return *tag;
}

// Hashes the chain tag, the little-endian nonce and a fixed byte, then reduces the first four
// digest bytes modulo the count. Counts below 2 return early, so the modulus is never zero.
uint32_t aux_slot(const Hash32& chain_tag, uint32_t nonce, uint32_t chain_count) {
  if (chain_count < 2) return 0;
  std::array<uint8_t, 37> buf;
  std::memcpy(buf.data(), chain_tag.data(), 32);
  for (int i = 0; i < 4; ++i) buf[32 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  buf[36] = 0x6d;
  Hash32 h = common::hash::sha256(buf);
  uint32_t v = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
  return v % chain_count;
}

std::optional<Hash32> tree_root(const Hash32& leaf, const std::vector<Hash32>& branch, uint64_t index,
                                uint64_t count) {
  // This also refuses a count of 0, since no index is below it.
  if (index >= count || count > (uint64_t(1) << 32)) return std::nullopt;
  if (count == 1) {
    if (!branch.empty()) return std::nullopt;
    return leaf;
  }
  if (count == 2) {
    if (branch.size() != 1) return std::nullopt;
    return index & 1 ? keccak_pair(branch[0], leaf) : keccak_pair(leaf, branch[0]);
  }
  // Below the first full level the first 2c - n leaves stand alone.
  uint64_t width = std::bit_floor(count - 1);
  // For 6 leaves width is 4 and alone is 2: leaves 2 to 5 pair into nodes 2 and 3 beside leaves 0
  // and 1. Leaf 4 has j = 2, so it hashes with branch[0] on its right and becomes node 3, then
  // takes two more hashes up to the root.
  uint64_t alone = 2 * width - count;
  std::size_t used = 0;
  Hash32 x = leaf;
  uint64_t i = index;
  if (i >= alone) {
    if (branch.empty()) return std::nullopt;
    uint64_t j = i - alone;
    x = j & 1 ? keccak_pair(branch[0], x) : keccak_pair(x, branch[0]);
    i = alone + j / 2;
    used = 1;
  }
  for (; width > 1; width /= 2, i /= 2) {
    if (used == branch.size()) return std::nullopt;
    const Hash32& b = branch[used++];
    x = i & 1 ? keccak_pair(b, x) : keccak_pair(x, b);
  }
  // Leftover hashes are refused, so a branch has exactly one valid length for its place.
  if (used != branch.size()) return std::nullopt;
  return x;
}

Result<Hash32, const char*> tx_tree_root(const Hash32& miner_tx_hash, const std::vector<Hash32>& tx_branch,
                                         uint64_t tx_count) {
  if (tx_count < 1 || tx_count > kMaxTxCount) return fail("a transaction count out of range");
  constexpr const char* kWrongLength = "a transaction branch the wrong length for the count";
  std::size_t depth;
  if (tx_count <= 2) {
    depth = static_cast<std::size_t>(tx_count - 1);
  } else {
    uint64_t p = std::bit_ceil(tx_count);
    // The miner transaction is leaf 0, which skips the lowest pairing unless the count is a power
    // of two: 6 transactions need 2 hashes, 8 need 3.
    depth = static_cast<std::size_t>(std::countr_zero(p)) - 1 + (tx_count == p ? 1 : 0);
  }
  if (tx_branch.size() != depth) return fail(kWrongLength);
  auto root = tree_root(miner_tx_hash, tx_branch, 0, tx_count);
  if (!root) return fail(kWrongLength);
  return *root;
}

Hash32 miner_tx_hash(ByteView miner_tx, std::size_t prefix_end) {
  // A version-2 transaction hashes its prefix, its RingCT base (the type
  // byte 0 alone) and an empty prunable part.
  const uint8_t zero = 0;
  // The last 32 bytes stay zero and stand for the empty prunable part.
  std::array<uint8_t, 96> parts{};
  Hash32 prefix = platform::keccak::keccak256(miner_tx.first(prefix_end));
  Hash32 base = platform::keccak::keccak256(ByteView(&zero, 1));
  std::memcpy(parts.data(), prefix.data(), 32);
  std::memcpy(parts.data() + 32, base.data(), 32);
  return platform::keccak::keccak256(parts);
}

Bytes pow_blob(ByteView monero_header, const Hash32& root, uint64_t tx_count) {
  Bytes out(monero_header.begin(), monero_header.end());
  out.insert(out.end(), root.begin(), root.end());
  write_varint(out, tx_count);
  return out;
}

Result<Bytes, MoneroProofError> check(const MoneroProof& proof, const Hash32& header_hash,
                                      const Hash32& chain_tag) {
  auto bad = [](const char* reason) { return fail(MoneroProofError::bad(reason)); };
  // Using >= leaves room for the tag byte, matching the limit in decode(). The sizes are checked
  // again because a proof may be built in memory without decode().
  if (proof.encoded_size() >= kMaxPowProofBytes) return bad("the proof is over 101,000 bytes");
  if (proof.monero_header.size() > kMaxMoneroHeader || proof.miner_tx.size() > kMaxMinerTx ||
      proof.tx_branch.size() > kMaxBranch || proof.aux_branch.size() > kMaxBranch)
    return bad("a part of the proof is over its cap");
  auto layout = parse_miner_tx(proof.miner_tx);
  if (!layout) return bad(layout.error());
  if (layout->size < proof.miner_tx.size()) return bad("bytes after the miner transaction");
  ByteView extra =
      ByteView(proof.miner_tx).subspan(layout->extra_begin, layout->extra_end - layout->extra_begin);
  auto tag = parse_tx_extra(extra);
  if (!tag) return bad(tag.error());
  if (proof.aux_count != tag->chain_count) return bad("the aux count isn't the tag's");
  // The slot is derived from the chain tag and nonce, so the proof can't pick its own place in the
  // tree.
  if (proof.aux_slot != aux_slot(chain_tag, tag->nonce, tag->chain_count))
    return bad("the block isn't in TLWK's slot of the aux tree");
  auto aux_root = tree_root(header_hash, proof.aux_branch, proof.aux_slot, tag->chain_count);
  if (!aux_root) return bad("an aux branch the wrong length for its slot");
  // The header hash was the leaf, so a match proves that the miner transaction commits to this
  // header.
  if (*aux_root != tag->root) return bad("the tag doesn't commit to this block");
  // The second link: the blob's transaction root must come from the same miner transaction that
  // holds the tag.
  auto root =
      tx_tree_root(miner_tx_hash(proof.miner_tx, layout->prefix_end), proof.tx_branch, proof.tx_count);
  if (!root) return bad(root.error());
  return pow_blob(proof.monero_header, *root, proof.tx_count);
}

}  // namespace monero_mm
}  // namespace tallwick::consensus
