// The merged-mining work items the node hands out and takes back with a
// parent chain's proof: kept in memory only, keyed by the template header's
// hash, at most 16 for one payout and 48 in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"

namespace tallwick::node {

inline constexpr std::size_t kWorkPerPayout = 16;
inline constexpr std::size_t kWorkInAll = 48;

struct MergedWork {
  consensus::Block block;
  Hash32 payout{};
};

// Not thread-safe: the node keeps it behind its own lock, taken after the
// mempool's.
class WorkStore {
 public:
  // Drops the items built on any parent but `tip`, makes room for one more
  // item of `payout`, then stores `work` under `id` (replacing an item
  // already there).
  void put(const Hash32& id, MergedWork work, const Hash32& tip);
  std::optional<MergedWork> find(const Hash32& id) const;
  void remove(const Hash32& id) { items_.erase(id); }

  std::size_t size() const { return items_.size(); }
  std::size_t count_of(const Hash32& payout) const;
  bool contains(const Hash32& id) const { return items_.contains(id); }

 private:
  void evict_oldest_of(const Hash32& payout);

  std::map<Hash32, MergedWork> items_;
};

// The node's merged-mining payout setting: the lock id paid and the
// algorithm createauxblock and getauxblock default to.
struct AuxPayout {
  Hash32 payout{};
  consensus::Algo algo = consensus::Algo::Sha256d;
};

}  // namespace tallwick::node
