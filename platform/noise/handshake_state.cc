/*
 * Drives the three XX messages from a table of tokens. Builder checks the protocol name and
 * derives the static public key, and the private constructor starts the symmetric state with the
 * prologue. Each write or read then works through the tokens of the current step, mixing keys and
 * hashes in the same order on both sides, and handles the payload last. After step 3 the symmetric
 * state is split into one cipher per direction.
 */
#include "platform/noise/handshake_state.h"

#include <array>
#include <cstring>

namespace tallwick::platform::noise {

namespace {

enum class Token : uint8_t { E, S, EE, ES, SE };

// Only the first count tokens are meaningful; the rest of the array is filler.
struct Pattern {
  std::array<Token, 4> tokens;
  int count;
};

constexpr std::array<Pattern, 3> kXX = {{
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE}, 2},
}};

// Messages 0 and 2 are the initiator's, message 1 the responder's.
Role sender_of(int step) { return step == 1 ? Role::Responder : Role::Initiator; }

NoiseError err(NoiseError::Kind k) { return NoiseError{k}; }

// Which of our keys and which of the peer's a DH token mixes: the
// ephemeral or the static one of each side.
struct DhKeys {
  bool mine_ephemeral;
  bool theirs_ephemeral;
};

// The first letter names the initiator's key and the second the responder's. For ES the initiator
// uses its ephemeral with the peer's static, and the responder its static with the peer's
// ephemeral, so both compute the same secret.
DhKeys dh_keys(Token t, bool initiator) {
  switch (t) {
    case Token::ES:
      return {initiator, !initiator};
    case Token::SE:
      return {!initiator, initiator};
    default:
      return {true, true};  // EE
  }
}

}  // namespace

NoiseResult<Builder> Builder::parse(std::string_view protocol_name) {
  if (protocol_name != kProtocolName) return fail(err(NoiseError::Kind::UnknownPattern));
  return Builder();
}

NoiseResult<HandshakeState> Builder::build(Role role) const {
  // Done here because it can fail, and a constructor could not return the error.
  PublicKey s_pub = TW_TRY(x25519_public(s_));
  return HandshakeState(role, prologue_, s_, s_pub, fixed_e_);
}

HandshakeState::HandshakeState(Role role, ByteView prologue, const Secret32& s, const PublicKey& s_pub,
                               std::optional<Secret32> fixed_e)
    : role_(role), sym_(kProtocolName), s_(s), s_pub_(s_pub), fixed_e_(std::move(fixed_e)) {
  // Both sides must supply the same prologue, or their hashes part and the first authenticated
  // field fails to decrypt.
  sym_.mix_hash(prologue);
}

bool HandshakeState::is_my_turn() const { return !is_finished() && sender_of(step_) == role_; }

NoiseResult<void> HandshakeState::mix_dh(const Secret32& mine, const std::optional<PublicKey>& theirs) {
  // A peer key that has not been received yet is an error, not a dereference of an empty optional.
  if (!theirs) return fail(err(NoiseError::Kind::Dh));
  Secret32 shared = TW_TRY(x25519(mine, *theirs));
  sym_.mix_key(shared.view());
  return {};
}

NoiseResult<void> HandshakeState::write_tokens(Bytes& out) {
  // step_ is 0 to 2 here, because the callers refuse a finished handshake first.
  const Pattern& p = kXX[step_];
  const bool initiator = role_ == Role::Initiator;
  for (int i = 0; i < p.count; ++i) {
    switch (p.tokens[i]) {
      case Token::E: {
        if (fixed_e_) {
          e_ = *fixed_e_;
        } else {
          e_ = TW_TRY(random_secret());
        }
        e_pub_ = TW_TRY(x25519_public(*e_));
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        sym_.mix_hash(e_pub_);
        break;
      }
      case Token::S: {
        Bytes ct = TW_TRY(sym_.encrypt_and_hash(s_pub_));
        out.insert(out.end(), ct.begin(), ct.end());
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const DhKeys k = dh_keys(p.tokens[i], initiator);
        // e_ is set by now: in the table each side writes its E token before any DH token that
        // needs its ephemeral.
        TW_TRY(mix_dh(k.mine_ephemeral ? *e_ : s_, k.theirs_ephemeral ? re_ : rs_));
        break;
      }
    }
  }
  return {};
}

