// Small pieces the store's sources share: SQLite results as wallet errors,
// whether a query found a row, and the one secp256k1 context.
#pragma once

#include <type_traits>

#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/signing_context.h"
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

// Whether a query found a row: exactly the no-rows error is false.
inline WalletResult<bool> found_row(DbResult<int64_t> r) {
  if (r) return true;
  if (r.error().kind == DbError::Kind::NoRows) return false;
  return fail(WalletError::from(std::move(r).error()));
}

inline const secp256k1_context* secp() { return signing_context(); }

}  // namespace tallwick::wallet_core::store::internal
