// Ed25519 for relay records: signing over a fixed ASCII prefix and the strict
// verification every reader and relay applies.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace tallwick::wire::room {

using PublicKey = ByteArray<32>;

// An Ed25519 signing key (libsodium's 64-byte form: seed, then public key).
// Move-only; the secret is wiped when the object goes away.
class SigningKey {
 public:
  static SigningKey from_seed(const ByteArray<32>& seed);
  static SigningKey generate();

  SigningKey(SigningKey&& o) noexcept;
  SigningKey& operator=(SigningKey&& o) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  PublicKey public_key() const;
  // Deterministic signature over prefix || body.
  Sig64 sign(std::string_view prefix, ByteView body) const;

 private:
  SigningKey() = default;
  void wipe();
  ByteArray<64> secret_{};
};

// True when `key` is a canonical point of the main subgroup and not of small
// order, R is not of small order, s is below the group order, and the
// signature holds over prefix || body (R compared byte for byte).
bool verify_strict(const PublicKey& key, std::string_view prefix, ByteView body, const Sig64& sig);

// Whether 8·P is the neutral element; false also when the bytes are no point.
bool is_small_order(const ByteArray<32>& point);

}  // namespace tallwick::wire::room
