// SHA-256 helpers and the two tagged-hash constructions.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/bytes.h"

namespace tallwick::common::hash {

// Incremental SHA-256 whose state can be copied (midstates).
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView data);
  Sha256& update(std::string_view s) { return update(as_bytes(s)); }
  Hash32 finish();  // the object must not be used afterwards

 private:
  alignas(8) uint8_t state_[112];  // OpenSSL's SHA256_CTX, kept opaque here
};

Hash32 sha256(ByteView data);
Hash32 sha256d(ByteView data);

// SHA-256(SHA-256(tag) || SHA-256(tag) || data): ids and roots of consensus.
Hash32 tagged_hash(std::string_view tag, ByteView data);
// The state after the tag block, to hash several pieces under one tag.
Sha256 tagged(std::string_view tag);

}  // namespace tallwick::common::hash

namespace tallwick::common::room {

// SHA-256 of the tag bytes followed by each 32-byte value in order.
Hash32 tagged_hash(std::string_view tag, std::initializer_list<Hash32> values);

}  // namespace tallwick::common::room
