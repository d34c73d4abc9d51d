// The wallet's payment rows on wallet.db: the history of transactions that
// moved its money, incoming payments not yet in a block, the coins of
// payments the network dropped, and the user's names (address book, address
// labels, stake names) with the address rows they are shown with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store::payments {

// A history row as stored, with whether the transaction is a coinbase of ours.
struct HistoryRecord {
  Bytes txid;
  std::optional<int64_t> height;
  int64_t time = 0;
  int64_t received = 0;
  int64_t sent = 0;
  std::optional<int64_t> fee;
  bool coinbase = false;
  std::optional<std::string> label;
  std::optional<int64_t> moved;
  std::optional<Bytes> recipient;
};

// A payment of ours as it leaves the wallet (no height yet).
struct SentPayment {
  const consensus::Txid& txid;
  uint64_t time = 0;
  uint64_t received = 0;
  uint64_t sent = 0;
  std::optional<uint64_t> fee;
  std::optional<Hash32> recipient;
  std::optional<std::string> label;
  std::optional<uint64_t> moved;
};

// A transaction of a block as the scan sums it up.
struct BlockPayment {
  const consensus::Txid& txid;
  uint64_t height = 0;
  uint64_t time = 0;
  uint64_t received = 0;
  uint64_t sent = 0;
  std::optional<int64_t> fee;
  std::optional<std::string> label;
  std::optional<int64_t> moved;
};

// A coin of a payment the network dropped.
struct DroppedCoin {
  Bytes dropped;
  Bytes txid;
  uint32_t vout = 0;
};

// An incoming payment not yet in a block.
struct IncomingRecord {
  Bytes txid;
  int64_t amount = 0;
  int64_t first_seen = 0;
};

// History, newest first (pending first), at most `limit` rows.
WalletResult<std::vector<HistoryRecord>> history(Db& db, uint32_t limit);
WalletResult<std::optional<HistoryRecord>> history_of(Db& db, const consensus::Txid& txid);
WalletResult<bool> in_history(Db& db, ByteView txid);
// What left the wallet since `since`, inheritance moves aside.
WalletResult<int64_t> sent_since(Db& db, int64_t since);
// The confirmed payments to a recipient up to a time.
WalletResult<int64_t> confirmed_payments_to(Db& db, const Hash32& recipient, int64_t until);
// How many history rows name the recipient.
WalletResult<int64_t> payments_to(Db& db, const Hash32& recipient);
// Every recipient named in the history, once each.
WalletResult<std::vector<Bytes>> recipients(Db& db);
WalletResult<int64_t> pending_count(Db& db);
WalletResult<int64_t> pending_change(Db& db);
// Rewards and mined coins received since a time.
WalletResult<int64_t> reward_income_since(Db& db, int64_t since);
// The moved amount of a stake or unstake; none without a row.
WalletResult<std::optional<std::optional<int64_t>>> moved_of(Db& db, const consensus::Txid& txid);
// The ids of the payments not yet in a block.
WalletResult<std::vector<Bytes>> pending_ids(Db& db);

// A payment of ours: a row the scan already put in a block keeps its height,
// time and change.
WalletResult<void> record_sent(Db& db, const SentPayment& p);
// A block's transaction, over any row of it.
WalletResult<void> record_in_block(Db& db, const BlockPayment& p);
// The row of a coin the plan watch found, unless one is there.
WalletResult<void> record_inheritance(Db& db, const consensus::Txid& txid, uint64_t height, uint64_t time);

// The coins of dropped payments still free, grouped by payment; a group one
// of whose coins is spent again is left out.
WalletResult<std::vector<DroppedCoin>> dropped_coins(Db& db);
// Forgets dropped payments whose coins were spent at least `depth` blocks below `tip`.
WalletResult<void> forget_settled_drops(Db& db, int64_t depth, int64_t tip);
// The network dropped a pending payment of ours: its coins are free again
// but remembered, and its history and plan-note rows go. True when a plan
// note went.
WalletResult<bool> drop_pending(Db& db, ByteView txid);

// Incoming payments, newest first.
WalletResult<std::vector<IncomingRecord>> incoming(Db& db);
WalletResult<std::optional<IncomingRecord>> incoming_of(Db& db, const consensus::Txid& txid);
WalletResult<int64_t> incoming_total(Db& db);
// One look at the pending queue: the payments noted between begin and end
// are kept, every other incoming row goes.
WalletResult<void> begin_incoming_round(Db& db);
WalletResult<void> note_incoming(Db& db, const consensus::Txid& txid, int64_t amount, int64_t now);
WalletResult<void> end_incoming_round(Db& db);

// The address book, by name.
WalletResult<std::vector<std::pair<Bytes, std::string>>> contacts(Db& db);
WalletResult<bool> contact_exists(Db& db, const Hash32& lock);
WalletResult<int64_t> contact_count(Db& db);
WalletResult<std::vector<Bytes>> contact_locks(Db& db);
WalletResult<void> put_contact(Db& db, const Hash32& lock, const std::string& name);
WalletResult<void> remove_contact(Db& db, const Hash32& lock);

WalletResult<void> put_address_label(Db& db, const Hash32& lock, const std::string& label);
WalletResult<void> remove_address_label(Db& db, const Hash32& lock);

WalletResult<std::optional<std::string>> stake_name(Db& db, const std::string& stake);
WalletResult<void> put_stake_name(Db& db, const std::string& stake, const std::string& name);
WalletResult<void> remove_stake_name(Db& db, const std::string& stake);

}  // namespace tallwick::wallet_core::store::payments
