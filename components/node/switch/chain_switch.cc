#include "components/node/switch/chain_switch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "base/checked.h"
#include "components/common/clock.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/stake_root.h"
#include "components/consensus/stake/vote.h"
#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using consensus::Block;
using consensus::BlockRuleError;
using consensus::Coin;
using consensus::StakeEntry;
using consensus::StakeSet;

// In-memory state derived from the store, keyed by block id and never
// invalidated: a block's derived state depends only on the chain up to it.
// A map that forgets its oldest entries past a bound; what it forgets is
// read or replayed again from the store.
template <class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t bound) : bound_(bound) {}
  const V* find(const BlockId& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  void put(const BlockId& id, V v) {
    if (map_.insert_or_assign(id, std::move(v)).second) order_.push_back(id);
    while (map_.size() > bound_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::size_t bound_;
  std::map<BlockId, V> map_;
  std::deque<BlockId> order_;
};

struct ConnectCaches {
  ChainFinality ffg;
  BoundedCache<std::shared_ptr<const consensus::PowHistory>> histories{4096};
  std::optional<std::pair<BlockId, StakeSet>> tip_stakes;
  std::set<BlockId> examined_forks;
};

struct ChainMover {
  static ConnectCaches& caches(Chain& c) {
    if (!c.connect_caches_) c.connect_caches_ = std::make_shared<ConnectCaches>();
    return *c.connect_caches_;
  }
  static void count_connect(Chain& c) { ++c.connect_count_; }
  static std::unique_ptr<ChainDb> swap_store(Chain& c, std::unique_ptr<ChainDb> store) {
    std::swap(c.store_, store);
    return store;
  }
  static void set_conflict(Chain& c, std::optional<ConflictRecord> r) { c.conflict_ = std::move(r); }
  static void set_final_epoch(Chain& c, uint64_t e) { c.recorded_final_epoch_ = e; }
  static void install(Chain& c, const SwitchPlan& plan, uint64_t final_epoch, const FundTotals& funds,
                      bool funds_known) {
    c.recorded_final_epoch_ = std::max(c.recorded_final_epoch_, final_epoch);
    c.active_.resize(plan.fork_height + 1);
    c.active_.insert(c.active_.end(), plan.connected.begin(), plan.connected.end());
    c.issued_ = plan.issued;
    c.reserve_ = plan.reserve;
    c.fund_totals_ = funds;
    c.fund_totals_known_ = funds_known;
  }
};

ChainFinality& finality_of(Chain& chain) { return ChainMover::caches(chain).ffg; }

namespace {

Bytes id_key(const BlockId& id) { return Bytes(id.begin(), id.end()); }

bool is_rule(const BlockError& e) {
  return e.kind == BlockError::Kind::Rule || e.kind == BlockError::Kind::InvalidParent;
}

void insert_stake(StakeSet& set, StakeEntry e) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), e.outpoint,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  if (it != set.entries.end() && it->outpoint == e.outpoint)
    *it = std::move(e);
  else
    set.entries.insert(it, std::move(e));
}

void erase_stake(StakeSet& set, const OutPoint& op) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), op,
                             [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
  if (it != set.entries.end() && it->outpoint == op) set.entries.erase(it);
}

// The stake set at the tip, from the "stakes" family the first time.
ChainResult<StakeSet> tip_stakes(Chain& chain) {
  ConnectCaches& cc = ChainMover::caches(chain);
  if (cc.tip_stakes && cc.tip_stakes->first == chain.tip()) return cc.tip_stakes->second;
  StakeSet set;
  set.snapshot = true;
  set.entries = TW_TRY(chain.load_stakes());
  std::sort(set.entries.begin(), set.entries.end(),
            [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  cc.tip_stakes = std::make_pair(chain.tip(), set);
  return set;
}

// The proof-of-work history after an indexed block, replayed from the
// nearest cached ancestor. Genesis's algorithm is never counted.
ChainResult<std::shared_ptr<const consensus::PowHistory>> history_after(Chain& chain, const BlockId& id) {
  ConnectCaches& cc = ChainMover::caches(chain);
  std::vector<std::pair<BlockId, const IndexEntry*>> path;
  BlockId at = id;
  std::shared_ptr<const consensus::PowHistory> base;
  for (;;) {
    if (const auto* hit = cc.histories.find(at)) {
      base = *hit;
      break;
    }
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kMissingAncestor)));
    path.emplace_back(at, e);
    if (e->height == 0) break;
    at = e->parent();
  }
  consensus::PowHistory h = base ? *base : consensus::PowHistory{};
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const IndexEntry& e = *it->second;
    if (e.height == 0) {
      h.next_height = 1;
    } else {
      Hash32 seed{};
      if (e.header.algo == consensus::Algo::RandomX)
        seed = TW_TRY(randomx_chain_seed(chain, e.header.prev_id));
      auto r = h.push_header(e.header, e.height, seed);
      if (!r) return fail(BlockError::of(std::move(r).error()));
    }
    auto p = std::make_shared<const consensus::PowHistory>(h);
    cc.histories.put(it->first, p);
    base = p;
  }
  return base;
}

// Times of up to 11 blocks through `id`, oldest first.
std::vector<uint64_t> recent_times(const Chain& chain, const BlockId& id) {
  std::vector<uint64_t> t;
  const IndexEntry* e = chain.index_entry(id);
  while (e && t.size() < 11) {
    t.push_back(e->header.time);
    e = e->height == 0 ? nullptr : chain.index_entry(e->parent());
  }
  std::reverse(t.begin(), t.end());
  return t;
}

// The seed a child's voters are drawn from; zero for genesis.
Hash32 seed_of(const IndexEntry& e) { return e.height == 0 ? Hash32{} : e.work_hash; }

using deleg::registry_state;

// The chain state at the plan's position as the consensus rules read it:
// the overlays first, then the store.
class PlanReads final : public consensus::CoinSource,
                        public consensus::StakeSource,
                        public consensus::RegistrySource,
                        public consensus::FinalitySource {
 public:
  // `voters`: the set the block's votes on `parent` are checked against;
  // `registry` the registry the block's records meet.
  PlanReads(Chain& chain, SwitchPlan& plan, const BlockId& parent_id, const IndexEntry& parent,
            FfgRecordPtr parent_ffg, std::shared_ptr<const StakeSet> voters,
            const deleg::RegistryOverlay& registry)
      : chain_(chain),
        plan_(plan),
        parent_id_(parent_id),
        parent_(parent),
        parent_ffg_(std::move(parent_ffg)),
        voters_(std::move(voters)),
        scratch_(),
        view_(chain.store(), scratch_) {
    scratch_ = registry;
  }

  consensus::ChainReads reads() const { return {*this, *this, *this, *this}; }
  const std::optional<BlockError>& error() const { return error_; }
  deleg::RegistryView& view() { return view_; }

  const Coin* find_coin(const OutPoint& op) const override {
    if (auto it = coins_.find(op); it != coins_.end()) return &it->second;
    if (auto it = plan_.coins.find(op); it != plan_.coins.end()) {
      if (!it->second) return nullptr;
      return &coins_.emplace(op, it->second->coin()).first->second;
    }
    auto v = chain_.store().get(cf::kUtxo, outpoint_key(op));
    if (!v) {
      note(BlockError::storage(std::move(v).error()));
      return nullptr;
    }
    if (!*v) return nullptr;
    auto c = decode_coin_value(**v);
    if (!c) {
      note(BlockError::of(c.error()));
      return nullptr;
    }
    return &coins_.emplace(op, c->coin()).first->second;
  }

  const StakeSet& stakes() const override { return plan_.stakes; }

  StakeSet voters(uint64_t) const override { return *voters_; }
  // Read only for a block that carries records.
  const StakeSet& governing(uint64_t height) const override {
    static const StakeSet kNone;
    if (!governing_) {
      auto set = governing_voters(chain_, parent_id_, height, plan_.pending);
      if (!set) {
        note(std::move(set).error());
        return kNone;
      }
      governing_ = std::move(*set);
    }
    return *governing_;
  }

  consensus::RegistryMeta registry_counter() const override { return view_.registry_counter(); }
  std::optional<consensus::ServiceNodeEntry> service_node(const Key33& key) const override {
    return view_.service_node(key);
  }
  std::optional<uint32_t> tombstone(const Key33& key) const override { return view_.tombstone(key); }
  std::optional<consensus::PendingDelegation> pending_entry(const OutPoint& stake) const override {
    return view_.pending_entry(stake);
  }
  const consensus::DelegationWeights& weights() const override {
    if (!weights_) weights_ = view_.delegation_totals(plan_.stakes.entries);
    return *weights_;
  }
  std::pair<Hash32, uint32_t> root_after(const consensus::RegistryChanges& changes) const override {
    return consensus::delegation::registry_root(
        consensus::delegation::registry_summary(state_after(changes)));
  }
  consensus::DelegationState state_after(const consensus::RegistryChanges& changes) const {
    consensus::DelegationState state = registry_state(view_);
    for (const auto& [k, v] : changes.nodes) state.set_entry(k, v);
    for (const auto& [k, v] : changes.pending) state.set_pending(k, v);
    return state;
  }

  std::optional<BlockId> ancestor_at(uint64_t height) const override {
    if (height > parent_.height) return std::nullopt;
    if (height <= plan_.fork_height) return chain_.active()[height];
    const uint64_t j = height - plan_.fork_height - 1;
    if (j < plan_.connected.size()) return plan_.connected[j];
    return std::nullopt;
  }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override {
    auto id = ancestor_at(height);
    if (!id) return std::nullopt;
    const IndexEntry* e = chain_.index_entry(*id);
    if (!e) return std::nullopt;
    return seed_of(*e);
  }
  const consensus::FfgState& state() const override { return parent_ffg_->state; }
  const consensus::FfgDiff& parent_diff() const override { return parent_ffg_->diff; }
  std::span<const consensus::FfgBurn> parent_burns() const override { return parent_ffg_->burns; }

 private:
  void note(BlockError e) const {
    if (!error_) error_ = std::move(e);
  }

  Chain& chain_;
  SwitchPlan& plan_;
  const BlockId parent_id_;
  const IndexEntry& parent_;
  FfgRecordPtr parent_ffg_;
  std::shared_ptr<const StakeSet> voters_;
  mutable std::shared_ptr<const StakeSet> governing_;
  deleg::RegistryOverlay scratch_;
  mutable deleg::RegistryView view_;
  mutable std::map<OutPoint, Coin> coins_;
  mutable std::optional<consensus::DelegationWeights> weights_;
  mutable std::optional<BlockError> error_;
};

