/*
 * Walks stored headers back to the active chain to build a candidate branch, and answers questions
 * about it. find_branch collects ids from the tip down and reverses them; above_fork indexes that
 * list, and id_at reads the active chain at or below the fork. FfgView holds one such branch for
 * the finality checks and keeps the first store error, since its optional results cannot carry
 * one. The other checks compare two tips through parent links, count the distinct network groups
 * behind a tip and measure a tip's age.
 */
#include "components/light/branch.h"

#include <set>

#include "components/light/source.h"

namespace tallwick::light {

std::optional<BlockId> CandidateBranch::above_fork(uint64_t height) const {
  if (height <= fork_height) return std::nullopt;
  // Index 0 is the block just above the fork: with the fork at 5, height 6 gives 0. The test above
  // keeps this unsigned subtraction from wrapping.
  const uint64_t i = height - fork_height - 1;
  if (i >= ids.size()) return std::nullopt;
  return ids[i];
}

LightResult<std::optional<BlockId>> CandidateBranch::id_at(HeaderStore& store, uint64_t height) const {
  if (height <= fork_height) return store.active_hash_at(height);
  return above_fork(height);
}

namespace branch {

LightResult<std::optional<CandidateBranch>> find_branch(HeaderStore& store, const BlockId& tip) {
  using Out = std::optional<CandidateBranch>;
  std::optional<StoredHeader> top = TW_TRY(store.header_row(tip));
  if (!top) return fail(LightError::corrupt("a branch tip is not stored"));
  CandidateBranch b;
  b.tip = tip;
  b.tip_height = top->height;
  BlockId cur = tip;
  for (;;) {
    if (TW_TRY(store.is_active(cur))) break;
    if (TW_TRY(store.is_invalid(cur))) return Out();
    b.ids.push_back(cur);
    std::optional<StoredHeader> row = TW_TRY(store.header_row(cur));
    if (!row) return fail(LightError::corrupt("a header's parent is missing"));
    cur = row->header.prev_id;
  }
  std::reverse(b.ids.begin(), b.ids.end());
  // A tip at 14 with nine ids collected forks at 5. A tip that is itself active leaves the list
  // empty and forks at its own height.
  b.fork_height = b.tip_height - b.ids.size();
  return Out(std::move(b));
}

LightResult<bool> within_six(HeaderStore& store, const BlockId& a, const BlockId& b) {
  std::optional<StoredHeader> ra = TW_TRY(store.header_row(a));
  std::optional<StoredHeader> rb = TW_TRY(store.header_row(b));
  if (!ra || !rb) return false;
  const bool a_higher = ra->height >= rb->height;
  const StoredHeader& high = a_higher ? *ra : *rb;
  const StoredHeader& low = a_higher ? *rb : *ra;
  const uint64_t gap = high.height - low.height;
  if (gap > 6) return false;
  // Exactly gap parent steps bring the higher header down to the lower one's height. With a gap of
  // 0 the two ids are compared directly.
  BlockId cur = high.id;
  for (uint64_t i = 0; i < gap; ++i) {
    std::optional<StoredHeader> r = TW_TRY(store.header_row(cur));
    if (!r) return false;
    cur = r->header.prev_id;
  }
  return cur == low.id;
}

Bytes net_group(const wire::SocketAddr& addr) {
  const auto& o = addr.octets;
  const bool mapped = addr.family == wire::SocketAddr::Family::V6 &&
                      std::all_of(o.begin(), o.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      o[10] == 0xff && o[11] == 0xff;
  if (addr.family == wire::SocketAddr::Family::V4) return {4, o[0], o[1]};
  if (mapped) return {4, o[12], o[13]};
  return {6, o[0], o[1], o[2], o[3]};
}

LightResult<std::size_t> count_net_groups(HeaderStore& store, std::span<const NodeReport> reports,
                                          const BlockId& tip) {
  std::set<Bytes> groups;
  for (const NodeReport& r : reports)
    if (TW_TRY(within_six(store, r.tip, tip))) groups.insert(net_group(r.addr));
  return groups.size();
}

bool tip_is_stale(uint64_t time, uint64_t now, const Params& params) {
  if (params.network == consensus::Network::Regtest) return false;
  const uint64_t window = params.unlock_delay_blocks;
  // Clamped to 0 so the unsigned subtraction cannot wrap: a period of 10 and a window of 25 reach
  // 4 blocks, a window of 21 reaches none.
  const uint64_t reach = window > 2 * params.stake_period + 1 ? window - 2 * params.stake_period - 1 : 0;
  const uint64_t limit = reach * params.target_spacing / 2;
  const uint64_t age = now > time ? now - time : 0;
  return age > limit;
}

}  // namespace branch

std::optional<BlockId> FfgView::lookup(HeaderStore& s, uint64_t height) const {
  if (height > branch_.fork_height) return branch_.above_fork(height);
  auto r = s.active_hash_at(height);
  if (!r) {
    keep(std::move(r).error());
    return std::nullopt;
  }
  return *r;
}

std::optional<BlockId> FfgView::active_hash_at(uint64_t height) const {
  return source_.with_store([&](HeaderStore& s) { return lookup(s, height); });
}

std::optional<Hash32> FfgView::draw_seed_at(uint64_t height) const {
  return source_.with_store([&](HeaderStore& s) -> std::optional<Hash32> {
    // lookup takes the store already locked, so the id and its seed are read within one with_store
    // call.
    std::optional<BlockId> id = lookup(s, height);
    if (!id) return std::nullopt;
    auto seed = s.draw_seed(*id);
    if (!seed) {
      keep(std::move(seed).error());
      return std::nullopt;
    }
    return *seed;
  });
}

}  // namespace tallwick::light
