/*
 * Decides which stakes may vote at a height, which earlier snapshot that height votes with, and
 * what work a header adds. Heights are rounded down to the start of their stake period, and one
 * activity test serves the voting set, the snapshot choice and the timing rule. The rules keep no
 * state between calls.
 */
#include "components/consensus/stake/stake.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/checked.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecResult;
using codec::Reader;

void StakeSet::encode_stake(Bytes& out, const StakeEntry& e) { codec::write(out, e); }
CodecResult<StakeEntry> StakeSet::decode_stake(Reader& r) { return codec::read<StakeEntry>(r); }

void StakeSet::encode(Bytes& out) const { codec::write(out, *this); }
CodecResult<StakeSet> StakeSet::decode_snapshot(Reader& r) { return codec::read<StakeSet>(r); }

namespace stake {

namespace {
// The period must not be zero. With a period of 100, height 250 gives 200.
uint64_t period_start(uint64_t height, const Params& p) { return height - height % p.stake_period; }
}  // namespace

bool voting_active_at(uint64_t height, const Params& params) {
  // With a period of 100, a start height of 250 and a floor of 0, height 299 is inactive (its
  // period starts at 200) and 300 is active.
  return height >= params.voting_start_floor && period_start(height, params) >= params.voting_start_height;
}

StakeSet build_voting_set(std::vector<StakeEntry> stakes, uint64_t h, const Params& params) {
  std::erase_if(stakes, [&](const StakeEntry& s) {
    // Saturating stops a huge created height from wrapping to a small sum that would pass as
    // mature.
    return saturating::add<uint64_t>(s.created_height, params.stake_age_blocks) > h;
  });
  std::stable_sort(stakes.begin(), stakes.end(),
                   [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  StakeSet set;
  std::optional<uint64_t> total = 0;
  for (const StakeEntry& s : stakes)
    if (total) total = checked::add<uint64_t>(*total, s.amount);
  set.total = total.value_or(0);
  // The size must be read before the move below; it counts mature stakes only.
  set.snapshot = voting_active_at(h, params) && stakes.size() >= params.min_voting_stakes;
  set.entries = std::move(stakes);
  return set;
}

VotingSnapshot voting_snapshot_height(uint64_t height, const Params& params) {
  uint64_t b = period_start(height, params);
  if (!voting_active_at(height, params)) return {false, b};
  // Below two periods there is no earlier snapshot; the height then stays at 0.
  uint64_t previous = b >= params.stake_period ? b - params.stake_period : 0;
  // While voting is active and the period is 100, height 350 gives 200 and true; height 150 gives
  // 0 and false.
  return {b >= 2 * params.stake_period, previous};
}

Result<uint256_t, BlockRuleError> timing_work(const BlockHeader& header, const BlockHeader& parent,
                                              uint64_t height, const PowHistory& history,
                                              const Params& params) {
  // A header stamped before its parent counts as no wait; the bare unsigned difference would wrap
  // to a huge one.
  uint64_t elapsed = header.time > parent.time ? header.time - parent.time : 0;
  if (voting_active_at(height, params) && elapsed >= params.vote_wait_cap_secs) return uint256_t{0};
  uint64_t window_end;
  if (__builtin_add_overflow(parent.time, params.cap_window_secs, &window_end))
    window_end = std::numeric_limits<uint64_t>::max();
  if (header.time >= window_end) return uint256_t{0};
  return merged::normalized_work(static_cast<uint8_t>(header.algo), header.bits, history, params);
}

uint64_t max_unstake_fee(uint64_t tx_size, uint64_t stake_inputs) {
  // Size 400 with one stake input gives min(400,000, 250,000) = 250,000.
  return std::min(saturating::mul<uint64_t>(tx_size, 1000), saturating::mul<uint64_t>(stake_inputs, 250'000));
}

StakeEntry entry_of(const OutPoint& op, const TxOutput& o, const OutputKind::Stake& s, uint64_t height) {
  StakeEntry e;
  e.outpoint = op;
  e.amount = o.amount;
  e.lock_id = o.lock;
  e.voting_key = s.voting_key;
  e.reward_lock = s.reward_lock;
  e.finality_key = s.finality_key;
  e.deposit_signature = s.deposit_signature;
  e.created_height = height;
  e.vote_key = s.voting_key;
  return e;
}

}  // namespace stake
}  // namespace tallwick::consensus