// The voter set that votes about the block at (id, height) are checked
// against: the snapshot that governs its height, empty while voting is off.
ChainResult<std::shared_ptr<const StakeSet>> voting_set(Chain& chain, const PendingOverlay& pending,
                                                        const BlockId& id, uint64_t height) {
  const auto snap = consensus::stake::voting_snapshot_height(height, chain.params());
  return voter_snapshot(chain, id, height, snap.active, snap.snapshot_height, pending);
}

ChainResult<std::shared_ptr<const BlockUndo>> undo_record(Chain& chain, const SwitchPlan& plan,
                                                          const BlockId& id) {
  return chain::undo_record(chain, plan.pending, id);
}

ChainResult<FfgRecordPtr> record_in(Chain& chain, const PendingOverlay* pending, const BlockId& id) {
  return ffg_record_at(chain, id, pending ? *pending : PendingOverlay{});
}

ChainResult<ServeCounts> served_counts(Chain& chain, const SwitchPlan& plan, const BlockId& id) {
  if (auto it = plan.counts.find(id); it != plan.counts.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kServe, serve::key(serve::kCounts, id))));
  if (!v) return ServeCounts{};
  return decoded(ServeCounts::decode(*v));
}

// Stake pages older than the window light clients are served from go
// when a later period starts; transaction pages stay.
ChainResult<void> prune_stake_pages(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h) {
  const auto g = pruned_page_height(h, chain.params());
  if (!g) return {};
  BlockId at = id;
  for (uint64_t height = h; height > *g; --height) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    at = e->parent();
  }
  ServeCounts counts = TW_TRY(served_counts(chain, plan, at));
  for (uint64_t i = 0; i < counts.stake_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kStakePage, at, static_cast<uint32_t>(i))));
  counts.stake_pages = 0;
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, at), counts.encoded()));
  plan.counts[at] = counts;
  return {};
}

// Takes a block's stakes and registry changes back. A cancelled block keeps
// its consensus step and its burns: only its records' changes go.
void take_back_stakes(const Block& block, const BlockUndo& undo, StakeSet& stakes,
                      deleg::RegistryOverlay& registry, bool cancelled = false) {
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) erase_stake(stakes, OutPoint{txid, k});
  }
  for (auto it = undo.spent.rbegin(); it != undo.spent.rend(); ++it)
    if (const auto* s = it->coin.output.kind.get<consensus::OutputKind::Stake>())
      insert_stake(stakes, consensus::stake::entry_of(it->outpoint, it->coin.output, *s, it->coin.height));
  if (cancelled) {
    undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
    undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
    return;
  }
  // Burned stakes of other blocks come back; those the block made stay gone.
  for (const BurnedCoin& b : undo.burned)
    if (const auto* s = b.coin.output.kind.get<consensus::OutputKind::Stake>(); s && !b.flag)
      insert_stake(stakes, consensus::stake::entry_of(b.outpoint, b.coin.output, *s, b.coin.height));
  undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
  undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
  undo.consensus_diff.apply(registry, deleg::RegistryDiff::Direction::Backward);
}

// Puts a cancelled block's stakes and registry changes forward again; its
// consensus step never went.
void put_forward_stakes(const Block& block, const BlockUndo& undo, uint64_t h, StakeSet& stakes,
                        deleg::RegistryOverlay& registry) {
  for (const SpentCoin& s : undo.spent) erase_stake(stakes, s.outpoint);
  std::set<OutPoint> spent_within;
  for (const auto& t : block.transactions)
    for (const auto& in : t.inputs) spent_within.insert(in.prev);
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k)
      if (const auto* s = t.outputs[k].kind.get<consensus::OutputKind::Stake>();
          s && !spent_within.contains(OutPoint{txid, k}))
        insert_stake(stakes, consensus::stake::entry_of(OutPoint{txid, k}, t.outputs[k], *s, h));
  }
  for (const BurnedCoin& b : undo.burned)
    if (b.flag) erase_stake(stakes, b.outpoint);
  undo.records_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
  undo.burns_diff.apply(registry, deleg::RegistryDiff::Direction::Forward);
}

// A block whose votes cancel its parent takes the parent's body back: the
// coins it spent come back, the coins it made go, its stake and registry
// changes are undone and the units it minted return to the reserve.
ChainResult<void> take_back_parent(SwitchPlan& plan, const Block& parent, const BlockUndo& undo) {
  for (auto it = undo.spent.rbegin(); it != undo.spent.rend(); ++it) plan.coins[it->outpoint] = it->coin;
  for (const auto& t : parent.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) plan.coins[OutPoint{txid, k}] = std::nullopt;
  }
  take_back_stakes(parent, undo, plan.stakes, plan.registry, true);
  if (__builtin_add_overflow(plan.reserve, undo.minted, &plan.reserve))
    return fail(BlockError::corrupt("staking reserve overflow"));
  if (plan.issued < undo.minted) return fail(BlockError::corrupt("supply totals underflow"));
  plan.issued -= undo.minted;
  return {};
}

// Disconnecting the block that cancelled `parent` (at height h) makes the
// parent's transactions take effect again, checked once more against the
// coins the plan holds.
ChainResult<void> restore_parent(Chain& chain, SwitchPlan& plan, const Block& parent, const BlockUndo& undo,
                                 uint64_t h) {
  const consensus::Params& p = chain.params();
  consensus::CoinView view;
  std::vector<OutPoint> gathered;
  for (std::size_t i = 1; i < parent.transactions.size(); ++i)
    for (const auto& in : parent.transactions[i].inputs) {
      if (view.contains(in.prev)) continue;
      std::optional<CoinEntry> coin;
      if (auto it = plan.coins.find(in.prev); it != plan.coins.end()) {
        coin = it->second;
      } else {
        auto v = TW_TRY(stored(chain.store().get(cf::kUtxo, outpoint_key(in.prev))));
        if (v) coin = TW_TRY(decoded(decode_coin_value(*v)));
      }
      if (!coin) continue;
      view.emplace(in.prev, coin->coin());
      gathered.push_back(in.prev);
    }
  auto restoring = [](const BlockRuleError& e) {
    return fail(BlockError::corrupt("restoring a cancelled block: " + e.text()));
  };
  if (parent.transactions.empty() || !parent.transactions.front().inputs.empty())
    return restoring(BlockRuleError::of(BlockRuleError::Kind::MissingCoinbase));
  for (std::size_t i = 1; i < parent.transactions.size(); ++i) {
    const auto& t = parent.transactions[i];
    const consensus::Txid txid = consensus::tx::txid(t);
    const consensus::CoinViewSource source(view);
    if (auto r = consensus::validate::check_tx_in_block(t, txid, i, source, h, p); !r)
      return restoring(r.error());
    for (const auto& in : t.inputs) view.erase(in.prev);
    for (uint32_t k = 0; k < t.outputs.size(); ++k)
      if (t.outputs[k].amount != 0) view.insert_or_assign(OutPoint{txid, k}, Coin{t.outputs[k], h, false});
  }
  const auto& cb = parent.transactions.front();
  const consensus::Txid cb_id = consensus::tx::txid(cb);
  for (uint32_t k = 0; k < cb.outputs.size(); ++k)
    if (cb.outputs[k].amount != 0) view.insert_or_assign(OutPoint{cb_id, k}, Coin{cb.outputs[k], h, true});
  for (const OutPoint& op : gathered) plan.coins[op] = std::nullopt;
  for (const auto& [op, coin] : view) plan.coins[op] = CoinEntry::of(coin);
  // Stakes it made and burned itself are burned again.
  for (const BurnedCoin& b : undo.burned)
    if (b.flag) plan.coins[b.outpoint] = std::nullopt;
  put_forward_stakes(parent, undo, h, plan.stakes, plan.registry);
  if (__builtin_add_overflow(plan.issued, undo.minted, &plan.issued) || plan.reserve < undo.minted)
    return fail(BlockError::corrupt("supply totals underflow"));
  plan.reserve -= undo.minted;
  plan.applied.push_back(parent);
  return {};
}

ChainResult<void> disconnect_one(Chain& chain, SwitchPlan& plan, uint64_t height);
ChainResult<BlockConsensusChange> consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                   uint64_t h, consensus::PowCheckContext* pow);

// Disconnecting the block at height h, whose connection pruned the stake
// pages of an older period, builds those pages again: that period's first
// block worked out once more over the chain taken back to its parent.
ChainResult<void> restore_pruned_pages(Chain& chain, SwitchPlan& plan, uint64_t h) {
  const auto g = pruned_page_height(h, chain.params());
  if (!g || *g == 0) return {};
  const BlockId a = chain.active()[*g];
  auto summary_value = TW_TRY(stored(chain.store().get(cf::kMeta, meta::key(meta::kStakeRootPrefix, a))));
  if (!summary_value) return {};
  SwitchPlan back;
  back.fork_height = *g - 1;
  back.issued = chain.issued();
  back.reserve = chain.reserve();
  back.stakes = TW_TRY(tip_stakes(chain));
  back.rebuild_pages = false;
  for (uint64_t at = chain.tip_height(); at >= *g; --at) TW_TRY(disconnect_one(chain, back, at));
  const Block block = TW_TRY(load_indexed(chain, a));
  const BlockConsensusChange change = TW_TRY(consensus_change(chain, back, block, *g, nullptr));
  if (!change.period) return {};
  const PeriodStakes& period = *change.period;
  const std::vector<StakePage> pages =
      build_stake_pages({period.voting, period.remaining, period.registry, period.summary, period.ffg});
  for (uint32_t i = 0; i < pages.size(); ++i)
    plan.ops.push_back(
        BatchOp::put(cf::kServe, serve::page_key(serve::kStakePage, a, i), stake_page_value(pages[i])));
  ServeCounts counts = TW_TRY(served_counts(chain, plan, a));
  counts.stake_pages = pages.size();
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, a), counts.encoded()));
  plan.counts[a] = counts;
  return {};
}

