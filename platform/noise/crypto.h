// The primitives of Noise_XX_25519_ChaChaPoly_BLAKE2s on OpenSSL 3:
// X25519, ChaCha20-Poly1305, BLAKE2s-256 with HMAC and HKDF as Noise
// defines them, and a self-wiping 32-byte secret.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::platform::noise {

struct NoiseError {
  enum class Kind : uint8_t {
    UnknownPattern,
    WrongTurn,
    Finished,
    NotFinished,
    Failed,
    MessageTooShort,
    MessageTooLong,
    Decrypt,
    Dh,
    Randomness,
    Crypto,
    NonceExhausted,
  };
  Kind kind;
  std::string text() const;
  bool operator==(const NoiseError& o) const { return kind == o.kind; }
};

template <class T>
using NoiseResult = Result<T, NoiseError>;

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessageLen = 65535;

using PublicKey = ByteArray<32>;

// 32 secret bytes that are overwritten with zeros when the value goes away.
class Secret32 {
 public:
  Secret32() { bytes_.fill(0); }
  explicit Secret32(const ByteArray<32>& b) : bytes_(b) {}
  explicit Secret32(ByteView b);  // b must hold exactly 32 bytes
  Secret32(const Secret32& o) = default;
  Secret32& operator=(const Secret32& o) = default;
  ~Secret32();

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  static constexpr std::size_t size() { return 32; }

 private:
  ByteArray<32> bytes_;
};

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// 32 bytes from the system's random source.
NoiseResult<Secret32> random_secret();

// X25519: the public key of a secret, and the shared secret with a peer's
// public key. An all-zero shared secret (a small-order peer key) is refused.
NoiseResult<PublicKey> x25519_public(const Secret32& secret);
NoiseResult<Secret32> x25519(const Secret32& secret, const PublicKey& peer);

// BLAKE2s-256 over the concatenation of the parts.
Hash32 blake2s(std::initializer_list<ByteView> parts);
// HMAC-BLAKE2s (block length 64) over the concatenation of the parts.
Secret32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);

// Noise's HKDF: two outputs (the third is never needed by XX).
struct HkdfOut {
  Secret32 first;
  Secret32 second;
};
HkdfOut hkdf2(ByteView chaining_key, ByteView input_key_material);

// One ChaCha20-Poly1305 key with its OpenSSL contexts, so that a stream of
// records pays the key set-up only once. The 96-bit nonce is four zero bytes
// followed by the 64-bit counter, little-endian.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const Secret32& key);
  // A copy holds the same key with contexts of its own.
  ChaChaPoly(const ChaChaPoly& o) : key_(o.key_) {}
  ChaChaPoly& operator=(const ChaChaPoly& o) {
    if (this != &o) {
      release();
      key_ = o.key_;
    }
    return *this;
  }
  ChaChaPoly(ChaChaPoly&& o) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& o) noexcept;
  ~ChaChaPoly();

  // out must hold plaintext.size() + 16 bytes; it may start at plaintext.
  NoiseResult<void> encrypt(uint64_t nonce, ByteView ad, ByteView plaintext, uint8_t* out);
  // out must hold ciphertext.size() - 16 bytes; it may start at ciphertext.
  NoiseResult<void> decrypt(uint64_t nonce, ByteView ad, ByteView ciphertext, uint8_t* out);

 private:
  void release();
  Secret32 key_;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX, made on first use
  void* dec_ = nullptr;
};

}  // namespace tallwick::platform::noise
