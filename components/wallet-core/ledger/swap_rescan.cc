/*
 * Reads a range of blocks again from a chain source to find swap coins and their spends that the
 * wallet's scan missed. The work has two phases: a loop from the stored start height to the
 * wallet's tip checks each header, filter and fetched block and keeps the matching blocks in
 * memory, then one batch records their coins and deletes the start height. An error in the first
 * phase returns before any write, so the stored height stays and the next call starts over. The
 * list of filter items grows during the loop, which is how a later spend of a coin just found is
 * matched.
 */
#include "components/wallet-core/ledger/swap_rescan.h"

#include <algorithm>
#include <set>

#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/wallet-core/ledger/source_errors.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using chain_source::ChainSource;
using chain_source::HeaderInfo;
using consensus::Block;
using consensus::BlockHeader;
using consensus::BlockId;

using internal::bad_chain;

// Folds two failures into one result: the source's own error, and an answer that holds nothing,
// which is reported with `what` as the missing thing.
template <class T>
WalletResult<T> asked(chain_source::SourceResult<std::optional<T>> r, const char* what) {
  if (!r) return fail(WalletError::from(r.error()));
  if (!*r) return fail(internal::not_returned(what));
  return std::move(**r);
}

// Bytes of any length but 32 give the all-zero hash, not an error; callers that must tell the two
// apart check the size first.
Hash32 hash_of(const Bytes& b) {
  Hash32 h{};
  if (b.size() == 32) std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// The header the source gave, tied to the id asked for. The id of a header
// with a merged-mining proof can't be worked out from the header alone; such a
// block is fetched whole and its header taken from it.
WalletResult<BlockHeader> checked_header(ChainSource& source, const BlockId& id, const HeaderInfo& info,
                                         const char* mismatch) {
  if (consensus::block::block_id(info.header, consensus::PowProof::native()) == id) return info.header;
  const Block b = TW_TRY(asked(source.block(id), "a block"));
  if (b.id() != id || b.header != info.header) return fail(bad_chain(mismatch));
  return info.header;
}

}  // namespace

// The index bytes go lowest first, so output 258 ends its item in 02 01 00 00. rescan_swap_locks
// builds its own outpoint items the same way, and the two must stay alike or spends stop matching.
WalletResult<std::vector<Bytes>> swap_filter_items(Db& db) {
  std::vector<Bytes> items = TW_TRY(store::swaps::watched_locks(db));
  for (const auto& [txid, vout] : TW_TRY(store::swaps::unspent_outpoints(db))) {
    Bytes b = txid;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(vout >> (8 * i)));
    items.push_back(std::move(b));
  }
  return items;
}

