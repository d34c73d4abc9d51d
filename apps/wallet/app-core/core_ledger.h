// The ledger over the open wallet, built for one step under the
// wallet-state lock.
#pragma once

#include <string>

#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/wallet_admission.h"

namespace tallwick::app_core {

inline constexpr char kNoSafetyState[] = "the wallet's safety record is not open";

// Declares `ledger` over wallet `w`; a wallet without its safety session
// answers the enclosing function with kNoSafetyState.
#define TW_OPEN_LEDGER(w)                                                                         \
  if (!(w).safety_session()) return fail(std::string(kNoSafetyState));                            \
  ::tallwick::wallet_core::ledger::WalletAdmission ledger_admission_((w), *(w).safety_session()); \
  ::tallwick::wallet_core::ledger::Ledger ledger((w), ledger_admission_)

}  // namespace tallwick::app_core
