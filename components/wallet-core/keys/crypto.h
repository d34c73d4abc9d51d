// The primitives the wallet's secrets at rest are built on: HKDF-SHA-256
// (OpenSSL's EVP_KDF), HMAC-SHA-256, XChaCha20-Poly1305 and ChaCha20
// (libsodium), and the system's random source.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core::crypto {

// HKDF-SHA-256; an empty salt is the all-zero salt of hash length. Nothing
// only when the library fails (an output longer than 255 blocks).
std::optional<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// The extract step alone, and expand from its result.
Secret<32> hkdf_extract(ByteView ikm, ByteView salt = {});
std::optional<SecretBytes> hkdf_expand(const Secret<32>& prk, ByteView info, std::size_t length);

Hash32 hmac_sha256(ByteView key, ByteView data);

inline constexpr std::size_t kXNonce = 24, kTag = 16;

// Ciphertext followed by the 16-byte tag.
Bytes xchacha_seal(const Secret<32>& key, const ByteArray<kXNonce>& nonce, ByteView plain, ByteView ad);
// The plaintext, or nothing when authentication fails.
std::optional<SecretBytes> xchacha_open(const Secret<32>& key, ByteView nonce, ByteView sealed, ByteView ad);

// XORs `data` with the IETF ChaCha20 stream (12-byte nonce) from `counter`.
void chacha20_xor(const Secret<32>& key, const ByteArray<12>& nonce, uint32_t counter, uint8_t* data,
                  std::size_t n);

// Fills the buffer from the system's random source; false when it fails.
bool random_bytes(uint8_t* out, std::size_t n);

inline ByteView text_bytes(std::string_view s) { return as_bytes(s); }

}  // namespace tallwick::wallet_core::crypto
