// A registry view over a DelegationState held in memory, with the overlay
// behaviour of the node's view: for tests of the rules.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "components/consensus/stake/delegation_view.h"

namespace tallwick::consensus::deleg {

// Sets go to the overlay maps alone and lookups try those first, so a test sees its own changes at
// once. The stored registry changes only in write_overlay, and drop_overlay returns the view to
// it.
class MemoryRegistryView final : public RegistryView {
 public:
  explicit MemoryRegistryView(DelegationState stored = {}) : stored_(std::move(stored)) {}

  // The overlay replaces both counter values together, never one of them.
  RegistryMeta registry_counter() override { return counter_.value_or(stored_.meta()); }
  std::optional<ServiceNodeEntry> service_node(const Key33& key) override {
    // A key found with no value means it was removed, and that none is returned as the answer.
    // Falling through to the stored registry would bring the removed entry back.
    if (auto it = nodes_.find(key); it != nodes_.end()) return it->second;
    return stored_.service_node(key);
  }
  std::optional<uint32_t> tombstone(const Key33& key) override {
    if (auto it = tombs_.find(key); it != tombs_.end()) return it->second;
    return stored_.tombstone(key);
  }
  std::optional<PendingDelegation> pending_entry(const OutPoint& stake) override {
    if (auto it = pending_.find(stake); it != pending_.end()) return it->second;
    return stored_.find_pending(stake);
  }
  void set_service_node(const Key33& key, std::optional<ServiceNodeEntry> entry) override {
    nodes_[key] = std::move(entry);
  }
  void set_pending(const OutPoint& stake, std::optional<PendingDelegation> value) override {
    pending_[stake] = std::move(value);
  }
  void set_tombstone(const Key33& key, std::optional<uint32_t> sequence) override { tombs_[key] = sequence; }
  void set_counter(RegistryMeta counter) override { counter_ = counter; }
  std::vector<std::pair<Key33, ServiceNodeEntry>> node_list() override {
    // Merging by key keeps the list sorted and leaves out entries the overlay removed.
    return overlaid(stored_.nodes, nodes_);
  }
  std::vector<std::pair<OutPoint, PendingDelegation>> pending_list() override {
    return overlaid(stored_.pending, pending_);
  }
  std::vector<std::pair<Key33, uint32_t>> tombstone_list() override {
    return overlaid(stored_.tombstones, tombs_);
  }
  void drop_overlay() override {
    nodes_.clear();
    pending_.clear();
    tombs_.clear();
    counter_.reset();
  }

  // Writes the overlay into the stored registry, as the node's batch would.
  void write_overlay() {
    // A none in the overlay reaches the setter as a none and removes the stored key.
    for (auto& [k, v] : nodes_) stored_.set_entry(k, v);
    for (auto& [k, v] : pending_) stored_.set_pending(k, v);
    for (auto& [k, v] : tombs_) stored_.set_tombstone(k, v);
    if (counter_) {
      stored_.min_self_stake = counter_->min_self_stake;
      stored_.node_count = counter_->node_count;
    }
    // The changes are now stored, so the next check starts with an empty overlay.
    drop_overlay();
  }
  // Shows written changes only; those still in the overlay are not in it.
  const DelegationState& stored() const { return stored_; }

 private:
  DelegationState stored_;
  // The outer presence of a key says it was changed, the inner optional whether it still has a
  // value.
  std::map<Key33, std::optional<ServiceNodeEntry>> nodes_;
  std::map<OutPoint, std::optional<PendingDelegation>> pending_;
  std::map<Key33, std::optional<uint32_t>> tombs_;
  std::optional<RegistryMeta> counter_;
};

}  // namespace tallwick::consensus::deleg
