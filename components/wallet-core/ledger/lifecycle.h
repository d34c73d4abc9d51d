// The small entry points through which the app core reads or changes the
// open wallet directly: the own coin's allowance and limits, a scheduled
// payment, the check before signing a message, stake entry and submission,
// and the hint to combine small coins. Each runs under the wallet's lock;
// safety changes go through the wallet's own safety session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "components/chain-source/chain_source.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::ledger {

// Coins smaller than this are not worth combining.
inline constexpr uint64_t kWorthwhileCoin = 2'860;

struct Allowance {
  bool has_limit = false;
  uint64_t left = 0;  // units still allowed today
  bool operator==(const Allowance&) const = default;
};

struct LimitsChange {
  bool pending = false;
  uint64_t effective_at = 0;
  bool operator==(const LimitsChange&) const = default;
};

struct CombineHint {
  uint64_t coins = 0;  // spendable coins of at least kWorthwhileCoin
  bool suggested = false;
  bool operator==(const CombineHint&) const = default;
};

struct BalancesWithHint {
  Balances balances;
  CombineHint combine;
};

// A prepared stake, unstake or inheritance unstake as the confirm step
// hands it over: moved amount, change and fee, and the vote key it names.
struct StakeSubmission {
  Transaction transaction;
  StakeAction action = StakeAction::Stake;
  uint64_t moved = 0;
  uint64_t change = 0;
  uint64_t fee = 0;
  std::optional<uint32_t> vote_index;

  static StakeSubmission of(const PreparedStake& p);
  static StakeSubmission of(const StakeChange& c);
};

// `now` is the wall clock in Unix seconds (0 when it could not be read).
WalletResult<Allowance> own_left_today(Ledger& ledger, uint64_t now);
// Tightening applies at once; loosening needs the password and waits a day.
WalletResult<LimitsChange> change_own_limits(Ledger& ledger, const safety::SafetySettings& requested,
                                             std::optional<std::string_view> password, uint64_t now);
WalletResult<safety::ScheduledSend> schedule_own_send(Ledger& ledger, std::string_view address,
                                                      uint64_t amount, uint64_t now);
// The address is checked before the text.
WalletResult<void> check_sign_request(Ledger& ledger, std::string_view address, std::string_view text);
WalletResult<PreparedStake> prepare_stake_entry(Ledger& ledger, uint64_t amount);
// Hands the transaction to the network, then records it; nothing is
// recorded when the network did not take it.
WalletResult<consensus::Txid> submit_stake_transaction(Ledger& ledger, const StakeSubmission& s,
                                                       chain_source::ChainSource& source);
// The balances and the combine hint from one walk over the coins: a large
// wallet's overview would otherwise read and judge every coin twice.
WalletResult<BalancesWithHint> balances_with_combine_hint(Ledger& ledger);

}  // namespace tallwick::wallet_core::ledger
