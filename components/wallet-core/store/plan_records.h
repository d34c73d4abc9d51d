// The plan rows the ledger writes on wallet.db: the notes of the wallet's
// own plans, and what an added claim's watch wrote when the claim could not
// be kept.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store::plans {

// A plan note in a block, over any earlier row of the same note.
WalletResult<void> put_note(Db& db, ByteView note, const consensus::Txid& txid, uint64_t height);
// A plan note of a payment just sent, until the block scan finds it.
WalletResult<void> add_pending_note(Db& db, ByteView note, const consensus::Txid& txid);
// Takes back the history row and the claim-lock coins the plan watch wrote
// for one transaction.
WalletResult<void> take_back_found(Db& db, const consensus::Txid& txid, const Hash32& lock);

}  // namespace tallwick::wallet_core::store::plans
