// The address rows the ledger reads and marks: which locks are the
// wallet's, which were paid, and the plan and claim locks it watches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store::addresses {

// A receive address to show: its index and lock, whether coins were paid
// to it, and its label.
struct ShownAddress {
  uint32_t idx = 0;
  Bytes lock;
  bool has_coins = false;
  std::optional<std::string> label;
};

// Marks the lock's address used; true when the lock is one of the wallet's.
WalletResult<bool> mark_used(Db& db, const Hash32& lock);
WalletResult<void> mark_used_at(Db& db, uint32_t chain, uint32_t idx);
// The lock of a plan (chain 3) or claim (chain 5) at its position; a
// rewritten row keeps its used flag.
WalletResult<void> put_watched(Db& db, uint32_t chain, uint32_t idx, const Hash32& lock);

// Every lock of the wallet's addresses.
WalletResult<std::vector<Bytes>> locks(Db& db);
// Whether any address of the wallet's has the lock.
WalletResult<bool> listed(Db& db, const Hash32& lock);
// Whether the lock is the wallet's own money (not a claim's).
WalletResult<bool> own_money(Db& db, const Hash32& lock);
// The key chain and index of a lock, or none.
WalletResult<std::optional<std::pair<uint32_t, uint32_t>>> position(Db& db, const Hash32& lock);
// The index of a lock on one key chain, or none.
WalletResult<std::optional<uint32_t>> index_on(Db& db, uint32_t chain, const Hash32& lock);
// The receive addresses used, labelled or current, newest first.
WalletResult<std::vector<ShownAddress>> shown_receive(Db& db, const Hash32& current);

}  // namespace tallwick::wallet_core::store::addresses
