/*
 * Holds an optional AEAD key and a counter. The counted calls use the counter as nonce and advance
 * it after success; the explicit-nonce calls pass the caller's nonce through and fail when there
 * is no key.
 */
#include "platform/noise/cipher_state.h"

#include <limits>

namespace tallwick::platform::noise {

namespace {
// Noise reserves the last nonce value; a counted state stops before it.
constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();
}  // namespace

void CipherState::initialize_key(const Secret32& key) {
  aead_.emplace(key);
  // Nonces must be unique per key, so a new key may start again from zero.
  n_ = 0;
}

NoiseResult<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  if (!aead_) return Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kLastNonce) return fail(NoiseError{NoiseError::Kind::NonceExhausted});
  Bytes out(plaintext.size() + kTagLen);
  TW_TRY(aead_->encrypt(n_, ad, plaintext, out.data()));
  ++n_;
  return out;
}

NoiseResult<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!aead_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == kLastNonce) return fail(NoiseError{NoiseError::Kind::NonceExhausted});
  // Must come before the subtraction below, which would wrap around for an input shorter than the
  // tag.
  if (ciphertext.size() < kTagLen) return fail(NoiseError{NoiseError::Kind::Decrypt});
  Bytes out(ciphertext.size() - kTagLen);
  TW_TRY(aead_->decrypt(n_, ad, ciphertext, out.data()));
  // A message that fails to decrypt returns before this, so the next attempt uses the same nonce.
  ++n_;
  return out;
}

NoiseResult<void> CipherState::encrypt_at(uint64_t nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
  if (!aead_) return fail(NoiseError{NoiseError::Kind::Crypto});
  return aead_->encrypt(nonce, ad, plaintext, out);
}

NoiseResult<void> CipherState::decrypt_at(uint64_t nonce, ByteView ad, ByteView ciphertext, uint8_t* out) {
  if (!aead_) return fail(NoiseError{NoiseError::Kind::Crypto});
  return aead_->decrypt(nonce, ad, ciphertext, out);
}

}  // namespace tallwick::platform::noise
