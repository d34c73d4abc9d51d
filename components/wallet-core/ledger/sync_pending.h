// Following the network's queue of pending transactions: own payments the
// network dropped free their coins (remembered in `dropped`), own payments
// still waiting hold theirs, and payments on their way to the wallet are
// listed in `incoming`.
#pragma once

#include <cstdint>

#include "components/chain-source/chain_source.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

// Dropped records go once one of their coins is spent this deep.
inline constexpr int64_t kDroppedSettledDepth = 1'000;

// `now`: Unix seconds, stamped on payments seen for the first time.
store::WalletResult<void> sync_pending(store::Wallet& w, chain_source::ChainSource& source, uint64_t now);

}  // namespace tallwick::wallet_core::ledger
