// What the ledger asks of the spending-safety state. The safety side keeps
// the sealed state and its rules; the ledger only calls through this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/wallet-core/safety/state.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::ledger {

// A scheduled payment taken out of the schedule for a prepared payment.
using safety::ScheduledSend;

struct SendRequest {
  uint64_t amount = 0;  // what leaves the wallet, fee included
  Hash32 recipient{};
  bool known = false;
  uint64_t now = 0;
  uint64_t sent_last_day = 0;
};

class SpendAdmission {
 public:
  virtual ~SpendAdmission() = default;
  // The chain time of the loaded state.
  virtual store::WalletResult<uint64_t> chain_time() = 0;
  // A paid entry for the lock whose time + 86,400 is at most `until`.
  virtual store::WalletResult<bool> paid_before(const Hash32& lock, uint64_t until) = 0;
  // Loads the state, admits the spend, saves the state: the hold id, or the
  // refusal as WalletError::Safety.
  virtual store::WalletResult<uint64_t> admit_send(const SendRequest& request) = 0;
  // Brings the state up to `now` and finds the scheduled payment.
  virtual store::WalletResult<std::optional<ScheduledSend>> scheduled(uint64_t id, uint64_t now) = 0;
  // Takes the scheduled payment out of the schedule and holds its spend:
  // (hold id, the entry taken), or the refusal as WalletError::Safety.
  virtual store::WalletResult<std::pair<uint64_t, ScheduledSend>> admit_scheduled(
      uint64_t id, const SendRequest& request) = 0;
  // Gives a hold back (and a taken scheduled payment back to the schedule).
  virtual store::WalletResult<void> release_spend(uint64_t hold,
                                                  const std::optional<ScheduledSend>& saved) = 0;
  // Appends the held spend's recipient to the paid list (newest 4,096 kept).
  virtual store::WalletResult<void> note_paid(uint64_t hold) = 0;
  // The plan numbers the user ended.
  virtual store::WalletResult<std::vector<uint32_t>> ended_plans() = 0;
};

}  // namespace tallwick::wallet_core::ledger
