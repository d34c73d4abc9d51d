// The swap rescan: a lock registered after the blocks that paid it were
// scanned leaves swap_rescan_from behind; this reads the chain again from
// there to the wallet's tip, checking every header, filter and block it is
// given, and records the swap coins and spends of the blocks whose filters
// match. Nothing is written before the whole range checks out.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "components/chain-source/chain_source.h"
#include "components/wallet-core/ledger/swap_keys.h"

namespace tallwick::wallet_core::ledger {

// The filter items of the swap watch: every watched lock (32 bytes) and the
// outpoint of every unspent swap coin (txid, then the index as u32 little-endian).
WalletResult<std::vector<Bytes>> swap_filter_items(Db& db);

WalletResult<void> rescan_swap_locks(Wallet& w, chain_source::ChainSource& source);

}  // namespace tallwick::wallet_core::ledger
