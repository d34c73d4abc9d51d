/*
 * Signs and verifies a prefix followed by a body with libsodium's Ed25519. The functions that call
 * its signing and curve operations first go through a one-time initialisation. A key keeps its
 * secret inside the object, so moving wipes the source and destruction wipes the rest.
 */
#include "components/wire/room_sign.h"

#include <sodium.h>

#include <algorithm>

#include "base/fatal.h"

namespace tallwick::wire::room {

namespace {

void ensure_sodium() {
  // A local static is initialised once even when threads race. sodium_init returns 1 if the
  // library was already set up, so only negative results are fatal.
  static const bool ready = [] {
    // No usable randomness: nothing safe to do.
    if (sodium_init() < 0) TW_FATAL("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

Bytes prefixed(std::string_view prefix, ByteView body) { return concat({as_bytes(prefix), body}); }

// The group order, little-endian.
constexpr ByteArray<32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Both numbers are little-endian, so the comparison starts at byte 31 and the first difference
// decides. Equality returns false, which refuses the order itself.
bool below_order(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

SigningKey SigningKey::from_seed(const ByteArray<32>& seed) {
  ensure_sodium();
  SigningKey k;
  PublicKey pk;
  // pk can be dropped because the upper half of secret_ holds the same public key.
  crypto_sign_seed_keypair(pk.data(), k.secret_.data(), seed.data());
  return k;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  SigningKey k;
  PublicKey pk;
  crypto_sign_keypair(pk.data(), k.secret_.data());
  return k;
}

SigningKey::SigningKey(SigningKey&& o) noexcept : secret_(o.secret_) { o.wipe(); }

SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  // Assigning a key to itself would otherwise wipe its only copy.
  if (this != &o) {
    secret_ = o.secret_;
    o.wipe();
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(); }

void SigningKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey SigningKey::public_key() const {
  PublicKey pk;
  std::copy(secret_.begin() + 32, secret_.end(), pk.begin());
  return pk;
}

Sig64 SigningKey::sign(std::string_view prefix, ByteView body) const {
  ensure_sodium();
  Bytes msg = prefixed(prefix, body);
  Sig64 sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), secret_.data());
  return sig;
}

bool is_small_order(const ByteArray<32>& point) {
  ensure_sodium();
  ByteArray<32> a = point, b;
  // Three doublings take P to 2P, 4P and 8P.
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(b.data(), a.data(), a.data()) != 0) return false;
    a = b;
  }
  // The neutral point has y = 1, encoded little-endian.
  ByteArray<32> neutral{};
  neutral[0] = 1;
  return a == neutral;
}

bool verify_strict(const PublicKey& key, std::string_view prefix, ByteView body, const Sig64& sig) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
  if (is_small_order(key)) return false;
  ByteArray<32> r;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  // An R that is no point passes this step and is left to the final verification.
  if (is_small_order(r)) return false;
  if (!below_order(sig.data() + 32)) return false;
  Bytes msg = prefixed(prefix, body);
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

}  // namespace tallwick::wire::room
