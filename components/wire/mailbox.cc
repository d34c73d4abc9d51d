/*
 * Derives the names of relay mailboxes as tagged SHA-256 hashes and lays out the bytes a mailbox
 * key signs. The key gives an address, and that address hashed with a relay's identity gives the
 * mailbox's id on that relay.
 */
#include "components/wire/mailbox.h"

#include <algorithm>

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::wire::room {

namespace tags = common::tags;

Hash32 hash(ByteView data) { return common::hash::sha256(data); }

Hash32 tagged_hash(std::string_view tag, std::initializer_list<Hash32> values) {
  return common::room::tagged_hash(tag, values);
}

Hash32 mailbox_address(const PublicKey& mailbox_key) {
  return tagged_hash(tags::kChatMailboxAddressV1, {mailbox_key});
}

Hash32 relay_id(const Hash32& relay_identity, const Hash32& mailbox_address) {
  return tagged_hash(tags::kChatRelayV1, {relay_identity, mailbox_address});
}

OpenMessage relay_open_message(const Hash32& relay_identity, const Hash32& request,
                               const PublicKey& mailbox_key) {
  // m starts uninitialised, so the tag and the three values must fill it exactly, neither stopping
  // short nor running past its end.
  static_assert(tags::kChatRelayOpenV1.size() + 3 * 32 == kOpenMessageSize);
  OpenMessage m;
  auto out = std::copy(tags::kChatRelayOpenV1.begin(), tags::kChatRelayOpenV1.end(), m.begin());
  out = std::copy(relay_identity.begin(), relay_identity.end(), out);
  out = std::copy(request.begin(), request.end(), out);
  std::copy(mailbox_key.begin(), mailbox_key.end(), out);
  return m;
}

}  // namespace tallwick::wire::room
