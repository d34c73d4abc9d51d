/*
 * Runs the symmetric side of a Noise handshake: mix_key advances ck_ and rekeys the cipher, while
 * h_ accumulates the transcript and authenticates each message as associated data.
 */
#include "platform/noise/symmetric_state.h"

#include <algorithm>

namespace tallwick::platform::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= kHashLen) {
    // The copy below leaves the tail of h_ untouched for a shorter name.
    h_.fill(0);
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = blake2s({as_bytes(protocol_name)});
  }
  ck_ = Secret32(h_);
}

void SymmetricState::mix_key(ByteView input_key_material) {
  HkdfOut out = hkdf2(ck_.view(), input_key_material);
  ck_ = out.first;
  cipher_.initialize_key(out.second);
}

void SymmetricState::mix_hash(ByteView data) { h_ = blake2s({h_, data}); }

NoiseResult<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  Bytes ct = TW_TRY(cipher_.encrypt_with_ad(h_, plaintext));
  mix_hash(ct);
  return ct;
}

NoiseResult<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  Bytes pt = TW_TRY(cipher_.decrypt_with_ad(h_, ciphertext));
  // Both peers hash the ciphertext, so their h_ values stay equal.
  mix_hash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // With no new input, both keys depend on ck_ alone, so finish every mix_key first.
  HkdfOut out = hkdf2(ck_.view(), {});
  return {CipherState(out.first), CipherState(out.second)};
}

}  // namespace tallwick::platform::noise
