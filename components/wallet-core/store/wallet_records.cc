// Spend policies of plans and claims, the plans rebuilt from their notes,
// the claims list and the family pages' check.
#include <algorithm>
#include <map>

#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/store/family_wallet.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {

namespace tx = consensus::tx;

namespace wallet {

// Builds a policy with two ways to spend: the first key set has delay 0, the second carries the
// given delay. Each branch takes its threshold and keys from its set. The order of the branches is
// part of the policy, so both sides of an inheritance must pass the owner first.
Result<consensus::BranchPolicy, KeyError> two_branch_policy(const consensus::KeySet& first,
                                                            const consensus::KeySet& second, uint32_t delay) {
  // With a delay of zero the second branch would wait no longer than the first, and with equal
  // sets it would add no other signer; both are refused before a policy is built.
  if (delay == 0 || first == second) return fail(KeyError(KeyError::Kind::BadPolicy));
  consensus::BranchPolicy p;
  p.branches.push_back(consensus::PolicyBranch{0, first.threshold, first.keys});
  p.branches.push_back(consensus::PolicyBranch{delay, second.threshold, second.keys});
  // The caller receives the policy returned by the check, not p itself; whatever reason the check
  // had for refusing becomes BadPolicy.
  auto checked = tx::check_policy_branches(p);
  if (!checked) return fail(KeyError(KeyError::Kind::BadPolicy));
  return *checked;
}

// The owner's view of a plan: the owner key is derived from the plan's number, the heir's key is
// stored in the plan. With wait_blocks 1000 the owner's branch has delay 0 and the heir's 1000.
WalletResult<consensus::BranchPolicy> plan_policy(const KeySet& keys, const InheritancePlan& plan) {
  const auto owner = TW_TRY_MAP(derive_chain_key(keys, KeyChain::Plan, plan.number), WalletError::from);
  const Key33 owner_pub = TW_TRY_MAP(public_key_of(owner), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(tx::single_key_condition(owner_pub),
                                      tx::single_key_condition(plan.heir_key), plan.wait_blocks),
                    WalletError::from);
}

// The lock follows from the policy alone, so it can be worked out again at any time from the keys
// and the plan's number, heir key and wait.
WalletResult<Hash32> plan_lock(const KeySet& keys, const InheritancePlan& plan) {
  return tx::policy_lock_id(TW_TRY(plan_policy(keys, plan)));
}

// The heir's view, the mirror of plan_policy: here the owner's key is given and the heir's is
// derived from heir_key_index. The owner still goes first, so equal keys and an equal wait give
// the same policy, and the same lock, on both sides.
WalletResult<consensus::BranchPolicy> claim_policy(const KeySet& keys, const Claim& claim) {
  const auto heir =
      TW_TRY_MAP(derive_chain_key(keys, KeyChain::Heir, claim.heir_key_index), WalletError::from);
  const Key33 heir_pub = TW_TRY_MAP(public_key_of(heir), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(tx::single_key_condition(claim.owner_key),
                                      tx::single_key_condition(heir_pub), claim.wait_blocks),
                    WalletError::from);
}

WalletResult<Hash32> claim_lock(const KeySet& keys, const Claim& claim) {
  return tx::policy_lock_id(TW_TRY(claim_policy(keys, claim)));
}

}  // namespace wallet

// Plans.

WalletResult<std::vector<InheritancePlan>> Wallet::noted_plans() {
  struct Raw {
    Bytes note;
    std::optional<int64_t> height;
  };
  // "height IS NULL" is 0 for rows with a height and 1 for those without, so heights 7, NULL, 3
  // are read as 3, 7, NULL. The order matters because the first note of a number decides its
  // terms; the note bytes settle ties.
  const auto rows = TW_TRY(internal::db_try(
      db_.collect_rows<Raw>("SELECT note, height FROM plan_notes ORDER BY height IS NULL, height, note", {},
                            [](const Row& r) -> DbResult<Raw> {
                              Raw raw;
                              raw.note = TW_TRY(r.bytes(0));
                              raw.height = TW_TRY(r.opt_integer(1));
                              return raw;
                            })));
  const Secret<64> seed(keys_.seed);
  const Secret<32> key = hd::plan_note_key(seed, network());
  std::map<uint32_t, InheritancePlan> plans;
  for (const auto& raw : rows) {
    const auto note = plan_note::open(raw.note, key);
    // A note that does not open with this wallet's key is passed over, not reported as an error.
    if (!note) continue;
    auto it = plans.find(note->terms.number);
    if (it == plans.end()) {
      InheritancePlan p = note->terms;
      // The flags are worked out from the rows below, so whatever the opened note carried in them
      // is cleared first.
      p.started = p.end_seen = p.ended = false;
      it = plans.emplace(p.number, p).first;
    } else if (!it->second.same_terms(note->terms)) {
      continue;  // the first note of a number fixes the plan's terms
    }
    // Only a note with a height sets started or ended. A Start at height 10 and an end note
    // without a height give started and end_seen, but not ended. A Start without a height still
    // creates the plan, with started false.
    if (note->kind == NoteKind::Start) {
      if (raw.height) it->second.started = true;
    } else {
      it->second.end_seen = true;
      if (raw.height) it->second.ended = true;
    }
  }
  std::vector<InheritancePlan> out;
  for (auto& [n, p] : plans) out.push_back(p);
  return out;
}

// Gives the numbers without building the plans. The terms are not compared, so a note whose terms
// noted_plans would reject still counts, but its number is in the list anyway.
WalletResult<std::vector<uint32_t>> Wallet::noted_plan_numbers() {
  const Secret<64> seed(keys_.seed);
  const Secret<32> key = hd::plan_note_key(seed, network());
  std::vector<uint32_t> out;
  for (const auto& b :
       TW_TRY(internal::db_try(db_.collect_rows<Bytes>("SELECT note FROM plan_notes", {}, read_bytes))))
    if (auto n = plan_note::open(b, key)) out.push_back(n->terms.number);
  // std::unique drops only equal neighbours, so the sort has to come first: 4, 2, 4 becomes 2, 4,
  // 4 and then 2, 4.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Claims.

bool Wallet::claim_for_lock(const Hash32& lock) const {
  // Searches the claims held in memory, not the database; with no claims loaded the answer is
  // false.
  return std::any_of(claims_.begin(), claims_.end(), [&](const ClaimEntry& c) { return c.lock == lock; });
}

// Family backups.

WalletResult<bool> Wallet::pieces_match_wallet(std::span<const std::string> pieces) {
  return family::pieces_match_keys(pieces, keys_);
}

}  // namespace tallwick::wallet_core::store
