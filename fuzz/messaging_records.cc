// Chat payloads, invites and the stored chat records from arbitrary bytes.
// Whatever decodes must encode back to the same bytes.
#include <cstdlib>

#include "components/messaging/chat_store.h"
#include "components/messaging/group.h"
#include "components/messaging/invite.h"

using namespace tallwick;
using namespace tallwick::messaging;

// The first byte modulo 5 picks the reader and the rest is its input: 7 runs case 2, and the
// default is reached only by remainder 4.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto p = Payload::decode(in)) {
        Bytes again;
        p->encode(again);
        // Both ranges are given with their ends, so a re-encoding that is a mere prefix of the
        // input, or longer than it, aborts as well.
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
      }
      break;
    case 1:
      if (auto inv = common::codec::decode_all(in, invite::read)) {
        Bytes again;
        invite::write(again, *inv);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
      }
      break;
    // The result is dropped here and in the next case: these two only run the reader, with no
    // re-encoding to compare.
    case 2:
      (void)group::read_group_record(in);
      break;
    case 3:
      (void)group::read_group_link(in);
      break;
    default:
      if (auto pins = chat_store::read_relay_pins(in)) {
        Bytes again;
        chat_store::write_relay_pins(again, *pins);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
      }
      break;
  }
  return 0;
}
