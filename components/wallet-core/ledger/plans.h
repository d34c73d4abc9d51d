// Inheritance plans: the plan's terms, its two-branch policy and lock, and
// the sealed 79-byte note that carries the terms on the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/keys/plan_note.h"
#include "components/wallet-core/keys/secret.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using store::WalletError;
using store::WalletResult;

using store::wallet::claim_lock;
using store::wallet::claim_policy;
using store::wallet::plan_lock;
using store::wallet::plan_policy;
using store::wallet::two_branch_policy;

// The current plan as the owner sees it.
struct PlanOverview {
  uint32_t number = 0;
  Key33 heir_key{};
  uint32_t wait = 0;
  bool started = false;
  std::string address;
  std::string claim_code;
  uint64_t covered = 0;
  std::optional<uint64_t> claimable_from;
  uint64_t covered_stakes = 0;
  std::optional<uint64_t> stakes_claimable_from;
  uint64_t uncovered = 0;
  uint64_t uncovered_later = 0;
  uint64_t staked_outside = 0;
  std::optional<uint64_t> refresh_from;
  bool refresh_due = false;
  bool operator==(const PlanOverview&) const = default;
};

// Blocks before a coin's claim height at which the overview asks for a refresh.
inline constexpr uint64_t kRefreshMargin = 43'200;
// Blocks before the plan's start height from which an heir's watch reads.
inline constexpr uint64_t kClaimWatchMargin = 1'000;
inline constexpr int kClaimWatchPasses = 10;
inline constexpr uint64_t kClaimWatchSlack = 10;

}  // namespace tallwick::wallet_core::ledger
