// The swap numbers' side of the wallet's sealed safety state: each call is
// one load of the state and, for a change, one save.
#pragma once

#include "components/wallet-core/ledger/swap_keys.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::wallet_core::ledger {

class WalletSwapSafety final : public SwapSafety {
 public:
  WalletSwapSafety(Wallet& w, safety::SafetySession& s) : w_(w), s_(s) {}
  WalletResult<std::vector<uint32_t>> unlocked_swap_numbers() override;
  WalletResult<uint32_t> next_swap_number() override;
  WalletResult<bool> swap_number_taken(uint32_t n) override;
  WalletResult<void> hand_out_swap_number(uint32_t n, uint64_t now) override;
  WalletResult<void> raise_next(uint32_t n) override;
  WalletResult<void> take_swap_number(uint32_t n) override;

 private:
  Wallet& w_;
  safety::SafetySession& s_;
};

}  // namespace tallwick::wallet_core::ledger