// The transaction pages of the stake period that block `id` at height h
// closes: the served transactions of the blocks before it on its branch.
ChainResult<void> write_period_pages(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h,
                                     const Hash32& reference, const std::vector<StakePage>& stake_pages) {
  const uint64_t n = std::min(h, chain.params().stake_period);
  std::vector<TxEntry> entries;
  for (uint64_t height = h - n; height < h; ++height) {
    const BlockId at = height <= plan.fork_height ? chain.active()[height]
                                                  : plan.connected.at(height - plan.fork_height - 1);
    const Block block = TW_TRY(load_indexed(chain, at));
    for (std::size_t i = 0; i < block.transactions.size(); ++i) {
      if (!is_served_transaction(block.transactions[i])) continue;
      auto branch = block.tx_branch(i);
      if (!branch) return fail(BlockError::corrupt("transaction index out of range"));
      entries.push_back(TxEntry{height, block.transactions[i],
                                static_cast<uint32_t>(std::min<std::size_t>(i, UINT32_MAX)), branch->branch});
    }
  }
  const std::vector<TxPage> pages = build_tx_pages(std::move(entries), reference);
  for (uint32_t i = 0; i < pages.size(); ++i)
    plan.ops.push_back(BatchOp::put(cf::kServe, serve::page_key(serve::kTxPage, id, i), pages[i].encoded()));
  for (uint32_t i = 0; i < stake_pages.size(); ++i)
    plan.ops.push_back(BatchOp::put(cf::kServe, serve::page_key(serve::kStakePage, id, i),
                                    stake_page_value(stake_pages[i])));
  const ServeCounts counts{pages.size(), stake_pages.size()};
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kCounts, id), counts.encoded()));
  plan.counts[id] = counts;
  return prune_stake_pages(chain, plan, id, h);
}

// Takes the active block at `height` back into the plan.
ChainResult<void> disconnect_one(Chain& chain, SwitchPlan& plan, uint64_t height) {
  const BlockId id = chain.active()[height];
  const Block block = TW_TRY(load_indexed(chain, id));
  const auto undo = TW_TRY(undo_record(chain, plan, id));
  const consensus::Params& p = chain.params();

  // The block's outputs go, then the coins it spent come back, newest first.
  for (const auto& t : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) plan.coins[OutPoint{txid, k}] = std::nullopt;
  }
  for (auto it = undo->spent.rbegin(); it != undo->spent.rend(); ++it) plan.coins[it->outpoint] = it->coin;
  for (const BurnedCoin& b : undo->burned)
    if (!b.flag) plan.coins[b.outpoint] = b.coin;
  take_back_stakes(block, *undo, plan.stakes, plan.registry);

  // The books move back by the block's subsidy.
  const uint64_t subsidy = consensus::subsidy::block_subsidy(height, p);
  uint64_t total = 0;
  if (__builtin_add_overflow(plan.issued, plan.reserve, &total) || total < subsidy ||
      plan.issued < undo->minted || total - subsidy < plan.issued - undo->minted)
    return fail(BlockError::corrupt("supply totals underflow"));
  plan.issued -= undo->minted;
  plan.reserve = total - subsidy - plan.issued;
  if (undo->cancels_parent) {
    const Block parent = TW_TRY(load_indexed(chain, block.header.prev_id));
    const auto parent_undo = TW_TRY(undo_record(chain, plan, block.header.prev_id));
    TW_TRY(restore_parent(chain, plan, parent, *parent_undo, height - 1));
  }

  plan.ops.push_back(BatchOp::del(cf::kMeta, ffg_key(id)));
  // The older snapshot this block's connection dropped comes back, so that
  // the store is as if the block had never been connected.
  if (const auto old = dropped_ffg_snapshot(height, p); old && *old <= plan.fork_height) {
    const FfgRecordPtr rec = TW_TRY(record_in(chain, &plan.pending, chain.active()[*old]));
    plan.ops.push_back(BatchOp::put(cf::kMeta, ffg_key(chain.active()[*old]), rec->encoded()));
  }
  // Its "snapshot:" and "stakeroot:" records stay: keyed by the block, they
  // are written again alike if it comes back.
  plan.ops.push_back(BatchOp::del(cf::kServe, serve::key(serve::kVotes, id)));
  const ServeCounts counts = TW_TRY(served_counts(chain, plan, id));
  for (uint64_t i = 0; i < counts.tx_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kTxPage, id, static_cast<uint32_t>(i))));
  for (uint64_t i = 0; i < counts.stake_pages && i <= UINT32_MAX; ++i)
    plan.ops.push_back(
        BatchOp::del(cf::kServe, serve::page_key(serve::kStakePage, id, static_cast<uint32_t>(i))));
  plan.ops.push_back(BatchOp::del(cf::kServe, serve::key(serve::kCounts, id)));
  plan.counts.erase(id);
  plan.ops.push_back(BatchOp::del(cf::kUndo, id_key(id)));
  plan.unapplied.push_back(block);
  if (plan.rebuild_pages && height % p.stake_period == 0) TW_TRY(restore_pruned_pages(chain, plan, height));
  return {};
}

// The outcome for a failure at branch position j.
SwitchOutcome failed_at(const std::vector<BlockId>& branch, std::size_t j, BlockError e) {
  SwitchOutcome out;
  if (is_rule(e)) {
    out.kind = SwitchOutcome::Kind::Invalid;
    out.invalid_ids.assign(branch.begin() + static_cast<std::ptrdiff_t>(j), branch.end());
  } else {
    out.kind = SwitchOutcome::Kind::Failed;
  }
  out.error = std::move(e);
  return out;
}

SwitchOutcome failed(BlockError e) {
  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Failed;
  out.error = std::move(e);
  return out;
}

struct Cancellation {
  Block parent;
  uint64_t minted = 0;
  std::vector<consensus::FfgBurn> burns;  // the parent's unstaked stakes the cancellation burns
};

// Whether the votes cancel the parent decides the state the rest of a block
// is checked against; only a block of nothing but its coinbase can. When
// they do, the parent's body is taken back out of the plan.
ChainResult<std::optional<Cancellation>> take_back_if_cancelled(
    Chain& chain, SwitchPlan& plan, const BlockId& parent_id, const IndexEntry& parent,
    const FfgRecordPtr& parent_ffg, const StakeSet& voters, std::span<const consensus::Vote> votes,
    std::size_t tx_count, uint64_t time, uint64_t h) {
  const consensus::Params& p = chain.params();
  if (parent.height == 0 || tx_count != 1 || votes.empty()) return std::optional<Cancellation>();
  auto outcome = consensus::vote::check_block_votes(votes, parent_id, seed_of(parent), parent.header.time,
                                                    time, voters, voters.snapshot, p);
  if (!outcome || *outcome != consensus::VoteOutcome::CancelsParent) return std::optional<Cancellation>();
  Cancellation c;
  c.parent = TW_TRY(load_indexed(chain, parent_id));
  const auto undo = TW_TRY(undo_record(chain, plan, parent_id));
  TW_TRY(take_back_parent(plan, c.parent, *undo));
  c.minted = undo->minted;
  // The finality step burns the banned stakes the parent unstaked; worked
  // out here because they leave the coin set before the block's own steps.
  consensus::FfgState scratch = parent_ffg->state;
  auto burns = consensus::ffg_state::cancel_parent_stakes(scratch, p, h, consensus::FfgDiff(parent_ffg->diff),
                                                          parent_ffg->burns);
  if (!burns) return fail(BlockError::of(std::move(burns).error()));
  c.burns = std::move(*burns);
  return std::optional<Cancellation>(std::move(c));
}

// A coin as the plan sees it: its overlay, then the store.
ChainResult<std::optional<CoinEntry>> plan_coin(Chain& chain, const SwitchPlan& plan, const OutPoint& op) {
  if (auto it = plan.coins.find(op); it != plan.coins.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kUtxo, outpoint_key(op))));
  if (!v) return std::optional<CoinEntry>();
  return std::optional<CoinEntry>(TW_TRY(decoded(decode_coin_value(*v))));
}

// A burned stake leaves the coin set and the stakes.
ChainResult<void> burn_coin(Chain& chain, SwitchPlan& plan, const consensus::FfgBurn& b,
                            std::string_view missing, std::vector<BurnedCoin>& burned) {
  const auto coin = TW_TRY(plan_coin(chain, plan, b.outpoint));
  if (!coin) return fail(BlockError::corrupt(std::string(missing)));
  plan.coins[b.outpoint] = std::nullopt;
  erase_stake(plan.stakes, b.outpoint);
  burned.push_back(BurnedCoin{b.outpoint, *coin, b.same_block != 0});
  return {};
}

// The stakes of the voter set to leave out of the next one: the votes of
// the period through the parent p, counted against the parent's voter set.
ChainResult<std::set<OutPoint>> period_vote_tally(Chain& chain, const Block& block, const IndexEntry& parent,
                                                  const StakeSet& voters, const StakeSet& next) {
  const consensus::Params& p = chain.params();
  if (!next.snapshot || !voters.snapshot) return std::set<OutPoint>();
  const uint64_t start = parent.height / p.stake_period * p.stake_period;
  consensus::VoteCounters counters;
  BlockId at = block.header.prev_id;
  std::vector<consensus::Vote> votes = block.votes;
  for (uint64_t h = parent.height;; --h) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return fail(BlockError::corrupt("a voted block isn't indexed"));
    consensus::vote::tally_votes(counters, voters, seed_of(*e), votes);
    if (h == start) break;
    Block b = TW_TRY(load_indexed(chain, at));
    votes = std::move(b.votes);
    at = b.header.prev_id;
  }
  return consensus::vote::absent_voters(counters, next, p);
}

