/*
 * Condenses the staking state into one fixed-size summary and hashes it. Each stake becomes a leaf
 * hash; the top leaves are paired upwards into a tree that adds up amounts, while the rest go
 * through a chunked list without a sum. Both lists are put in outpoint order first, so the order
 * the caller passes them in does not change the result. At a period's first block, the lists are
 * split before they are summarised.
 */
#include "components/consensus/stake/stake_root.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus::stake_root {

namespace codec = common::codec;
namespace tags = common::tags;
using common::hash::Sha256;

namespace {

// Midstates after the tag blocks, so each leaf and node hash starts there.
const Sha256& leaf_midstate() {
  static const Sha256 s = common::hash::tagged(tags::kStakeLeafV3);
  return s;
}
const Sha256& node_midstate() {
  static const Sha256 s = common::hash::tagged(tags::kStakeNodeV1);
  return s;
}

template <class T>
uint8_t* put_le(uint8_t* p, T v) {
  // Writes the lowest byte first whatever the host's byte order: a 32-bit 0x01020304 becomes 04 03
  // 02 01. The returned pointer is where the next field goes.
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + sizeof(T);
}

template <std::size_t N>
uint8_t* put(uint8_t* p, const ByteArray<N>& a) {
  std::memcpy(p, a.data(), N);
  return p + N;
}

// Pairs items level by level in place until one is left.
std::optional<SumItem> reduce(std::vector<SumItem>& level) {
  // An empty list gives a zero hash and a zero amount, not a failure.
  if (level.empty()) return SumItem{};
  std::size_t n = level.size();
  while (n > 1) {
    std::size_t w = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      uint64_t sum = 0;
      if (__builtin_add_overflow(level[i].amount, level[i + 1].amount, &sum)) return std::nullopt;
      // Writing in place is sound because w is half of i, so the slot is never one still to be
      // read.
      level[w++] = SumItem{node_hash(level[i], level[i + 1]), sum};
    }
    // An odd last item moves up unchanged instead of being paired with itself: five items become
    // three, then two, then one.
    if (n % 2 == 1) level[w++] = level[n - 1];
    n = w;
  }
  return level[0];
}

// A list's outpoints with their positions, sorted compactly: sorting the
// 360-byte entries themselves, or pointers to them, costs far more in moves
// and cache misses.
struct Key {
  OutPoint outpoint;
  uint32_t position;
};

bool outpoint_less(const OutPoint& a, const OutPoint& b) {
  const int c = std::memcmp(a.txid.data(), b.txid.data(), a.txid.size());
  return c < 0 || (c == 0 && a.index < b.index);
}

std::vector<Key> sorted_keys(std::span<const StakeEntry> list) {
  std::vector<Key> out;
  out.reserve(list.size());
  // The position fits 32 bits only because summary_after_block checks the list sizes first.
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back({list[i].outpoint, static_cast<uint32_t>(i)});
  std::sort(out.begin(), out.end(),
            [](const Key& a, const Key& b) { return outpoint_less(a.outpoint, b.outpoint); });
  return out;
}

std::vector<SumItem> leaf_items(std::span<const StakeEntry> list) {
  std::vector<SumItem> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back({stake_leaf(e), e.amount});
  return out;
}

bool has_adjacent_repeat(const std::vector<Key>& s) {
  return std::adjacent_find(s.begin(), s.end(),
                            [](const Key& a, const Key& b) { return a.outpoint == b.outpoint; }) != s.end();
}

// Both lists are sorted: a walk in step finds any outpoint they share.
bool share_outpoint(const std::vector<Key>& a, const std::vector<Key>& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].outpoint == b[j].outpoint) return true;
    // The smaller outpoint cannot match anything later in the other list, so it can be passed over
    // for good.
    if (outpoint_less(a[i].outpoint, b[j].outpoint))
      ++i;
    else
      ++j;
  }
  return false;
}

}  // namespace

void StakeRoot::encode(Bytes& out) const { codec::write(out, *this); }

Hash32 stake_root(const StakeRoot& s) {
  return common::hash::tagged_hash(tags::kStakeRootV3, codec::to_bytes(s));
}

StakeRoot empty_summary() {
  const RegistryPart reg = delegation::empty_registry_part();
  StakeRoot s;
  s.rest = rest_root(ChunkSummary{});
  s.registry = reg.registry;
  s.registry_count = reg.registry_count;
  s.ffg = reg.ffg;
  return s;
}

// The fields must fill the 356 bytes exactly, in this order, or every leaf hash changes. That is
// four bytes less than an encoded entry, since the height takes four bytes here and eight there.
ByteArray<kStakeLeafBytes> leaf_bytes(const StakeEntry& e) {
  ByteArray<kStakeLeafBytes> b;
  uint8_t* p = b.data();
  p = put(p, e.outpoint.txid);
  p = put_le(p, e.outpoint.index);
  // The leaf keeps only the low 32 bits of the height.
  p = put_le(p, static_cast<uint32_t>(e.created_height));
  p = put_le(p, e.amount);
  p = put(p, e.lock_id);
  p = put(p, e.voting_key);
  p = put(p, e.reward_lock);
  p = put(p, e.vote_key);
  p = put_le(p, e.commission);
  p = put(p, e.node_reward_lock);
  p = put(p, e.finality_key);
  p = put(p, e.deposit_signature);
  return b;
}

Hash32 stake_leaf(const StakeEntry& e) {
  const auto b = leaf_bytes(e);
  // A copy, because update changes the hasher and the midstate is shared by later calls.
  Sha256 h = leaf_midstate();
  return h.update(b).finish();
}

