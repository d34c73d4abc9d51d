#include "components/wallet-core/ledger/sync.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/checked.h"
#include "components/common/clock.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/ledger/scan_block.h"
#include "components/wallet-core/ledger/source_errors.h"
#include "components/wallet-core/ledger/swap_rescan.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/ledger/sync_pending.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using K = WalletError::Kind;

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kFreshCatchUp = 301;
constexpr uint64_t kFreshBlockAge = 7'201;
// Rows of blocks whose filter missed are written together: one commit, and
// so one flush to disk, for up to this many blocks or this long.
constexpr std::size_t kRowBatch = 10'000;
constexpr auto kRowBatchAge = std::chrono::seconds(1);

using internal::bad_chain;
using internal::not_returned;
using internal::source_try;

int64_t capped(uint64_t v) { return static_cast<int64_t>(std::min(v, kMaxStored)); }

// The highest block row, as the pass follows it.
struct StoredTip {
  uint64_t height = 0;
  Hash32 id{};
  Hash32 filter_header{};
};

WalletResult<StoredTip> stored_tip(Wallet& w) {
  const store::StoredBlock b = TW_TRY(store::blocks::stored_tip(w.db()));
  return StoredTip{b.height, b.hash, b.filter_root};
}

Bytes outpoint_key(ByteView txid, uint32_t vout) {
  Bytes k(txid.begin(), txid.end());
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<uint8_t>(vout >> (8 * i)));
  return k;
}

// The parts of the watch items: locks first, outpoint keys second, each
// from the wallet's own rows and then from the swap watch.
WalletResult<std::vector<Bytes>> address_locks(Wallet& w) { return store::addresses::locks(w.db()); }
WalletResult<std::vector<Bytes>> swap_locks(Wallet& w) { return store::swaps::watched_locks(w.db()); }
std::vector<Bytes> outpoint_keys(const std::vector<std::pair<Bytes, uint32_t>>& ops) {
  std::vector<Bytes> keys;
  keys.reserve(ops.size());
  for (const auto& [txid, vout] : ops) keys.push_back(outpoint_key(txid, vout));
  return keys;
}
WalletResult<std::vector<Bytes>> unspent_keys(Wallet& w) {
  return outpoint_keys(TW_TRY(store::coins::unspent_outpoints(w.db())));
}
WalletResult<std::vector<Bytes>> unspent_swap_keys(Wallet& w) {
  return outpoint_keys(TW_TRY(store::swaps::unspent_outpoints(w.db())));
}

// The watch items of one pass, kept up to date from what each downloaded
// block touched instead of read again from every address and coin: the
// outpoints that block spent or created are looked up one by one. The locks
// are read again whole (there are few); when one of them went, the address
// repair may have dropped coins anywhere, so everything is read again.
class WatchList {
 public:
  explicit WatchList(Wallet& w) : w_(w), unspent_(w.db()) {}

  WalletResult<void> rebuild() {
    keys_.clear();
    index_.clear();
    for (const Bytes& k : TW_TRY(unspent_keys(w_))) add(k);
    for (const Bytes& k : TW_TRY(unspent_swap_keys(w_))) add(k);
    return read_locks();
  }

  WalletResult<void> after_block(const consensus::Block& block) {
    const std::vector<Bytes> before = std::move(locks_);
    TW_TRY(read_locks());
    std::unordered_set<std::string_view> now;
    for (const Bytes& l : locks_) now.insert(text_of(l));
    if (!std::all_of(before.begin(), before.end(), [&](const Bytes& l) { return now.contains(text_of(l)); }))
      return rebuild();
    for (const auto& tx : block.transactions) {
      for (const auto& in : tx.inputs) TW_TRY(refresh(in.prev.txid, in.prev.index));
      const consensus::Txid txid = consensus::tx::txid(tx);
      for (uint32_t j = 0; j < tx.outputs.size(); ++j) TW_TRY(refresh(txid, j));
    }
    return {};
  }

  std::span<const ByteView> items() {
    views_.clear();
    views_.reserve(locks_.size() + keys_.size());
    for (const Bytes& l : locks_) views_.emplace_back(l);
    for (const Key& k : keys_) views_.emplace_back(k);
    return views_;
  }

