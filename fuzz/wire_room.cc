// Room records and typed texts from outside: the acceptance test never
// crashes, whatever it accepts re-encodes to the same bytes, and the
// normaliser only ever yields texts the decoder would accept.
#include <cstdlib>
#include <string_view>

#include "components/wire/room.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wire;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the room; the rest is the stored record.
  const Network net = static_cast<Network>((data[0] & 3) % 3);
  const Channel room = static_cast<Channel>((data[0] >> 2) & 3);
  ByteView stored(data + 1, size - 1);

  auto accepted = RoomMessage::decode_signed(stored, net, room, 1'700'000'000, std::nullopt);
  if (accepted) {
    check(accepted->verify());
    Bytes again = accepted->encode_signed();
    check(fuzz::same_bytes(again, stored));
  }
  auto decoded =
      common::codec::decode_all(stored, [](common::codec::Reader& r) { return RoomMessage::decode(r); });
  if (decoded) {
    Bytes again = decoded->encode_signed();
    check(fuzz::same_bytes(again, stored));
    if (auto* p = std::get_if<RoomKind::Post>(&decoded->kind.body)) check(room::is_acceptable_text(p->text));
  }

  std::string_view typed(reinterpret_cast<const char*>(stored.data()), stored.size());
  auto text = room::normalize_text(typed);
  if (text) {
    check(room::is_acceptable_text(*text));
    auto twice = room::normalize_text(*text);
    check(twice && *twice == *text);
  }
  return 0;
}
