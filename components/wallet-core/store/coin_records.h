// The wallet's coin rows on wallet.db: its own coins and their spends, the
// finality keys evidence burned, the unbonding coins' withdrawal epochs, and
// the outpoints the chain sync watches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store::coins {

// An unspent coin as stored; the ledger decodes the output.
struct CoinRecord {
  Bytes txid;
  uint32_t vout = 0;
  Bytes output;
  int64_t height = 0;
  int64_t coinbase = 0;
};

// The amount, kind tag and lock of a coin.
struct CoinSummary {
  int64_t amount = 0;
  int64_t kind = 0;
  Bytes lock;
};

// A coin as a block pays it to the wallet.
struct NewCoin {
  const consensus::Txid& txid;
  uint32_t vout = 0;
  const consensus::TxOutput& output;
  uint64_t height = 0;
  bool coinbase = false;
  bool reward = false;
};

// Every unspent coin (no spend noted, in a block or pending), largest first.
WalletResult<std::vector<CoinRecord>> unspent(Db& db);
// The coin at an outpoint, or none.
WalletResult<std::optional<CoinSummary>> summary_at(Db& db, const consensus::OutPoint& op);
WalletResult<std::optional<Bytes>> output_at(Db& db, const consensus::OutPoint& op);
WalletResult<std::optional<Bytes>> lock_at(Db& db, const consensus::OutPoint& op);
// The coin's amount, or none.
WalletResult<std::optional<int64_t>> amount_at(Db& db, const consensus::OutPoint& op);
// Whether the coin is the wallet's own money (not at a claim lock).
WalletResult<bool> is_own_money(Db& db, const consensus::OutPoint& op);
// The sum of the wallet's coins of a transaction at a lock.
WalletResult<int64_t> amount_to_lock(Db& db, const consensus::Txid& txid, const Hash32& lock);
// The sum of a transaction's coins at receive addresses.
WalletResult<int64_t> amount_to_receive_addresses(Db& db, const consensus::Txid& txid);
// The receive-address locks a transaction paid, in output order, once each.
WalletResult<std::vector<Bytes>> receive_locks_paid(Db& db, const consensus::Txid& txid);
// The vote rewards received at the wallet's own addresses (not at claims).
WalletResult<int64_t> reward_total(Db& db);
// The outputs of stakes a transaction spent.
WalletResult<std::vector<Bytes>> stakes_spent_by(Db& db, const consensus::Txid& txid);

// A block's coin: written over any earlier row of the outpoint, unspent.
WalletResult<void> put(Db& db, const NewCoin& c);
// A coin found by the plan watch: kept when a row is already there.
WalletResult<void> add_if_absent(Db& db, const NewCoin& c);
// The coin is spent by a transaction not yet in a block (a payment of ours).
WalletResult<void> mark_spent(Db& db, const consensus::Txid& spender, const consensus::OutPoint& op);
// As mark_spent, only when no spend is noted yet (the pending queue).
WalletResult<void> mark_spent_if_free(Db& db, ByteView spender, const consensus::OutPoint& op);
// The coin is spent in a block.
WalletResult<void> mark_spent_at(Db& db, const consensus::Txid& spender, uint64_t height,
                                 const consensus::OutPoint& op);

// Evidence burned the key; the lowest height is kept.
WalletResult<void> record_burned_key(Db& db, const BlsKey48& key, uint64_t height);
// False when no row exists, and also on a database error.
bool is_key_burned(Db& db, const BlsKey48& key);

// The withdrawal epoch the chain gave for an unbonding coin (-1 pending,
// -2 gone); none when there is no answer, and also on a database error.
std::optional<int64_t> withdrawable_epoch(Db& db, const Hash32& txid, uint32_t vout);
// Whether the chain answered that the unbonding coin is gone; false on a database error.
bool withdrawable_gone(Db& db, const Hash32& txid, uint32_t vout);
// The unbonding coins not spent, oldest first.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unbonding_outpoints(Db& db);
struct WithdrawableRow {
  Bytes txid;
  uint32_t vout = 0;
  int64_t epoch = 0;
  bool operator==(const WithdrawableRow&) const = default;
};
// Every withdrawable row, by txid and vout.
WalletResult<std::vector<WithdrawableRow>> withdrawable_rows(Db& db);
// Replaces every row with `rows` in one savepoint; nothing is written when
// the stored rows are already these (an idle sync round writes nothing).
WalletResult<void> replace_withdrawable(Db& db, std::vector<WithdrawableRow> rows);

// The outpoints (txid and vout) of coins not spent in a block, the wallet's
// own and those at watched swap locks.
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_outpoints(Db& db);
WalletResult<std::vector<std::pair<Bytes, uint32_t>>> unspent_swap_outpoints(Db& db);

// Whether an outpoint is a coin of the wallet's or at a watched swap lock
// not spent in a block: one statement prepared once and asked for many
// outpoints; no read is left open between questions.
class UnspentProbe {
 public:
  explicit UnspentProbe(Db& db) : db_(db) {}
  WalletResult<bool> unspent(const Hash32& txid, uint32_t vout);

 private:
  Db& db_;
  std::optional<Statement> st_;
};

}  // namespace tallwick::wallet_core::store::coins
