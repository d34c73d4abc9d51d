// The XX handshake of both sides against a scripted peer over an in-memory
// socket. The first byte picks our role, raw or scripted mode and the
// peer's network; in raw mode the rest is all the peer sends, in scripted
// mode a real peer runs the other side and the input chooses one of its
// messages to flip a byte in or cut short, and a payload it adds. Whatever
// arrives, our side must not crash; an untouched handshake must succeed
// with the peer's key and hash and carry a record, and any other must fail.
#include <deque>
#include <memory>
#include <optional>

#include "base/io_testing.h"
#include "components/transport/transport.h"
#include "fuzz/fuzz_support.h"
#include "platform/noise/handshake_state.h"

using namespace tallwick;
namespace noise = tallwick::platform::noise;
using tallwick::fuzz::check;
using tallwick::fuzz::same_bytes;

namespace {

constexpr uint32_t kMagic = 0x54574c54;

noise::Secret32 fixed(uint8_t b) {
  ByteArray<32> k;
  k.fill(b);
  return noise::Secret32(k);
}

// What the peer does to its messages.
struct Script {
  bool raw = false;
  Bytes raw_bytes;
  int alter_ordinal = 0;  // 1 or 2: the peer's first or second message; 0: none
  std::size_t alter_at = 0;
  uint8_t alter_xor = 0;  // 0 cuts the message at alter_at
  std::size_t payload = 0;
  bool other_network = false;
};

// The peer side: reads our framed messages and answers with its own.
class Peer {
 public:
  Peer(noise::Role role, const Script& script) : script_(script), hs_(start(role, script.other_network)) {}

  // Takes what we wrote since the last turn and returns the peer's reply.
  Bytes turn(const Bytes& written) {
    if (script_.raw) return std::exchange(script_.raw_bytes, {});
    Bytes out;
    while (!dead_ && !hs_.is_finished()) {
      if (hs_.is_my_turn()) {
        write_next(out);
      } else if (!read_next(written)) {
        break;
      }
    }
    return out;
  }

  bool finished() const { return !dead_ && hs_.is_finished(); }
  bool tampered() const { return tampered_; }
  const noise::HandshakeState& state() const { return hs_; }
  std::size_t consumed() const { return consumed_; }

 private:
  static noise::HandshakeState start(noise::Role role, bool other_network) {
    auto p = transport::prologue(other_network ? kMagic ^ 1 : kMagic, transport::kPrologueVersion);
    auto b = transport::noise_params(fixed(7), p).value();
    b.fixed_ephemeral_for_testing(fixed(8));
    return role == noise::Role::Initiator ? b.build_initiator().value() : b.build_responder().value();
  }

  void write_next(Bytes& out) {
    Bytes payload(script_.payload, 0x5a);
    auto m = hs_.write_message(payload);
    if (!m) {
      dead_ = true;
      return;
    }
    Bytes framed{static_cast<uint8_t>(m->size() >> 8), static_cast<uint8_t>(m->size())};
    framed.insert(framed.end(), m->begin(), m->end());
    if (++written_ == script_.alter_ordinal && script_.alter_at < framed.size()) {
      if (script_.alter_xor) {
        framed[script_.alter_at] ^= script_.alter_xor;
      } else {
        framed.resize(script_.alter_at);
        dead_ = true;  // a cut message is the peer's last word
      }
      tampered_ = true;
    }
    out.insert(out.end(), framed.begin(), framed.end());
  }

  // One framed message of ours, if all of it is there.
  bool read_next(const Bytes& written) {
    if (written.size() < consumed_ + 2) return false;
    std::size_t len = std::size_t(written[consumed_]) << 8 | written[consumed_ + 1];
    if (written.size() < consumed_ + 2 + len) return false;
    ByteView msg(written.data() + consumed_ + 2, len);
    consumed_ += 2 + len;
    if (!hs_.read_message(msg)) dead_ = true;
    return !dead_;
  }

  Script script_;
  noise::HandshakeState hs_;
  int written_ = 0;
  std::size_t consumed_ = 0;
  bool dead_ = false;
  bool tampered_ = false;
};

// Our side's socket: reads come from the peer, which takes its turn
// whenever we wait on it; writes are kept for it.
class ScriptedSocket final : public transport::Socket {
 public:
  explicit ScriptedSocket(Peer& peer) : peer_(peer) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    if (inbox_.empty()) {
      Bytes reply = peer_.turn(written);
      inbox_.insert(inbox_.end(), reply.begin(), reply.end());
    }
    std::size_t n = std::min(buf.size(), inbox_.size());
    std::copy_n(inbox_.begin(), n, buf.begin());
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoResult<std::size_t> write(ByteView data) override {
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  void set_read_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void set_write_timeout(std::optional<std::chrono::nanoseconds>) override {}
  void shutdown() override {}

  Bytes written;

 private:
  Peer& peer_;
  std::deque<uint8_t> inbox_;
};

class SocketOut final : public transport::WriteAll {
 public:
  explicit SocketOut(std::shared_ptr<ScriptedSocket> s) : s_(std::move(s)) {}
  IoResult<void> write_all(ByteView d) override {
    s_->written.insert(s_->written.end(), d.begin(), d.end());
    return {};
  }

 private:
  std::shared_ptr<ScriptedSocket> s_;
};

Script script_of(uint8_t mode, ByteView rest) {
  Script s;
  s.raw = mode & 2;
  s.other_network = mode & 4;
  if (s.raw) {
    s.raw_bytes.assign(rest.begin(), rest.end());
    return s;
  }
  if (rest.size() >= 5) {
    s.alter_ordinal = rest[0] % 3;
    s.alter_at = std::size_t(rest[1]) << 8 | rest[2];
    s.alter_xor = rest[3];
    s.payload = rest[4] % 8 == 0 ? rest[4] : 0;  // now and then a payload
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const Script script = script_of(mode, ByteView(data + 1, size - 1));
  const bool we_initiate = mode & 1;
  Peer peer(we_initiate ? noise::Role::Responder : noise::Role::Initiator, script);
  auto sock = std::make_shared<ScriptedSocket>(peer);
  transport::Link link{std::make_shared<transport::TimedStream>(sock), std::make_shared<SocketOut>(sock)};
  transport::HandshakeOptions opts;
  opts.fixed_ephemeral_for_testing = fixed(2);
  const auto key = transport::StaticKey::from_secret(fixed(1));
  auto stream =
      we_initiate ? transport::initiate(link, key, kMagic, opts) : transport::accept(link, key, kMagic, opts);
  if (script.raw) return 0;

  const bool clean = !peer.tampered() && script.payload == 0 && !script.other_network;
  check(stream.has_value() == clean);
  if (!clean) return 0;
  // The peer reads our last message too, then both sides agree.
  (void)peer.turn(sock->written);
  check(peer.finished());
  check(stream->remote_static == transport::StaticKey::from_secret(fixed(7)).public_key());
  check(stream->handshake_hash == peer.state().handshake_hash());
  const std::size_t start = peer.consumed();
  const Bytes msg = {'p', 'i', 'n', 'g'};
  check(stream->write(msg).has_value());
  auto ciphers = peer.state().into_transport();
  check(ciphers.has_value());
  transport::EncryptedReceiver r(
      std::move(ciphers->recv),
      std::make_shared<MemoryStream>(Bytes(sock->written.begin() + start, sock->written.end())));
  uint8_t buf[4];
  check(read_exact(r, buf).has_value());
  check(same_bytes(buf, msg));
  return 0;
}
