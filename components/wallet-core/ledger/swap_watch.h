// The wallet's record of swap locks: which locks to watch, the coins paid to
// them, how each was spent and the secrets that claims revealed. The block
// scan and the swap rescan write it inside their own transaction; the swap
// engine reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/swap_records.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using consensus::HashLockData;
using consensus::Transaction;
using consensus::TxInput;
using consensus::TxOutput;
using store::Db;
using store::Wallet;
using store::WalletError;
using store::WalletResult;

// What a hash-lock spend's witness shows: the branch and, for a claim, the secret.
struct HashLockReveal {
  HashLockData::Path path = HashLockData::Path::Claim;
  std::optional<Hash32> secret;
  bool operator==(const HashLockReveal&) const = default;
};

struct SwapCoinSpend {
  Transaction tx;
  uint32_t input = 0;
  int64_t height = 0;
  bool spent_before_cutoff = false;
  std::optional<HashLockReveal> reveal;  // when the input spends through the coin's hash lock
};

struct SwapCoin {
  Hash32 txid{};
  uint32_t vout = 0;
  TxOutput output;
  int64_t height = 0;
  bool coinbase = false;
  uint64_t confirmations = 0;
  std::optional<SwapCoinSpend> spend;
  std::optional<Hash32> secret;
  bool before_cutoff = false;
};

// One swap_coins row as read.
using store::SwapCoinRow;

// The lock's earlier from_height, or none when it was new; from_height only goes down.
WalletResult<std::optional<uint64_t>> upsert_swap_watch(Db& db, const Hash32& lock, uint64_t from);
// Watches the lock and, when blocks already scanned could have paid it, leaves
// swap_rescan_from at the lowest height to read again.
WalletResult<void> watch_swap_lock(Wallet& w, const Hash32& lock, uint64_t from);
// Records the spends of watched swap coins and the new coins at watched locks
// of one transaction; true when it spent a swap coin.
WalletResult<bool> record_swap_coins(Db& db, const Transaction& t, const Hash32& txid, uint64_t height);
// The secrets that a transaction still waiting in the network's queue
// reveals by claiming watched swap coins; nothing else is recorded of it.
WalletResult<void> store_pending_swap_secrets(Db& db, const Transaction& t);
// What an input spending a coin at `lock` reveals, when it spends through that lock.
std::optional<HashLockReveal> hash_lock_reveal(const TxInput& in, const Hash32& lock);
// The 32-byte secret a claim of a coin at `lock` revealed, checked against the hash.
std::optional<Hash32> claim_secret_in_input(const TxInput& in, const Hash32& lock);
WalletResult<void> store_swap_secret(Db& db, const Hash32& secret);
WalletResult<SwapCoin> swap_coin_from_row(const SwapCoinRow& row, uint64_t tip, uint64_t cutoff);
// The coins at a lock, by height, txid and vout; `cutoff` 0 when the caller has no finality marker.
WalletResult<std::vector<SwapCoin>> swap_coins(Wallet& w, const Hash32& lock, uint64_t cutoff = 0);
// Takes back what blocks from height h on recorded; watches and secrets stay.
WalletResult<void> unwind_swaps(Db& db, uint64_t h);
WalletResult<void> forget_swap_lock(Wallet& w, const Hash32& lock);

}  // namespace tallwick::wallet_core::ledger
