// The one secp256k1 context of the wallet's keys.
#pragma once

#include <secp256k1.h>

namespace tallwick::wallet_core::store {

// Created once; signing and key checks through it are thread-safe.
inline const secp256k1_context* signing_context() {
  static const secp256k1_context* const c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

}  // namespace tallwick::wallet_core::store
