// The stake snapshot of a period's first block as light clients download
// it: pages of at most 1,000,000 bytes of items, the first one headed by the
// chain state that lets a reader check every page against the stake root.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/stake_root.h"
#include "components/wire/chain_state.h"

namespace tallwick::node::chain {

inline constexpr std::size_t kStakePageBytes = 1'000'000;
// The two stake lists of a page share the budget of the peer message.
inline constexpr std::size_t kPageStakeBudget = 4'629;

struct StakePage {
  bool last = false;
  std::vector<consensus::StakeEntry> voting;
  std::vector<consensus::StakeEntry> remaining;
  wire::DelegationState registry;
  wire::FfgSets ffg;
  std::optional<wire::ChainState> header;  // page 0 only

  static constexpr auto fields() {
    namespace codec = common::codec;
    return codec::fields(
        codec::flag(&StakePage::last, "index flag"), codec::capped<kPageStakeBudget>(&StakePage::voting),
        codec::capped(&StakePage::remaining,
                      [](const StakePage& p) { return kPageStakeBudget - p.voting.size(); }),
        &StakePage::registry, &StakePage::ffg, codec::optional(&StakePage::header, "index flag"));
  }
  void encode(Bytes& out) const;
  Bytes encoded() const;
  // One whole page; bytes left over are refused.
  static common::codec::CodecResult<StakePage> decode(ByteView value);
  bool operator==(const StakePage&) const = default;
};

// What a period's first block commits to in its stake summary.
struct StakeSnapshot {
  std::span<const consensus::StakeEntry> voting;
  std::span<const consensus::StakeEntry> remaining;
  const consensus::DelegationState& registry;
  const consensus::stake_root::StakeRoot& summary;
  const consensus::FfgState& ffg;
};

wire::ChainState chain_state_of(const StakeSnapshot& s);
// The same snapshot always gives the same pages; always at least one.
std::vector<StakePage> build_stake_pages(const StakeSnapshot& s);
Bytes stake_page_value(const StakePage& page);

// The 157-byte summary, every byte used.
common::codec::CodecResult<consensus::stake_root::StakeRoot> decode_stake_summary(ByteView value);

// Blocks after which a period's stake pages are pruned (1,440; 31 on regtest).
uint64_t serve_lag(const consensus::Params& p);
// Blocks behind the tip whose period pages are still kept.
uint64_t kept_pages_depth(const consensus::Params& p);
// Heights of the period starts whose pages the store keeps at tip height t,
// lowest first.
std::vector<uint64_t> kept_page_heights(uint64_t t, const consensus::Params& p);
// The period start whose pages connecting a block at height h prunes, if any.
std::optional<uint64_t> pruned_page_height(uint64_t h, const consensus::Params& p);
// The period starts a light client starting from the release's checkpoint
// downloads (the checkpoint's height and one period before), whose pages the
// store keeps on the branch through the checkpoint; none without one.
std::vector<uint64_t> checkpoint_page_heights(const consensus::Params& p);

}  // namespace tallwick::node::chain
