// The chain's readers of stakes, stake summaries and stake pages.
#include <algorithm>

#include "components/node/store/chain.h"
#include "components/node/store/chain_results.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using consensus::stake_root::StakeRoot;

namespace {

// No record under the block's key gives an empty optional; only a failed read or a failed decode
// is an error.
ChainResult<std::optional<StakeRoot>> stored_summary(ChainDb& store, const BlockId& id) {
  auto v = TW_TRY(stored(store.get(cf::kMeta, meta::key(meta::kStakeRootPrefix, id))));
  if (!v) return std::optional<StakeRoot>();
  return std::optional<StakeRoot>(TW_TRY(decoded(decode_stake_summary(*v))));
}

// For callers that know the block starts a period: a missing summary is then corruption, not an
// ordinary absence.
ChainResult<StakeRoot> required_summary(ChainDb& store, const BlockId& id) {
  auto s = TW_TRY(stored_summary(store, id));
  if (!s) return fail(BlockError::corrupt("voter period has no stake root"));
  return *s;
}

std::vector<StakePage> empty_chain_pages() {
  const consensus::DelegationState registry;
  const consensus::FfgState ffg;
  const StakeRoot summary = consensus::stake_root::empty_summary();
  return build_stake_pages({{}, {}, registry, summary, ffg});
}

}  // namespace

// Only the values are decoded, in scan order, and the first bad one fails the whole load.
ChainResult<std::vector<consensus::StakeEntry>> Chain::load_stakes() {
  auto pairs = TW_TRY(stored(store_->scan(cf::kStakes)));
  std::vector<consensus::StakeEntry> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs)
    out.push_back(TW_TRY(decoded(codec::decode_all(v, consensus::StakeSet::decode_stake))));
  return out;
}

ChainResult<std::optional<StakeRoot>> Chain::stake_summary_at(uint64_t height) {
  if (height > tip_height()) return std::optional<StakeRoot>();
  // Integer division rounds down to the period's first height: with a period of 10, height 27
  // gives 20. Heights in the first period start at 0 and get the empty summary without a store
  // read.
  const uint64_t n = params_->stake_period;
  const uint64_t start = height / n * n;
  if (start == 0) return std::optional<StakeRoot>(consensus::stake_root::empty_summary());
  if (start >= active_.size()) return fail(BlockError::corrupt("active chain has a gap"));
  return std::optional<StakeRoot>(TW_TRY(required_summary(*store_, active_[start])));
}

// Follows parent links from id instead of active_, so the block may lie on a branch that is not
// active. The height must be id's own, since it alone sets how many steps are taken.
ChainResult<StakeRoot> Chain::period_stake_summary(const BlockId& id, uint64_t height,
                                                   const std::map<BlockId, StakeRoot>* overlay) {
  const uint64_t start = height / params_->stake_period * params_->stake_period;
  if (start == 0) return consensus::stake_root::empty_summary();
  BlockId at = id;
  // With a period of 10 and height 23 this takes three steps, ending on the block at 20.
  for (uint64_t h = height; h > start; --h) {
    const IndexEntry* e = index_entry(at);
    if (!e) return fail(BlockError::corrupt(std::string(kGap)));
    at = e->parent();
  }
  // The loop checks only the blocks it steps from, so the one it lands on is checked here.
  if (!index_entry(at)) return fail(BlockError::corrupt(std::string(kGap)));
  // A summary in the overlay wins over the stored one, and a block found there needs no stored
  // record.
  if (overlay)
    if (auto it = overlay->find(at); it != overlay->end()) return it->second;
  return required_summary(*store_, at);
}

ChainResult<std::optional<StakePage>> Chain::stake_page(const Hash32& root, uint32_t page) {
  // The empty summary's root is answered from freshly built pages, of which only page 0 is given
  // out.
  if (root == consensus::stake_root::stake_root(consensus::stake_root::empty_summary())) {
    if (page != 0) return std::optional<StakePage>();
    return std::optional<StakePage>(empty_chain_pages().front());
  }
  std::vector<uint64_t> candidates = kept_page_heights(tip_height(), *params_);
  // The checkpoint's page heights count only while its block is on the active chain. The height
  // test comes first because it keeps the active_ index in range.
  if (const auto& cp = params_->assumed_checkpoint;
      cp && cp->height <= tip_height() && active_[cp->height] == cp->hash)
    for (uint64_t h : checkpoint_page_heights(*params_)) candidates.push_back(h);
  for (uint64_t h : candidates) {
    if (h > tip_height()) continue;
    const BlockId& id = active_[h];
    auto summary = TW_TRY(stored_summary(*store_, id));
    if (!summary || consensus::stake_root::stake_root(*summary) != root) continue;
    auto v = TW_TRY(stored(store_->get(cf::kServe, serve::page_key(serve::kStakePage, id, page))));
    // Several heights can share one root, so a page missing here may still be found under a later
    // candidate.
    if (!v) continue;
    return std::optional<StakePage>(TW_TRY(decoded(StakePage::decode(*v))));
  }
  return std::optional<StakePage>();
}

ChainResult<std::optional<wire::ChainState>> Chain::stake_chain_state(const Hash32& root) {
  auto page = TW_TRY(stake_page(root, 0));
  if (!page || !page->header) return std::optional<wire::ChainState>();
  return std::optional<wire::ChainState>(std::move(*page->header));
}

}  // namespace tallwick::node::chain
