// The finality signer's rows on wallet.db: whether it signs and since when
// it watches, and every vote the key signed or learned of (the rule against
// double votes reads them).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

// One signed vote as stored (epochs as stored).
struct SignedRow {
  int64_t source_epoch = 0;
  int64_t target_epoch = 0;
  Bytes data;
};

}  // namespace tallwick::wallet_core::store

namespace tallwick::wallet_core::store::finality {

struct SignerRecord {
  bool enabled = false;
  std::optional<int64_t> watch_from;
  bool stopped = false;
};

// The signer's row, or none.
WalletResult<std::optional<SignerRecord>> signer(Db& db);
WalletResult<void> put_signer(Db& db, bool enabled, std::optional<int64_t> watch_from, bool stopped);
// On, with no watch and no stop (a restored wallet's first writes).
WalletResult<void> enable_signer(Db& db);
// The watch starts again.
WalletResult<void> clear_watch(Db& db);

// The vote data signed for a target epoch; none without a row (or with no data).
WalletResult<std::optional<Bytes>> signed_at(Db& db, int64_t target);
// A vote signed here: the target's first.
WalletResult<void> add_signed(Db& db, int64_t target, int64_t source, ByteView data);
// A vote known from elsewhere: an existing row of its target stays.
WalletResult<void> add_signed_if_absent(Db& db, int64_t target, int64_t source, ByteView data);
// An imported vote: an existing row of its target keeps the larger source.
// Answers how many rows changed.
WalletResult<int64_t> import_signed(Db& db, int64_t target, int64_t source, ByteView data);
// The highest target and source epochs signed.
WalletResult<std::pair<std::optional<int64_t>, std::optional<int64_t>>> signed_maxima(Db& db);
// Every signed vote, by target.
WalletResult<std::vector<SignedRow>> signed_rows(Db& db);

}  // namespace tallwick::wallet_core::store::finality