// What a period's first block commits to: the stakes after its parent,
// split by whether they vote in the next period, with the registry after
// the epoch step. `view` is the consensus-step view over the plan's registry.
ChainResult<void> period_stakes(Chain& chain, const SwitchPlan& plan, const Block& block,
                                const IndexEntry& parent, const StakeSet& voters, uint64_t h,
                                deleg::RegistryView& view, BlockConsensusChange& change) {
  const consensus::Params& p = chain.params();
  const std::vector<StakeEntry>& stakes = plan.stakes.entries;
  // The first block of a registry day closes the registry's epoch.
  if (h % p.voting_start_floor == 0)
    if (auto r = view.epoch_step(stakes, h, plan.issued, p); !r)
      return fail(BlockError::corrupt("delegation state at an epoch boundary: " + r.error().text()));
  std::vector<StakeEntry> annotated;
  annotated.reserve(stakes.size());
  for (const StakeEntry& e : stakes) annotated.push_back(view.annotate_stake(e));
  const StakeSet voting = consensus::stake::build_voting_set(annotated, h + p.stake_period, p);
  std::optional<std::set<OutPoint>> absent;
  if (consensus::stake_root::takes_voter_snapshot(h, p))
    absent = TW_TRY(period_vote_tally(chain, block, parent, voters, voting));
  auto lists = consensus::stake_root::period_lists(std::move(annotated), voting, absent ? &*absent : nullptr);
  PeriodStakes& period = change.period.emplace();
  if (lists.snapshot) change.snapshot = std::make_shared<const StakeSet>(std::move(*lists.snapshot));
  period.active = lists.active;
  period.voting = std::move(lists.top);
  period.remaining = std::move(lists.rest);
  period.registry = registry_state(view);
  return {};
}

// The block at height h over the plan's position, worked out without
// writing: the rules in their one order, the consensus step of the block
// (a cancelled parent's body taken back, its burned stakes, the duty
// counters and, on a period's first block, the registry epoch step, the
// stake lists and the voter snapshot) and the stake root it must carry.
// The plan's coins and stakes change only when the block cancels its
// parent. `pow` null makes it a template, whose proof and stake root are
// its builder's to fill in.
ChainResult<BlockConsensusChange> consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                   uint64_t h, consensus::PowCheckContext* pow) {
  const consensus::Params& p = chain.params();
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return fail(BlockError::corrupt(std::string(kGap)));
  const FfgRecordPtr parent_ffg = TW_TRY(record_in(chain, &plan.pending, block.header.prev_id));
  const auto history = TW_TRY(history_after(chain, block.header.prev_id));
  const std::vector<uint64_t> times = recent_times(chain, block.header.prev_id);
  const Hash32 chain_seed = TW_TRY(randomx_chain_seed(chain, block.header.prev_id));
  // The block's votes are on its parent, so the parent's height picks the set.
  const std::shared_ptr<const StakeSet> voters =
      TW_TRY(voting_set(chain, plan.pending, block.header.prev_id, parent->height));

  BlockConsensusChange change;
  change.voters = voters;
  std::optional<Cancellation> cancellation =
      TW_TRY(take_back_if_cancelled(chain, plan, block.header.prev_id, *parent, parent_ffg, *voters,
                                    block.votes, block.transactions.size(), block.header.time, h));

  // The consensus step's registry changes come before the block's records.
  deleg::RegistryOverlay registry = plan.registry;
  {
    deleg::RegistryView view(chain.store(), registry);
    if (cancellation)
      for (const consensus::FfgBurn& b : cancellation->burns) {
        TW_TRY(burn_coin(chain, plan, b, "a restored stake isn't in the coin set", change.burned));
        view.clear_pending(b.outpoint);
      }
    if (voters->snapshot) view.count_duties(*voters, seed_of(*parent), block.votes);
    if (h % p.stake_period == 0) TW_TRY(period_stakes(chain, plan, block, *parent, *voters, h, view, change));
    auto diff = std::move(view).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    change.registry_diff = std::move(*diff);
  }

  PlanReads reads(chain, plan, block.header.prev_id, *parent, parent_ffg, voters, registry);
  const consensus::ParentBlock pb{block.header.prev_id,
                                  parent->header,
                                  seed_of(*parent),
                                  parent->header.filter_root,
                                  consensus::HeaderContext{times, *history, chain_seed},
                                  plan.issued};
  // The time rule was applied when the block was stored.
  const consensus::ConnectOptions options{std::max(common::unix_now(), block.header.time), pow};
  auto fx = consensus::validate::connect_block(block, pb, reads.reads(), options, p);
  if (reads.error()) return fail(*reads.error());
  // A registry entry that could not be read is no verdict on the block.
  if (const auto& e = reads.view().first_error()) return fail(BlockError::storage(*e));
  if (!fx) return fail(BlockError::of(std::move(fx).error()));
  if ((fx->outcome == consensus::VoteOutcome::CancelsParent) != cancellation.has_value() &&
      parent->height > 0)
    return fail(BlockError::corrupt("a block's votes gave two outcomes"));
  if (cancellation && !std::equal(cancellation->burns.begin(), cancellation->burns.end(), fx->burns.begin(),
                                  fx->burns.begin() + static_cast<std::ptrdiff_t>(fx->cancel_burns)))
    return fail(BlockError::corrupt("a block's votes gave two outcomes"));

  // The records' changes, with the values they replace, in the view's own copy.
  for (const auto& [k, v] : fx->registry.nodes) reads.view().set_node(k, v);
  for (const auto& [k, v] : fx->registry.pending) reads.view().set_pending(k, v);
  {
    auto diff = std::move(reads.view()).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    change.records_diff = std::move(*diff);
  }

  // The books: issued and reserve together grow by the subsidy.
  const uint64_t subsidy = consensus::subsidy::block_subsidy(h, p);
  uint64_t before = 0, total = 0;
  if (__builtin_add_overflow(plan.issued, plan.reserve, &before) ||
      __builtin_add_overflow(before, subsidy, &total))
    return fail(BlockError::corrupt("supply totals overflow"));
  if (total > consensus::subsidy::kMaxSupply)
    return fail(BlockError::of(BlockRuleError::of(BlockRuleError::Kind::SupplyCapExceeded)));
  if (fx->created_total < plan.issued || fx->created_total > total)
    return fail(BlockError::corrupt("supply totals overflow"));
  change.issued = fx->created_total;
  change.reserve = total - fx->created_total;
  change.minted = fx->created_total - plan.issued;
  change.voting_active = voters->snapshot;

  auto rec = std::make_shared<FfgRecord>();
  rec->state = fx->ffg;
  rec->diff = fx->ffg_diff;
  rec->burns = fx->burns;
  change.ffg = rec;

  consensus::stake_root::StakeRoot summary;
  if (change.period) {
    PeriodStakes& period = *change.period;
    if (!fx->ffg_period) return fail(BlockError::corrupt("no finality snapshot"));
    period.ffg = *fx->ffg_period;
    const auto [registry_root, registry_count] =
        consensus::delegation::registry_root(consensus::delegation::registry_summary(period.registry));
    // The issued total as the block found it: before its own minting.
    const consensus::RegistryPart part{registry_root, period.ffg.root(), plan.issued, registry_count};
    const auto s = consensus::stake_root::summary_after_block(period.voting, period.remaining,
                                                              period.active ? 1 : 0, part);
    if (!s) return fail(BlockError::corrupt("stake amounts overflow"));
    period.summary = *s;
    summary = *s;
  } else {
    summary = TW_TRY(chain.period_stake_summary(block.header.prev_id, h - 1, &plan.summaries));
  }
  change.stake_root = consensus::stake_root::stake_root(summary);
  if (pow && change.stake_root != block.header.stake_root)
    return fail(BlockError::of(BlockRuleError::of(BlockRuleError::Kind::BadStakeRoot)));
  change.effects = std::move(*fx);
  if (cancellation) {
    change.cancelled_parent = std::move(cancellation->parent);
    change.cancelled_minted = cancellation->minted;
  }
  return change;
}

// Connects the branch block at `id`, height h, into the plan.
ChainResult<void> connect_one(Chain& chain, SwitchPlan& plan, const BlockId& id, uint64_t h) {
  ChainMover::count_connect(chain);
  const Block block = TW_TRY(load_indexed(chain, id));
  const IndexEntry* entry = chain.index_entry(id);
  if (!entry) return fail(BlockError::corrupt(std::string(kNoData)));
  NodePowReplay pow(chain.pow_engines());
  BlockConsensusChange change = TW_TRY(consensus_change(chain, plan, block, h, &pow));
  const consensus::BlockEffects& fx = change.effects;
  if (fx.seed != entry->work_hash) return fail(BlockError::corrupt("a proof check gave no work output"));

  BlockUndo undo;
  undo.consensus_diff = std::move(change.registry_diff);
  undo.consensus_diff.apply(plan.registry, deleg::RegistryDiff::Direction::Forward);
  undo.records_diff = std::move(change.records_diff);
  undo.records_diff.apply(plan.registry, deleg::RegistryDiff::Direction::Forward);
  for (const auto& [op, coin] : fx.spent) {
    plan.coins[op] = std::nullopt;
    undo.spent.push_back(SpentCoin{op, CoinEntry::of(coin)});
  }
  for (const consensus::NewCoin& n : fx.new_coins(block))
    plan.coins[n.outpoint] = CoinEntry::of(n.coin(block, h));
  for (const StakeEntry& e : fx.stakes_removed) erase_stake(plan.stakes, e.outpoint);
  for (const StakeEntry& e : fx.stakes_added) insert_stake(plan.stakes, e);

  // The stakes the block's evidence burns leave the coin set, and their
  // pending delegations go.
  undo.burned = std::move(change.burned);
  {
    deleg::RegistryView view(chain.store(), plan.registry);
    for (std::size_t i = fx.cancel_burns; i < fx.burns.size(); ++i) {
      TW_TRY(burn_coin(chain, plan, fx.burns[i], "a burned coin isn't in the coin set", undo.burned));
      view.clear_pending(fx.burns[i].outpoint);
    }
    auto diff = std::move(view).into_diff();
    if (!diff) return fail(BlockError::storage(std::move(diff).error()));
    undo.burns_diff = std::move(*diff);
  }

  undo.minted = change.minted;
  if (change.reserve >= plan.reserve)
    undo.taken_in = change.reserve - plan.reserve;
  else
    undo.paid_out = plan.reserve - change.reserve;
  const auto& vr = fx.reward.voters;
  undo.per_slot = vr.per_slot;
  undo.fund_cut = vr.slot_fund_cut;
  undo.net_reward = vr.net;
  if (vr.active && vr.slots > 0) {  // a voted block, with or without votes
    undo.recipients = vr.voters;
    undo.vote_share = VoteShare{static_cast<uint8_t>(std::min<uint64_t>(vr.votes, kMaxRecipients)),
                                static_cast<uint8_t>(std::min<uint64_t>(vr.slots, kMaxRecipients))};
  }
  undo.cancels_parent = change.cancels_parent();
  if (change.cancelled_parent) plan.unapplied.push_back(std::move(*change.cancelled_parent));
  plan.issued = change.issued;
  plan.reserve = change.reserve;

  std::vector<StakePage> stake_pages;
  if (change.period) {
    // A period's first block keeps its stake summary for light clients.
    const PeriodStakes& period = *change.period;
    plan.ops.push_back(
        BatchOp::put(cf::kMeta, meta::key(meta::kStakeRootPrefix, id), codec::to_bytes(period.summary)));
    plan.summaries[id] = period.summary;
    stake_pages =
        build_stake_pages({period.voting, period.remaining, period.registry, period.summary, period.ffg});
  }
  if (has_ffg_snapshot(h, chain.params())) {
    plan.ops.push_back(BatchOp::put(cf::kMeta, ffg_key(id), change.ffg->encoded()));
    if (const auto old = dropped_ffg_snapshot(h, chain.params()))
      plan.ops.push_back(BatchOp::del(
          cf::kMeta, ffg_key(*old <= plan.fork_height ? chain.active()[*old]
                                                      : plan.connected.at(*old - plan.fork_height - 1))));
  }
  plan.pending.ffg[id] = change.ffg;
  if (change.snapshot) {
    plan.ops.push_back(
        BatchOp::put(cf::kMeta, meta::key(meta::kSnapshotPrefix, id), snapshot_value(*change.snapshot)));
    plan.pending.snapshots[id] = change.snapshot;
  }
  plan.ops.push_back(BatchOp::put(cf::kServe, serve::key(serve::kVotes, id),
                                  vote_page_value(block.votes, block.tail(), undo.cancels_parent)));
  // The pages name the period copy of the finality state, as the summary does.
  if (change.period) TW_TRY(write_period_pages(chain, plan, id, h, change.period->ffg.root(), stake_pages));
  plan.ops.push_back(BatchOp::put(cf::kUndo, id_key(id), undo.encoded()));
  plan.pending.undo[id] = std::make_shared<const BlockUndo>(std::move(undo));
  plan.applied.push_back(block);
  plan.connected.push_back(id);
  return {};
}

