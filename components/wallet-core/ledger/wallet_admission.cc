/*
 * Decides whether the ledger may spend, using the safety state kept for the wallet, and remembers
 * what was paid. A call that changes state loads a copy, alters it and saves it; a refusal returns
 * before the save, so the stored state stays as it was. The hold id from an admission is what the
 * ledger later passes to note_paid or release_spend.
 */
#include "components/wallet-core/ledger/wallet_admission.h"
#include "components/wallet-core/safety/wallet_safety.h"

#include <algorithm>

namespace tallwick::wallet_core::ledger {

store::WalletResult<uint64_t> WalletAdmission::chain_time() {
  return TW_TRY(safety::load_safety(w_, s_)).chain_time;
}

// A payment at time 1,000 counts once until reaches 87,400. The saturating sum keeps a huge time
// from wrapping to a small one and passing.
store::WalletResult<bool> WalletAdmission::paid_before(const Hash32& lock, uint64_t until) {
  const auto state = TW_TRY(safety::load_safety(w_, s_));
  return std::any_of(state.paid.begin(), state.paid.end(), [&](const safety::Paid& p) {
    return p.to == lock && saturating::add(p.time, uint64_t{86'400}) <= until;
  });
}

store::WalletResult<uint64_t> WalletAdmission::admit_send(const SendRequest& r) {
  auto state = TW_TRY(safety::load_safety(w_, s_));
  auto hold = state.admit_send(r.amount, r.recipient, r.known, r.now, r.sent_last_day);
  if (!hold) return fail(safety::safety_error(hold.error()));
  TW_TRY(safety::save_safety(w_, s_, state));
  return *hold;
}

// The catch-up changes just the loaded copy, so asking leaves the stored state untouched.
store::WalletResult<std::optional<ScheduledSend>> WalletAdmission::scheduled(uint64_t id, uint64_t now) {
  auto state = TW_TRY(safety::load_safety(w_, s_));
  state.catch_up(now);
  for (const auto& s : state.scheduled)
    if (s.id == id) return std::optional<ScheduledSend>(s);
  return std::optional<ScheduledSend>();
}

// The state returns the send first and the hold second; the pair is swapped here.
store::WalletResult<std::pair<uint64_t, ScheduledSend>> WalletAdmission::admit_scheduled(
    uint64_t id, const SendRequest& r) {
  auto state = TW_TRY(safety::load_safety(w_, s_));
  state.catch_up(r.now);
  auto taken = state.admit_scheduled_send(id, r.amount, r.recipient, r.now, r.sent_last_day);
  if (!taken) return fail(safety::safety_error(taken.error()));
  TW_TRY(safety::save_safety(w_, s_, state));
  return std::pair<uint64_t, ScheduledSend>(taken->second, taken->first);
}

store::WalletResult<void> WalletAdmission::release_spend(uint64_t hold,
                                                         const std::optional<ScheduledSend>& saved) {
  return safety::release_spend(w_, s_, hold, saved);
}

// An unknown hold succeeds without recording anything. Past the cap the oldest entries go: with
// 4,097, one is erased from the front. The spend itself stays.
store::WalletResult<void> WalletAdmission::note_paid(uint64_t hold) {
  auto state = TW_TRY(safety::load_safety(w_, s_));
  auto spend = std::find_if(state.spends.begin(), state.spends.end(),
                            [&](const safety::Spend& s) { return s.id == hold; });
  if (spend == state.spends.end()) return {};
  state.paid.push_back({spend->to, spend->time});
  if (state.paid.size() > kMaxPaid) state.paid.erase(state.paid.begin(), state.paid.end() - kMaxPaid);
  return safety::save_safety(w_, s_, state);
}

store::WalletResult<std::vector<uint32_t>> WalletAdmission::ended_plans() {
  return TW_TRY(safety::load_safety(w_, s_)).ended_plans;
}

}  // namespace tallwick::wallet_core::ledger