 private:
  using Key = ByteArray<36>;
  static std::string_view text_of(ByteView b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string_view>()(text_of(k)); }
  };

  WalletResult<void> read_locks() {
    locks_ = TW_TRY(address_locks(w_));
    for (Bytes& l : TW_TRY(swap_locks(w_))) locks_.push_back(std::move(l));
    return {};
  }

  void add(ByteView raw) {
    if (raw.size() != 36) return;
    Key k;
    std::copy(raw.begin(), raw.end(), k.begin());
    if (index_.emplace(k, keys_.size()).second) keys_.push_back(k);
  }
  void remove(ByteView raw) {
    Key k;
    std::copy(raw.begin(), raw.end(), k.begin());
    const auto it = index_.find(k);
    if (it == index_.end()) return;
    // The last key takes the place of the one that goes.
    const std::size_t at = it->second;
    index_.erase(it);
    if (at + 1 != keys_.size()) {
      keys_[at] = keys_.back();
      index_[keys_[at]] = at;
    }
    keys_.pop_back();
  }

  WalletResult<void> refresh(const Hash32& txid, uint32_t vout) {
    const bool unspent = TW_TRY(unspent_.unspent(txid, vout));
    const Bytes key = outpoint_key(txid, vout);
    if (unspent)
      add(key);
    else
      remove(key);
    return {};
  }

  Wallet& w_;
  std::vector<Bytes> locks_;
  // The outpoint keys side by side, with where each one is.
  std::vector<Key> keys_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  std::vector<ByteView> views_;
  store::coins::UnspentProbe unspent_;
};

// Rows of blocks whose filter missed, held until they are written together.
// The pass keeps the tip in memory meanwhile; every way out of the block
// loop writes them first.
class RowBatch {
 public:
  explicit RowBatch(Wallet& w) : w_(w) {}

  void add(uint64_t height, const Hash32& id, const Hash32& filter_root) {
    if (rows_.empty()) started_ = std::chrono::steady_clock::now();
    rows_.push_back({height, id, filter_root});
  }
  bool due() const {
    // The clock is read every few rows only.
    return rows_.size() >= kRowBatch ||
           (rows_.size() % 64 == 1 && std::chrono::steady_clock::now() - started_ >= kRowBatchAge);
  }

  WalletResult<void> flush() {
    if (rows_.empty()) return {};
    const std::vector<store::StoredBlock> rows = std::exchange(rows_, {});
    return store::in_batch(w_.db(), store::Batch::Start::Immediate,
                           [&] { return store::blocks::write_rows(w_.db(), rows, kKeptBlocks); });
  }

  // The rows held and a scanned block's own, inside the scan's transaction,
  // so that the block costs one commit. The rows stay held until the caller
  // says its transaction committed.
  WalletResult<void> write_with(uint64_t height, const Hash32& id, const Hash32& filter_root) {
    std::vector<store::StoredBlock> rows = rows_;
    rows.push_back({height, id, filter_root});
    return store::blocks::write_rows(w_.db(), rows, kKeptBlocks);
  }
  void committed() { rows_.clear(); }

