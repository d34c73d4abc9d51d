#include "components/wallet-core/ledger/safety_links.h"

namespace tallwick::wallet_core::ledger {

WalletResult<std::optional<FinalityMark>> SafetyFinalityMarks::load_mark() {
  const safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  return st.finality_mark;
}

WalletResult<void> SafetyFinalityMarks::save_mark(const FinalityMark& mark) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  st.finality_mark = mark;
  return safety::save_safety(w_, s_, st);
}

WalletResult<ChainClock> SafetyChainClock::load_clock() {
  const safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  return ChainClock{st.chain_time, st.paused_until, st.pause_from_sync};
}

WalletResult<void> SafetyChainClock::save_clock(const ChainClock& clock) {
  safety::SafetyState st = TW_TRY(safety::load_safety(w_, s_));
  st.chain_time = clock.chain_time;
  st.paused_until = clock.paused_until;
  st.pause_from_sync = clock.pause_from_sync;
  return safety::save_safety(w_, s_, st);
}

}  // namespace tallwick::wallet_core::ledger
