#include "components/wallet-core/ledger/plans.h"

namespace tallwick::wallet_core::ledger {

using consensus::BranchPolicy;
using consensus::KeySet;
using consensus::PolicyBranch;
using store::KeyError;

Result<BranchPolicy, KeyError> two_branch_policy(const KeySet& first, const KeySet& second, uint32_t delay) {
  if (delay == 0 || first == second) return fail(KeyError(KeyError::Kind::BadPolicy));
  BranchPolicy p;
  p.branches.push_back(PolicyBranch{0, first.threshold, first.keys});
  p.branches.push_back(PolicyBranch{delay, second.threshold, second.keys});
  auto checked = consensus::tx::check_policy_branches(p);
  if (!checked) return fail(KeyError(KeyError::Kind::BadPolicy));
  return *checked;
}

WalletResult<BranchPolicy> plan_policy(const store::KeySet& keys, const InheritancePlan& plan) {
  const auto owner = TW_TRY_MAP(store::wallet::derive_chain_key(keys, store::KeyChain::Plan, plan.number),
                                WalletError::from);
  const Key33 owner_pub = TW_TRY_MAP(store::wallet::public_key_of(owner), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(consensus::tx::single_key_condition(owner_pub),
                                      consensus::tx::single_key_condition(plan.heir_key), plan.wait_blocks),
                    WalletError::from);
}

WalletResult<BranchPolicy> claim_policy(const store::KeySet& keys, const store::ClaimEntry& entry) {
  const auto heir =
      TW_TRY_MAP(store::wallet::derive_chain_key(keys, store::KeyChain::Heir, entry.claim.heir_key_index),
                 WalletError::from);
  const Key33 heir_pub = TW_TRY_MAP(store::wallet::public_key_of(heir), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(consensus::tx::single_key_condition(entry.claim.owner_key),
                                      consensus::tx::single_key_condition(heir_pub), entry.claim.wait_blocks),
                    WalletError::from);
}

WalletResult<Hash32> plan_lock(const store::KeySet& keys, const InheritancePlan& plan) {
  return consensus::tx::policy_lock_id(TW_TRY(plan_policy(keys, plan)));
}

}  // namespace tallwick::wallet_core::ledger
