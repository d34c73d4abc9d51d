// Noise HandshakeState for the XX pattern only:
//   -> e
//   <- e, ee, s, es
//   -> s, se
#pragma once

#include <optional>
#include <string_view>

#include "platform/noise/symmetric_state.h"

namespace tallwick::platform::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

enum class Role : uint8_t { Initiator, Responder };

// The ciphers of a finished handshake seen from one side.
struct TransportCiphers {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  // The next message with the payload, or an error; after an error the
  // handshake is spent.
  NoiseResult<Bytes> write_message(ByteView payload);
  // The payload of the peer's next message, or an error (the handshake is
  // then spent).
  NoiseResult<Bytes> read_message(ByteView message);

  bool is_finished() const { return step_ == 3; }
  bool is_my_turn() const;
  Role role() const { return role_; }
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  const Hash32& handshake_hash() const { return sym_.handshake_hash(); }
  NoiseResult<TransportCiphers> into_transport() const;

 private:
  friend class Builder;
  HandshakeState(Role role, ByteView prologue, const Secret32& s, const PublicKey& s_pub,
                 std::optional<Secret32> fixed_e);

  NoiseResult<void> mix_dh(const Secret32& mine, const std::optional<PublicKey>& theirs);
  NoiseResult<void> write_tokens(Bytes& out);
  NoiseResult<void> read_tokens(ByteView& in);

  Role role_;
  SymmetricState sym_;
  Secret32 s_;
  PublicKey s_pub_{};
  std::optional<Secret32> e_;
  PublicKey e_pub_{};
  std::optional<Secret32> fixed_e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
  int step_ = 0;  // messages done, 0 to 3
  bool failed_ = false;
};

// Sets up a handshake: the protocol name (only XX with X25519,
// ChaCha20-Poly1305 and BLAKE2s is known), the local static secret and the
// prologue.
class Builder {
 public:
  static NoiseResult<Builder> parse(std::string_view protocol_name);

  Builder& local_private_key(const Secret32& s) {
    s_ = s;
    return *this;
  }
  Builder& prologue(ByteView p) {
    prologue_.assign(p.begin(), p.end());
    return *this;
  }
  // Test seam: a fixed ephemeral key in place of a random one, so that
  // published vectors can be reproduced byte for byte.
  Builder& fixed_ephemeral_for_testing(const Secret32& e) {
    fixed_e_ = e;
    return *this;
  }

  NoiseResult<HandshakeState> build_initiator() const { return build(Role::Initiator); }
  NoiseResult<HandshakeState> build_responder() const { return build(Role::Responder); }

 private:
  Builder() = default;
  NoiseResult<HandshakeState> build(Role role) const;

  Secret32 s_;
  Bytes prologue_;
  std::optional<Secret32> fixed_e_;
};

}  // namespace tallwick::platform::noise