 private:
  Wallet& w_;
  std::vector<store::StoredBlock> rows_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

struct ChainFollower::Pass {
  uint64_t now = 0;
  bool fresh = false;
  SyncProgress progress;
  bool walked_back = false;
  bool first_block = true;
  bool at_deadline = false;
};

uint64_t ChainFollower::now() const {
  if (wall_clock) return wall_clock();
  return common::unix_now();
}

WalletResult<SyncProgress> ChainFollower::apply_blocks(ChainSource& source,
                                                       std::optional<SteadyTime> deadline) {
  // A claim lock the wallet did not watch before (new, or back after it left
  // the claims list): its blocks are read again so its coins are found.
  if (const auto from = TW_TRY(w_.claim_rescan_from())) {
    TW_TRY(unwind_from(w_, std::max<uint64_t>(*from, 1)));
    TW_TRY(w_.clear_claim_rescan_from());
  }
  Pass pass;
  pass.now = now();
  pass.fresh = last_caught_up_ && saturating::sub(pass.now, *last_caught_up_) < kFreshCatchUp;
  // A chain that changes under the reader starts the call over, a few times
  // at most: a source that keeps answering inconsistently gets an error.
  for (int attempt = 0; attempt <= kMaxSyncRestarts; ++attempt) {
    pass.first_block = true;
    const bool finished = TW_TRY(run_pass(source, deadline, pass));
    if (finished) {
      if (pass.at_deadline) return pass.progress;
      return end_of_sync(source, pass.progress, pass.walked_back);
    }
  }
  return fail(bad_chain("headers do not link up; sync and try again"));
}

// True when the pass ended (at the tip, at the deadline or where the source
// has no more blocks); false when the chain changed under it.
WalletResult<bool> ChainFollower::run_pass(ChainSource& source, std::optional<SteadyTime> deadline,
                                           Pass& pass) {
  SyncProgress& p = pass.progress;
  StoredTip tip = TW_TRY(stored_tip(w_));

  // Walk back over blocks the source's chain no longer holds.
  uint64_t steps = 0;
  for (;;) {
    const auto id = TW_TRY(source_try(source.id_at(tip.height)));
    if (id && *id == tip.id) break;
    if (tip.height == 0) return fail(bad_chain("different genesis block"));
    TW_TRY(unwind_from(w_, tip.height));
    ++steps;
    ++p.unwound;
    tip = TW_TRY(stored_tip(w_));
  }
  if (steps > 0) {
    pass.walked_back = true;
    TW_TRY(w_.put_meta("reorg_unclocked", Bytes{0x01}));
    // The block at which the chains agree is fetched and scanned again too.
    TW_TRY(unwind_from(w_, tip.height + 1));
    if (tip.height > 0) TW_TRY(unwind_from(w_, tip.height));
  }

  const uint64_t target = TW_TRY(source_try(source.tip())).height;
  tip = TW_TRY(stored_tip(w_));
  WatchList watch(w_);
  TW_TRY(watch.rebuild());
  RowBatch rows(w_);

  auto loop = [&]() -> WalletResult<bool> {
    for (;;) {
      // The tip is the last row recorded, written or still in the batch.
      p.height = tip.height;
      if (tip.height >= target) {
        last_caught_up_ = pass.now;
        p.caught_up = true;
        return true;
      }
      if (deadline && !pass.first_block && std::chrono::steady_clock::now() >= *deadline) {
        // Ends without the end-of-sync steps.
        pass.at_deadline = true;
        return true;
      }
      const uint64_t h = tip.height + 1;
      const auto id = TW_TRY(source_try(source.id_at(h)));
      // No block above ours: the end-of-sync steps run, without counting as caught up.
      if (!id) return true;
      const auto info = TW_TRY(source_try(source.header_info(*id)));
      if (!info) return fail(not_returned("a block header"));
      const auto& header = info->header;
      if (consensus::block::block_id_with_proof_hash(header, info->proof_hash) != *id)
        return fail(bad_chain("header does not match its hash"));
      if (header.prev_id != tip.id) return false;
      pass.first_block = false;

      if (tip.height > 0 && TW_TRY(source_try(source.block_votes(tip.id)))) {
        // The child's votes cancel the stored tip's body; its row stays.
        TW_TRY(rows.flush());
        TW_TRY(unwind_height(w_, tip.height));
        TW_TRY(watch.rebuild());
      }

      const auto filter = TW_TRY(source_try(source.block_filter(*id)));
      if (!filter) return fail(not_returned("a block filter"));
      if (consensus::filter::chain_filter_header(consensus::filter::filter_id(*filter), tip.filter_header) !=
          header.filter_root)
        return fail(bad_chain("block filter does not match the header"));
      ++p.inspected;

      // Filters are keyed by the block's parent id.
      const auto items = watch.items();
      if (!items.empty() && consensus::filter::match_any(*filter, header.prev_id, items).value_or(false)) {
        const auto block = TW_TRY(source_try(source.block(*id)));
        if (!block) return fail(not_returned("a block"));
        if (!(block->header == header) || consensus::block::merkle_root(*block) != header.merkle_root)
          return fail(bad_chain("block does not match its header"));
        ++p.downloaded;
        const bool live = pass.fresh && saturating::sub(pass.now, header.time) < kFreshBlockAge;
        // The rows before it, the block's own and the stakes and addresses
        // it calls for go in the scan's transaction: the block is one
        // commit, and a cut before it leaves the block to be scanned again.
        TW_TRY(scan_block(w_, *block, h, live, pass.now, [&]() -> WalletResult<void> {
          TW_TRY(rows.write_with(h, *id, header.filter_root));
          TW_TRY(w_.note_own_stakes(block->transactions));
          return w_.top_up_addresses();
        }));
        rows.committed();
        TW_TRY(watch.after_block(*block));
        tip = StoredTip{h, *id, header.filter_root};
        continue;
      } else {
        const auto evidence = TW_TRY(source_try(source.block_part(*id)));
        if (!evidence.empty()) {
          TW_TRY(rows.flush());
          TW_TRY(record_evidence_burns(w_, evidence, h));
        }
      }

      rows.add(h, *id, header.filter_root);
      tip = StoredTip{h, *id, header.filter_root};
      if (rows.due()) TW_TRY(rows.flush());
    }
  }();
  // The rows read so far are kept whatever ended the loop, as if each had
  // been written on its own; an error of the loop wins over one of the write.
  auto written = rows.flush();
  if (!loop) return loop;
  TW_TRY(std::move(written));
  return loop;
}

WalletResult<SyncProgress> ChainFollower::end_of_sync(ChainSource& source, SyncProgress progress,
                                                      bool walked_back) {
  TW_TRY(rescan_swap_locks(w_, source));
  const StoredTip tip = TW_TRY(stored_tip(w_));
  if (const auto burned = TW_TRY(source_try(source.period_state(tip.id))))
    for (const auto& key : *burned) TW_TRY(record_burned_key(w_, key, tip.height));
  TW_TRY(sync_pending(w_, source, now()));
  TW_TRY(refresh_withdrawable(w_, source));

  // The chain clock; every failure here is left for the next sync.
  if (clock_) {
    if (const auto t = chain_time(w_, source); t && *t) {
      bool reorg = walked_back;
      if (!reorg) {
        auto flag = w_.meta_value("reorg_unclocked");
        reorg = flag && flag->has_value();
      }
      if (clock_->apply_chain_time(**t, reorg) && reorg) (void)w_.delete_meta("reorg_unclocked");
    }
  }
  progress.caught_up = true;
  return progress;
}

WalletResult<void> unwind_from(Wallet& w, uint64_t height) {
  // The plan notes may lose their heights.
  w.drop_plan_cache();
  return store::blocks::unwind_from(w.db(), height);
}

WalletResult<void> unwind_height(Wallet& w, uint64_t height) {
  w.drop_plan_cache();
  return store::blocks::unwind_height(w.db(), height);
}

WalletResult<std::vector<Bytes>> watch_items(Wallet& w) {
  std::vector<Bytes> items = TW_TRY(address_locks(w));
  auto append = [&](std::vector<Bytes> more) {
    items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(TW_TRY(unspent_keys(w)));
  append(TW_TRY(swap_locks(w)));
  append(TW_TRY(unspent_swap_keys(w)));
  return items;
}

bool filter_matches_any(const consensus::BlockFilter& filter, const consensus::BlockId& prev_id,
                        std::span<const Bytes> items) {
  if (items.empty()) return false;
  std::vector<ByteView> views(items.begin(), items.end());
  return consensus::filter::match_any(filter, prev_id, views).value_or(false);
}

WalletResult<std::optional<uint64_t>> chain_time(Wallet& w, ChainSource& source) {
  const auto ids = TW_TRY(store::blocks::recent_ids(w.db(), 11));
  std::vector<uint64_t> times;
  for (const auto& raw : ids) {
    if (raw.size() != 32) continue;
    consensus::BlockId id;
    std::copy(raw.begin(), raw.end(), id.begin());
    if (const auto info = TW_TRY(source_try(source.header_info(id)))) times.push_back(info->header.time);
  }
  if (times.empty()) return std::optional<uint64_t>{};
  std::sort(times.begin(), times.end());
  return std::optional<uint64_t>(times[times.size() / 2]);
}

WalletResult<void> refresh_withdrawable(Wallet& w, ChainSource& source) {
  const auto ops = TW_TRY(store::coins::unbonding_outpoints(w.db()));
  std::vector<store::coins::WithdrawableRow> rows;
  for (const auto& [txid, vout] : ops) {
    if (txid.size() != 32) continue;
    consensus::OutPoint outpoint;
    std::copy(txid.begin(), txid.end(), outpoint.txid.begin());
    outpoint.index = vout;
    const auto state = TW_TRY(source_try(source.coin(outpoint)));
    using C = chain_source::CoinState::Code;
    std::optional<int64_t> epoch;
    switch (state.code) {
      case C::Free:
        epoch = 0;
        break;
      case C::Epoch:
        epoch = capped(state.epoch);
        break;
      case C::Pending:
        epoch = -1;
        break;
      case C::Gone:
        epoch = -2;
        break;
      case C::CannotTell:
        break;
    }
    if (epoch) rows.push_back({txid, vout, *epoch});
  }
  return store::coins::replace_withdrawable(w.db(), std::move(rows));
}

}  // namespace tallwick::wallet_core::ledger
