// One downloaded block into wallet.db rows: the wallet's coins it spends and
// creates, the coins at watched swap locks and the swap recovery notes of its
// own transactions, one history row per transaction that moved the wallet's
// money, and the finality keys its evidence burns; all in one SQL transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using store::Wallet;
using store::WalletResult;

// `fresh`: the block is live, so history rows take `now` instead of the
// block's time. Coins at the locks of the wallet's claims move without
// counting as its own money. Afterwards plans whose end is in a block are
// listed as ended in the safety state. `also` writes more rows in the
// scan's transaction (the block's own row).
WalletResult<void> scan_block(Wallet& w, const consensus::Block& block, uint64_t height, bool fresh,
                              uint64_t now, const std::function<WalletResult<void>()>& also = {});

// Wallet::repair_addresses inside the caller's transaction, after plan
// notes came or went: a failure is undone alone and left for the next
// repair, as a repair run on its own would leave it.
void repair_addresses_within(Wallet& w);

// The key keeps the lowest height at which evidence burned it.
WalletResult<void> record_burned_key(Wallet& w, const BlsKey48& key, uint64_t height);
// Every key present in both votes of an evidence record.
WalletResult<void> record_evidence_burns(Wallet& w, std::span<const consensus::Evidence> evidence,
                                         uint64_t height);
// False when no row exists, and also on a database error.
bool is_key_burned(Wallet& w, const BlsKey48& key);

}  // namespace tallwick::wallet_core::ledger
