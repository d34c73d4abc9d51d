// Turns the wallet's own coins and a list of outputs into a signed
// transaction: each coin is signed by the key its address row names, through
// the plan or claim policy where the coin sits at a plan's lock.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "components/consensus/model/params.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/ledger/plans.h"
#include "components/wallet-core/ledger/selection.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using consensus::Transaction;
using store::KeyError;
using store::SecretKey;

using PlanList = std::function<WalletResult<std::vector<InheritancePlan>>()>;

Result<void, KeyError> sign_key_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                      const consensus::KeySet& condition,
                                      const std::vector<SecretKey>& secrets, const consensus::Params& params);
Result<void, KeyError> sign_policy_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                         const consensus::BranchPolicy& policy, std::size_t branch,
                                         const std::vector<SecretKey>& secrets,
                                         const consensus::Params& params);
Result<void, KeyError> sign_hash_lock_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                            const consensus::SpendPolicy& policy,
                                            const std::optional<Hash32>& secret,
                                            const std::vector<SecretKey>& secrets,
                                            const consensus::Params& params);

// A low-S compact ECDSA signature with an RFC 6979 nonce.
Result<Sig64, KeyError> sign_digest(const SecretKey& secret, const Hash32& digest);

// Version 3 when a coin is spent through a policy or extensions are carried.
WalletResult<Transaction> sign_inputs(store::Wallet& wallet, const PlanList& plans,
                                      std::vector<OwnCoin> coins, std::vector<consensus::TxOutput> outputs,
                                      std::vector<consensus::TxExtension> extensions);

}  // namespace tallwick::wallet_core::ledger
