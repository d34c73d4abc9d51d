// Block votes: the vote signature, the stake-weighted draw of
// voters, the vote rules of a block, the per-period vote counters and the
// absent voters that leave the next period's voter set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/vote_record.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {

// Voters whose cancelling votes count, and how many such votes cancel the parent.
inline constexpr std::size_t kCancellingVoters = 5;
inline constexpr std::size_t kVotesToCancel = 3;

enum class VoteOutcome : uint8_t { NoVotes = 0, Votes = 1, CancelsParent = 2 };

struct VoteCounter {
  uint32_t drawn = 0;        // among the five voters drawn for a block
  uint32_t drawn_short = 0;  // ... of a block that carried fewer than three votes
  uint32_t voted = 0;        // votes cast in blocks of the period
  bool operator==(const VoteCounter&) const = default;
};
using VoteCounters = std::map<OutPoint, VoteCounter>;

namespace vote {

// Binary search by outpoint.
const StakeEntry* find_stake(const StakeSet& set, const OutPoint& outpoint);

// The sum of the amounts; 0 when it does not fit in 64 bits.
uint64_t total_stake(const StakeSet& set);

// The set without the entries whose outpoint is a key of `keys` (a set or a
// map keyed by outpoint); order, the carried u64 and the flag are kept.
template <class Keyed>
StakeSet retain_stakes(const StakeSet& set, const Keyed& keys) {
  StakeSet out{{}, set.total, set.snapshot};
  out.entries.reserve(set.entries.size());
  for (const auto& e : set.entries)
    if (keys.find(e.outpoint) == keys.end()) out.entries.push_back(e);
  return out;
}

// Up to n entries drawn without replacement, each with probability in
// proportion to its amount, in draw order.
std::vector<StakeEntry> draw_voters(const StakeSet& set, const Hash32& seed, uint64_t n);

// How many voters are drawn for a block at block_time over a parent at parent_time.
uint64_t voter_count(uint64_t parent_time, uint64_t block_time, uint64_t stakes, const Params& params);

// The network magic as the u32 whose little-endian bytes are the stored magic.
uint32_t magic_u32(const Params& params);

Hash32 vote_sighash(uint32_t magic, const OutPoint& voter, const BlockId& block_id, uint8_t vote,
                    uint32_t extra);
bool verify_vote_signature(const Vote& v, const Key33& vote_key, uint32_t magic);

// The vote rules of a block over its parent; `voters` is the stake snapshot
// for the block's height and `parent_seed` the parent's block seed.
Result<VoteOutcome, BlockRuleError> check_block_votes(std::span<const Vote> votes, const BlockId& parent_id,
                                                      const Hash32& parent_seed, uint64_t parent_time,
                                                      uint64_t block_time, const StakeSet& voters,
                                                      bool voting_active, const Params& params);

// Counts one block into the period's counters (saturating).
void tally_votes(VoteCounters& counters, const StakeSet& set, const Hash32& seed,
                 std::span<const Vote> votes);

// The outpoints to leave out of the next period's voter set.
std::set<OutPoint> absent_voters(const VoteCounters& counters, const StakeSet& set, const Params& params);

}  // namespace vote
}  // namespace tallwick::consensus
