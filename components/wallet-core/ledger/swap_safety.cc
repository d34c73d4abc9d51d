/*
 * Answers questions about swap numbers and changes them in the wallet's sealed safety state. Each
 * method loads the state afresh and keeps no copy between calls; a change counts only once
 * save_safety has succeeded.
 */
#include "components/wallet-core/ledger/swap_safety.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::wallet_core::ledger {

WalletResult<std::vector<uint32_t>> WalletSwapSafety::unlocked_swap_numbers() {
  return TW_TRY(safety::load_safety(w_, s_)).unlocked_swap_numbers();
}

WalletResult<uint32_t> WalletSwapSafety::next_swap_number() {
  return TW_TRY(safety::load_safety(w_, s_)).swap_next;
}

WalletResult<bool> WalletSwapSafety::swap_number_taken(uint32_t n) {
  return TW_TRY(safety::load_safety(w_, s_)).swap_number_taken(n);
}

WalletResult<void> WalletSwapSafety::hand_out_swap_number(uint32_t n, uint64_t now) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  // A refused number returns before the save, so the stored state stays as it was.
  if (auto r = st.hand_out_swap_number(n, now); !r) return fail(safety::safety_error(r.error()));
  return safety::save_safety(w_, s_, st);
}

WalletResult<void> WalletSwapSafety::raise_next(uint32_t n) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  // The next number only goes up: with n = 5, a next number of 4 becomes 6, while 6 or more stays
  // and nothing is saved.
  if (st.swap_next > n) return {};
  st.swap_next = n + 1;
  return safety::save_safety(w_, s_, st);
}

WalletResult<void> WalletSwapSafety::take_swap_number(uint32_t n) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  st.take_swap_number(n);
  return safety::save_safety(w_, s_, st);
}

}  // namespace tallwick::wallet_core::ledger
