// The swap rows on wallet.db: the watched swap locks, the coins seen at
// them and their spends, the swap secrets learned, and the recovery notes
// of the wallet's own lock payments.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

// A swap coin row as stored.
struct SwapCoinRow {
  Bytes txid;
  uint32_t vout = 0;
  Bytes output;
  int64_t height = 0;
  bool coinbase = false;
  std::optional<Bytes> spent_tx;
  std::optional<uint32_t> spent_input;
  std::optional<int64_t> spent_height;
  std::optional<Bytes> secret;
};

}  // namespace tallwick::wallet_core::store

namespace tallwick::wallet_core::store::swaps {

// A recovery note row as stored.
struct NoteRecord {
  Bytes txid;
  int64_t counter = 0, vout = 0;
  Bytes lock;
  int64_t height = 0;
  Bytes note, mac;
};

// A recovery note found in a block, with its row's MAC.
struct FoundNoteRow {
  const Hash32& txid;
  uint32_t counter = 0;
  uint32_t vout = 0;
  const Hash32& lock;
  uint64_t height = 0;
  ByteView note;
  const Hash32& mac;
};

// What the spend of a swap coin needs of its row.
struct SpendableCoin {
  Bytes output;
  int64_t height = 0;
  std::optional<int64_t> spent_height;
};

// The height a lock is watched from, or none.
WalletResult<std::optional<int64_t>> watched_from(Db& db, const Hash32& lock);
// Watches the lock from `from`, or from the lower height it is watched from.
WalletResult<void> watch(Db& db, const Hash32& lock, uint64_t from);
WalletResult<bool> is_watched(Db& db, const Hash32& lock);
WalletResult<std::vector<Bytes>> watched_locks(Db& db);
// The lock's watch and coins go.
WalletResult<void> forget_watch(Db& db, const Hash32& lock);
WalletResult<void> forget_coins(Db& db, const Hash32& lock);

// The lock of the swap coin at an outpoint, or none.
WalletResult<std::optional<Bytes>> coin_lock(Db& db, const consensus::OutPoint& op);
// A coin at a watched lock, over an earlier row of it (height and output).
WalletResult<void> put_coin(Db& db, const Hash32& txid, uint32_t vout, const Hash32& lock, uint64_t height,
                            bool coinbase, ByteView output);
// The coin is spent by input `input` of the encoded transaction in a block;
// the secret is the one that input revealed.
WalletResult<void> mark_spent(Db& db, const consensus::OutPoint& op, ByteView spender, uint32_t input,
                              uint64_t height, const std::optional<Hash32>& secret);
// The coins at a lock, oldest first.
WalletResult<std::vector<SwapCoinRow>> coins_at(Db& db, const Hash32& lock);
WalletResult<std::optional<SpendableCoin>> spendable_coin(Db& db, const consensus::OutPoint& op);
// The outpoints of swap coins not spent in a block.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_outpoints(Db& db);

WalletResult<void> put_secret(Db& db, const Hash32& hash, const Hash32& secret);
WalletResult<std::optional<Bytes>> secret_of(Db& db, const Hash32& hash);

WalletResult<void> put_note(Db& db, const FoundNoteRow& n);
WalletResult<std::vector<NoteRecord>> notes(Db& db);
// The highest swap number of a note, or none.
WalletResult<std::optional<int64_t>> top_note_counter(Db& db);
WalletResult<bool> note_with_counter(Db& db, uint32_t counter);

// Every swap record of a block from `height` up is taken back: its coins,
// its spends (and the secrets they told) and its notes.
WalletResult<void> unwind(Db& db, uint64_t height);

}  // namespace tallwick::wallet_core::store::swaps
