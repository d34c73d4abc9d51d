/*
 * Parses 33-byte public keys and checks 64-byte compact ECDSA signatures over 32-byte hashes with
 * libsecp256k1, through one context shared by the whole process.
 */
#include "components/consensus/ecdsa.h"

namespace tallwick::consensus::ecdsa {

const secp256k1_context* context() {
  // Never destroyed: other static objects may still verify during exit.
  static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

std::optional<secp256k1_pubkey> parse_key(const Key33& key) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_parse(context(), &pk, key.data(), key.size())) return std::nullopt;
  return pk;
}

bool verify(const secp256k1_pubkey& key, const Sig64& signature, const Hash32& hash) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(context(), &sig, signature.data())) return false;
  // libsecp256k1 accepts only the lower-S form, so the high-S twin of a valid signature returns
  // false.
  return secp256k1_ecdsa_verify(context(), &sig, hash.data(), &key) == 1;
}

}  // namespace tallwick::consensus::ecdsa
