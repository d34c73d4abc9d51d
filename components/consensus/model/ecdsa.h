// ECDSA over secp256k1 for the chain's signatures: 33-byte compressed keys,
// 64-byte compact signatures (r then s, big-endian), lower-S only.
#pragma once

#include <secp256k1.h>

#include <optional>

#include "base/bytes.h"

namespace tallwick::consensus::ecdsa {

// The verification context, created once and shared; verification through it is thread-safe.
const secp256k1_context* context();

// A compressed key that libsecp256k1 accepts, or nothing. Keys parsed on
// this thread are kept in a small bounded cache.
std::optional<secp256k1_pubkey> parse_key(const Key33& key);
// Empties this thread's cache of parsed keys (measurements from cold).
void forget_parsed_keys();
inline bool valid_key(const Key33& key) { return parse_key(key).has_value(); }

// True when the compact signature parses and verifies over the hash. A high-S
// signature is refused, never normalised.
bool verify(const secp256k1_pubkey& key, const Sig64& signature, const Hash32& hash);

}  // namespace tallwick::consensus::ecdsa
