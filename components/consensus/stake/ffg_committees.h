// In-memory committee source: the committees of the epochs an attestation
// at a height may target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "components/consensus/stake/ffg_epoch.h"

namespace tallwick::consensus {

class MemoryCommitteeSource : public CommitteeSource {
 public:
  void set(uint64_t epoch, std::vector<std::vector<uint32_t>> committees) {
    epochs_[epoch] = std::move(committees);
  }

  // The committees for attestations checked at height h: epoch h / L - 1
  // (when h >= L) and epoch h / L, each from its seed on the view and the
  // state's committees; an epoch without a seed has none.
  static MemoryCommitteeSource for_height(const FfgState& state, const Params& params, uint64_t height,
                                          const FfgChainView& view) {
    MemoryCommitteeSource out;
    const uint64_t e = height / params.ffg_epoch_length;
    for (uint64_t epoch : {e - 1, e}) {
      if (epoch == e - 1 && height < params.ffg_epoch_length) continue;
      if (const auto seed = ffg_state::epoch_seed(params, epoch, view))
        out.set(epoch, state.committees(params, epoch, *seed));
    }
    return out;
  }

  std::optional<std::vector<uint32_t>> committee(uint64_t epoch, uint64_t index) const override {
    auto it = epochs_.find(epoch);
    if (it == epochs_.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index];
  }

 private:
  std::map<uint64_t, std::vector<std::vector<uint32_t>>> epochs_;
};

}  // namespace tallwick::consensus
