// Decodes arbitrary bytes as a peer message payload. The first byte is the
// kind byte (any value, so unknown kinds are exercised too), the second
// picks the peer's protocol (29, 30 or 31), the rest is the payload. A
// payload that decodes must carry that kind, re-encode to the same bytes
// for the same protocol, and survive a frame written and read back.
#include <cstdlib>

#include "base/io_testing.h"
#include "components/wire/message.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wire;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kind = data[0];
  const uint32_t protocol = 29 + data[1] % 3;
  const ByteView payload(data + 2, size - 2);
  auto m = Message::decode_payload(kind, payload, protocol);
  if (!m) {
    check(m.error().kind == WireError::Kind::UnknownCommand || m.error().kind == WireError::Kind::Malformed);
    check((m.error().kind == WireError::Kind::UnknownCommand) == (kind < kFirstKind || kind > kLastKind));
    return 0;
  }
  check(m->kind() == kind);
  const Bytes again = m->encode_payload(protocol);
  check(again.size() == payload.size() && std::equal(again.begin(), again.end(), payload.begin()));
  if (protocol >= kFirstFormat5Protocol) check(m->payload_len() == payload.size());

  const uint32_t magic = magic_from_bytes({'T', 'L', 'W', 'R'});
  auto frame = m->encode_for_protocol(magic, protocol);
  if (!frame) {
    check(frame.error().kind == WireError::Kind::TooLarge);
    return 0;
  }
  MemoryStream s(*frame);
  auto back = read_message(s, magic, kMessageLimit, protocol);
  check(back.has_value() && *back == *m);
  return 0;
}
