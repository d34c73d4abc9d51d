/*
 * Converts a list of relay names with their 32-byte pins to and from stored bytes. Reader and
 * writer share one layout, name then pin for each entry, so they must change together.
 */
#include "components/messaging/chat_store.h"

#include "components/common/utf8.h"

namespace tallwick::messaging::chat_store {

namespace codec = common::codec;

Result<std::vector<RelayPin>, ChatError> read_relay_pins(ByteView bytes) {
  auto pins = codec::decode_all(bytes, [](codec::Reader& r) {
    return codec::read_vec(r, payload::kMaxRelays, [](codec::Reader& x) -> CodecResult<RelayPin> {
      Bytes name = TW_TRY(codec::read_bytes(x, payload::kMaxRelayChars));
      if (!common::utf8::valid(name)) return fail(CodecError::invalid("relay"));
      RelayPin p{std::string(name.begin(), name.end()), {}};
      p.pin = TW_TRY(codec::read_array<32>(x));
      return p;
    });
  });
  // Whichever check failed, the caller gets the same Damaged reason; the codec's own error is
  // dropped.
  if (!pins) return fail(ChatError::damaged("relay pins"));
  return std::move(*pins);
}

void write_relay_pins(Bytes& out, const std::vector<RelayPin>& pins) {
  codec::write_vec(out, pins, [](Bytes& o, const RelayPin& p) {
    codec::write_bytes(o, as_bytes(p.relay));
    codec::write_array(o, p.pin);
  });
}

}  // namespace tallwick::messaging::chat_store
