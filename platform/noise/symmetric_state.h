// Noise SymmetricState: the chaining key, the handshake hash and the
// handshake's cipher.
#pragma once

#include <string_view>
#include <utility>

#include "platform/noise/cipher_state.h"

namespace tallwick::platform::noise {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  NoiseResult<Bytes> encrypt_and_hash(ByteView plaintext);
  NoiseResult<Bytes> decrypt_and_hash(ByteView ciphertext);
  bool has_key() const { return cipher_.has_key(); }
  const Hash32& handshake_hash() const { return h_; }

  // The two transport ciphers: initiator to responder, then the reverse.
  std::pair<CipherState, CipherState> split() const;

 private:
  Secret32 ck_;
  Hash32 h_{};
  CipherState cipher_;
};

}  // namespace tallwick::platform::noise
