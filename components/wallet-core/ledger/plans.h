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

// Branch 0: first, at once; branch 1: second after `delay` blocks.
Result<consensus::BranchPolicy, store::KeyError> two_branch_policy(const consensus::KeySet& first,
                                                                   const consensus::KeySet& second,
                                                                   uint32_t delay);
WalletResult<consensus::BranchPolicy> plan_policy(const store::KeySet& keys, const InheritancePlan& plan);
WalletResult<consensus::BranchPolicy> claim_policy(const store::KeySet& keys, const store::ClaimEntry& entry);
WalletResult<Hash32> plan_lock(const store::KeySet& keys, const InheritancePlan& plan);

}  // namespace tallwick::wallet_core::ledger