bool counts_as_fund(const CoinEntry& c, const Hash32& lock) {
  return c.output.lock == lock && c.output.kind.tag() < 3;
}

// Adds (or takes out) a coin from the fund totals; false on overflow.
bool count_coin(FundTotals& f, const CoinEntry& c, const consensus::Params& p, bool add) {
  auto step = [&](uint64_t& v) {
    if (add) return !__builtin_add_overflow(v, c.output.amount, &v);
    if (v < c.output.amount) return false;
    v -= c.output.amount;
    return true;
  };
  bool ok = true;
  if (counts_as_fund(c, p.dev_fund_lock_id)) ok = ok && step(f.dev_fund);
  if (counts_as_fund(c, p.lp_fund_lock_id)) ok = ok && step(f.lp_fund);
  if (c.output.kind.is<consensus::OutputKind::Stake>()) ok = ok && step(f.stake);
  return ok;
}

}  // namespace

bool is_served_transaction(const consensus::Transaction& tx) {
  if (tx.inputs.empty()) return false;
  for (const auto& o : tx.outputs)
    if (o.kind.is<consensus::OutputKind::Stake>() || o.kind.is<consensus::OutputKind::Unbonding>())
      return true;
  for (const auto& e : tx.extensions)
    if (e.kind == consensus::delegation::kNodeRecordExtension ||
        e.kind == consensus::delegation::kDelegationExtension)
      return true;
  return false;
}

std::vector<TxPage> build_tx_pages(std::vector<TxEntry> entries, const Hash32& reference) {
  constexpr std::size_t kPageBytes = 1'000'000;
  std::vector<TxPage> pages(1);
  std::size_t bytes = 0;
  for (TxEntry& e : entries) {
    Bytes enc;
    e.encode(enc);
    if (!pages.back().entries.empty() && bytes + enc.size() > kPageBytes) {
      pages.emplace_back();
      bytes = 0;
    }
    bytes += enc.size();
    pages.back().entries.push_back(std::move(e));
  }
  for (TxPage& p : pages) p.reference = reference;
  pages.back().last = true;
  return pages;
}

namespace {

// The branch through an indexed block as the finality rules see it: the
// active chain below the plan's fork, the plan's blocks above it, else the
// index's parent links.
class FfgBranch final : public consensus::FfgChainView {
 public:
  FfgBranch(const Chain& chain, const SwitchPlan* plan, const BlockId& id, uint64_t height)
      : chain_(chain), plan_(plan), view_(chain.branch(id, height)) {}
  std::optional<BlockId> ancestor_at(uint64_t h) const override {
    if (h > view_.height) return std::nullopt;
    if (plan_ && h <= plan_->fork_height) return chain_.active()[h];
    if (plan_ && h - plan_->fork_height - 1 < plan_->connected.size())
      return plan_->connected[h - plan_->fork_height - 1];
    return view_.ancestor_at(h);
  }
  std::optional<Hash32> draw_seed_at(uint64_t h) const override {
    auto id = ancestor_at(h);
    if (!id) return std::nullopt;
    const IndexEntry* e = chain_.index_entry(*id);
    if (!e) return std::nullopt;
    return seed_of(*e);
  }

 private:
  const Chain& chain_;
  const SwitchPlan* plan_;
  BranchView view_;
};

}  // namespace

ChainResult<std::vector<AttestationSigners>> block_attestation_signers(Chain& chain, const BlockId& id,
                                                                       const SwitchPlan* plan) {
  const consensus::Params& p = chain.params();
  const IndexEntry* e = chain.index_entry(id);
  if (!e) return fail(BlockError::corrupt(std::string(kGap)));
  const uint64_t h = e->height;
  const Block block = TW_TRY(load_indexed(chain, id));
  std::vector<AttestationSigners> out;
  if (h == 0 || block.attestations.empty()) return out;
  const FfgRecordPtr parent = TW_TRY(record_in(chain, plan ? &plan->pending : nullptr, e->parent()));
  SwitchPlan empty;
  const auto undo = TW_TRY(undo_record(chain, plan ? *plan : empty, id));

  const FfgBranch view(chain, plan, e->parent(), h - 1);
  auto rebuilt = attestation_state(chain, *parent, undo->cancels_parent, h, view);
  if (!rebuilt) return fail(BlockError::of(std::move(rebuilt).error()));
  const consensus::FfgState& state = *rebuilt;
  const auto committees = epoch_committees(chain, state, h, view);
  for (const consensus::Attestation& a : block.attestations) {
    auto positions = consensus::ffg_state::check_attestation(state, p, h, a, view, committees, false);
    if (!positions) return fail(BlockError::of(std::move(positions).error()));
    AttestationSigners rec;
    for (uint32_t pos : *positions)
      if (pos < state.validators.size()) rec.keys.push_back(state.validators[pos].key);
    std::sort(rec.keys.begin(), rec.keys.end());
    const std::size_t n = rec.keys.size();
    rec.keys.erase(std::unique(rec.keys.begin(), rec.keys.end()), rec.keys.end());
    if (rec.keys.size() != n) continue;  // a key named twice
    rec.data = a.data;
    rec.signature = a.signature;
    out.push_back(std::move(rec));
  }
  return out;
}

ChainResult<std::vector<AttestationSigner>> check_attestation_at_tip(Chain& chain,
                                                                     const consensus::Attestation& a) {
  const consensus::Params& p = chain.params();
  const BlockId tip = chain.tip();
  const uint64_t h = chain.active().size();
  const FfgRecordPtr rec = TW_TRY(record_in(chain, nullptr, tip));
  consensus::FfgState state = rec->state;
  const FfgBranch view(chain, nullptr, tip, h - 1);
  if (h % p.ffg_epoch_length == 0) consensus::ffg_state::begin_epoch(state, p, h / p.ffg_epoch_length, view);
  const auto committees = consensus::MemoryCommitteeSource::for_height(state, p, h, view);
  auto positions = consensus::ffg_state::check_attestation(state, p, h, a, view, committees, false);
  if (!positions) return fail(BlockError::of(std::move(positions).error()));
  const uint8_t flag = a.data.target_epoch == h / p.ffg_epoch_length
                           ? consensus::FfgValidator::ATTESTED_CURRENT
                           : consensus::FfgValidator::ATTESTED_PREVIOUS;
  std::vector<AttestationSigner> out;
  for (uint32_t pos : *positions) {
    const consensus::FfgValidator* v = state.validators.get(pos);
    if (!v) return fail(BlockError::corrupt("an attesting position is beyond the validators"));
    out.push_back({v->key, (v->flags & flag) != 0});
  }
  return out;
}

bool better(const IndexEntry& a, const IndexEntry& b) {
  return a.chain_work > b.chain_work || (a.chain_work == b.chain_work && a.height > b.height);
}

ChainResult<FfgRecordPtr> ffg_record_at(Chain& chain, const BlockId& id) {
  return record_in(chain, nullptr, id);
}

ChainResult<std::shared_ptr<const consensus::PowHistory>> pow_history_after(Chain& chain, const BlockId& id) {
  return history_after(chain, id);
}

ChainResult<uint64_t> final_height(Chain& chain) {
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip()));
  const uint64_t epoch = std::max(chain.recorded_final_epoch(), tip->state.finalized.epoch);
  uint64_t h = 0;
  if (__builtin_mul_overflow(epoch, chain.params().ffg_epoch_length, &h))
    return std::numeric_limits<uint64_t>::max();
  return h;
}

