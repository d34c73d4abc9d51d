// The Wallet's members that keep their data in the safety state: the claims
// list, the family backup record and the safety pin.
#include <algorithm>
#include <map>

#include "components/consensus/model/tx_spend.h"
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

Result<consensus::BranchPolicy, KeyError> two_branch_policy(const consensus::KeySet& first,
                                                            const consensus::KeySet& second, uint32_t delay) {
  if (delay == 0 || first == second) return fail(KeyError(KeyError::Kind::BadPolicy));
  consensus::BranchPolicy p;
  p.branches.push_back(consensus::PolicyBranch{0, first.threshold, first.keys});
  p.branches.push_back(consensus::PolicyBranch{delay, second.threshold, second.keys});
  auto checked = tx::check_policy_branches(p);
  if (!checked) return fail(KeyError(KeyError::Kind::BadPolicy));
  return *checked;
}

WalletResult<consensus::BranchPolicy> plan_policy(const KeySet& keys, const ledger::InheritancePlan& plan) {
  const auto owner = TW_TRY_MAP(derive_chain_key(keys, KeyChain::Plan, plan.number), WalletError::from);
  const Key33 owner_pub = TW_TRY_MAP(public_key_of(owner), WalletError::from);
  return TW_TRY_MAP(two_branch_policy(tx::single_key_condition(owner_pub),
                                      tx::single_key_condition(plan.heir_key), plan.wait_blocks),
                    WalletError::from);
}

WalletResult<Hash32> plan_lock(const KeySet& keys, const ledger::InheritancePlan& plan) {
  return tx::policy_lock_id(TW_TRY(plan_policy(keys, plan)));
}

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

// Plans.

WalletResult<std::vector<ledger::InheritancePlan>> Wallet::noted_plans() {
  using ledger::InheritancePlan;
  using ledger::NoteKind;
  struct Raw {
    Bytes note;
    std::optional<int64_t> height;
  };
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
    const auto note = ledger::plan_note::open(raw.note, key);
    if (!note) continue;
    auto it = plans.find(note->terms.number);
    if (it == plans.end()) {
      InheritancePlan p = note->terms;
      p.started = p.end_seen = p.ended = false;
      it = plans.emplace(p.number, p).first;
    } else if (!it->second.same_terms(note->terms)) {
      continue;  // the first note of a number fixes the plan's terms
    }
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

WalletResult<std::vector<uint32_t>> Wallet::noted_plan_numbers() {
  const Secret<64> seed(keys_.seed);
  const Secret<32> key = hd::plan_note_key(seed, network());
  std::vector<uint32_t> out;
  for (const auto& b :
       TW_TRY(internal::db_try(db_.collect_rows<Bytes>("SELECT note FROM plan_notes", {}, read_bytes))))
    if (auto n = ledger::plan_note::open(b, key)) out.push_back(n->terms.number);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Claims.

bool Wallet::claim_for_lock(const Hash32& lock) const {
  return std::any_of(claims_.begin(), claims_.end(), [&](const ClaimEntry& c) { return c.lock == lock; });
}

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
