/*
 * Draws voters by stake from a seed, then uses that draw to judge a block's votes and to count who
 * was drawn and who voted. check_block_votes matches votes to positions in the draw and decides
 * whether the parent is cancelled. tally_votes repeats the draw for its first five positions and
 * updates the counters, which absent_voters later reads to pick stakes to drop. The draw depends
 * only on the set, its order and the seed, so equal inputs give equal voters.
 */
#include "components/consensus/stake/vote.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/tx_spend.h"

namespace tallwick::consensus {

namespace codec = common::codec;

namespace vote {

namespace {

using Kind = BlockRuleError::Kind;

// Prefix sums over the amounts, position k holding entry k - 1.
class Fenwick {
 public:
  explicit Fenwick(const std::vector<StakeEntry>& entries) : tree_(entries.size() + 1, 0) {
    const std::size_t c = entries.size();
    for (std::size_t i = 1; i <= c; ++i) {
      tree_[i] += entries[i - 1].amount;
      // i & (~i + 1) is the lowest set bit of i, and adding it gives the next node that covers i:
      // 6 has low bit 2, so its parent is 8. Children have smaller indices, so tree_[i] is
      // complete when it is passed on and one pass builds the tree.
      std::size_t parent = i + (i & (~i + 1));
      if (parent <= c) tree_[parent] += tree_[i];
    }
    // The largest power of two not above the entry count, where find starts its descent: 4 for
    // five entries. For an empty tree it is 0, so find takes no step.
    top_ = 1;
    while (top_ * 2 <= c) top_ *= 2;
    if (c == 0) top_ = 0;
  }

  // The largest position whose prefix sum is at most r, which is the 0-based
  // index of the entry whose cumulative range holds r.
  std::size_t find(uint128_t r) const {
    std::size_t pos = 0;
    // With amounts 5, 3, 2 and r = 6, the step of 2 is skipped as 8 > 6. The step of 1 is taken as
    // 5 <= 6, which gives index 1, the stake covering 5 to 7. Because the test is <=, entries with
    // amount 0 are passed over. r has to be below the total, or the result would lie past the last
    // entry.
    for (std::size_t step = top_; step > 0; step >>= 1) {
      if (pos + step < tree_.size() && tree_[pos + step] <= r) {
        pos += step;
        r -= tree_[pos];
      }
    }
    return pos;
  }

  // The sum of all positions, from the nodes that cover the whole range.
  uint128_t total() const {
    uint128_t sum = 0;
    for (std::size_t i = tree_.size() - 1; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }

  void subtract(std::size_t index, uint64_t amount) {
    // Tree positions start at 1, hence index + 1. Each node covering the entry is lowered, which
    // leaves a drawn stake with an empty range that find cannot return again.
    for (std::size_t i = index + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] -= amount;
  }

 private:
  std::vector<uint128_t> tree_;
  std::size_t top_ = 0;
};

// Takes the first 16 bytes of the hash as a big-endian number. The draw number k is hashed with
// the seed, so each draw of a block gets its own value.
uint128_t draw_value(const Hash32& seed, uint32_t k) {
  Bytes msg(seed.begin(), seed.end());
  codec::write_u32(msg, k);
  Hash32 h = common::hash::tagged_hash(common::tags::kVoteDrawV1, msg);
  uint128_t x = 0;
  for (int i = 0; i < 16; ++i) x = (x << 8) | h[i];
  return x;
}

// Stops at the maximum instead of wrapping: a voted counter that returned to 0 would make an
// active voter look absent.
uint32_t add_sat(uint32_t a) { return a == std::numeric_limits<uint32_t>::max() ? a : a + 1; }

}  // namespace

// The entries must be sorted by outpoint for the binary search to work. The result points into the
// set and is valid only while its entries are unchanged; an unknown outpoint gives nullptr.
const StakeEntry* find_stake(const StakeSet& set, const OutPoint& outpoint) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), outpoint,
                             [](const StakeEntry& e, const OutPoint& o) { return e.outpoint < o; });
  if (it == set.entries.end() || it->outpoint != outpoint) return nullptr;
  return &*it;
}

uint64_t total_stake(const StakeSet& set) {
  uint64_t sum = 0;
  for (const auto& e : set.entries)
    if (__builtin_add_overflow(sum, e.amount, &sum)) return 0;
  return sum;
}

