// The stake set that block voters are drawn from, its 360-byte entries and
// snapshot form, and the stake-period and timing rules around voting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/pow/merged.h"

namespace tallwick::consensus {

inline constexpr std::size_t kStakeEntryBytes = 360;
inline constexpr std::size_t kMaxSnapshotStakes = 10'000'000;

struct StakeEntry {
  OutPoint outpoint;
  uint64_t amount = 0;
  Hash32 lock_id{};      // lock of the stake output
  Key33 voting_key{};    // the stake output's own voting key
  Hash32 reward_lock{};  // the stake output's reward lock
  BlsKey48 finality_key{};
  BlsSig96 deposit_signature{};
  uint64_t created_height = 0;  // height of the block that created the stake
  Key33 vote_key{};             // whose votes count: voting_key, or the service node's key when delegated
  uint16_t commission = 0;      // the service node's, in basis points; 0 when not delegated
  Hash32 node_reward_lock{};    // the service node's; zero when not delegated

  static constexpr auto fields() {
    return common::codec::fields(&StakeEntry::outpoint, &StakeEntry::amount, &StakeEntry::lock_id,
                                 &StakeEntry::voting_key, &StakeEntry::reward_lock, &StakeEntry::finality_key,
                                 &StakeEntry::deposit_signature, &StakeEntry::created_height,
                                 &StakeEntry::vote_key, &StakeEntry::commission,
                                 &StakeEntry::node_reward_lock);
  }
  static constexpr std::size_t encoded_size() { return kStakeEntryBytes; }
  bool operator==(const StakeEntry&) const = default;
};

// Entries sorted by outpoint, a u64 kept by the set's owner (the chain store
// and the light client; the rules here never read it) and the snapshot flag.
struct StakeSet {
  std::vector<StakeEntry> entries;
  uint64_t total = 0;
  bool snapshot = false;

  static constexpr auto fields() {
    return common::codec::fields(common::codec::capped<kMaxSnapshotStakes>(&StakeSet::entries),
                                 &StakeSet::total,
                                 common::codec::flag(&StakeSet::snapshot, "snapshot flag must be 0 or 1"));
  }
  static void encode_stake(Bytes& out, const StakeEntry& e);
  // Checks nothing in the entry beyond its length.
  static common::codec::CodecResult<StakeEntry> decode_stake(common::codec::Reader& r);

  void encode(Bytes& out) const;
  std::size_t encoded_size() const { return common::codec::encoded_size(*this); }
  static common::codec::CodecResult<StakeSet> decode_snapshot(common::codec::Reader& r);

  bool operator==(const StakeSet&) const = default;
};

namespace stake {

struct VotingSnapshot {
  bool active = false;
  uint64_t snapshot_height = 0;  // the stake snapshot a height votes with
  bool operator==(const VotingSnapshot&) const = default;
};

// Voting at a height uses the snapshot taken one period before the current
// period's start.
VotingSnapshot voting_snapshot_height(uint64_t height, const Params& params);

// The set's entry of a stake output created at `height`, not delegated.
StakeEntry entry_of(const OutPoint& op, const TxOutput& o, const OutputKind::Stake& s, uint64_t height);

// Whether blocks at this height vote.
bool voting_active_at(uint64_t height, const Params& params);

// The voting set at height `h`: the stakes mature by `h` (created at least the
// stake maturity before it), sorted by outpoint, their total (0 when it
// overflows) and, as `snapshot`, whether the set votes: blocks at `h` vote and
// it holds at least the minimum voting stake count.
StakeSet build_voting_set(std::vector<StakeEntry> stakes, uint64_t h, const Params& params);

// The work a header adds to its chain: 0 for a header 600 s or more after
// its parent (or, while voting, one that waited out the vote wait), else its
// normalized work over the tip's history.
Result<uint256_t, BlockRuleError> timing_work(const BlockHeader& header, const BlockHeader& parent,
                                              uint64_t height, const PowHistory& history,
                                              const Params& params);

// The most fee an unstaking transaction may pay: min(size × 1,000,
// stake inputs × 250,000), an overflowing product counting as the largest u64.
uint64_t max_unstake_fee(uint64_t tx_size, uint64_t stake_inputs);

}  // namespace stake
}  // namespace tallwick::consensus