SwitchOutcome connect_block(Chain& chain, const BlockId& target) {
  if (chain.index().empty() || !chain.index_entry(target))
    return failed(BlockError::corrupt(std::string(kNoData)));
  std::vector<BlockId> branch;
  uint64_t fork = 0;
  for (BlockId at = target;;) {
    const IndexEntry* e = chain.index_entry(at);
    if (!e) return failed(BlockError::corrupt(std::string(kNoData)));
    if (e->height < chain.active().size() && chain.active()[e->height] == at) {
      fork = e->height;
      break;
    }
    branch.push_back(at);
    if (e->height == 0) return failed(BlockError::corrupt(std::string(kNoData)));
    at = e->parent();
  }
  std::reverse(branch.begin(), branch.end());
  for (std::size_t j = 0; j < branch.size(); ++j)
    if (chain.index_entry(branch[j])->invalid)
      return failed_at(branch, j, BlockError::plain(BlockError::Kind::InvalidParent));

  SwitchPlan plan;
  plan.target = target;
  plan.fork_height = fork;
  plan.issued = chain.issued();
  plan.reserve = chain.reserve();
  auto stakes = tip_stakes(chain);
  if (!stakes) return failed(std::move(stakes).error());
  plan.stakes = std::move(*stakes);

  for (uint64_t h = chain.tip_height(); h > fork; --h)
    if (auto r = disconnect_one(chain, plan, h); !r) return failed(std::move(r).error());
  for (std::size_t j = 0; j < branch.size(); ++j)
    if (auto r = connect_one(chain, plan, branch[j], fork + 1 + j); !r)
      return failed_at(branch, j, std::move(r).error());

  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Planned;
  out.plan = std::move(plan);
  return out;
}

ChainResult<void> mark_invalid(Chain& chain, const std::vector<BlockId>& ids) {
  std::vector<BatchOp> ops;
  std::vector<BlockId> marked;
  for (const BlockId& id : ids) {
    auto it = chain.index().find(id);
    if (it == chain.index().end()) continue;
    IndexEntry e = it->second;
    e.invalid = true;
    ops.push_back(BatchOp::put(cf::kIndex, id_key(id), e.encoded()));
    marked.push_back(id);
  }
  if (ops.empty()) return {};
  TW_TRY(stored(chain.store().write(std::move(ops))));
  for (const BlockId& id : marked) chain.index().at(id).invalid = true;
  return {};
}

namespace {

// Whether the recorded conflict names this checkpoint; then `branch` becomes
// its newest block carrying it.
ChainResult<bool> record_conflict_branch(Chain& chain, const BlockId& branch, uint64_t epoch,
                                         const BlockId& checkpoint) {
  const auto& rec = chain.conflict();
  if (!rec || rec->conflicting_final_epoch != epoch || rec->conflicting_final_id != checkpoint) return false;
  if (rec->branch_block != branch) {
    ConflictRecord updated = *rec;
    updated.branch_block = branch;
    TW_TRY(stored(
        chain.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgConflict), updated.encoded())})));
    ChainMover::set_conflict(chain, updated);
  }
  return true;
}

uint64_t epoch_height(uint64_t epoch, uint64_t epoch_len) {
  uint64_t h = 0;
  return __builtin_mul_overflow(epoch, epoch_len, &h) ? UINT64_MAX : h;
}

// Records a conflict of ours with `theirs`, finalized on the branch through
// `b_id` that forks at `fork_height`; a failed write changes nothing.
ChainResult<void> record_new_conflict(Chain& chain, const consensus::FfgCheckpoint& theirs,
                                      const BlockId& b_id, uint64_t fork_height, bool fully_checked,
                                      std::vector<AttestationSigners> evidence) {
  const uint64_t epoch_len = chain.params().ffg_epoch_length;
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip()));
  ConflictRecord rec;
  rec.own_final_epoch = std::max(chain.recorded_final_epoch(), tip->state.finalized.epoch);
  const uint64_t own_height = epoch_height(rec.own_final_epoch, epoch_len);
  if (own_height < chain.active().size()) rec.own_final_id = chain.active()[own_height];
  rec.conflicting_final_epoch = theirs.epoch;
  rec.conflicting_final_id = theirs.block;
  rec.branch_block = b_id;
  rec.fork_height = fork_height;
  rec.fully_checked = fully_checked;
  TW_TRY(
      stored(chain.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgConflict), rec.encoded())})));
  ChainMover::set_conflict(chain, rec);
  finality_of(chain).notice = ConflictNotice{rec, std::move(evidence)};
  return {};
}

// The dry run of a conflicting branch within the depth limit: it is
// recorded, with its attestations as evidence, when it finalizes a
// checkpoint above the fork.
ChainResult<void> check_conflicting_branch(Chain& chain, const BlockId& b_id, const IndexEntry& f) {
  SwitchOutcome out = connect_block(chain, b_id);
  if (out.kind == SwitchOutcome::Kind::Invalid) return mark_invalid(chain, out.invalid_ids);
  if (out.kind == SwitchOutcome::Kind::Failed) return fail(std::move(*out.error));
  auto it = out.plan->pending.ffg.find(b_id);
  if (it == out.plan->pending.ffg.end())
    return fail(BlockError::corrupt("a planned tip has no finality state"));
  const consensus::FfgCheckpoint theirs = it->second->state.finalized;
  if (epoch_height(theirs.epoch, chain.params().ffg_epoch_length) <= f.height) return {};
  if (TW_TRY(record_conflict_branch(chain, b_id, theirs.epoch, theirs.block))) return {};
  auto evidence = TW_TRY(gather_conflict_evidence(chain, *out.plan));
  return record_new_conflict(chain, theirs, b_id, f.height, true, std::move(evidence));
}

// A branch forking below the final height is never followed; when it has
// finalized a checkpoint of its own above the fork, the conflict is recorded
// for the operator to settle. Beyond the depth limit only its finality
// steps are replayed.
ChainResult<void> conflict_rules(Chain& chain, const BlockId& b_id, const IndexEntry& b, const BlockId& f_id,
                                 const IndexEntry& f) {
  const consensus::Params& p = chain.params();
  const uint64_t epoch_len = p.ffg_epoch_length;
  ConnectCaches& cc = ChainMover::caches(chain);
  if (cc.examined_forks.contains(f_id) && b.height % epoch_len != 0) return {};
  if (cc.examined_forks.size() > 63) cc.examined_forks.clear();
  cc.examined_forks.insert(f_id);
  const bool within = b.height - f.height <= p.reorg_depth_limit;
  const auto branch = TW_TRY(branch_ffg_state(chain, b_id));
  if (!branch) return within ? check_conflicting_branch(chain, b_id, f) : ChainResult<void>{};
  const consensus::FfgCheckpoint theirs = (*branch)->state.finalized;
  if (epoch_height(theirs.epoch, epoch_len) <= f.height) return {};
  if (TW_TRY(record_conflict_branch(chain, b_id, theirs.epoch, theirs.block))) return {};
  if (within) return check_conflicting_branch(chain, b_id, f);
  if (chain.conflict() && chain.conflict()->fully_checked) return {};
  return record_new_conflict(chain, theirs, b_id, f.height, false, {});
}

// Only a corrupt store ends the rules with an error; otherwise the answer is no plan.
ChainResult<void> final_checkpoint_rules(Chain& chain, const BlockId& b_id, const IndexEntry& b,
                                         const BlockId& f_id, const IndexEntry& f) {
  auto r = conflict_rules(chain, b_id, b, f_id, f);
  if (!r && r.error().kind == BlockError::Kind::Corrupt) return r;
  return {};
}

// A branch with less work is weighed only when both tips lie within the
// depth limit above the fork and it has the work share of the active
// chain's work over the same heights.
ChainResult<bool> within_switch_limits(const Chain& chain, const IndexEntry& b, const IndexEntry& t,
                                       const IndexEntry& f) {
  const consensus::Params& p = chain.params();
  if (b.height - f.height > p.reorg_depth_limit || t.height - f.height > p.reorg_depth_limit) return false;
  const IndexEntry* m = chain.index_entry(chain.active()[std::min(b.height, t.height)]);
  if (!m) return fail(BlockError::corrupt(std::string(kGap)));
  return (b.chain_work - f.chain_work) * 10'000 >= (m->chain_work - f.chain_work) * p.work_share_bps;
}

}  // namespace

ChainResult<TipChange> choose_final(Chain& chain, const BlockId& x) {
  const auto& rec = chain.conflict();
  if (!rec) return fail(BlockError::refused("there is no conflicting final checkpoint to choose"));
  const IndexEntry* e = chain.index_entry(x);
  if (!e) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  if (e->invalid) return fail(BlockError::plain(BlockError::Kind::KnownInvalid));
  if (chain.is_on_active_chain(x)) return fail(BlockError::refused("that block is on this node's chain"));
  uint64_t target = 0;
  if (__builtin_mul_overflow(rec->conflicting_final_epoch, chain.params().ffg_epoch_length, &target))
    target = UINT64_MAX;
  for (BlockId at = x;;) {
    const IndexEntry* a = chain.index_entry(at);
    if (!a || a->height < target)
      return fail(
          BlockError::refused("that block isn't on the branch with the conflicting final checkpoint"));
    if (a->height == target) {
      if (at != rec->conflicting_final_id)
        return fail(
            BlockError::refused("that block isn't on the branch with the conflicting final checkpoint"));
      break;
    }
    at = a->parent();
  }
  SwitchOutcome out = connect_block(chain, x);
  if (out.kind == SwitchOutcome::Kind::Failed) return fail(std::move(*out.error));
  if (out.kind == SwitchOutcome::Kind::Invalid) {
    TW_TRY(mark_invalid(chain, out.invalid_ids));
    return fail(std::move(*out.error));
  }
  SwitchPlan& plan = *out.plan;
  uint64_t adopted = 0;
  if (auto it = plan.pending.ffg.find(x); it != plan.pending.ffg.end())
    adopted = it->second->state.finalized.epoch;
  plan.ops.push_back(BatchOp::del(cf::kMeta, meta::key(meta::kFfgConflict)));
  Bytes v;
  codec::write_u64(v, adopted);
  plan.ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), std::move(v)));
  const uint64_t old = chain.recorded_final_epoch();
  // The adopted epoch replaces ours, even when it is lower.
  ChainMover::set_final_epoch(chain, UINT64_MAX);
  auto change = commit_plan(chain, std::move(plan));
  if (!change) {
    ChainMover::set_final_epoch(chain, old);
    return fail(std::move(change).error());
  }
  ChainMover::set_final_epoch(chain, adopted);
  ChainMover::set_conflict(chain, std::nullopt);
  finality_of(chain).notice.reset();
  ChainMover::caches(chain).examined_forks.clear();
  return change;
}