// Draw k depends only on the draws before it, so a longer draw begins with the same voters as a
// shorter one. That is why the first five here are the same stakes in check_block_votes and in
// tally_votes, whatever n each asks for.
std::vector<StakeEntry> draw_voters(const StakeSet& set, const Hash32& seed, uint64_t n) {
  const auto& entries = set.entries;
  Fenwick tree(entries);
  uint128_t remaining = tree.total();
  const uint64_t wanted = std::min<uint64_t>(n, entries.size());
  std::vector<StakeEntry> out;
  out.reserve(wanted);
  // Stops early once only zero amounts are left, which also keeps the modulo from dividing by 0.
  // The result can thus be shorter than wanted.
  for (uint64_t k = 0; k < wanted && remaining > 0; ++k) {
    uint128_t r = draw_value(seed, static_cast<uint32_t>(k)) % remaining;
    std::size_t t = tree.find(r);
    const StakeEntry& drawn = entries[t];
    tree.subtract(t, drawn.amount);
    remaining -= drawn.amount;
    out.push_back(drawn);
  }
  return out;
}

uint64_t voter_count(uint64_t parent_time, uint64_t block_time, uint64_t stakes, const Params& params) {
  // A block that is not later than its parent counts as no time elapsed; the plain unsigned
  // difference would wrap to a huge wait.
  uint64_t elapsed = block_time > parent_time ? block_time - parent_time : 0;
  // A step of 0 would divide by zero. With a step of 10 and 35 seconds elapsed below the cap, 3
  // voters are added to the base number.
  uint64_t step = std::max<uint64_t>(params.vote_step_secs, 1);
  return std::min(stakes, kMaxBlockVotes + std::min(params.vote_wait_cap_secs, elapsed) / step);
}

uint32_t magic_u32(const Params& params) { return tx::magic_u32(params.magic); }

Hash32 vote_sighash(uint32_t magic, const OutPoint& voter, const BlockId& block_id, uint8_t vote,
                    uint32_t extra) {
  Bytes m;
  // 4 for the magic, 36 for the outpoint, 32 for the block id, 1 for the vote and 4 for extra.
  // Field order is part of the signed message, so changing it would invalidate existing
  // signatures.
  m.reserve(77);
  codec::write_u32(m, magic);
  tx::encode_outpoint(m, voter);
  codec::write_array(m, block_id);
  codec::write_u8(m, vote);
  codec::write_u32(m, extra);
  return common::hash::tagged_hash(common::tags::kVoteV2, m);
}

bool verify_vote_signature(const Vote& v, const Key33& vote_key, uint32_t magic) {
  auto key = ecdsa::parse_key(vote_key);
  if (!key) return false;
  return ecdsa::verify(*key, v.signature, vote_sighash(magic, v.voter, v.block_id, v.vote, v.extra));
}

