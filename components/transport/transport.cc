/*
 * Sets up the encrypted link with a three-message Noise XX handshake, and writes keys as text.
 * Both sides begin in start, which sets the read deadline and builds the handshake state from the
 * static key and the prologue. They then exchange length-prefixed messages in mirrored order and
 * end in finish, which turns the state into a sending and a receiving cipher. The first step that
 * fails ends the handshake with its error.
 */
#include "components/transport/transport.h"

#include <algorithm>

#include "components/wire/frame.h"

namespace tallwick::transport {

namespace noise = platform::noise;

std::string TransportError::text() const {
  switch (kind) {
    case Kind::Io:
      return "connection: " + io.text();
    case Kind::Handshake:
      return std::string("the encrypted handshake failed (") + step + ")";
    case Kind::Randomness:
      return "the system's randomness failed";
  }
  return {};
}

ByteArray<kPrologueLen> prologue(uint32_t magic, uint32_t version) {
  ByteArray<kPrologueLen> p{};
  std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), p.begin());
  ByteArray<4> m = wire::magic_to_bytes(magic);
  // The label fills bytes 0 to 16, the magic 17 to 20 and the version 21 to 24, which makes 25.
  // Both sides must build identical bytes or the handshake fails.
  std::copy(m.begin(), m.end(), p.begin() + 17);
  // Low byte first: version 29 becomes 1d 00 00 00.
  for (int i = 0; i < 4; ++i) p[21 + i] = static_cast<uint8_t>(version >> (8 * i));
  return p;
}

Result<noise::Builder, const char*> noise_params(const noise::Secret32& local_secret, ByteView prologue) {
  auto b = noise::Builder::parse(kPatternName);
  if (!b) return fail("unknown pattern");
  b->local_private_key(local_secret).prologue(prologue);
  return std::move(*b);
}

Result<void, TransportError> send_handshake_message(noise::HandshakeState& hs, WriteAll& out) {
  auto msg = hs.write_message({});
  // The same range of 1 to 128 bytes that the receiving side accepts.
  if (!msg || msg->empty() || msg->size() > kMaxHandshakeMessage) {
    return fail(TransportError::handshake("could not write"));
  }
  Bytes buf;
  buf.reserve(2 + msg->size());
  // The length is big-endian, unlike the prologue's version: 96 bytes are announced as 00 60.
  buf.push_back(static_cast<uint8_t>(msg->size() >> 8));
  buf.push_back(static_cast<uint8_t>(msg->size()));
  buf.insert(buf.end(), msg->begin(), msg->end());
  if (auto w = out.write_all(buf); !w) return fail(TransportError::from_io(std::move(w).error()));
  return {};
}

namespace {

Result<void, TransportError> receive_handshake_message(noise::HandshakeState& hs, ReadStream& in) {
  uint8_t len_bytes[2];
  if (auto r = read_exact(in, len_bytes); !r) return fail(TransportError::from_io(std::move(r).error()));
  const std::size_t len = std::size_t(len_bytes[0]) << 8 | len_bytes[1];
  // Checked before the body is read, which keeps that read within msg. A peer speaking a text
  // protocol is usually caught here: "GE" would be a length of 0x4745, or 18245.
  if (len == 0 || len > kMaxHandshakeMessage) {
    return fail(TransportError::handshake("not a Tallwick encrypted handshake"));
  }
  uint8_t msg[kMaxHandshakeMessage];
  if (auto r = read_exact(in, std::span<uint8_t>(msg, len)); !r) {
    return fail(TransportError::from_io(std::move(r).error()));
  }
  auto payload = hs.read_message(ByteView(msg, len));
  // The first XX message is sent before any key is agreed, so a differing prologue goes unnoticed
  // there; the initiator finds it on reading the second.
  if (!payload) return fail(TransportError::handshake("another network, version or key"));
  if (!payload->empty()) return fail(TransportError::handshake("unexpected handshake payload"));
  return {};
}

Result<EncryptedStream, TransportError> finish(noise::HandshakeState& hs, const Link& link) {
  if (!hs.remote_static()) return fail(TransportError::handshake("no key from the other side"));
  // The hash is a 32-byte array by type, so "unexpected hash length" cannot arise.
  const Hash32& hash = hs.handshake_hash();
  auto ciphers = hs.into_transport();
  if (!ciphers) return fail(TransportError::handshake("not finished"));
  return EncryptedStream{EncryptedSender(std::move(ciphers->send), link.out),
                         EncryptedReceiver(std::move(ciphers->recv), link.in), *hs.remote_static(), hash};
}

Result<noise::HandshakeState, TransportError> start(const Link& link, const StaticKey& key, uint32_t magic,
                                                    const HandshakeOptions& opts, noise::Role role) {
  // This limits reads on link.in only; it puts no limit on writes to link.out.
  link.in->start_deadline(opts.deadline);
  auto p = prologue(magic, kPrologueVersion);
  auto b = noise_params(key.secret(), p);
  if (!b) return fail(TransportError::handshake("could not start"));
  if (opts.fixed_ephemeral_for_testing) b->fixed_ephemeral_for_testing(*opts.fixed_ephemeral_for_testing);
  auto hs = role == noise::Role::Initiator ? b->build_initiator() : b->build_responder();
  if (!hs) return fail(TransportError::handshake("could not start"));
  return std::move(*hs);
}

}  // namespace

Result<EncryptedStream, TransportError> initiate(const Link& link, const StaticKey& key, uint32_t magic,
                                                 const HandshakeOptions& opts) {
  noise::HandshakeState hs = TW_TRY(start(link, key, magic, opts, noise::Role::Initiator));
  // The order must mirror accept: if both sides began by receiving, each would wait until its
  // deadline.
  TW_TRY(send_handshake_message(hs, *link.out));
  TW_TRY(receive_handshake_message(hs, *link.in));
  TW_TRY(send_handshake_message(hs, *link.out));
  return finish(hs, link);
}

Result<EncryptedStream, TransportError> accept(const Link& link, const StaticKey& key, uint32_t magic,
                                               const HandshakeOptions& opts) {
  noise::HandshakeState hs = TW_TRY(start(link, key, magic, opts, noise::Role::Responder));
  TW_TRY(receive_handshake_message(hs, *link.in));
  TW_TRY(send_handshake_message(hs, *link.out));
  // The initiator's static key comes only with this third message, so the reply above goes to a
  // peer not yet known.
  TW_TRY(receive_handshake_message(hs, *link.in));
  return finish(hs, link);
}

std::string hex_group(ByteView bytes) { return hex::encode(bytes); }

std::string key_text(const noise::PublicKey& key) {
  std::string out;
  // 32 bytes give 64 hex digits, and the 8 groups need 7 spaces between them.
  out.reserve(71);
  for (std::size_t i = 0; i < key.size(); i += 4) {
    if (i) out.push_back(' ');
    out += hex_group(ByteView(key).subspan(i, 4));
  }
  return out;
}

}  // namespace tallwick::transport
