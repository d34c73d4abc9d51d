#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 API keeps copyable midstates
#include "components/common/hash.h"

#include <openssl/sha.h>

#include <cstring>

namespace tallwick::common::hash {

static_assert(sizeof(SHA256_CTX) <= 112);

Sha256::Sha256() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

Sha256& Sha256::update(ByteView data) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
  return *this;
}

Hash32 Sha256::finish() {
  Hash32 out;
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_));
  return out;
}

// Not the one-shot SHA256(): in OpenSSL 3 it looks the digest up by name on
// every call, several times the cost of hashing a block header.
Hash32 sha256(ByteView data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Hash32 out;
  SHA256_Final(out.data(), &c);
  return out;
}

Hash32 sha256d(ByteView data) {
  Hash32 once = sha256(data);
  return sha256(once);
}

Sha256 tagged(std::string_view tag) {
  Hash32 t = sha256(as_bytes(tag));
  Sha256 h;
  h.update(t).update(t);
  return h;
}

Hash32 tagged_hash(std::string_view tag, ByteView data) { return tagged(tag).update(data).finish(); }

}  // namespace tallwick::common::hash

namespace tallwick::common::room {

Hash32 tagged_hash(std::string_view tag, std::initializer_list<Hash32> values) {
  hash::Sha256 h;
  h.update(tag);
  for (const auto& v : values) h.update(v);
  return h.finish();
}

}  // namespace tallwick::common::room
