// Names of relay mailboxes and the message that opens one.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/bytes.h"
#include "components/wire/room_sign.h"

namespace tallwick::wire {

// One named mailbox of a relay fetch: a mailbox key and the signature that
// opens it, or a room id with 64 zero bytes for a public room.
struct FetchEntry {
  Hash32 key{};
  Sig64 signature{};
  bool operator==(const FetchEntry&) const = default;
};

namespace room {

inline constexpr std::size_t kOpenMessageSize = 119;
using OpenMessage = ByteArray<kOpenMessageSize>;

// Plain SHA-256: the name of a stored item.
Hash32 hash(ByteView data);
// SHA-256 of the tag followed by the 32-byte values.
Hash32 tagged_hash(std::string_view tag, std::initializer_list<Hash32> values);

Hash32 mailbox_address(const PublicKey& mailbox_key);
// The name of one mailbox on one relay; the same mailbox has unrelated ids
// on different relays.
Hash32 relay_id(const Hash32& relay_identity, const Hash32& mailbox_address);
// Tag, relay identity, request value, mailbox key: what the mailbox key signs.
OpenMessage relay_open_message(const Hash32& relay_identity, const Hash32& request,
                               const PublicKey& mailbox_key);

}  // namespace room
}  // namespace tallwick::wire
