// The TLWK leg of a swap: the lock payment into this wallet's own hash lock
// with its recovery note, the claim of the other side's lock with the secret,
// the refund of this wallet's lock after its wait, and the swap board's
// posting fee.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "components/chain-source/chain_source.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/keys/swap_note.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/swap_keys.h"

namespace tallwick::wallet_core::ledger {

using chain_source::ChainSource;
using consensus::OutPoint;
using consensus::Params;
using consensus::Transaction;
using consensus::TxOutput;

inline constexpr uint64_t kDefaultSwapFeeRate = 2;
inline constexpr uint64_t kMaxSwapFeeRate = 1000;
// The lock output (41 bytes) and the note's data output (125 bytes) beside the change.
inline constexpr uint64_t kLockPaymentExtraBytes = 166;
// A data output of a 32-byte note: 41 + 4 + 32.
inline constexpr uint64_t kOfferFeeExtraBytes = 77;

inline constexpr const char* kNoHashLocksText =
    "swaps can't be made on this network yet: its chain doesn't check hash locks, so a coin locked for a "
    "swap could be taken by anyone who sees the swap's terms";

// The own-coin payment machinery a lock payment and an offer fee run through:
// coin selection with change, the spending-safety admission and the signing.
class SwapPayer {
 public:
  virtual ~SwapPayer() = default;
  // Funds `amount` to `to` with room for `extra_bytes` of outputs beside the
  // change and has the safety rules admit it, `to` counting as a known
  // recipient when `known`; the id of the safety hold.
  virtual WalletResult<uint64_t> fund_and_admit(uint64_t amount, uint64_t extra_bytes, const Hash32& to,
                                                bool known) = 0;
  // Signs the funded payment of `amount` to `to` with `extra` as one more output.
  virtual WalletResult<PreparedPayment> sign(uint64_t hold, const Hash32& to, uint64_t amount,
                                             const TxOutput& extra) = 0;
  // Releases the hold of a payment that failed or was dropped.
  virtual void release(uint64_t hold) = 0;
};

// Where a sent claim or refund goes into the wallet's history.
class SwapHistory {
 public:
  virtual ~SwapHistory() = default;
  virtual WalletResult<void> record_sent(const Hash32& txid, const Transaction& t, uint64_t payout,
                                         uint64_t fee, const std::string& label) = 0;
};

// Refund when no secret is given; claim with it.
struct SwapSpendKind {
  std::optional<Hash32> secret;
  static SwapSpendKind refund() { return {}; }
  static SwapSpendKind claim(const Hash32& s) { return {s}; }
};

struct SwapSpend {
  Transaction tx;
  uint64_t payout = 0;
  uint64_t fee = 0;
  bool claim = false;
};

// Whether the chain's next block checks hash-lock spends.
bool hash_locks_checked(const Params& params, uint64_t tip);

// The version-3 one-in one-out spend of a coin at a swap lock, signed through
// the claim branch with the secret or through the refund branch without it.
Result<Transaction, store::KeyError> build_lock_spend(const OutPoint& coin, const TxOutput& coin_output,
                                                      const SpendPolicy& policy, const Hash32& destination,
                                                      uint64_t fee, const std::optional<Hash32>& secret,
                                                      const store::SecretKey& key, const Params& params);

// The signed lock payment of swap n, not yet broadcast. From the taking of
// the number on, the number stays used even when a later step fails.
WalletResult<PreparedPayment> lock_swap_funds(Wallet& w, SwapSafety& safety, SwapPayer& payer, uint32_t n,
                                              const SwapLockTerms& terms, uint64_t amount);

WalletResult<void> check_their_lock_coin(Wallet& w, ChainSource& source, const OutPoint& coin,
                                         uint64_t height, const SpendPolicy& policy, uint64_t agreed);

WalletResult<SwapSpend> build_swap_spend(Wallet& w, uint32_t n, const SpendPolicy& policy,
                                         const OutPoint& coin, const SwapSpendKind& kind,
                                         std::optional<uint64_t> agreed, std::optional<uint64_t> fee_rate,
                                         ChainSource& source);

WalletResult<Hash32> send_swap_spend(const SwapSpend& spend, ChainSource& source, SwapHistory& history);

// Whether `t` pays at least `least` to `destination` in one plain output and
// carries `fee_id` as a 32-byte data output.
bool pays_offer_fee(const Transaction& t, const Hash32& destination, const Hash32& fee_id, uint64_t least);

// This wallet's payment of a swap offer's posting fee to the network's
// development-fund lock, with the offer's 32-byte note.
WalletResult<PreparedPayment> pay_offer_fee(Wallet& w, SwapPayer& payer, const Hash32& note, uint64_t fee);

// The swap payments as the wallet's own payments: coins chosen and change
// made by the ledger, the spend admitted and held by the spending-safety
// state, the inputs signed by the ledger; the prepared payment goes out
// through Ledger::note_broadcast_transaction like any other.
class LedgerSwapPayer final : public SwapPayer {
 public:
  LedgerSwapPayer(Ledger& ledger, SpendAdmission& safety, SendOptions options = {})
      : ledger_(ledger), safety_(safety), options_(std::move(options)) {}
  WalletResult<uint64_t> fund_and_admit(uint64_t amount, uint64_t extra_bytes, const Hash32& to,
                                        bool known) override;
  WalletResult<PreparedPayment> sign(uint64_t hold, const Hash32& to, uint64_t amount,
                                     const TxOutput& extra) override;
  void release(uint64_t hold) override;

 private:
  Ledger& ledger_;
  SpendAdmission& safety_;
  SendOptions options_;
  std::optional<Funding> funded_;
};

// A sent claim or refund in the wallet's history: its payout comes back to
// the wallet's change address, so it counts as received, and the coin it
// spends as sent.
class LedgerSwapHistory final : public SwapHistory {
 public:
  explicit LedgerSwapHistory(Ledger& ledger) : ledger_(ledger) {}
  WalletResult<void> record_sent(const Hash32& txid, const Transaction& t, uint64_t payout, uint64_t fee,
                                 const std::string& label) override;

 private:
  Ledger& ledger_;
};

}  // namespace tallwick::wallet_core::ledger