ChainResult<std::optional<SwitchPlan>> activate_best(Chain& chain, const BlockId& id) {
  const IndexEntry* b = chain.index_entry(id);
  if (!b) return fail(BlockError::corrupt(std::string(kGap)));
  const IndexEntry* t = chain.index_entry(chain.tip());
  if (id == chain.tip() || chain.is_on_active_chain(id)) return std::optional<SwitchPlan>();
  // The fork point: never below the final checkpoint.
  const IndexEntry* f = b;
  for (BlockId at = id; !(f->height < chain.active().size() && chain.active()[f->height] == at);) {
    at = f->parent();
    f = chain.index_entry(at);
    if (!f) return fail(BlockError::corrupt(std::string(kGap)));
  }
  const uint64_t final_h = TW_TRY(final_height(chain));
  if (f->height < final_h) {
    BlockId f_id = id;
    for (const IndexEntry* w = b; w != f; w = chain.index_entry(f_id)) f_id = w->parent();
    TW_TRY(final_checkpoint_rules(chain, id, *b, f_id, *f));
    return std::optional<SwitchPlan>();
  }
  const bool is_better = better(*b, *t);
  if (!is_better && !TW_TRY(within_switch_limits(chain, *b, *t, *f))) return std::optional<SwitchPlan>();

  // A later justified checkpoint outweighs work, once the fork lies above
  // what both branches have settled.
  const FfgRecordPtr tip_rec = TW_TRY(ffg_record_at(chain, chain.tip()));
  const consensus::Justification ours = consensus::ffg_state::next_justification(
      tip_rec->state, chain.params(), t->height, BranchFfgView(chain, chain.tip(), t->height));
  auto wins = [&](const FfgRecord& rec) {
    const consensus::Justification theirs = consensus::ffg_state::next_justification(
        rec.state, chain.params(), b->height, BranchFfgView(chain, id, b->height));
    if (f->height >= ours.checkpoint.settled_height && f->height >= theirs.checkpoint.settled_height &&
        ours.checkpoint.epoch != theirs.checkpoint.epoch)
      return theirs.checkpoint.epoch > ours.checkpoint.epoch;
    return is_better;
  };
  const auto branch = TW_TRY(branch_ffg_state(chain, id));
  if (branch && !wins(**branch)) return std::optional<SwitchPlan>();

  SwitchOutcome out = connect_block(chain, id);
  switch (out.kind) {
    case SwitchOutcome::Kind::Failed:
      return fail(std::move(*out.error));
    case SwitchOutcome::Kind::Invalid:
      TW_TRY(mark_invalid(chain, out.invalid_ids));
      return fail(std::move(*out.error));
    case SwitchOutcome::Kind::Planned:
      break;
  }
  auto planned = out.plan->pending.ffg.find(id);
  if (planned == out.plan->pending.ffg.end())
    return fail(BlockError::corrupt("a planned tip has no finality state"));
  if (!wins(*planned->second)) return std::optional<SwitchPlan>();
  return std::move(out.plan);
}

ChainResult<TipChange> commit_plan(Chain& chain, SwitchPlan&& plan) {
  const consensus::Params& p = chain.params();
  std::vector<BatchOp> ops = std::move(plan.ops);
  FundTotals funds = chain.fund_totals();
  bool funds_known = chain.fund_totals_known();
  for (const auto& [op, coin] : plan.coins) {
    const Bytes key = outpoint_key(op);
    auto old = TW_TRY(stored(chain.store().get(cf::kUtxo, key)));
    if (old) {
      const CoinEntry was = TW_TRY(decoded(decode_coin_value(*old)));
      if (funds_known) funds_known = count_coin(funds, was, p, false);
    }
    if (funds_known && coin) funds_known = count_coin(funds, *coin, p, true);
    const auto* s = coin ? coin->output.kind.get<consensus::OutputKind::Stake>() : nullptr;
    if (s) {
      Bytes v;
      StakeSet::encode_stake(v, consensus::stake::entry_of(op, coin->output, *s, coin->height));
      ops.push_back(BatchOp::put(cf::kStakes, key, std::move(v)));
    } else {
      ops.push_back(BatchOp::del(cf::kStakes, key));
    }
    if (coin)
      ops.push_back(BatchOp::put(cf::kUtxo, key, coin->encoded()));
    else
      ops.push_back(BatchOp::del(cf::kUtxo, key));
  }
  for (BatchOp& op : deleg::overlay_ops(plan.registry)) ops.push_back(std::move(op));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), id_key(plan.target)));
  ops.push_back(
      BatchOp::put(cf::kMeta, meta::key(meta::kTotals), Totals{plan.issued, plan.reserve}.encoded()));
  if (funds_known)
    ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), funds.encoded(plan.target)));
  uint64_t final_epoch = 0;
  if (auto it = plan.pending.ffg.find(plan.target); it != plan.pending.ffg.end()) {
    final_epoch = it->second->state.finalized.epoch;
    if (final_epoch > chain.recorded_final_epoch()) {
      Bytes v;
      codec::write_u64(v, final_epoch);
      ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), std::move(v)));
    }
  }
  TW_TRY(stored(chain.store().write(std::move(ops))));

  // The store holds the new tip from here on; memory follows it even when
  // the recount below fails (the totals are then recounted on the next load).
  ConnectCaches& cc = ChainMover::caches(chain);
  for (auto& [id, rec] : plan.pending.ffg) cc.ffg.finality.record(id, rec);
  cc.tip_stakes = std::make_pair(plan.target, plan.stakes);
  ChainMover::install(chain, plan, final_epoch, funds, funds_known);
  if (!funds_known) TW_TRY(chain.recount_fund_totals());
  return TipChange{std::move(plan.applied), std::move(plan.unapplied)};
}

ChainResult<void> activate_best_known(Chain& chain) {
  for (;;) {
    std::set<BlockId> parents;
    for (const auto& [id, e] : chain.index())
      if (!e.invalid && e.height > 0) parents.insert(e.parent());
    const IndexEntry* tip = chain.index_entry(chain.tip());
    std::vector<std::pair<BlockId, const IndexEntry*>> leaves;
    for (const auto& [id, e] : chain.index())
      if (!e.invalid && !parents.contains(id) && better(e, *tip)) leaves.emplace_back(id, &e);
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) {
      if (a.second->chain_work != b.second->chain_work) return a.second->chain_work > b.second->chain_work;
      if (a.second->height != b.second->height) return a.second->height > b.second->height;
      return a.first < b.first;
    });
    bool again = false;
    for (const auto& [id, e] : leaves) {
      if (chain.index_entry(id)->invalid) continue;
      auto r = activate_best(chain, id);
      if (r && *r) {
        TW_TRY(commit_plan(chain, std::move(**r)));
        return {};
      }
      if (r) continue;
      const BlockError& err = r.error();
      const bool marked = err.kind == BlockError::Kind::InvalidParent ||
                          err.kind == BlockError::Kind::KnownInvalid ||
                          (err.kind == BlockError::Kind::Rule && err.rule &&
                           err.rule->kind != BlockRuleError::Kind::TimeTooNew &&
                           err.rule->kind != BlockRuleError::Kind::PowEngine);
      if (!marked) return fail(r.error());
      again = true;
      break;
    }
    if (!again) return {};
  }
}

namespace {

// The store with a new block's records held back: reads find them as if
// written, and the next write carries them in its own batch.
class HeldStore final : public ChainDb {
 public:
  HeldStore(std::unique_ptr<ChainDb> below, std::vector<BatchOp> held)
      : below_(std::move(below)), held_(std::move(held)) {}

  StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) override {
    for (auto op = held_.rbegin(); op != held_.rend(); ++op)
      if (op->family == family && std::ranges::equal(op->key, key))
        return op->kind == BatchOp::Kind::Put ? std::optional<Bytes>(op->value) : std::nullopt;
    return below_->get(family, key);
  }
  StoreResult<void> write(std::vector<BatchOp> ops) override {
    if (held_.empty()) return below_->write(std::move(ops));
    std::vector<BatchOp> all = held_;
    all.insert(all.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
    TW_TRY(below_->write(std::move(all)));
    held_.clear();
    return {};
  }
  StoreResult<KeyValues> scan(uint8_t family) override {
    KeyValues pairs = TW_TRY(below_->scan(family));
    for (const BatchOp& op : held_) {
      if (op.family != family) continue;
      auto at = std::lower_bound(pairs.begin(), pairs.end(), op.key,
                                 [](const auto& pair, const Bytes& k) { return pair.first < k; });
      const bool here = at != pairs.end() && at->first == op.key;
      if (op.kind == BatchOp::Kind::Delete) {
        if (here) pairs.erase(at);
      } else if (here) {
        at->second = op.value;
      } else {
        pairs.emplace(at, op.key, op.value);
      }
    }
    return pairs;
  }
  StoreResult<void> for_each(uint8_t family, const Visitor& visit) override {
    if (std::ranges::none_of(held_, [&](const BatchOp& op) { return op.family == family; }))
      return below_->for_each(family, visit);
    return ChainDb::for_each(family, visit);
  }
  BlockReader block_reader() override { return below_->block_reader(); }

  bool holds() const { return !held_.empty(); }
  std::unique_ptr<ChainDb> release() { return std::move(below_); }

 private:
  std::unique_ptr<ChainDb> below_;
  std::vector<BatchOp> held_;
};

// A new block's records wait while the switch it may cause is planned, so
// that a block arriving on the tip goes to disk with the tip change in one
// synced batch. Whatever writes first carries them (the commit, or the mark
// of an invalid branch); what is still held at the end is written alone.
class HeldRecords {
 public:
  HeldRecords(Chain& chain, const BlockId& id, std::vector<BatchOp> ops) : chain_(chain), id_(id) {
    auto held = std::make_unique<HeldStore>(ChainMover::swap_store(chain, nullptr), std::move(ops));
    store_ = held.get();
    ChainMover::swap_store(chain, std::move(held));
  }
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;
  // Unwinding leaves the chain on its own store, without the unwritten block.
  ~HeldRecords() {
    if (store_) put_back();
  }

  // Writes what is still held; when that fails the block was never stored.
  ChainResult<void> finish() {
    auto written = store_->holds() ? store_->write({}) : StoreResult<void>{};
    put_back();
    return stored(std::move(written));
  }

 private:
  void put_back() {
    if (store_->holds()) chain_.index().erase(id_);
    auto held = ChainMover::swap_store(chain_, nullptr);
    ChainMover::swap_store(chain_, store_->release());
    store_ = nullptr;
  }