Result<VoteOutcome, BlockRuleError> check_block_votes(std::span<const Vote> votes, const BlockId& parent_id,
                                                      const Hash32& parent_seed, uint64_t parent_time,
                                                      uint64_t block_time, const StakeSet& voters,
                                                      bool voting_active, const Params& params) {
  if (!voting_active) {
    if (votes.empty()) return VoteOutcome::NoVotes;
    return fail(BlockRuleError::of(Kind::VotesNotAllowed));
  }
  if (votes.size() > kMaxBlockVotes) return fail(BlockRuleError::of(Kind::TooManyVotes));

  uint64_t elapsed = block_time > parent_time ? block_time - parent_time : 0;
  uint64_t e;
  // Fewer than three votes are accepted only after the full wait, and a block with none then ends
  // here. Past this point votes is not empty, which votes.front() below relies on.
  if (votes.size() < kVotesToCancel) {
    if (elapsed < params.vote_wait_cap_secs) return fail(BlockRuleError::of(Kind::NotEnoughVotes));
    if (votes.empty()) return VoteOutcome::NoVotes;
    e = params.vote_wait_cap_secs;
  } else {
    e = std::min(elapsed, params.vote_wait_cap_secs);
  }

  uint64_t step = std::max<uint64_t>(params.vote_step_secs, 1);
  // The same formula as voter_count; changing one alone would make them disagree on how many
  // voters are drawn.
  uint64_t n = std::min<uint64_t>(voters.entries.size(), kMaxBlockVotes + e / step);
  std::vector<StakeEntry> drawn = draw_voters(voters, parent_seed, n);
  // Nothing is drawn when the set is empty or holds only zero amounts. A vote for another block is
  // still reported first, as in the loop.
  if (drawn.empty()) {
    if (votes.front().block_id != parent_id) return fail(BlockRuleError::of(Kind::VoteForWrongBlock));
    return fail(BlockRuleError::of(Kind::VoteNotAdmissible));
  }

  const uint32_t magic = magic_u32(params);
  std::optional<std::size_t> previous;
  std::size_t cancelling = 0;
  for (const auto& v : votes) {
    if (v.block_id != parent_id) return fail(BlockRuleError::of(Kind::VoteForWrongBlock));
    auto it =
        std::find_if(drawn.begin(), drawn.end(), [&](const StakeEntry& s) { return s.outpoint == v.voter; });
    if (it == drawn.end()) return fail(BlockRuleError::of(Kind::VoteNotAdmissible));
    std::size_t position = static_cast<std::size_t>(it - drawn.begin());
    // Positions must rise strictly, which also refuses a second vote by the same voter: 0, 2, 2
    // fails at the third vote.
    if (previous && position <= *previous) return fail(BlockRuleError::of(Kind::VotesOutOfOrder));
    if (!verify_vote_signature(v, it->vote_key, magic))
      return fail(BlockRuleError::of(Kind::BadVoteSignature));
    // Only a vote value of 0 from the first five positions counts towards cancelling. Voters drawn
    // later may vote, but cannot help to cancel the parent.
    if (v.vote == 0 && position < kCancellingVoters) ++cancelling;
    previous = position;
  }
  return cancelling >= kVotesToCancel ? VoteOutcome::CancelsParent : VoteOutcome::Votes;
}

// Takes the votes as given, without checking signatures or the draw. Looking up a counter creates
// it at zero, so a voter gets an entry once drawn or once it votes.
void tally_votes(VoteCounters& counters, const StakeSet& set, const Hash32& seed,
                 std::span<const Vote> votes) {
  const bool short_block = votes.size() < kVotesToCancel;
  for (const auto& s : draw_voters(set, seed, kCancellingVoters)) {
    VoteCounter& c = counters[s.outpoint];
    c.drawn = add_sat(c.drawn);
    if (short_block) c.drawn_short = add_sat(c.drawn_short);
  }
  for (const auto& v : votes) {
    VoteCounter& c = counters[v.voter];
    c.voted = add_sat(c.voted);
  }
}

std::set<OutPoint> absent_voters(const VoteCounters& counters, const StakeSet& set, const Params& params) {
  std::set<OutPoint> chosen;
  if (!set.snapshot) return chosen;

  struct Candidate {
    const StakeEntry* stake;
    VoteCounter counter;
  };
  std::vector<Candidate> candidates;
  for (const auto& s : set.entries) {
    auto it = counters.find(s.outpoint);
    if (it == counters.end()) continue;
    const VoteCounter& c = it->second;
    if (c.voted == 0 && (c.drawn >= params.absent_drawn_limit || c.drawn_short >= params.absent_short_limit))
      candidates.push_back({&s, c});
  }
  // The most often missed come first, and the outpoint settles ties. Without that last key, equal
  // counters could be ordered differently and lead to different chosen sets.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.counter.drawn_short != b.counter.drawn_short) return a.counter.drawn_short > b.counter.drawn_short;
    if (a.counter.drawn != b.counter.drawn) return a.counter.drawn > b.counter.drawn;
    return a.stake->outpoint < b.stake->outpoint;
  });

  const uint64_t stakes = set.entries.size();
  if (params.min_voting_stakes >= stakes) return chosen;
  // If the total does not fit in 64 bits this is 0, and then no stake with a non-zero amount
  // passes the test below.
  const uint128_t total = total_stake(set);
  uint128_t sum = 0;
  for (const auto& c : candidates) {
    if (stakes - chosen.size() <= params.min_voting_stakes) break;
    // Those removed may hold at most a third of the total. With a total of 90 and 20 already
    // chosen, a stake of 15 is skipped since 3 * 35 > 90, but a later one of 10 still fits
    // exactly. Skipping rather than stopping gives smaller stakes their turn.
    if (3 * (sum + c.stake->amount) <= total) {
      sum += c.stake->amount;
      chosen.insert(c.stake->outpoint);
    }
  }
  return chosen;
}

}  // namespace vote
}  // namespace tallwick::consensus
