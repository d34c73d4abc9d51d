// The pieces every own-coin payment shares: the size and fee estimate of a
// transaction not built yet, the split of the rest into fee and change, and
// the coins a new transaction must spend so that no payment the network
// dropped can still confirm beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/clock.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::ledger {

using consensus::OutPoint;
using store::WalletError;
using store::WalletResult;

inline constexpr uint64_t kMaxSpendCoins = 500;
inline constexpr uint64_t kMinChange = 1'000;
inline constexpr uint64_t kDefaultFeeRate = 2;
inline constexpr uint64_t kOutputBytes = 41;
// One payment output plus the sealed plan-note data output.
inline constexpr uint64_t kNoteMoveBytes = 165;

// One unspent coin of the wallet, decoded from its coins row.
struct OwnCoin {
  consensus::TxOutput output;
  Hash32 txid{};
  uint32_t vout = 0;
  uint64_t height = 0;
  bool coinbase = false;

  uint64_t amount() const { return output.amount; }
  const Hash32& lock() const { return output.lock; }
  OutPoint outpoint() const { return {txid, vout}; }
  bool operator==(const OwnCoin&) const = default;
};

struct SpendCandidate {
  uint64_t amount = 0;
  OutPoint outpoint;
  uint8_t status = 0;
};

// The still-unspent outpoints of one dropped own transaction.
using DroppedGroup = std::vector<OutPoint>;

struct FeeSplit {
  uint64_t fee = 0;
  uint64_t change = 0;
  bool operator==(const FeeSplit&) const = default;
};

// Checked arithmetic: an overflow is an internal fault, reported as damaged
// data rather than a wrapped fee.
WalletResult<uint64_t> estimate_fee(uint64_t key_inputs, uint64_t policy_inputs, uint64_t extra_bytes,
                                    uint64_t rate);
WalletResult<std::optional<FeeSplit>> split_change(uint64_t total, uint64_t amount, uint64_t key_inputs,
                                                   uint64_t policy_inputs, uint64_t extra_bytes,
                                                   uint64_t rate);
WalletResult<std::vector<OutPoint>> select_coins(const std::vector<DroppedGroup>& groups,
                                                 const std::vector<SpendCandidate>& candidates);
// (not listed, listed): key inputs and policy inputs against the plan locks.
std::pair<uint64_t, uint64_t> count_listed_coins(const std::vector<OwnCoin>& coins,
                                                 const std::vector<Hash32>& locks);
using common::unix_now;
using common::unix_seconds;

WalletError coin_amounts_overflow_error();
// The checked sum of the coins' amounts.
WalletResult<uint64_t> coin_total(const std::vector<OwnCoin>& coins);

}  // namespace tallwick::wallet_core::ledger