WalletResult<void> rescan_swap_locks(Wallet& w, ChainSource& source) {
  const std::optional<Bytes> stored = TW_TRY(w.meta_value("swap_rescan_from"));
  if (!stored || stored->size() != 8) return {};
  uint64_t from = 0;
  for (int i = 7; i >= 0; --i) from = from << 8 | (*stored)[i];
  // The loop needs the block before the first one as its anchor, so a start of 0 becomes 1 and
  // block 0 is the anchor.
  from = std::max<uint64_t>(from, 1);
  const uint64_t tip = TW_TRY(w.tip());
  // Nothing at or below the tip is left to read again, so the key goes without a question to the
  // source.
  if (from > tip) return w.delete_meta("swap_rescan_from");
  const auto stored_tip = TW_TRY(store::blocks::id_at(w.db(), tip));
  if (!stored_tip) return fail(WalletError::from(store::DbError(store::DbError::Kind::NoRows)));
  const BlockId tip_id = hash_of(*stored_tip);

  std::set<Hash32> watched;
  for (const Bytes& l : TW_TRY(store::swaps::watched_locks(w.db())))
    if (l.size() == 32) watched.insert(hash_of(l));
  std::vector<Bytes> items = TW_TRY(swap_filter_items(w.db()));

  // The anchor gives the first header its parent id and the first filter its previous filter
  // header. Each header names its parent, so the comparison with the wallet's tip after the loop
  // ties the anchor to the wallet's chain too.
  BlockId prev_id = TW_TRY(asked(source.id_at(from - 1), "a block hash"));
  const HeaderInfo anchor = TW_TRY(asked(source.header_info(prev_id), "a block header"));
  Hash32 prev_filter =
      TW_TRY(checked_header(source, prev_id, anchor, "header does not match its hash")).filter_root;

  std::vector<std::pair<Block, uint64_t>> kept;
  for (uint64_t h = from; h <= tip; ++h) {
    const BlockId id = TW_TRY(asked(source.id_at(h), "a block hash"));
    const HeaderInfo info = TW_TRY(asked(source.header_info(id), "a block header"));
    const BlockHeader header =
        TW_TRY(checked_header(source, id, info, "headers do not link up; sync and try again"));
    if (header.prev_id != prev_id) return fail(bad_chain("headers do not link up; sync and try again"));
    const consensus::BlockFilter f = TW_TRY(asked(source.block_filter(id), "a block filter"));
    // The header commits to a chain of filters: this filter's id joined with the previous filter
    // header must give filter_root. A filter altered to hide a match fails here.
    if (consensus::filter::chain_filter_header(consensus::filter::filter_id(f), prev_filter) !=
        header.filter_root)
      return fail(bad_chain("block filter does not match the header"));
    // Built anew for each block because items may have grown, and may have moved its storage,
    // since the last one.
    std::vector<ByteView> views(items.begin(), items.end());
    // A filter that can't be read is fetched whole rather than skipped.
    const bool matches = consensus::filter::match_any(f, header.prev_id, views).value_or(true);
    if (matches && !items.empty()) {
      bool cancelled = false;
      // A block's body can be cancelled by the votes in its child. The tip has no child yet, so
      // its votes aren't asked for and its body counts.
      if (h < tip) {
        auto votes = source.block_votes(id);
        if (!votes) return fail(WalletError::from(votes.error()));
        cancelled = *votes;
      }
      if (!cancelled) {
        Block b = TW_TRY(asked(source.block(id), "a block"));
        if (b.header != header || b.id() != id || consensus::block::merkle_root(b) != header.merkle_root)
          return fail(bad_chain("block does not match its header"));
        for (const auto& t : b.transactions) {
          const Hash32 txid = tx::txid(t);
          for (uint32_t j = 0; j < t.outputs.size(); ++j) {
            // A coin paid here may be spent in a later block whose filter matches only on the
            // outpoint. If it is paid at 100 and refunded at 130, the item added at 100 is what
            // makes block 130 match.
            if (!watched.contains(t.outputs[j].lock)) continue;
            Bytes op(txid.begin(), txid.end());
            for (int i = 0; i < 4; ++i) op.push_back(uint8_t(j >> (8 * i)));
            items.push_back(std::move(op));
          }
        }
        kept.emplace_back(std::move(b), h);
      }
    }
    prev_id = id;
    prev_filter = header.filter_root;
  }
  // The source may follow another branch or have changed midway. Ending on the wallet's own tip id
  // proves the range read is the chain the wallet has scanned.
  if (prev_id != tip_id) return fail(bad_chain("the chain changed while reading swap locks; sync again"));

  // The coins found and the end of the rescan are one commit.
  Db& db = w.db();
  return store::in_batch(db, store::Batch::Start::Deferred, [&]() -> WalletResult<void> {
    // Blocks were kept in rising height, so a coin is handed over before a spend of it in a later
    // block.
    for (const auto& [b, h] : kept)
      for (const auto& t : b.transactions) TW_TRY(record_swap_coins(db, t, tx::txid(t), h));
    return store::delete_meta(db, "swap_rescan_from");
  });
}

}  // namespace tallwick::wallet_core::ledger
