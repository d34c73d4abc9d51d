// The block rows on wallet.db (the chain as the wallet followed it), meta
// values on a bare connection, and the unwinding of blocks the chain took
// back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

// Meta values, as Wallet's, on a connection.
WalletResult<std::optional<Bytes>> meta_value(Db& db, std::string_view key);
WalletResult<void> put_meta(Db& db, std::string_view key, ByteView value);
WalletResult<void> delete_meta(Db& db, std::string_view key);

}  // namespace tallwick::wallet_core::store

namespace tallwick::wallet_core::store::blocks {

// The highest block row; a database error (no rows) when there is none.
WalletResult<StoredBlock> stored_tip(Db& db);
// The highest block's height and id, the id as stored (cut or padded to 32 bytes).
WalletResult<std::pair<uint64_t, Hash32>> tip_id(Db& db);
// The height of the highest block row; a database error (no rows) when there is none.
WalletResult<int64_t> last_height(Db& db);
// The highest height, 0 without rows.
WalletResult<int64_t> top_height(Db& db);
// The highest height; none without rows and also on a database error.
std::optional<int64_t> top_height_or_none(Db& db);
// The block id stored at a height, or none.
WalletResult<std::optional<Bytes>> id_at(Db& db, uint64_t height);
// The ids of the newest `count` blocks above genesis, newest first.
WalletResult<std::vector<Bytes>> recent_ids(Db& db, int64_t count);

// Writes block rows (heights ascending) with one statement, leaving out
// those `kept` blocks or more below the last, and drops the older rows the
// window no longer holds (genesis stays).
WalletResult<void> write_rows(Db& db, std::span<const StoredBlock> rows, uint64_t kept);

// Takes back every block from `height` up (their coins, spends, history,
// burned keys, swap records and rows), or the body of the one block at
// `height` (its row stays), in one transaction.
WalletResult<void> unwind_from(Db& db, uint64_t height);
WalletResult<void> unwind_height(Db& db, uint64_t height);

}  // namespace tallwick::wallet_core::store::blocks
