// Noise CipherState over ChaCha20-Poly1305. Besides the counted
// encrypt/decrypt of the handshake, it offers encryption at a nonce the
// caller gives, for transports that keep their own counters.
#pragma once

#include <optional>

#include "platform/noise/crypto.h"

namespace tallwick::platform::noise {

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Secret32& key) { initialize_key(key); }

  void initialize_key(const Secret32& key);
  bool has_key() const { return aead_.has_value(); }
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }

  // With a key: the ciphertext and tag, and the nonce advances. Without a
  // key: the plaintext unchanged.
  NoiseResult<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
  NoiseResult<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  // Encryption at an explicit nonce; the state's own nonce is untouched.
  // out: plaintext.size() + 16 bytes (encrypt), ciphertext.size() - 16 (decrypt).
  NoiseResult<void> encrypt_at(uint64_t nonce, ByteView ad, ByteView plaintext, uint8_t* out);
  NoiseResult<void> decrypt_at(uint64_t nonce, ByteView ad, ByteView ciphertext, uint8_t* out);

 private:
  std::optional<ChaChaPoly> aead_;
  uint64_t n_ = 0;
};

}  // namespace tallwick::platform::noise
