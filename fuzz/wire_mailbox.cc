// What a relay takes from a client to open a mailbox and weigh a stamp: a
// key, a signature, a request value, an item and a nonce. Nothing crashes,
// and a low-difficulty stamp minted for the item checks.
#include <cstdlib>
#include <cstring>

#include "components/wire/mailbox.h"
#include "components/wire/stamp.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wire;
using tallwick::fuzz::check;

namespace {
template <std::size_t N>
ByteArray<N> take(const uint8_t*& p) {
  ByteArray<N> out;
  std::memcpy(out.data(), p, N);
  p += N;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // identity 32, request 32, key 32, signature 64, nonce 8, then the item.
  constexpr std::size_t kHead = 32 + 32 + 32 + 64 + 8;
  if (size < kHead) return 0;
  const uint8_t* p = data;
  Hash32 identity = take<32>(p), request = take<32>(p);
  room::PublicKey key = take<32>(p);
  Sig64 sig = take<64>(p);
  ByteArray<8> nonce_bytes = take<8>(p);
  ByteView item(p, size - kHead);

  auto open = room::relay_open_message(identity, request, key);
  if (room::verify_strict(key, "", open, sig)) {
    check(!room::is_small_order(key));
    check(room::relay_id(identity, room::mailbox_address(key)) != room::mailbox_address(key));
  }

  uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= uint64_t{nonce_bytes[i]} << (8 * i);
  Hash32 mailbox = room::relay_id(identity, room::mailbox_address(key));
  uint32_t work = room::stamp_work(mailbox, item, nonce);
  check(work <= 256);
  check(room::stamp_bits_for_payload(work, item) <= room::kMaxStampBits);
  check(room::stamp_bits_raised(work) <= room::kMaxStampBits);

  uint32_t bits = nonce_bytes[0] & 7;
  auto minted = room::mint_stamp(mailbox, item, bits);
  check(minted && room::stamp_work(mailbox, item, *minted) >= bits);
  check(!room::mint_stamp(mailbox, item, room::kMaxStampBits + 1 + (nonce_bytes[1] & 7)));
  return 0;
}
