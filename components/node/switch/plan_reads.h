// The chain at a plan's position as the consensus rules read it: the plan's
// overlays over the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "components/consensus/rules/connect_block.h"
#include "components/consensus/stake/delegation.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_mover.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::Coin;
using consensus::StakeSet;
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
                                                        const BlockId& id, uint64_t height);

// The undo record of block `id`: the plan's, else the store's.
ChainResult<std::shared_ptr<const BlockUndo>> undo_record(Chain& chain, const SwitchPlan& plan,
                                                          const BlockId& id);

// The finality record after block `id`, of the pending records when given.
ChainResult<FfgRecordPtr> record_in(Chain& chain, const PendingOverlay* pending, const BlockId& id);

// A coin as the plan sees it: its overlay, then the store.
ChainResult<std::optional<CoinEntry>> plan_coin(Chain& chain, const SwitchPlan& plan, const OutPoint& op);

}  // namespace tallwick::node::chain
