/*
 * Backs two ledger store interfaces with the wallet's safety state. Nothing is cached here: a read
 * loads the state again, and a failed load returns its error before anything is saved.
 */
#include "components/wallet-core/ledger/safety_links.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::wallet_core::ledger {

WalletResult<std::optional<FinalityMark>> SafetyFinalityMarks::load_mark() {
  const safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  return st.finality_mark;
}

WalletResult<void> SafetyFinalityMarks::save_mark(const FinalityMark& mark) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  // The new mark replaces the stored one without a comparison, so keeping marks in order is up to
  // the caller.
  st.finality_mark = mark;
  return safety::save_safety(w_, s_, st);
}

WalletResult<void> SafetyChainClock::apply_chain_time(uint64_t clock, bool reorganised) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  st.apply_chain_time(clock, reorganised);
  return safety::save_safety(w_, s_, st);
}

}  // namespace tallwick::wallet_core::ledger
