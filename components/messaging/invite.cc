/*
 * Reads and writes a chat invite field by field, both functions in the same order. The version
 * byte comes first because it decides whether an address list stands between the relays and the
 * expiry.
 */
#include "components/messaging/invite.h"

namespace tallwick::messaging::invite {

namespace codec = common::codec;

CodecResult<Invite> read(Reader& r) {
  Invite inv;
  inv.version = TW_TRY(codec::read_u8(r));
  if (inv.version != 2 && inv.version != 3) return fail(CodecError::invalid("invite version"));
  inv.key1 = TW_TRY(codec::read_array<32>(r));
  inv.identity = TW_TRY(codec::read_array<32>(r));
  inv.key3 = TW_TRY(codec::read_array<32>(r));
  inv.key4 = TW_TRY(codec::read_array<32>(r));
  inv.relays = TW_TRY(payload::read_relays(r));
  // A version 3 invite needs at least one relay, since read_addresses_for refuses an empty list; a
  // version 2 invite may have none.
  if (inv.version == 3)
    inv.addresses = TW_TRY(payload::read_addresses_for(r, inv.relays, "invite addresses"));
  inv.expires = TW_TRY(codec::read_u64(r));
  inv.signature = TW_TRY(codec::read_array<64>(r));
  return inv;
}

void write(Bytes& out, const Invite& inv) {
  codec::write_u8(out, inv.version);
  codec::write_array(out, inv.key1);
  codec::write_array(out, inv.identity);
  codec::write_array(out, inv.key3);
  codec::write_array(out, inv.key4);
  payload::write_relays(out, inv.relays);
  // The version decides, not the list: addresses set on a version 2 invite are not written.
  if (inv.version == 3) payload::write_addresses(out, inv.addresses);
  codec::write_u64(out, inv.expires);
  codec::write_array(out, inv.signature);
}

}  // namespace tallwick::messaging::invite
