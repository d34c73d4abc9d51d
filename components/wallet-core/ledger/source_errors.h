// How the ledger turns chain-source answers into wallet errors.
#pragma once

#include <string>
#include <utility>

#include "components/chain-source/chain_source.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::ledger::internal {

// Moves the value out of a successful answer. Every failure becomes the Network kind, and only its
// text is kept.
template <class T>
store::WalletResult<T> source_try(chain_source::SourceResult<T> r) {
  if (!r) return fail(store::WalletError::with_text(store::WalletError::Kind::Network, r.error().text()));
  return std::move(*r);
}

// `what` ends the sentence, so pass a noun phrase such as "the block".
inline store::WalletError not_returned(const char* what) {
  return store::WalletError::with_text(store::WalletError::Kind::Network,
                                       std::string("the network did not return ") + what);
}

// Here `why` is the whole message, with nothing put before it.
inline store::WalletError bad_chain(const char* why) {
  return store::WalletError::with_text(store::WalletError::Kind::BadChainData, why);
}

}  // namespace tallwick::wallet_core::ledger::internal
