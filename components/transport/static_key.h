// The X25519 static key of one side of a connection.
#pragma once

#include "components/transport/transport_error.h"
#include "platform/noise/crypto.h"

namespace tallwick::transport {

class StaticKey {
 public:
  // The key pair of a stored 32-byte secret (a full node's node key).
  static StaticKey from_secret(const platform::noise::Secret32& secret);
  // A fresh key pair from the system's randomness (every outbound
  // connection).
  static Result<StaticKey, TransportError> generate();

  const platform::noise::Secret32& secret() const { return secret_; }
  const platform::noise::PublicKey& public_key() const { return public_; }

 private:
  StaticKey(const platform::noise::Secret32& s, const platform::noise::PublicKey& p)
      : secret_(s), public_(p) {}
  platform::noise::Secret32 secret_;
  platform::noise::PublicKey public_;
};

}  // namespace tallwick::transport