// Both child amounts are hashed along with the child hashes, so the node commits to how the sum is
// split, and swapping the children changes the result. The 80 bytes are two pairs of a 32-byte
// hash and an 8-byte amount.
Hash32 node_hash(const SumItem& a, const SumItem& b) {
  ByteArray<80> buf;
  uint8_t* p = buf.data();
  p = put(p, a.hash);
  p = put_le(p, a.amount);
  p = put(p, b.hash);
  put_le(p, b.amount);
  Sha256 h = node_midstate();
  return h.update(buf).finish();
}

std::optional<SumItem> sum_root(std::span<const SumItem> items) {
  // Copied because reduce overwrites the list it works on.
  std::vector<SumItem> level(items.begin(), items.end());
  return reduce(level);
}

std::optional<std::vector<SumItem>> stake_chunks(std::span<const SumItem> items) {
  std::vector<SumItem> out;
  // Rounds up to count a short last chunk: 2,500 items in chunks of 1,024 make three, the last
  // holding 452.
  out.reserve((items.size() + kChunkItems - 1) / kChunkItems);
  for (std::size_t start = 0; start < items.size(); start += kChunkItems) {
    const std::size_t n = std::min(kChunkItems, items.size() - start);
    auto r = sum_root(items.subspan(start, n));
    if (!r) return std::nullopt;
    out.push_back(*r);
  }
  return out;
}

std::optional<SumItem> stake_chunk_root(std::span<const SumItem> chunk_items) {
  // The result matches the full tree because 1,024 is a power of two: each full chunk shrinks to
  // one item after ten whole levels, and a short last chunk has shrunk to one by then too.
  return sum_root(chunk_items);
}

ChunkSummary rest_list(std::span<const StakeEntry> rest) {
  ChunkedList list(tags::kStakeRestV2, tags::kStakeRestChunkV1);
  // Does not sort, so the entries must already be in outpoint order for the root to match the one
  // in summary_after_block.
  for (const auto& e : rest) list.push(stake_leaf(e));
  return std::move(list).finish();
}

Hash32 rest_root(const ChunkSummary& summary) { return chunks::chunk_root(summary, tags::kStakeRestV2); }

std::optional<StakeRoot> summary_after_block(std::span<const StakeEntry> top,
                                             std::span<const StakeEntry> rest, uint8_t active,
                                             const RegistryPart& registry) {
  constexpr std::size_t kMaxList = std::numeric_limits<uint32_t>::max();
  // Must come before the sorting and the casts below, which narrow positions and counts to 32
  // bits.
  if (top.size() > kMaxList || rest.size() > kMaxList) return std::nullopt;
  const auto top_sorted = sorted_keys(top);
  const auto rest_sorted = sorted_keys(rest);
  // Sorting has put equal outpoints side by side, so checking neighbours finds every repeat within
  // a list; the step-by-step walk finds those across the two.
  if (has_adjacent_repeat(top_sorted) || has_adjacent_repeat(rest_sorted) ||
      share_outpoint(top_sorted, rest_sorted))
    return std::nullopt;

  // Leaves are hashed in the order passed, reading the entries front to
  // back, then gathered into outpoint order.
  StakeRoot s;
  const std::vector<SumItem> by_position = leaf_items(top);
  std::vector<SumItem> level;
  level.reserve(top_sorted.size());
  // If the stakes arrive as B, A, the sorted keys hold positions 1, 0, and the leaves are gathered
  // as A, B.
  for (const Key& k : top_sorted) level.push_back(by_position[k.position]);
  const auto tree = reduce(level);
  if (!tree) return std::nullopt;
  s.top = tree->hash;
  s.total = tree->amount;
  s.count = static_cast<uint32_t>(top_sorted.size());
  s.active = active;

  const std::vector<SumItem> rest_leaves = leaf_items(rest);
  ChunkedList list(tags::kStakeRestV2, tags::kStakeRestChunkV1);
  // Only the hashes are used, so the sum of the rest amounts is never formed and cannot make the
  // summary fail.
  for (const Key& k : rest_sorted) list.push(rest_leaves[k.position].hash);
  s.rest = rest_root(std::move(list).finish());
  s.rest_count = static_cast<uint32_t>(rest_sorted.size());

  s.minted = registry.minted;
  s.registry = registry.registry;
  s.registry_count = registry.registry_count;
  s.ffg = registry.ffg;
  return s;
}

bool takes_voter_snapshot(uint64_t h, const Params& params) {
  // Asks what the next period votes with. Given a period of 100 and active voting, h = 200 looks
  // at 300, which uses 200, so it matches; h = 250 looks at 350, which also uses 200, so it does
  // not.
  const auto next = stake::voting_snapshot_height(h + params.stake_period, params);
  return next.active && next.snapshot_height == h;
}

PeriodLists period_lists(std::vector<StakeEntry> annotated, const StakeSet& voting,
                         const std::set<OutPoint>* absent) {
  PeriodLists out;
  out.active = voting.snapshot;
  if (absent) out.snapshot = vote::retain_stakes(voting, *absent);
  // Without absent voters given, no snapshot is taken and the whole voting set is the top list.
  out.top = out.snapshot ? out.snapshot->entries : voting.entries;
  std::set<OutPoint> in_top;
  // Built from the final top list, so a stake dropped from the snapshot falls into the rest if it
  // is among the annotated ones.
  for (const StakeEntry& e : out.top) in_top.insert(e.outpoint);
  for (StakeEntry& e : annotated)
    if (!in_top.contains(e.outpoint)) out.rest.push_back(std::move(e));
  return out;
}

}  // namespace tallwick::consensus::stake_root
