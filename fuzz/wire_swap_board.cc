// Swap-board records from outside: the acceptance test never crashes and
// whatever decodes re-encodes to the same bytes.
#include <cstdlib>

#include "components/wire/swap_board.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wire;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the network and the room; the rest is the record.
  const Network net = static_cast<Network>((data[0] & 3) % 3);
  const uint8_t room = static_cast<uint8_t>((data[0] >> 2) & 3);
  ByteView stored(data + 1, size - 1);

  auto accepted = SwapBoardMessage::decode_checked(stored, net, room, 1'700'000'000, std::nullopt);
  if (accepted) {
    check(accepted->verify());
    check(accepted->kind.room() == room);
    if (auto* o = std::get_if<SwapOffer>(&accepted->kind.body)) check(swap_board::windows_work(*o));
  }
  auto decoded =
      common::codec::decode_all(stored, [](common::codec::Reader& r) { return SwapBoardMessage::decode(r); });
  check(!accepted || decoded);
  if (decoded) {
    Bytes again = decoded->encode_signed();
    check(fuzz::same_bytes(again, stored));
  }
  return 0;
}
