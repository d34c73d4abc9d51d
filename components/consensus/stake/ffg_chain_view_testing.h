// In-memory branch view: a branch held as lists by height, for tests and
// tools that already hold the branch.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "components/consensus/stake/ffg_epoch.h"

namespace tallwick::consensus {

class MemoryChainView : public FfgChainView {
 public:
  // Appends the next block; its height is the number of blocks before it.
  void push(const BlockId& id, std::optional<Hash32> draw_seed) {
    ids_.push_back(id);
    seeds_.push_back(draw_seed);
  }
  // Drops the blocks above `height`.
  void truncate_above(uint64_t height) {
    if (height >= ids_.size()) return;
    ids_.resize(height + 1);
    seeds_.resize(height + 1);
  }
  uint64_t block_count() const { return ids_.size(); }

  std::optional<BlockId> ancestor_at(uint64_t height) const override {
    if (height >= ids_.size()) return std::nullopt;
    return ids_[height];
  }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override {
    if (height >= seeds_.size()) return std::nullopt;
    return seeds_[height];
  }

 private:
  std::vector<BlockId> ids_;
  std::vector<std::optional<Hash32>> seeds_;
};

}  // namespace tallwick::consensus
