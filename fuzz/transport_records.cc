// The transport's record reader after a handshake made in-process with
// fixed keys. The first byte picks the mode: raw bytes straight to the
// reader, or records made by the real sender from the input's pieces with
// one byte then changed (or none). The reader must never hand out data
// that was not sent, and must stay failed once it fails.
#include <cstdlib>

#include "base/io_testing.h"
#include "components/transport/encrypted_stream.h"
#include "fuzz/fuzz_support.h"
#include "platform/noise/handshake_state.h"

using namespace tallwick;
namespace noise = tallwick::platform::noise;
using tallwick::fuzz::check;

namespace {

noise::Secret32 fixed(uint8_t b) {
  ByteArray<32> k;
  k.fill(b);
  return noise::Secret32(k);
}

// The initiator's send cipher and the responder's receive cipher of one
// fixed handshake.
struct Keys {
  noise::CipherState send, recv;
};

const Keys& keys() {
  static const Keys k = [] {
    auto b = noise::Builder::parse(noise::kProtocolName).value();
    b.prologue(as_bytes("fuzz"));
    b.local_private_key(fixed(1)).fixed_ephemeral_for_testing(fixed(2));
    auto init = b.build_initiator().value();
    b.local_private_key(fixed(3)).fixed_ephemeral_for_testing(fixed(4));
    auto resp = b.build_responder().value();
    check(resp.read_message(init.write_message({}).value()).has_value());
    check(init.read_message(resp.write_message({}).value()).has_value());
    check(resp.read_message(init.write_message({}).value()).has_value());
    return Keys{init.into_transport().value().send, resp.into_transport().value().recv};
  }();
  return k;
}

class Capture : public transport::WriteAll {
 public:
  IoResult<void> write_all(ByteView d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  Bytes wire_bytes;
  Bytes sent;
  bool tampered = false;
  if (mode & 1) {
    // Pieces: a length byte (times 300, for records of every size) and
    // that many input bytes, repeated.
    auto out = std::make_shared<Capture>();
    transport::EncryptedSender sender(keys().send, out);
    ByteView p = rest.subspan(2);
    while (!p.empty()) {
      std::size_t n = std::min<std::size_t>(std::size_t(p[0]) * 300, p.size() - 1);
      Bytes piece(p.begin() + 1, p.begin() + 1 + n);
      check(sender.write(piece).has_value());
      sent.insert(sent.end(), piece.begin(), piece.end());
      p = p.subspan(1 + n);
    }
    wire_bytes = std::move(out->bytes);
    const std::size_t at = std::size_t(rest[0]) << 8 | rest[1];
    if ((mode & 2) && at < wire_bytes.size()) {
      wire_bytes[at] ^= static_cast<uint8_t>(mode | 0x80);
      tampered = true;
    }
  } else {
    wire_bytes.assign(rest.begin(), rest.end());
    tampered = true;
  }

  transport::EncryptedReceiver r(keys().recv, std::make_shared<MemoryStream>(std::move(wire_bytes)));
  Bytes got;
  uint8_t buf[1000];
  const std::size_t ask = 1 + mode % sizeof buf;
  for (;;) {
    auto n = r.read(std::span<uint8_t>(buf, ask));
    if (!n) {
      check(tampered);
      check(r.failed());
      check(!r.read(std::span<uint8_t>(buf, 1)).has_value());
      break;
    }
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  // Whatever was handed out is a prefix of what was really sent.
  if (mode & 1) {
    check(got.size() <= sent.size());
    check(std::equal(got.begin(), got.end(), sent.begin()));
    if (!tampered) check(got == sent);
  } else {
    check(got.empty());
  }
  return 0;
}
