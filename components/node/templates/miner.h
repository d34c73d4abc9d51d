// Picking the stake votes a block template carries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::node::miner {

struct PickedVotes {
  std::vector<consensus::Vote> votes;  // at most five, in draw order
  uint64_t rejecting = 0;              // cancelling votes among the first five drawn voters
};

// Draws the voters of a block at `block_time` on the tip, passes over those
// whose finality key is banned, and takes each one's first candidate vote on
// the tip. Positions for the rejecting count run over the whole draw.
template <class BannedSet>
PickedVotes pick_template_votes(uint64_t tip_time, const consensus::StakeSet& voters,
                                const consensus::Params& params, const Hash32& draw_seed,
                                const BannedSet& banned, std::span<const consensus::Vote> candidates,
                                const consensus::BlockId& tip_id, uint64_t block_time) {
  PickedVotes out;
  const uint64_t n = consensus::vote::voter_count(tip_time, block_time, voters.entries.size(), params);
  const std::vector<consensus::StakeEntry> drawn = consensus::vote::draw_voters(voters, draw_seed, n);
  for (std::size_t pos = 0; pos < drawn.size() && out.votes.size() < consensus::kMaxBlockVotes; ++pos) {
    if (banned.contains(drawn[pos].finality_key)) continue;
    for (const consensus::Vote& v : candidates) {
      if (v.voter != drawn[pos].outpoint || v.block_id != tip_id) continue;
      out.votes.push_back(v);
      if (v.vote == 0 && pos < consensus::kCancellingVoters) ++out.rejecting;
      break;
    }
  }
  return out;
}

}  // namespace tallwick::node::miner
