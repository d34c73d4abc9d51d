#include "components/consensus/model/ecdsa.h"

#include <cstring>
#include <unordered_map>

namespace tallwick::consensus::ecdsa {

const secp256k1_context* context() {
  // Never destroyed: other static objects may still verify during exit.
  static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

namespace {

struct KeyHash {
  std::size_t operator()(const Key33& k) const {
    std::size_t h;
    std::memcpy(&h, k.data() + 1, sizeof h);  // x coordinate bytes: already uniform
    return h ^ k[0];
  }
};

// Decompressing a key costs about a tenth of a verification, and a block's
// checks meet each key twice (the form check, then the signature). The cache
// is per thread, so it needs no lock, and is bounded.
constexpr std::size_t kParsedKeyCacheSize = 8192;

std::unordered_map<Key33, secp256k1_pubkey, KeyHash>& parsed_keys() {
  thread_local std::unordered_map<Key33, secp256k1_pubkey, KeyHash> parsed;
  return parsed;
}

}  // namespace

void forget_parsed_keys() { parsed_keys().clear(); }

std::optional<secp256k1_pubkey> parse_key(const Key33& key) {
  auto& parsed = parsed_keys();
  if (auto it = parsed.find(key); it != parsed.end()) return it->second;
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_parse(context(), &pk, key.data(), key.size())) return std::nullopt;
  if (parsed.size() >= kParsedKeyCacheSize) parsed.clear();
  parsed.emplace(key, pk);
  return pk;
}

bool verify(const secp256k1_pubkey& key, const Sig64& signature, const Hash32& hash) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(context(), &sig, signature.data())) return false;
  return secp256k1_ecdsa_verify(context(), &sig, hash.data(), &key) == 1;
}

}  // namespace tallwick::consensus::ecdsa
