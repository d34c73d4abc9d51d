/*
 * Brings the wallet's records of unconfirmed payments into line with the network's queue, which is
 * read once, before any write. One transaction goes through the wallet's own pending payments:
 * those still queued hold their coins, the rest are dropped. A second one stores swap secrets
 * found in the queue and renews the list of incoming payments. The two are separate, so an error
 * in the second does not take back the first.
 */
#include "components/wallet-core/ledger/sync_pending.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/checked.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/payment_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::Wallet;
using store::WalletError;
using store::WalletResult;

// Amounts and times are unsigned here while the records take int64_t; capping at this value before
// the cast keeps a huge one from turning negative.
constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

WalletResult<void> in_transaction(Wallet& w, const std::function<WalletResult<void>()>& body) {
  return store::in_batch(w.db(), store::Batch::Start::Immediate, body);
}

}  // namespace

WalletResult<void> sync_pending(Wallet& w, chain_source::ChainSource& source, uint64_t now) {
  auto queue = source.pending();
  if (!queue) return fail(WalletError::with_text(WalletError::Kind::Network, queue.error().text()));
  const int64_t tip = TW_TRY(store::blocks::top_height(w.db()));
  TW_TRY(store::payments::forget_settled_drops(w.db(), kDroppedSettledDepth, tip));

  // Holds pointers into queue, which must stay unchanged until the last loop is done. A txid
  // queued twice keeps its first entry.
  std::map<consensus::Txid, const consensus::Transaction*> by_txid;
  for (const auto& t : *queue) by_txid.emplace(consensus::tx::txid(t), &t);

  const auto unconfirmed = TW_TRY(store::payments::pending_ids(w.db()));
  if (!unconfirmed.empty()) {
    TW_TRY(in_transaction(w, [&]() -> WalletResult<void> {
      bool plans_dropped = false;
      for (const auto& raw : unconfirmed) {
        consensus::Txid id{};
        // A stored id of the wrong length leaves id all zero, so the length is tested again in the
        // lookup: such a row must not match a queued transaction and is dropped.
        if (raw.size() == id.size()) std::copy(raw.begin(), raw.end(), id.begin());
        if (auto it = by_txid.find(id); raw.size() == id.size() && it != by_txid.end()) {
          for (const auto& in : it->second->inputs)
            TW_TRY(store::coins::mark_spent_if_free(w.db(), raw, in.prev));
          continue;
        }
        // The network dropped it: its coins are free again, but remembered.
        const bool notes_went = TW_TRY(store::payments::drop_pending(w.db(), raw));
        plans_dropped = plans_dropped || notes_went;
        w.drop_plan_cache();
      }
      if (plans_dropped) store::repair_addresses_in_savepoint(w);
      return {};
    }));
  }

  return in_transaction(w, [&]() -> WalletResult<void> {
    // A claim seen in the queue already tells the swap's secret.
    for (const auto& t : *queue) TW_TRY(store_pending_swap_secrets(w.db(), t));
    TW_TRY(store::payments::begin_incoming_round(w.db()));
    for (const auto& [txid, t] : by_txid) {
      bool spends_ours = false;
      for (const auto& in : t->inputs) {
        if (TW_TRY(store::coins::is_own_money(w.db(), in.prev))) {
          spends_ours = true;
          break;
        }
      }
      // A transaction spending the wallet's money is its own payment; what it pays back is change,
      // not incoming money.
      if (spends_ours) continue;
      if (TW_TRY(store::payments::in_history(w.db(), txid))) continue;
      uint64_t amount = 0;
      for (const auto& out : t->outputs) {
        if (!TW_TRY(store::addresses::own_money(w.db(), out.lock))) continue;
        if (auto s = checked::add(amount, out.amount)) amount = *s;
      }
      if (amount == 0) continue;
      TW_TRY(store::payments::note_incoming(w.db(), txid, static_cast<int64_t>(std::min(amount, kMaxStored)),
                                            static_cast<int64_t>(std::min(now, kMaxStored))));
    }
    return store::payments::end_incoming_round(w.db());
  });
}

}  // namespace tallwick::wallet_core::ledger
