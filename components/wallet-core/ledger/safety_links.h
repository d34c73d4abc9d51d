// The finality mark and the chain clock kept in the sealed safety state: each
// change is one load of safety.json, one change and one save.
#pragma once

#include "components/wallet-core/ledger/finality_signing.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::wallet_core::ledger {

class SafetyFinalityMarks final : public FinalityMarkStore {
 public:
  SafetyFinalityMarks(Wallet& w, safety::SafetySession& s) : w_(w), s_(s) {}
  WalletResult<std::optional<FinalityMark>> load_mark() override;
  WalletResult<void> save_mark(const FinalityMark& mark) override;

 private:
  Wallet& w_;
  safety::SafetySession& s_;
};

class SafetyChainClock final : public ChainClockStore {
 public:
  SafetyChainClock(Wallet& w, safety::SafetySession& s) : w_(w), s_(s) {}
  WalletResult<void> apply_chain_time(uint64_t clock, bool reorganised) override;

 private:
  Wallet& w_;
  safety::SafetySession& s_;
};

}  // namespace tallwick::wallet_core::ledger
