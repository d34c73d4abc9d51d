/*
 * Follows one lock through the chain block by block and later writes the coins it paid and their
 * spends to the wallet. The scan checks each header and filter against the anchor left by the
 * block before, and fetches a full block only when its filter matches the lock or a watched
 * outpoint. Everything found gathers in the PlanWatch, so a later call resumes from its height and
 * anchor. Recording reads that state without changing it, and is a separate step that needs a
 * wallet.
 */
#include "components/wallet-core/ledger/plan_watch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/wallet-core/ledger/source_errors.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/payment_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using K = store::WalletError::Kind;
using store::WalletError;

using internal::bad_chain;
using internal::not_returned;
using internal::source_try;

// The id at a height and its header, the id checked against the header.
WalletResult<std::pair<consensus::BlockId, consensus::BlockHeader>> header_at(
    chain_source::ChainSource& source, uint64_t height, const char* mismatch) {
  const auto id = TW_TRY(source_try(source.id_at(height)));
  if (!id) return fail(not_returned("a block hash"));
  const auto info = TW_TRY(source_try(source.header_info(*id)));
  if (!info) return fail(not_returned("a block header"));
  if (consensus::block::block_id_with_proof_hash(info->header, info->proof_hash) != *id)
    return fail(bad_chain(mismatch));
  return std::pair<consensus::BlockId, consensus::BlockHeader>(*id, info->header);
}

// The lock catches new payments and the outpoints catch spends, so this must run again whenever
// the outpoint set changes or later filters are tested against a stale list.
void rebuild_items(PlanWatch& w) {
  w.items.clear();
  w.items.emplace_back(w.lock.begin(), w.lock.end());
  for (const auto& k : w.outpoints) w.items.emplace_back(k.begin(), k.end());
}

// Transactions are taken in block order and a paid output is watched at once, so a spend later in
// the same block is still seen. With two coins watched, a transaction that spends one and returns
// change to the lock leaves two: the other coin and the change.
void collect(PlanWatch& w, const consensus::Block& block, uint64_t height) {
  for (const auto& t : block.transactions) {
    WatchedTx found;
    for (const auto& in : t.inputs) {
      const OutpointKey k = outpoint_key(in.prev.txid, in.prev.index);
      // Erasing is also the test: it returns 1 only for a watched outpoint, so a spend is reported
      // once.
      if (w.outpoints.erase(k)) found.spent.push_back(k);
    }
    for (uint32_t j = 0; j < t.outputs.size(); ++j)
      if (t.outputs[j].lock == w.lock) found.paid.emplace_back(j, t.outputs[j]);
    if (found.spent.empty() && found.paid.empty()) continue;
    found.txid = consensus::tx::txid(t);
    for (const auto& [j, out] : found.paid) w.outpoints.insert(outpoint_key(found.txid, j));
    rebuild_items(w);
    found.height = height;
    found.time = block.header.time;
    found.coinbase = t.inputs.empty();
    w.found.push_back(std::move(found));
  }
}

}  // namespace

// Index 258 becomes the bytes 2, 1, 0, 0 after the txid.
OutpointKey outpoint_key(const consensus::Txid& txid, uint32_t index) {
  OutpointKey k{};
  std::memcpy(k.data(), txid.data(), 32);
  for (int i = 0; i < 4; ++i) k[32 + i] = static_cast<uint8_t>(index >> (8 * i));
  return k;
}

WalletResult<void> watch_scan(PlanWatch& w, chain_source::ChainSource& source, uint64_t last,
                              uint64_t bound) {
  if (w.height >= last) return {};
  if (!w.anchor) {
    // The start is taken on trust, as the wallet's own first block is.
    const auto [id, header] = TW_TRY(header_at(source, w.height, "header does not match its hash"));
    w.anchor = WatchAnchor{id, header.filter_root};
  }
  for (uint64_t h = w.height + 1; h <= last; ++h) {
    const auto [id, header] = TW_TRY(header_at(source, h, "headers do not link up; sync and try again"));
    if (header.prev_id != w.anchor->id) return fail(bad_chain("headers do not link up; sync and try again"));
    const auto filter = TW_TRY(source_try(source.block_filter(id)));
    if (!filter) return fail(not_returned("a block filter"));
    // A header's filter_root commits to its own filter and the previous root, so the anchor must
    // come from the block directly below.
    if (consensus::filter::chain_filter_header(consensus::filter::filter_id(*filter),
                                               w.anchor->filter_header) != header.filter_root)
      return fail(bad_chain("block filter does not match the header"));
    if (filter_matches_any(*filter, header.prev_id, w.items)) {
      bool cancelled = false;
      // With bound 10, block 9 is asked about, while a match in block 10 is collected without
      // asking and leaves last_match alone.
      if (h < bound) {
        cancelled = TW_TRY(source_try(source.block_votes(id)));
        w.last_match = WatchedBlock{id, h, cancelled};
      }
      if (!cancelled) {
        const auto block = TW_TRY(source_try(source.block(id)));
        if (!block) return fail(not_returned("a block"));
        // The merkle root ties the transactions to the header already checked.
        if (!(block->header == header) || consensus::block::merkle_root(*block) != header.merkle_root)
          return fail(bad_chain("block does not match its header"));
        collect(w, *block, h);
      }
    }
    // Moves on for unmatched and cancelled blocks too, but not after an error, so a retry starts
    // again at the failed height.
    w.anchor = WatchAnchor{id, header.filter_root};
    w.height = h;
  }
  return {};
}

WalletResult<void> record_watched_coins(Wallet& w, const PlanWatch& watch) {
  // The coins, their spends and the history rows are one commit.
  return store::in_batch(w.db(), store::Batch::Start::Immediate, [&]() -> WalletResult<void> {
    for (const auto& t : watch.found) {
      for (const auto& k : t.spent) {
        Hash32 txid;
        std::memcpy(txid.data(), k.data(), 32);
        // Undoes the little-endian packing of outpoint_key.
        const uint32_t vout =
            uint32_t{k[32]} | uint32_t{k[33]} << 8 | uint32_t{k[34]} << 16 | uint32_t{k[35]} << 24;
        TW_TRY(store::coins::mark_spent_at(w.db(), t.txid, t.height, consensus::OutPoint{txid, vout}));
      }
      for (const auto& [j, out] : t.paid)
        TW_TRY(store::coins::add_if_absent(w.db(), {t.txid, j, out, t.height, t.coinbase, false}));
      TW_TRY(store::payments::record_inheritance(w.db(), t.txid, t.height, t.time));
    }
    // Outside the loop, so the lock is marked even when nothing was found.
    TW_TRY(store::addresses::mark_used(w.db(), watch.lock));
    return {};
  });
}

}  // namespace tallwick::wallet_core::ledger