  Chain& chain_;
  BlockId id_;
  HeldStore* store_ = nullptr;
};

// Moves the active chain to the stored block `id` when it should.
ChainResult<StoreOutcome> follow_best(Chain& chain, const BlockId& id, bool known) {
  auto plan = TW_TRY(activate_best(chain, id));
  if (!plan)
    return StoreOutcome{known ? StoreOutcome::Kind::Known : StoreOutcome::Kind::Stored, std::nullopt};
  TipChange change = TW_TRY(commit_plan(chain, std::move(*plan)));
  return StoreOutcome{StoreOutcome::Kind::Switched, std::move(change)};
}

}  // namespace

ChainResult<StoreOutcome> store_block(Chain& chain, const Block& block, uint64_t now) {
  const consensus::Params& p = chain.params();
  const BlockId id = block.id();
  const IndexEntry* known = chain.index_entry(id);
  if (known) {
    if (known->invalid) return fail(BlockError::plain(BlockError::Kind::KnownInvalid));
    if (!better(*known, *chain.index_entry(chain.tip()))) return StoreOutcome{};
  } else {
    const IndexEntry* parent = chain.index_entry(block.header.prev_id);
    if (!parent) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
    if (parent->invalid) return fail(BlockError::plain(BlockError::Kind::InvalidParent));
    const uint64_t h = parent->height + 1;
    const auto history = TW_TRY(history_after(chain, block.header.prev_id));
    const std::vector<uint64_t> times = recent_times(chain, block.header.prev_id);
    const Hash32 chain_seed = TW_TRY(randomx_chain_seed(chain, block.header.prev_id));
    const consensus::HeaderContext ctx{times, *history, chain_seed};
    Hash32 pow_hash{};
    {
      SharedPow& shared = chain.pow_engines();
      NodePowReplay pow(shared);
      auto r = consensus::validate::check_header(block.header, block.proof, block.header.prev_id, ctx, now,
                                                 pow, p);
      if (!r) return fail(BlockError::of(std::move(r).error()));
      // The child's voters are drawn from this block's seed: never taken
      // from a check that has not produced its hash.
      if (!*r) return fail(BlockError::corrupt("a proof check gave no work output"));
      pow_hash = **r;
      // Connecting the block right after checks the proof once more.
      shared.recorded.with_lock(
          [&](std::deque<PowCheckRecord>& kept) { keep_records(kept, pow.answered()); });
    }
    if (auto r = consensus::ffg::check_block_evidence(block, p); !r)
      return fail(BlockError::of(std::move(r).error()));
    if (auto r = consensus::validate::check_block_body(block, parent->header.filter_root); !r)
      return fail(BlockError::of(std::move(r).error()));
    const uint256_t work = TW_TRY([&]() -> ChainResult<uint256_t> {
      auto r = consensus::validate::check_block_timing(block, parent->header, h, *history, p);
      if (!r) return fail(BlockError::of(std::move(r).error()));
      return *r;
    }());
    IndexEntry e;
    e.header = block.header;
    e.height = h;
    e.chain_work = parent->chain_work + uint512_t(work);
    if (e.chain_work < parent->chain_work) return fail(BlockError::corrupt("chain work overflow"));
    // The merged-seed state is recorded where a block changes it.
    consensus::PowHistory after = *history;
    if (auto r = after.push_header(block.header, h, chain_seed); !r)
      return fail(BlockError::of(std::move(r).error()));
    const bool new_seed_state = after.merged_seeds != history->merged_seeds;
    e.seed_state_at = new_seed_state ? std::optional<BlockId>(id) : parent->seed_state_at;
    e.last_by_algo = parent->last_by_algo;
    e.last_by_algo[static_cast<uint8_t>(block.header.algo) % e.last_by_algo.size()] = id;
    e.has_proof = !(block.proof == consensus::PowProof::native());
    e.proof_hash = block.proof.hash();
    e.work_hash = consensus::merged::block_seed(block.header, pow_hash);
    std::vector<BatchOp> ops;
    ops.push_back(BatchOp::put(cf::kBlocks, id_key(id), codec::to_bytes(block)));
    ops.push_back(BatchOp::put(cf::kIndex, id_key(id), e.encoded()));
    if (e.has_proof) ops.push_back(BatchOp::put(cf::kProofs, id_key(id), codec::to_bytes(block.proof)));
    if (new_seed_state) ops.push_back(BatchOp::put(cf::kSeeds, id_key(id), after.merged_seeds.encode()));
    HeldRecords held(chain, id, std::move(ops));
    chain.index().insert_or_assign(id, std::move(e));
    ChainMover::caches(chain).histories.put(id,
                                            std::make_shared<const consensus::PowHistory>(std::move(after)));
    auto outcome = follow_best(chain, id, false);
    TW_TRY(held.finish());
    return outcome;
  }
  return follow_best(chain, id, true);
}

namespace {

// An empty plan positioned at the tip: the reads of a block on the tip.
ChainResult<SwitchPlan> plan_at_tip(Chain& chain) {
  SwitchPlan plan;
  plan.target = chain.tip();
  plan.fork_height = chain.tip_height();
  plan.issued = chain.issued();
  plan.reserve = chain.reserve();
  plan.stakes = TW_TRY(tip_stakes(chain));
  return plan;
}

}  // namespace

ChainResult<TipView> tip_view(Chain& chain) {
  TipView v;
  v.id = chain.tip();
  const IndexEntry* e = chain.index_entry(v.id);
  if (!e) return fail(BlockError::corrupt("the tip isn't indexed"));
  v.height = e->height;
  v.header = e->header;
  v.draw_seed = seed_of(*e);
  v.history = TW_TRY(history_after(chain, v.id));
  v.times = recent_times(chain, v.id);
  v.ffg = TW_TRY(record_in(chain, nullptr, v.id));
  return v;
}

ChainResult<StakeSet> stakes_at_tip(Chain& chain) { return tip_stakes(chain); }

namespace {

// What a block on the tip carries that decides whether it cancels the tip.
struct NextBody {
  std::span<const consensus::Vote> votes;
  std::size_t tx_count = 0;
  uint64_t time = 0;
};

// Runs `rule` over the reads of a block on the tip and the tip as its
// parent, the tip's body taken back when `next` cancels it; a read failure
// wins over the rule's answer.
template <class T, class Rule>
ChainResult<T> on_tip(Chain& chain, Rule&& rule, const std::optional<NextBody>& next = std::nullopt) {
  const TipView tip = TW_TRY(tip_view(chain));
  SwitchPlan plan = TW_TRY(plan_at_tip(chain));
  const IndexEntry& parent = *chain.index_entry(tip.id);
  const std::shared_ptr<const StakeSet> voters = TW_TRY(voting_set(chain, plan.pending, tip.id, tip.height));
  if (next)
    TW_TRY(take_back_if_cancelled(chain, plan, tip.id, parent, tip.ffg, *voters, next->votes, next->tx_count,
                                  next->time, tip.height + 1));
  PlanReads reads(chain, plan, tip.id, parent, tip.ffg, voters, plan.registry);
  const Hash32 chain_seed = TW_TRY(randomx_chain_seed(chain, tip.id));
  const consensus::ParentBlock pb{tip.id,
                                  parent.header,
                                  tip.draw_seed,
                                  parent.header.filter_root,
                                  consensus::HeaderContext{tip.times, *tip.history, chain_seed},
                                  plan.issued};
  auto r = rule(reads, pb, tip.height + 1);
  if (reads.error()) return fail(*reads.error());
  if (!r) return fail(BlockError::of(std::move(r).error()));
  return T(std::move(*r));
}

}  // namespace

ChainResult<StakeSet> next_block_voters(Chain& chain) {
  return on_tip<StakeSet>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock&, uint64_t h) -> Result<StakeSet, BlockRuleError> {
        StakeSet voters = reads.voters(h);
        if (!voters.snapshot) return StakeSet{};
        return voters;
      });
}

ChainResult<consensus::BlockReward> reward_on_tip(Chain& chain, std::span<const consensus::Vote> votes,
                                                  uint64_t fees, std::optional<uint64_t> coinbase_only_at) {
  std::optional<NextBody> next;
  if (coinbase_only_at) next = NextBody{votes, 1, *coinbase_only_at};
  return on_tip<consensus::BlockReward>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock& pb, uint64_t) {
        return consensus::validate::block_reward(pb, votes, fees, reads.reads(), chain.params());
      },
      next);
}

ChainResult<consensus::BlockEffects> try_on_tip(Chain& chain, const Block& block, uint64_t now) {
  return on_tip<consensus::BlockEffects>(
      chain,
      [&](PlanReads& reads, const consensus::ParentBlock& pb, uint64_t) {
        const consensus::ConnectOptions options{std::max(now, block.header.time), nullptr};
        return consensus::validate::connect_block(block, pb, reads.reads(), options, chain.params());
      },
      NextBody{block.votes, block.transactions.size(), block.header.time});
}

BlockAcceptance block_acceptance() {
  return {[](Chain& c, const Block& b, uint64_t now) -> ChainResult<void> {
            TW_TRY(store_block(c, b, now));
            return {};
          },
          [](Chain& c) { return activate_best_known(c); }};
}

ChainResult<BlockConsensusChange> block_consensus_change(Chain& chain, SwitchPlan& plan, const Block& block,
                                                         uint64_t h, consensus::PowCheckContext* pow) {
  return consensus_change(chain, plan, block, h, pow);
}

ChainResult<Hash32> stake_root_for_block(Chain& chain, const Block& block) {
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return fail(BlockError::plain(BlockError::Kind::UnknownParent));
  // The plan that would make the parent the tip gives the state after it.
  SwitchOutcome at = connect_block(chain, block.header.prev_id);
  if (at.kind != SwitchOutcome::Kind::Planned) return fail(std::move(*at.error));
  const uint64_t h = parent->height + 1;
  // Only a period's first block works its summary out; the rest carry the
  // summary stored for the first block of their period.
  if (h % chain.params().stake_period != 0)
    return consensus::stake_root::stake_root(
        TW_TRY(chain.period_stake_summary(block.header.prev_id, h - 1, &at.plan->summaries)));
  const BlockConsensusChange change = TW_TRY(consensus_change(chain, *at.plan, block, h, nullptr));
  return change.stake_root;
}

}  // namespace tallwick::node::chain
