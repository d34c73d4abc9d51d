// Proof-of-work stamps that relays ask for before they store an item.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace tallwick::wire::room {

// No rule ever asks for more.
inline constexpr uint32_t kMaxStampBits = 24;

// Leading zero bits from the most significant bit of the first byte (256 for
// an all-zero digest).
uint32_t leading_zero_bits(const Hash32& digest);

uint32_t stamp_bits(const Hash32& mailbox_id, const Hash32& item_hash, uint64_t nonce);
// The bits of a nonce over the item as it arrived.
uint32_t stamp_work(const Hash32& mailbox_id, ByteView item, uint64_t nonce);
// The smallest nonce reaching `bits`; none above kMaxStampBits, before any hashing.
std::optional<uint64_t> mint_stamp(const Hash32& mailbox_id, ByteView item, uint32_t bits);

// Bits required for an item of a private mailbox (a pre-key envelope costs 2 more).
uint32_t stamp_bits_for_payload(uint32_t base, ByteView item);
// Bits required for an item of a public room.
uint32_t stamp_bits_raised(uint32_t base);

}  // namespace tallwick::wire::room
