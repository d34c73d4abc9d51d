// Chat invites as carried in invite links.
#pragma once

#include "components/messaging/payload.h"

namespace tallwick::messaging {

struct Invite {
  uint8_t version = 3;
  Hash32 key1{};
  Hash32 identity{};  // the inviter's Ed25519 identity key, which signs the invite
  Hash32 key3{};
  Hash32 key4{};
  Relays relays;
  Addresses addresses;  // version 3 only
  uint64_t expires = 0;
  Sig64 signature{};
  bool operator==(const Invite&) const = default;
};

namespace invite {
CodecResult<Invite> read(Reader& r);
void write(Bytes& out, const Invite& inv);
}  // namespace invite

}  // namespace tallwick::messaging
