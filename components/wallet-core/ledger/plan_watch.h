// Following one claim lock through the chain source, apart from the wallet's
// own sync: an heir who adds a claim finds the money already at the plan's
// lock. The passes read only the source, so they run with the wallet lock
// released; the recording writes what they found in one SQL transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/chain-source/chain_source.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::ledger {

using store::Wallet;
using store::WalletResult;

// 32-byte txid followed by the output index as u32 little-endian.
using OutpointKey = ByteArray<36>;
OutpointKey outpoint_key(const consensus::Txid& txid, uint32_t index);

struct WatchedTx {
  std::vector<OutpointKey> spent;
  std::vector<std::pair<uint32_t, consensus::TxOutput>> paid;
  consensus::Txid txid{};
  uint64_t height = 0;
  uint64_t time = 0;
  bool coinbase = false;
};

struct WatchedBlock {
  consensus::BlockId id{};
  uint64_t height = 0;
  bool cancelled = false;
};

struct WatchAnchor {
  consensus::BlockId id{};
  Hash32 filter_header{};
};

struct PlanWatch {
  // The claim whose lock is watched; kept when the watch is recorded.
  store::Claim claim;
  std::vector<Bytes> items;
  std::vector<WatchedTx> found;
  std::optional<WatchedBlock> last_match;
  Hash32 lock{};
  uint64_t height = 0;
  uint64_t end = 0;
  std::set<OutpointKey> outpoints;
  std::optional<WatchAnchor> anchor;
};

// Reads heights height + 1 .. last through the source with the sync's
// header and filter checks; the cancellation of a matching block is asked
// below `bound` only. On an error the watch keeps what the blocks before the
// failing one gave it. Touches no wallet.
WalletResult<void> watch_scan(PlanWatch& watch, chain_source::ChainSource& source, uint64_t last,
                              uint64_t bound);

// The coins, spends and history rows of what the watch found, and the claim
// lock marked used: all in one SQL transaction, or nothing.
WalletResult<void> record_watched_coins(Wallet& w, const PlanWatch& watch);

}  // namespace tallwick::wallet_core::ledger
