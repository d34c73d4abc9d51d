// Inheritance plans: the plan's terms, its two-branch policy and lock, and
// the sealed 79-byte note that carries the terms on the chain.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "components/consensus/tx_spend.h"
#include "components/wallet-core/keys/secret.h"
#include "components/wallet-core/ledger/plan_note.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using store::WalletError;
using store::WalletResult;

using store::wallet::claim_lock;
using store::wallet::claim_policy;
using store::wallet::plan_lock;
using store::wallet::plan_policy;
using store::wallet::two_branch_policy;

}  // namespace tallwick::wallet_core::ledger
