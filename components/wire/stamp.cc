/*
 * Builds a 90-byte input from a mailbox id, an item hash and a nonce, hashes it with SHA-256 and
 * counts the digest's leading zero bits as the work done. Minting tries nonces from 0 upward until
 * that count reaches the asked bits, and checking recomputes the count for one given nonce, so
 * both must lay the input out alike. Two small rules raise a base requirement, within a fixed cap.
 */
#include "components/wire/stamp.h"

#include <algorithm>
#include <bit>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::wire::room {

namespace {

using common::hash::Sha256;
namespace tags = common::tags;

// Tag (18), mailbox id (32), item hash (32), nonce (8).
constexpr std::size_t kStampInput = 90;
constexpr std::size_t kBlock = 64;
static_assert(tags::kChatStampV1.size() + 32 + 32 + 8 == kStampInput);

ByteArray<kStampInput> stamp_input(const Hash32& mailbox_id, const Hash32& item_hash) {
  ByteArray<kStampInput> in{};
  auto out = std::copy(tags::kChatStampV1.begin(), tags::kChatStampV1.end(), in.begin());
  out = std::copy(mailbox_id.begin(), mailbox_id.end(), out);
  std::copy(item_hash.begin(), item_hash.end(), out);
  return in;
}

void put_nonce(ByteArray<kStampInput>& in, uint64_t nonce) {
  // Writes the low byte first into the last 8 bytes, so nonce 0x0102 gives 02 01 and then six
  // zeros.
  for (std::size_t i = 0; i < 8; ++i) in[kStampInput - 8 + i] = static_cast<uint8_t>(nonce >> (8 * i));
}

// The raised bits, never above the largest a stamp may ask for.
uint32_t capped_bits(uint32_t base, uint32_t extra) {
  return std::min(saturating::add(base, extra), kMaxStampBits);
}

}  // namespace

uint32_t leading_zero_bits(const Hash32& digest) {
  uint32_t bits = 0;
  for (uint8_t b : digest) {
    // For 00 1f, 8 bits from the first byte plus 3 from 0x1f give 11.
    if (b != 0) return bits + static_cast<uint32_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

uint32_t stamp_bits(const Hash32& mailbox_id, const Hash32& item_hash, uint64_t nonce) {
  auto in = stamp_input(mailbox_id, item_hash);
  put_nonce(in, nonce);
  return leading_zero_bits(common::hash::sha256(in));
}

uint32_t stamp_work(const Hash32& mailbox_id, ByteView item, uint64_t nonce) {
  return stamp_bits(mailbox_id, common::hash::sha256(item), nonce);
}

std::optional<uint64_t> mint_stamp(const Hash32& mailbox_id, ByteView item, uint32_t bits) {
  if (bits > kMaxStampBits) return std::nullopt;
  auto in = stamp_input(mailbox_id, common::hash::sha256(item));
  // The first block never changes between attempts: hash it once and copy
  // the state, so each attempt costs only the final block.
  Sha256 first;
  first.update(ByteView(in.data(), kBlock));
  // A view, not a copy: each put_nonce on `in` shows through these 26 bytes, 18 of the item hash
  // and 8 of the nonce.
  ByteView tail(in.data() + kBlock, kStampInput - kBlock);
  for (uint64_t nonce = 0;; ++nonce) {
    put_nonce(in, nonce);
    Sha256 h = first;
    if (leading_zero_bits(h.update(tail).finish()) >= bits) return nonce;
  }
}

uint32_t stamp_bits_for_payload(uint32_t base, ByteView item) {
  // The size test comes first so that an empty or one-byte item isn't indexed past its end.
  bool pre_key = item.size() >= 2 && item[0] == 1 && item[1] == 0;
  return capped_bits(base, pre_key ? 2 : 0);
}

uint32_t stamp_bits_raised(uint32_t base) { return capped_bits(base, 4); }

}  // namespace tallwick::wire::room
