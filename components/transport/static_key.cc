#include "components/transport/static_key.h"

#include "base/fatal.h"

namespace tallwick::transport {

namespace noise = platform::noise;

StaticKey StaticKey::from_secret(const noise::Secret32& secret) {
  auto pub = noise::x25519_public(secret);
  // Every 32 bytes are an X25519 secret; only a broken crypto library
  // fails here, and no key can be made then.
  if (!pub) TW_FATAL("the X25519 public key could not be computed");
  return StaticKey(secret, *pub);
}

Result<StaticKey, TransportError> StaticKey::generate() {
  auto s = noise::random_secret();
  if (!s) return fail(TransportError::randomness());
  return from_secret(*s);
}

}  // namespace tallwick::transport
