// The Wallet's members that keep their data in the safety state: the claims
// list, the family backup record and the safety pin.
#include <algorithm>

#include "components/consensus/tx_spend.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/texts/family_wallet.h"

namespace tallwick::wallet_core::store {

namespace tx = consensus::tx;

namespace wallet {

WalletError no_safety_file() {
  return safety::safety_error(safety::SafetyError::storage("this wallet was opened without its folder"));
}

WalletResult<Hash32> claim_lock(const KeySet& keys, const Claim& claim) {
  auto heir = derive_chain_key(keys, KeyChain::Heir, claim.heir_key_index);
  if (!heir) return fail(WalletError::from(heir.error()));
  auto heir_pub = public_key_of(*heir);
  if (!heir_pub) return fail(WalletError::from(heir_pub.error()));
  if (claim.wait_blocks == 0 || claim.owner_key == *heir_pub)
    return fail(WalletError::from(KeyError(KeyError::Kind::BadPolicy)));
  const consensus::KeySet owner = tx::single_key_condition(claim.owner_key);
  const consensus::KeySet mine = tx::single_key_condition(*heir_pub);
  consensus::BranchPolicy p;
  p.branches.push_back(consensus::PolicyBranch{0, owner.threshold, owner.keys});
  p.branches.push_back(consensus::PolicyBranch{claim.wait_blocks, mine.threshold, mine.keys});
  auto checked = tx::check_policy_branches(p);
  if (!checked) return fail(WalletError::from(KeyError(KeyError::Kind::BadPolicy)));
  return tx::policy_lock_id(*checked);
}

}  // namespace wallet

WalletResult<SafetyState> Wallet::load_safety() {
  if (!safety_) return fail(wallet::no_safety_file());
  return safety::load_safety(*this, *safety_);
}

WalletResult<void> Wallet::save_safety(SafetyState& state) {
  if (!safety_) return fail(wallet::no_safety_file());
  return safety::save_safety(*this, *safety_, state);
}

WalletResult<void> Wallet::store_safety_pin(uint64_t generation) {
  if (!safety_) return fail(wallet::no_safety_file());
  return put_meta("safety_pin", safety::pin_value(safety_->ctx, generation));
}

// Claims.

WalletResult<void> Wallet::refresh_claims() {
  const SafetyState st = TW_TRY(load_safety());
  std::vector<ClaimEntry> out;
  for (const std::string& code : st.claims) {
    auto claim = inheritance::decode_claim_code(code, params());
    if (!claim) continue;
    // Such a code can never be spent by this wallet; leaving it out keeps the wallet openable.
    auto lock = wallet::claim_lock(keys_, *claim);
    if (!lock) continue;
    out.push_back(ClaimEntry{*claim, *lock});
  }
  claims_ = std::move(out);
  return {};
}

WalletResult<void> Wallet::remember_claim_code(const Claim& claim) {
  SafetyState st = TW_TRY(load_safety());
  st.claims.push_back(TW_TRY(inheritance::encode_claim_code(claim, params())));
  return save_safety(st);
}

WalletResult<void> Wallet::add_claim_code(std::string_view code) {
  const Claim claim = TW_TRY(inheritance::decode_claim_code(code, params()));
  TW_TRY(wallet::claim_lock(keys_, claim));  // a claim this wallet can never spend is refused here
  TW_TRY(remember_claim_code(claim));
  TW_TRY(refresh_claims());
  TW_TRY(internal::db_try(db_.exec("BEGIN IMMEDIATE")));
  auto repaired = repair_addresses();
  if (!repaired) {
    (void)db_.exec("ROLLBACK");
    return fail(std::move(repaired).error());
  }
  TW_TRY(internal::db_try(db_.exec("COMMIT")));
  return delete_meta("claims_lost");
}

// Family backups.

WalletResult<bool> Wallet::pieces_match_wallet(std::span<const std::string> pieces) {
  return family::pieces_match_keys(pieces, keys_);
}

WalletResult<std::vector<std::string>> Wallet::make_family_pieces(std::string_view phrase, uint8_t threshold,
                                                                  uint8_t count,
                                                                  std::span<const std::string> names,
                                                                  std::string_view folder) {
  const family::MadePages made =
      TW_TRY(family::make_wallet_pages(keys_, phrase, threshold, count, names, folder, safety::unix_now()));
  auto stored = [&]() -> WalletResult<void> {
    SafetyState st = TW_TRY(load_safety());
    FamilyRecord record =
        family::new_record(threshold, count, made.created_at, made.names, st.family, made.paths);
    return save_family_record(std::move(record), st);
  }();
  if (!stored) {
    family::remove_files(made.paths);
    return fail(std::move(stored).error());
  }
  return made.paths;
}

WalletResult<void> Wallet::save_family_record(FamilyRecord record, SafetyState& state) {
  state.family = std::move(record);
  return save_safety(state);
}

WalletResult<std::optional<FamilyRecord>> Wallet::family_record() {
  if (!safety_) return fail(wallet::no_safety_file());
  return safety::family_record(*this, *safety_);
}

WalletResult<void> Wallet::mark_piece_given(std::size_t index, bool given) {
  if (!safety_) return fail(wallet::no_safety_file());
  return safety::mark_piece_given(*this, *safety_, index, given);
}

WalletResult<std::size_t> Wallet::delete_family_pages() {
  SafetyState st = TW_TRY(load_safety());
  if (!st.family) return std::size_t{0};
  const std::size_t deleted = family::delete_pages(*st.family);
  TW_TRY(save_safety(st));
  return deleted;
}

}  // namespace tallwick::wallet_core::store
