// The 80-byte swap recovery note carried by a swap-funding transaction: the
// lock's terms under ChaCha20 keyed by the seed and the swap number, so that
// a restored wallet finds its swap locks from the chain alone.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "components/common/network.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

struct SwapLockTerms {
  Hash32 hash{};
  uint64_t amount = 0;  // below 2^48
  uint32_t timeout = 0;
  uint32_t their_timeout = 0;
  Key33 their_key{};
  bool secret_is_theirs = false;
  uint8_t kind = 0;  // 0 or 1
  bool operator==(const SwapLockTerms&) const = default;
};

namespace swap_note {

inline constexpr std::size_t kNoteSize = 80;
inline constexpr uint64_t kAmountLimit = uint64_t{1} << 48;

Secret<32> note_key(const Secret<64>& seed, common::Network network, uint32_t counter);
// Nothing when the amount is 2^48 or more.
std::optional<ByteArray<kNoteSize>> seal_note(const SwapLockTerms& terms, const Secret<64>& seed,
                                              common::Network network, uint32_t n);
// Nothing unless `note` is 80 bytes that open under `counter` to a valid
// flag byte and public key.
std::optional<SwapLockTerms> open_note(ByteView note, const Secret<64>& seed, common::Network network,
                                       uint32_t counter);
// ChaCha20 (RFC 8439), zero nonce, counter 0: encrypts and decrypts.
void apply_keystream(const Secret<32>& key, uint8_t (&data)[kNoteSize]);

}  // namespace swap_note
}  // namespace tallwick::wallet_core
