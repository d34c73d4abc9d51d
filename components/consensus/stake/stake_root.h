// The stake root: one hash over a 157-byte summary of the staking state. The
// `top` stakes are committed by a tree whose nodes carry amount sums, so a
// light client can check `top` and `total` from one item per chunk; the
// `rest` stakes by a chunked list of their leaf hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/chunks.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus::stake_root {

inline constexpr std::size_t kStakeRootBytes = 157;
inline constexpr std::size_t kStakeLeafBytes = 356;

struct StakeRoot {
  Hash32 top{};
  uint64_t total = 0;
  uint32_t count = 0;
  uint8_t active = 0;
  Hash32 rest{};
  uint32_t rest_count = 0;
  uint64_t minted = 0;
  Hash32 registry{};
  uint32_t registry_count = 0;
  Hash32 ffg{};

  static constexpr auto fields() {
    return common::codec::fields(&StakeRoot::top, &StakeRoot::total, &StakeRoot::count,
                                 common::codec::flag(&StakeRoot::active, "active must be 0 or 1"),
                                 &StakeRoot::rest, &StakeRoot::rest_count, &StakeRoot::minted,
                                 &StakeRoot::registry, &StakeRoot::registry_count, &StakeRoot::ffg);
  }
  // The 157 bytes in field order, no length prefixes.
  void encode(Bytes& out) const;
  static constexpr std::size_t encoded_size() { return kStakeRootBytes; }
  bool operator==(const StakeRoot&) const = default;
};

struct SumItem {
  Hash32 hash{};
  uint64_t amount = 0;
  bool operator==(const SumItem&) const = default;
};

Hash32 stake_root(const StakeRoot& s);
StakeRoot empty_summary();

// Nothing for a repeated outpoint (within or across the lists), a list longer
// than a u32 counts, or a `top` amount sum past 64 bits. The lists may come
// in any order.
std::optional<StakeRoot> summary_after_block(std::span<const StakeEntry> top,
                                             std::span<const StakeEntry> rest, uint8_t active,
                                             const RegistryPart& registry);

// The lists the first block of a stake period at height h commits to: of
// its stakes (annotated with their delegation, sorted by outpoint), the
// `voting` set (stake::build_voting_set for h + P) less the `absent` voters
// when the block takes the next period's voter snapshot (absent given),
// and the rest in their order.
struct PeriodLists {
  std::vector<StakeEntry> top;
  std::vector<StakeEntry> rest;
  bool active = false;               // the next period's voter set votes
  std::optional<StakeSet> snapshot;  // the voter snapshot the block takes
};

// Whether the first block of a stake period at h takes a voter snapshot.
bool takes_voter_snapshot(uint64_t h, const Params& params);

PeriodLists period_lists(std::vector<StakeEntry> annotated, const StakeSet& voting,
                         const std::set<OutPoint>* absent);

// The 356 bytes the leaf hashes, in the leaf's own field order.
ByteArray<kStakeLeafBytes> leaf_bytes(const StakeEntry& e);
Hash32 stake_leaf(const StakeEntry& e);
Hash32 node_hash(const SumItem& a, const SumItem& b);

// (root, total); nothing on an amount overflow.
std::optional<SumItem> sum_root(std::span<const SumItem> items);
// One sum root per consecutive chunk of 1,024 items.
std::optional<std::vector<SumItem>> stake_chunks(std::span<const SumItem> items);
// Combines chunk items; equals sum_root over all the leaves.
std::optional<SumItem> stake_chunk_root(std::span<const SumItem> chunk_items);

// The chunked list of the entries' leaf hashes, in the order given.
ChunkSummary rest_list(std::span<const StakeEntry> rest);
Hash32 rest_root(const ChunkSummary& summary);

}  // namespace tallwick::consensus::stake_root
