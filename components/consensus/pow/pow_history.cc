/*
 * Moves the proof-of-work history forward one accepted header at a time and turns its merged-seed
 * part into bytes and back. push_header settles the two possible refusals, the algorithm and the
 * merged seed, before it writes to any member, then updates the shared list and the algorithm's
 * own record. encode and decode walk the same fields in the same order, so a change to one needs
 * the same change in the other.
 */
#include "components/consensus/pow/pow_history.h"

#include "base/checked.h"
#include "components/consensus/pow/merged.h"

namespace tallwick::consensus {

namespace codec = common::codec;

namespace {}  // namespace

void MergedSeedState::encode(Bytes& out) const {
  codec::write_len(out, recent.size());
  for (const auto& e : recent) {
    codec::write_array(out, e.seed);
    codec::write_u64(out, e.introduced);
    codec::write_u64(out, e.last_used);
  }
  codec::write_len(out, history.size());
  for (const auto& h : history) {
    codec::write_u64(out, h.height);
    codec::write_array(out, h.seed);
  }
}

Bytes MergedSeedState::encode() const {
  Bytes out;
  encode(out);
  return out;
}

codec::CodecResult<MergedSeedState> MergedSeedState::decode(codec::Reader& r) {
  MergedSeedState s;
  // The length is checked against the limit before the loop, so a forged count cannot make the
  // vector grow past kMaxRecent.
  std::size_t n = TW_TRY(codec::read_len(r, kMaxRecent));
  for (std::size_t i = 0; i < n; ++i) {
    MergedSeed e;
    e.seed = TW_TRY(codec::read_array<32>(r));
    e.introduced = TW_TRY(codec::read_u64(r));
    e.last_used = TW_TRY(codec::read_u64(r));
    s.recent.push_back(e);
  }
  n = TW_TRY(codec::read_len(r, kMaxHistory));
  for (std::size_t i = 0; i < n; ++i) {
    SeedIntroduction h;
    h.height = TW_TRY(codec::read_u64(r));
    h.seed = TW_TRY(codec::read_array<32>(r));
    s.history.push_back(h);
  }
  return s;
}

bool MergedSeedState::is_live(const MergedSeed& e, uint64_t height) {
  // The subtraction stops at zero, so a height below the entry's own, as on a shorter branch,
  // counts as age 0 instead of wrapping to a huge one.
  return saturating::sub<uint64_t>(height, e.introduced) <= merged::kSeedLifetime &&
         saturating::sub<uint64_t>(height, e.last_used) < merged::kSeedIdleLimit;
}

Result<void, BlockRuleError> PowHistory::push_header(const BlockHeader& header, uint64_t height,
                                                     const Hash32& chain_seed) {
  auto algo = static_cast<uint8_t>(header.algo);
  // Refused before anything changes, so a failed push leaves the history whole.
  if (algo >= kAlgoCount) return fail(BlockRuleError::bad_algo(algo));
  // A RandomX header that names the chain's own seed leaves the merged-seed state untouched.
  if (header.algo == Algo::RandomX && header.extra != chain_seed) {
    // The check returns a new state and TW_TRY leaves on refusal, so merged_seeds is replaced only
    // after success.
    auto update = TW_TRY(merged::check_merged_seed_update(merged_seeds, header.extra, height));
    merged_seeds = std::move(update.state);
  }
  next_height = height + 1;
  recent_algos.push_back(algo);
  if (recent_algos.size() > kMaxRecentAlgos) recent_algos.erase(recent_algos.begin());
  AlgoRecord& rec = algos[algo];
  rec.entries.push_back({header.time, header.bits, algo});
  // One entry was added, so dropping one from the front restores the bound and keeps the oldest
  // first.
  if (rec.entries.size() > kMaxEntries) rec.entries.erase(rec.entries.begin());
  rec.seen = true;
  rec.last_height = height;
  return {};
}

}  // namespace tallwick::consensus
