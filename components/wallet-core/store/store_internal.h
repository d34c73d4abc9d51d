// Small pieces the store's sources share: SQLite results as wallet errors and
// the one secp256k1 context.
#pragma once

#include <secp256k1.h>

#include <type_traits>

#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store::internal {

template <class T>
WalletResult<T> db_try(DbResult<T> r) {
  if (!r) return fail(WalletError::from(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Created once; signing and key checks through it are thread-safe.
inline const secp256k1_context* secp() {
  static const secp256k1_context* const c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

}  // namespace tallwick::wallet_core::store::internal
