// The ledger's admission over the wallet's sealed safety state: each call
// is one load, change and save of the state.
#pragma once

#include "components/wallet-core/ledger/admission.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::wallet_core::ledger {

// Cap on the remembered payments. When older ones are dropped, paid_before can answer false for a
// lock that was paid long ago.
inline constexpr std::size_t kMaxPaid = 4'096;

// Keeps no state of its own beyond two references, so the wallet and the session must outlive it.
// Nothing is cached between calls, which means a change saved elsewhere through the same session
// is seen by the next call.
class WalletAdmission final : public SpendAdmission {
 public:
  WalletAdmission(store::Wallet& wallet, safety::SafetySession& session) : w_(wallet), s_(session) {}

  store::WalletResult<uint64_t> chain_time() override;
  store::WalletResult<bool> paid_before(const Hash32& lock, uint64_t until) override;
  store::WalletResult<uint64_t> admit_send(const SendRequest& request) override;
  store::WalletResult<std::optional<ScheduledSend>> scheduled(uint64_t id, uint64_t now) override;
  store::WalletResult<std::pair<uint64_t, ScheduledSend>> admit_scheduled(
      uint64_t id, const SendRequest& request) override;
  store::WalletResult<void> release_spend(uint64_t hold, const std::optional<ScheduledSend>& saved) override;
  store::WalletResult<void> note_paid(uint64_t hold) override;
  store::WalletResult<std::vector<uint32_t>> ended_plans() override;

 private:
  store::Wallet& w_;
  safety::SafetySession& s_;
};

}  // namespace tallwick::wallet_core::ledger
