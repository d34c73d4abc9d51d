// Bringing wallet.db up to the chain through a ChainSource: walking back over
// blocks the chain no longer holds, checking each new block's header and
// compact filter, scanning the blocks whose filter matches the wallet's watch
// items, keeping a bounded window of block rows, and the end-of-sync steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/chain-source/chain_source.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using chain_source::ChainSource;
using store::Wallet;
using store::WalletError;
using store::WalletResult;

// Rows of `blocks` kept below the tip, besides the genesis row.
inline constexpr uint64_t kKeptBlocks = 1'000;
// How often a call starts over when the chain changes under it while reading.
inline constexpr int kMaxSyncRestarts = 3;

struct SyncProgress {
  uint64_t height = 0;
  uint64_t inspected = 0;
  uint64_t downloaded = 0;
  uint64_t unwound = 0;
  bool caught_up = false;
  bool operator==(const SyncProgress&) const = default;
};

// Where the chain clock lives: the sealed safety state.
class ChainClockStore {
 public:
  virtual ~ChainClockStore() = default;
  // Loads the state, moves its chain clock to `clock` (a reorganised chain
  // may lower it; SafetyState::apply_chain_time) and saves it; an error
  // leaves it as it was.
  virtual WalletResult<void> apply_chain_time(uint64_t clock, bool reorganised) = 0;
};

// Follows the chain for one open wallet; keeps what lives only in memory
// (when the last call reached the tip).
class ChainFollower {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit ChainFollower(Wallet& w, ChainClockStore* clock = nullptr) : w_(w), clock_(clock) {}

  WalletResult<SyncProgress> apply_blocks(ChainSource& source,
                                          std::optional<SteadyTime> deadline = std::nullopt);
  std::optional<uint64_t> last_caught_up() const { return last_caught_up_; }

  // Seconds since 1970; replaceable for tests.
  std::function<uint64_t()> wall_clock;

 private:
  struct Pass;
  WalletResult<bool> run_pass(ChainSource& source, std::optional<SteadyTime> deadline, Pass& pass);
  WalletResult<SyncProgress> end_of_sync(ChainSource& source, SyncProgress progress, bool walked_back);
  uint64_t now() const;

  Wallet& w_;
  ChainClockStore* clock_;
  std::optional<uint64_t> last_caught_up_;
};

// Removes what the blocks at and above `height` gave the wallet, their rows included.
WalletResult<void> unwind_from(Wallet& w, uint64_t height);
// Removes what the body of the block at `height` gave the wallet; its blocks
// row and burned keys stay.
WalletResult<void> unwind_height(Wallet& w, uint64_t height);

// Locks of every address, outpoint keys of unspent coins, then the swap watch items.
WalletResult<std::vector<Bytes>> watch_items(Wallet& w);
// Whether the filter of the block whose parent is `prev_id` matches any item.
bool filter_matches_any(const consensus::BlockFilter& filter, const consensus::BlockId& prev_id,
                        std::span<const Bytes> items);
// The median time of the newest 11 stored blocks above genesis.
WalletResult<std::optional<uint64_t>> chain_time(Wallet& w, ChainSource& source);
// Rebuilds the withdrawable rows of the unbonding coins from the source.
WalletResult<void> refresh_withdrawable(Wallet& w, ChainSource& source);

}  // namespace tallwick::wallet_core::ledger
