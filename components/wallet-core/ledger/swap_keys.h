// Swap numbers, the swap key and secret derived from each, and the hash lock
// built from a swap's terms. A number is never handed to two swaps: the
// wallet's meta key swap_next, the recovery notes found on chain, the
// revealed secrets and the safety state's own records all keep it used.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/keys/swap_note.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using consensus::SpendPolicy;
using store::Db;
using store::KeySet;
using store::Wallet;
using store::WalletError;
using store::WalletResult;

// Swap numbers lie below 2^20.
inline constexpr uint32_t kSwapNumberLimit = uint32_t{1} << 20;
// The jump past the highest known number, once, in a restored wallet.
inline constexpr uint32_t kRestoreFloorGap = 100;

// The safety state's side of swap numbers. The safety state is sealed and
// pinned elsewhere; each call loads it, changes it and saves it whole.
class SwapSafety {
 public:
  virtual ~SwapSafety() = default;
  // Handed-out numbers that never locked, ascending.
  virtual WalletResult<std::vector<uint32_t>> unlocked_swap_numbers() = 0;
  // The state's own next swap number.
  virtual WalletResult<uint32_t> next_swap_number() = 0;
  // Whether n is in the state's list of locked numbers.
  virtual WalletResult<bool> swap_number_taken(uint32_t n) = 0;
  // Records the hand-out of n at `now` (Unix seconds); a refusal is WalletError::Safety.
  virtual WalletResult<void> hand_out_swap_number(uint32_t n, uint64_t now) = 0;
  // Raises the state's next number to n + 1 unless it is above n already.
  virtual WalletResult<void> raise_next(uint32_t n) = 0;
  // Marks n locked and drops it and every lower number from the handed-out list.
  virtual WalletResult<void> take_swap_number(uint32_t n) = 0;
};

WalletResult<std::optional<uint32_t>> stored_swap_next(Db& db);
// swap_next becomes the larger of its value and n + 1.
WalletResult<void> set_swap_next(Db& db, uint32_t n);
// The first number known to be unused from the wallet's own records, capped at 2^20.
WalletResult<uint32_t> max_swap_note_counter(Db& db);
// set_swap_next, then the safety state's next number.
WalletResult<void> raise_swap_next(Wallet& w, SwapSafety& safety, uint32_t n);
WalletResult<uint32_t> next_swap_number(Wallet& w, SwapSafety& safety);
WalletResult<void> check_swap_number_unused(Wallet& w, SwapSafety& safety, uint32_t n);
// A number for a new swap: an earlier hand-out that never locked, else a fresh one.
WalletResult<uint32_t> reserve_swap_number(Wallet& w, SwapSafety& safety, const std::set<uint32_t>& in_use,
                                           uint64_t now);

WalletResult<Key33> swap_public_key(const KeySet& keys, uint32_t n);
// SHA-256 of swap secret n.
Hash32 swap_secret(const KeySet& keys, uint32_t n);
Secret<32> swap_preimage(const KeySet& keys, uint32_t n);

Result<SpendPolicy, store::KeyError> build_hash_lock(const Hash32& hash, const Key33& claim_key,
                                                     const Key33& refund_key, uint32_t delay);
// The lock this wallet pays into: the other side claims, this wallet refunds.
Result<SpendPolicy, store::KeyError> swap_lock_for_index(const KeySet& keys, uint32_t n,
                                                         const SwapLockTerms& terms);
WalletResult<SpendPolicy> swap_lock(const KeySet& keys, uint32_t n, const SwapLockTerms& terms);
// swap_lock after the checks made before any payment into it.
WalletResult<SpendPolicy> own_swap_lock(const KeySet& keys, uint32_t n, const SwapLockTerms& terms);

// The secret a known claim revealed for `hash`, checked against it.
WalletResult<std::optional<Hash32>> known_swap_secret(Db& db, const Hash32& hash);

}  // namespace tallwick::wallet_core::ledger