// Consumes the key fields from the front of in and leaves only the payload part for the caller.
NoiseResult<void> HandshakeState::read_tokens(ByteView& in) {
  const Pattern& p = kXX[step_];
  const bool initiator = role_ == Role::Initiator;
  for (int i = 0; i < p.count; ++i) {
    switch (p.tokens[i]) {
      case Token::E: {
        if (in.size() < kDhLen) return fail(err(NoiseError::Kind::MessageTooShort));
        PublicKey re;
        std::memcpy(re.data(), in.data(), kDhLen);
        re_ = re;
        in = in.subspan(kDhLen);
        sym_.mix_hash(re);
        break;
      }
      case Token::S: {
        // The static key grows by a tag once a key is set. In message 1 the preceding EE has mixed
        // one, so the field takes 32 + 16 = 48 bytes.
        const std::size_t n = kDhLen + (sym_.has_key() ? kTagLen : 0);
        if (in.size() < n) return fail(err(NoiseError::Kind::MessageTooShort));
        Bytes pub = TW_TRY(sym_.decrypt_and_hash(in.first(n)));
        PublicKey rs;
        std::memcpy(rs.data(), pub.data(), kDhLen);
        // Must be stored before the next token, since ES or SE reads it as the peer's static key.
        rs_ = rs;
        in = in.subspan(n);
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const DhKeys k = dh_keys(p.tokens[i], initiator);
        TW_TRY(mix_dh(k.mine_ephemeral ? *e_ : s_, k.theirs_ephemeral ? re_ : rs_));
        break;
      }
    }
  }
  return {};
}

NoiseResult<Bytes> HandshakeState::write_message(ByteView payload) {
  if (failed_) return fail(err(NoiseError::Kind::Failed));
  if (is_finished()) return fail(err(NoiseError::Kind::Finished));
  if (sender_of(step_) != role_) return fail(err(NoiseError::Kind::WrongTurn));
  // Every early return from here on leaves the flag set, as the symmetric state may be half
  // advanced. The refusals above change nothing, so a call out of turn does not spend the
  // handshake.
  failed_ = true;  // cleared below once the whole message is made
  Bytes out;
  TW_TRY(write_tokens(out));
  Bytes ct = TW_TRY(sym_.encrypt_and_hash(payload));
  if (out.size() + ct.size() > kMaxMessageLen) return fail(err(NoiseError::Kind::MessageTooLong));
  out.insert(out.end(), ct.begin(), ct.end());
  ++step_;
  failed_ = false;
  return out;
}

NoiseResult<Bytes> HandshakeState::read_message(ByteView message) {
  if (failed_) return fail(err(NoiseError::Kind::Failed));
  if (is_finished()) return fail(err(NoiseError::Kind::Finished));
  if (sender_of(step_) == role_) return fail(err(NoiseError::Kind::WrongTurn));
  if (message.size() > kMaxMessageLen) return fail(err(NoiseError::Kind::MessageTooLong));
  failed_ = true;
  ByteView in = message;
  TW_TRY(read_tokens(in));
  // Whatever the tokens left is the payload, and even an empty one is processed so that the hashes
  // stay in step.
  Bytes payload = TW_TRY(sym_.decrypt_and_hash(in));
  ++step_;
  failed_ = false;
  return payload;
}

NoiseResult<TransportCiphers> HandshakeState::into_transport() const {
  if (!is_finished()) return fail(err(NoiseError::Kind::NotFinished));
  auto [c1, c2] = sym_.split();
  // The first cipher carries initiator to responder and the second the reverse, so the responder
  // swaps them: one side's send matches the other's recv.
  if (role_ == Role::Initiator) return TransportCiphers{std::move(c1), std::move(c2)};
  return TransportCiphers{std::move(c2), std::move(c1)};
}

}  // namespace tallwick::platform::noise
