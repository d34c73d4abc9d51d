/*
 * Holds the finality state's logic: which validators count with how much stake, how they are
 * seated in committees, and how the whole state is hashed to one root. Stakes move from Pending
 * through ActivationQueued to Active, and from Unstaking through ExitQueued to Exited, at a pace
 * set by churn allowances that carry over between epochs. The epoch steps also set and clear the
 * validators' jail flags and give unbonding entries their withdrawable epoch. Two memos, one for
 * epoch stake sums and one for chunk hashes, are keyed on list versions, so unchanged lists are
 * not summed or hashed again. Validator positions tie it together: validator_index maps a key to
 * its slot in validators, and stake sums use the same slots.
 */
#include "components/consensus/stake/ffg_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string_view>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/check_pool.h"

namespace tallwick::consensus {

namespace codec = common::codec;
namespace tags = common::tags;
namespace persistent = platform::persistent;

namespace {

// Overflow is fatal under the caller's message, because a wrapped epoch or height would pass for a
// small valid one.
uint64_t checked_add(uint64_t a, uint64_t b, const char* what) {
  if (const auto r = checked::add(a, b)) return *r;
  TW_FATAL(what);
}

uint64_t checked_mul(uint64_t a, uint64_t b, const char* what) {
  if (const auto r = checked::mul(a, b)) return *r;
  TW_FATAL(what);
}

FfgWeight checked_add(FfgWeight a, FfgWeight b) {
  if (const auto r = checked::add(a, b)) return *r;
  TW_FATAL("weight sum overflows");
}

// Heights are divided by the epoch length through this check, so a zero parameter stops with a
// message and not with a division by zero.
uint64_t epoch_length(const Params& p) {
  if (p.ffg_epoch_length == 0) TW_FATAL("epoch length is zero");
  return p.ffg_epoch_length;
}

// The SHA-256 of seed || round || extra, where extra is empty or a u32.
Hash32 round_hash(const Hash32& seed, uint8_t round, const uint32_t* block) {
  common::hash::Sha256 h;
  h.update(seed);
  const uint8_t r[1] = {round};
  h.update(ByteView(r, 1));
  // A null block gives the hash the round's pivot is read from; a block number gives the 256
  // source bits for that block's positions.
  if (block) {
    Bytes b;
    codec::write_u32(b, *block);
    h.update(b);
  }
  return h.finish();
}

// Reads the first eight hash bytes as little-endian: counting i down from 7 leaves h[0] lowest, so
// bytes 05 01 00... give 261, and count 10 makes the pivot 1. The count must not be zero; both
// shuffles rule that out before calling.
uint64_t pivot_of(const Hash32& seed, uint8_t round, uint64_t count) {
  const Hash32 h = round_hash(seed, round, nullptr);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
  return v % count;
}

// (pivot + count - index) mod count, for pivot and index below count, without
// a division and without wrapping when count is above 2^63.
uint64_t flip_of(uint64_t pivot, uint64_t index, uint64_t count) {
  // With pivot 3 and count 10, index 7 flips to 3 + (10 - 7) = 6, and 6 flips back to 7. The
  // shuffle needs this symmetry, since it makes each round a set of swaps.
  return pivot >= index ? pivot - index : pivot + (count - index);
}

// One hash covers 256 positions. Position 300 is 44 within its block, so it reads bit 4 of byte 5.
bool source_bit(const Hash32& source, uint64_t position) {
  return (source[(position % 256) / 8] >> (position % 8)) & 1;
}

// Items of each list as they are hashed into its chunks.
void encode_item(Bytes& out, const FfgValidator& v) { v.encode(out); }
// The map key is not hashed separately, because FfgStake::encode writes the stake's own outpoint
// field first.
void encode_item(Bytes& out, const std::pair<OutPoint, FfgStake>& e) { e.second.encode(out); }
void encode_item(Bytes& out, const std::pair<OutPoint, FfgUnbonding>& e) { e.second.encode(out); }
// Here the value alone lacks the key, so both halves are joined into an FfgProven before encoding.
void encode_item(Bytes& out, const std::pair<BlsKey48, uint32_t>& e) {
  FfgProven{e.first, e.second}.encode(out);
}
void encode_item(Bytes& out, const BlsKey48& k) { codec::write_array(out, k); }

// Overload resolution picks this non-template version for Validators, whose iterator comes from
// from(i); the map-like lists use the nth(i) template below.
auto iter_at(const FfgState::Validators& v, std::size_t i) { return v.from(i); }
template <class L>
auto iter_at(const L& l, std::size_t i) {
  return l.nth(i);
}

// Items are encoded into `scratch` and fed to the hasher a few kilobytes at a
// time: the same hash as over the whole chunk's bytes, without building and
// growing a buffer of the whole chunk for each one.
template <class L>
Hash32 hash_chunk(const L& list, std::size_t chunk, std::string_view chunk_tag, Bytes& scratch) {
  constexpr std::size_t kFeedBytes = 8192;
  const std::size_t first = chunk * kChunkItems;
  // The last chunk may be short. The chunk must start within the list, or the subtraction would
  // wrap and the loop would run past the end.
  const std::size_t n = std::min(kChunkItems, list.size() - first);
  common::hash::Sha256 h = common::hash::tagged(chunk_tag);
  scratch.clear();
  auto it = iter_at(list, first);
  for (std::size_t i = 0; i < n; ++i, ++it) {
    encode_item(scratch, *it);
    if (scratch.size() >= kFeedBytes) {
      h.update(scratch);
      scratch.clear();
    }
  }
  // Feeds what is left below kFeedBytes; if the last item has just triggered a feed, scratch is
  // empty and this adds nothing.
  h.update(scratch);
  return h.finish();
}

// Walks every item without a memo. It must use the same encode_item and chunk tag as hash_chunk,
// or the full and the incremental roots of one list would differ.
template <class L>
ChunkSummary full_summary(const L& list, std::string_view root_tag, std::string_view chunk_tag) {
  ChunkedList acc(root_tag, chunk_tag);
  Bytes buf;
  for (const auto& item : list) {
    buf.clear();
    encode_item(buf, item);
    acc.push(buf);
  }
  return std::move(acc).finish();
}

// Saturates because a plain cast would wrap: 2^32 items would be reported as 0.
uint32_t clamp_total(std::size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

}  // namespace

// ---- Encodings ----

void FfgCheckpoint::encode(Bytes& out) const { codec::write(out, *this); }
void FfgValidator::encode(Bytes& out) const { codec::write(out, *this); }
// Written in place: the stakes' chunks are the bulk of the state's root,
// and appending field by field grew the buffer eleven times a stake.
void FfgStake::encode(Bytes& out) const {
  // The widths written below must add up to this: 32 + 4 + 48 + 8 + 1 + 4 + 4 + 32 + 8 + 8 + 8 =
  // 157. A field added or widened without raising it would be written past the end of the buffer.
  constexpr std::size_t kSize = 157;
  const std::size_t at = out.size();
  out.resize(at + kSize);
  uint8_t* p = out.data() + at;
  const auto put = [&p](const auto& bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  // Writes the low n bytes, lowest first: 0x0102 with n = 4 becomes 02 01 00 00.
  const auto le = [&p](uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  };
  put(outpoint.txid);
  le(outpoint.index, 4);
  put(key);
  le(amount, 8);
  le(static_cast<uint8_t>(status), 1);
  le(created_height, 4);
  le(unstake_height, 4);
  put(unstake_txid);
  le(activation_epoch, 8);
  le(exit_epoch, 8);
  le(withdrawable_epoch, 8);
}
void FfgUnbonding::encode(Bytes& out) const { codec::write(out, *this); }
void FfgProven::encode(Bytes& out) const { codec::write(out, *this); }

namespace ffg_state {

void encode_checkpoint_state(Bytes& out, const FfgCheckpointState& s) { codec::write(out, s); }

// ---- Shuffle ----

uint64_t shuffled_index(uint64_t index, uint64_t count, const Hash32& seed) {
  // A zero count would divide by zero in pivot_of, and flip_of needs an index below count.
  if (count == 0 || index >= count) TW_FATAL("shuffle index out of range");
  for (std::size_t r = 0; r < kFfgShuffleRounds; ++r) {
    const auto round = static_cast<uint8_t>(r);
    const uint64_t flip = flip_of(pivot_of(seed, round, count), index, count);
    // Both members of a pair look up the bit of the higher one, so they take the same decision and
    // trade places together. With separate bits, two indexes could land on one slot and the result
    // would not be a permutation.
    const uint64_t position = std::max(index, flip);
    const auto block = static_cast<uint32_t>(position / 256);
    if (source_bit(round_hash(seed, round, &block), position)) index = flip;
  }
  return index;
}

// Slot j ends up as shuffled_index(j, count, seed). Doing all indexes at once lets one source hash
// serve up to 256 neighbouring positions, where separate calls would hash again for each index and
// round.
std::vector<uint64_t> shuffled_list(uint64_t count, const Hash32& seed) {
  if (count > std::numeric_limits<uint32_t>::max()) TW_FATAL("shuffle count too large");
  std::vector<uint64_t> list(count);
  for (uint64_t j = 0; j < count; ++j) list[j] = j;
  // Nothing can be swapped below two items, and a count of zero would divide by zero in pivot_of.
  if (count < 2) return list;
  // Each round swaps the pairs {p, flip(p)} whose higher member has its bit
  // set. Applying the rounds to positions from the last to the first leaves
  // at slot j the composition of all rounds applied to j.
  for (std::size_t rr = kFfgShuffleRounds; rr-- > 0;) {
    const auto round = static_cast<uint8_t>(rr);
    const uint64_t pivot = pivot_of(seed, round, count);
    // p is the higher member when pivot / 2 < p <= pivot (partner pivot - p)
    // or (pivot + count) / 2 < p < count (partner pivot + count - p).
    auto sweep = [&](uint64_t from, uint64_t to, uint64_t mirror) {
      uint64_t p = from;
      while (p < to) {
        const auto block = static_cast<uint32_t>(p / 256);
        const Hash32 source = round_hash(seed, round, &block);
        // Stops at the block's edge because source holds bits for this block alone: from p = 300
        // with to = 600, this pass ends at 512 and the next one hashes block 2.
        const uint64_t end = std::min(to, (uint64_t{block} + 1) * 256);
        for (; p < end; ++p) {
          // Branch-free: the bits are random, so a branch would miss half the time.
          const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(source_bit(source, p));
          uint64_t& x = list[p];
          uint64_t& y = list[mirror - p];
          // A set bit makes mask all ones, so d is x ^ y and the two xors swap the values; a clear
          // bit makes d zero and leaves both as they are.
          const uint64_t d = (x ^ y) & mask;
          x ^= d;
          y ^= d;
        }
      }
    };
    // Together the two sweeps visit each pair once. With count 10 and pivot 3, the first takes p =
    // 2 and 3 with partners 1 and 0, and the second takes 7, 8 and 9 with partners 6, 5 and 4. A
    // position that is its own partner is skipped.
    sweep(pivot / 2 + 1, pivot + 1, pivot);
    sweep((pivot + count) / 2 + 1, count, pivot + count);
  }
  return list;
}

}  // namespace ffg_state

// ---- Queries ----

namespace {

// validator_index flattened for one pass over every stake: an open-addressed
// table under a per-process salt, so a million lookups skip the tree walks
// and keys cannot be picked to collide.
class PositionTable {
 public:
  explicit PositionTable(const FfgState::ValidatorIndex& index) {
    // The capacity is a power of two and at least twice the number of keys, so at most half the
    // slots fill and a probe always meets an empty one. 100 keys get 256 slots, and shift_ becomes
    // 56 to keep the hash's top 8 bits.
    std::size_t cap = 16;
    while (cap < index.size() * 2) cap <<= 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    mask_ = cap - 1;
    slots_.assign(cap, kEmpty);
    entries_.reserve(index.size());
    for (const auto& [key, pos] : index) {
      std::size_t i = home(key);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      // Slots hold 32-bit indexes into entries_, which keeps the probed array small.
      // compute_epoch_stakes refuses indexes so large that an entry number could equal kEmpty.
      slots_[i] = static_cast<uint32_t>(entries_.size());
      entries_.push_back({key, pos});
    }
  }

  // Compares the full key, so a shared slot cannot yield another validator's position. Reaching an
  // empty slot proves absence, as entries are never removed. The returned pointer is into the
  // table and lives no longer than it.
  const uint64_t* find(const BlsKey48& key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) return nullptr;
      const Entry& e = entries_[slots_[i]];
      if (e.key == key) return &e.pos;
    }
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct Entry {
    BlsKey48 key;
    uint64_t pos;
  };

  // Drawn once, on first use, and kept for the process, since build and lookup must agree on it.
  // It affects where keys sit and never what find returns, so nodes with different salts still
  // compute the same sums.
  static uint64_t salt() {
    static const uint64_t s = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    return s;
  }
  std::size_t home(const BlsKey48& key) const {
    uint64_t x = salt();
    // Mixes the key eight bytes at a time, which needs a key size divisible by 8, as 48 is. Native
    // byte order is fine here because the hash stays inside the process.
    for (std::size_t off = 0; off < key.size(); off += 8) {
      uint64_t w;
      std::memcpy(&w, key.data() + off, 8);
      x = (x ^ w) * 0x9e3779b97f4a7c15ull;
    }
    return static_cast<std::size_t>(x >> shift_) & mask_;
  }

  std::vector<uint32_t> slots_;
  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
};

}  // namespace

namespace ffg_state {

// Epoch stake sums, most recent first, each with the versions it was summed from.
struct EpochStakesCache {
  struct Entry {
    uint64_t epoch = 0;
    FfgState::Stakes stakes;
    FfgState::ValidatorIndex index;
    // The sums have one slot per validator, so an entry is reused just when this equals the
    // current count; callers can then index the result by validator position.
    std::size_t validator_count = 0;
    std::vector<uint64_t> sums;
  };
  static constexpr std::size_t kEpochs = 4;
  std::vector<Entry> entries;
};

}  // namespace ffg_state

// Looks for an entry with the same epoch, stakes version, index version and validator count before
// summing anew. Cached entries are never edited: a miss builds a new cache and stores it in place
// of the old one, so a pointer loaded earlier keeps a steady view.
std::vector<uint64_t> FfgState::epoch_stakes(uint64_t epoch) const {
  const std::shared_ptr<const ffg_state::EpochStakesCache> old = stakes_memo_.load();
  if (old) {
    for (const auto& e : old->entries)
      if (e.epoch == epoch && e.validator_count == validators.size() && e.stakes.same_version(stakes) &&
          e.index.same_version(validator_index))
        return e.sums;
  }
  std::vector<uint64_t> sums = compute_epoch_stakes(epoch);
  auto next = std::make_shared<ffg_state::EpochStakesCache>();
  // The fresh entry goes first and older ones follow until there are kEpochs, so the entry at the
  // back is the one that falls out.
  next->entries.push_back({epoch, stakes, validator_index, validators.size(), sums});
  if (old) {
    for (const auto& e : old->entries) {
      if (next->entries.size() == ffg_state::EpochStakesCache::kEpochs) break;
      // Entries of other versions can never be asked for again through this state.
      if (e.epoch != epoch && e.stakes.same_version(stakes) && e.index.same_version(validator_index))
        next->entries.push_back(e);
    }
  }
  stakes_memo_.store(std::move(next));
  return sums;
}

// Makes one pass over the stakes and adds each counting amount to its validator's slot: stakes of
// 5 and 7 under the key at position 2 give out[2] = 12. Validators without counting stake stay at
// 0.
std::vector<uint64_t> FfgState::compute_epoch_stakes(uint64_t epoch) const {
  if (validator_index.size() >= std::numeric_limits<uint32_t>::max())
    TW_FATAL("too many validators for one pass");
  std::vector<uint64_t> out(validators.size(), 0);
  const PositionTable positions(validator_index);
  for (const auto& [op, s] : stakes) {
    if (!s.counts_in(epoch)) continue;
    const uint64_t* pos = positions.find(s.key);
    // A key enters validator_index when run_activations first activates a stake of its own; until
    // then it has no slot to add to.
    if (!pos) continue;
    if (*pos >= out.size()) TW_FATAL("validator position beyond the validators");
    out[*pos] = saturating::add<uint64_t>(out[*pos], s.amount);
  }
  return out;
}

// Returns the attested weight first, then the total. The total leaves out jailed, banned and
// stakeless validators, and attested is the part of it whose flags meet the mask.
std::pair<FfgWeight, FfgWeight> FfgState::epoch_weights(const Params& params, uint64_t epoch,
                                                        uint8_t mask) const {
  const std::vector<uint64_t> st = epoch_stakes(epoch);
  FfgWeight attested = 0, total = 0;
  const uint64_t d = params.ffg_inactivity_quotient;
  std::size_t i = 0;
  for (const FfgValidator& v : validators) {
    // The counter advances before the skip below, which keeps st in step with the validators.
    const uint64_t s = st[i++];
    if (s == 0 || (v.flags & FfgValidator::JAILED) || banned.contains(v.key)) continue;
    // Inactivity shrinks the weight: with d = 100, a score of 300 and a stake of 40, it is 40 *
    // 100 / 400 = 10. A score of 0 leaves the stake whole. If d and the score are both 0, the
    // stake is used as it is, to avoid dividing by zero.
    const FfgWeight den = FfgWeight(d) + v.inactivity_score;
    const FfgWeight w = den == 0 ? FfgWeight(s) : FfgWeight(s) * d / den;
    total = checked_add(total, w);
    if (v.flags & mask) attested = checked_add(attested, w);
  }
  return {attested, total};
}

std::vector<std::vector<uint32_t>> FfgState::committees(const Params& params, uint64_t epoch,
                                                        const Hash32& seed) const {
  const uint64_t len = epoch_length(params);
  // An epoch length of 32 with a skip of 2 gives 30 committees. A skip that covers the whole epoch
  // gives none, and then the loop that divides by k never runs.
  const uint64_t k = len > params.ffg_committee_skip ? len - params.ffg_committee_skip : 0;
  const std::vector<uint64_t> st = epoch_stakes(epoch);
  std::vector<uint32_t> eligible;
  // The stake sum alone decides who is seated; jail flags and the banned list are not consulted
  // here.
  for (std::size_t i = 0; i < st.size(); ++i)
    if (st[i] != 0) eligible.push_back(static_cast<uint32_t>(i));
  const uint64_t n = eligible.size();
  std::vector<std::vector<uint32_t>> out(k);
  if (n == 0) return out;
  const std::vector<uint64_t> shuffled = ffg_state::shuffled_list(n, seed);
  for (uint64_t c = 0; c < k; ++c) {
    // Cuts the shuffled list into runs whose sizes differ by at most one: n = 10 and k = 4 give
    // the bounds 0, 2, 5, 7, 10. Consecutive runs share a bound, so each eligible validator sits
    // in exactly one committee. With fewer validators than committees, some stay empty.
    const uint64_t from = n * c / k, to = n * (c + 1) / k;
    out[c].reserve(to - from);
    for (uint64_t j = from; j < to; ++j) out[c].push_back(eligible[shuffled[j]]);
  }
  return out;
}

std::vector<FfgWaiting> FfgState::waiting_validators(uint8_t mask, std::span<const uint64_t> weights) const {
  struct Row {
    FfgWaiting w;
    uint8_t waiting;
  };
  std::vector<Row> rows;
  uint64_t pos = 0;
  for (const FfgValidator& v : validators) {
    const uint64_t p = pos++;
    if (!(v.flags & mask) || banned.contains(v.key)) continue;
    // A validator already jailed has nothing to wait for in the jail queue, so it must not use up
    // allowance there.
    if (mask == FfgValidator::JAIL_PENDING && (v.flags & FfgValidator::JAILED)) continue;
    // A position beyond the given weights counts as zero stake, so a shorter span is accepted.
    rows.push_back({{p, p < weights.size() ? weights[p] : 0}, v.waiting_epochs});
  }
  // Longest wait first. The sort has to be stable: equal waits then keep validator order, which
  // makes the queue the same on every node.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.waiting > b.waiting; });
  std::vector<FfgWaiting> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.w);
  return out;
}

// Works out how much of an epoch's churn goes to the jail or unjail queue named by mask. It stays
// 0 until some unbanned validator there has waited ffg_pending_epochs; from then on the whole
// queue's stake counts, not just the overdue part.
uint64_t FfgState::jail_sum(const Params& params, uint8_t mask, uint64_t churn, uint64_t allowance,
                            std::span<const uint64_t> weights) const {
  bool due = false;
  for (const FfgValidator& v : validators) {
    if ((v.flags & mask) && v.waiting_epochs >= params.ffg_pending_epochs && !banned.contains(v.key)) {
      due = true;
      break;
    }
  }
  if (!due) return 0;
  uint64_t sum = 0;
  for (const FfgWaiting& w : waiting_validators(mask, weights)) sum = saturating::add<uint64_t>(sum, w.stake);
  // The queue asks for what its allowance does not yet cover, up to half the churn: a sum of 500,
  // an allowance of 100 and a churn of 300 want 400 and get 150. Callers rely on the cap when they
  // compute churn - r, which therefore cannot wrap.
  const uint64_t rest = allowance > sum ? 0 : sum - allowance;
  return std::min(rest, churn / 2);
}

// Estimates in blocks how long an unstake takes, growing with total stake over churn. A total of
// 1000 and a churn limit of 10 give 1000 / 200 = 5 epochs, rounded up; a withdrawal delay of 2
// makes 7, and 32 blocks an epoch make 224.
uint64_t FfgState::unstake_delay(const Params& params, uint64_t height) const {
  const uint64_t len = epoch_length(params);
  const uint64_t total = ffg_state::epoch_weight(*this, params, height);
  uint64_t c = params.churn_limit(total);
  // Keeps the divisor below above zero when the churn limit is 0.
  if (c == 0) c = 1;
  const FfgWeight per = FfgWeight(20) * c;
  const FfgWeight q128 = (FfgWeight(total) + per - 1) / per;
  const uint64_t q = q128 > kFfgUnset ? kFfgUnset : static_cast<uint64_t>(q128);
  const uint64_t epochs = saturating::add<uint64_t>(q, params.ffg_withdrawal_delay);
  return saturating::mul(epochs, len);
}

// Collects keys that still have something at stake. Stakes past Active are not taken by status;
// their keys stay in through unbonding entries until the withdrawable epoch is reached. Banned
// keys are left out on both paths.
std::set<BlsKey48> FfgState::slashable_keys(const Params& params, uint64_t height) const {
  const uint64_t e = height / epoch_length(params);
  std::set<BlsKey48> out;
  for (const auto& [op, s] : stakes) {
    const bool live = s.status == StakeStatus::Pending || s.status == StakeStatus::ActivationQueued ||
                      s.status == StakeStatus::Active;
    if (live && !banned.contains(s.key)) out.insert(s.key);
  }
  for (const auto& [op, u] : unbonding)
    if (u.withdrawable_epoch > e && !banned.contains(u.key)) out.insert(u.key);
  return out;
}

// The set stays empty until finality_since is set.
std::set<BlsKey48> FfgState::slashable_keys_after_start(const Params& params, uint64_t height) const {
  if (!finality_since) return {};
  return slashable_keys(params, height);
}

bool FfgState::missed_attestation(const Params& params, uint64_t height, const OutPoint& outpoint) const {
  if (finality_active != 1) return false;
  const uint64_t e = height / epoch_length(params);
  // The question is about the epoch two back, so e - 2 would wrap in epochs 0 and 1.
  if (e < 2) return false;
  const FfgStake* s = stakes.find(outpoint);
  if (!s || !s->counts_in(e - 2)) return false;
  const uint64_t* pos = validator_index.find(s->key);
  if (!pos) return false;
  const FfgValidator* v = validators.get(*pos);
  if (!v) TW_FATAL("validator position beyond the validators");
  // Being jailed at the time excuses the validator just as attesting does; it missed only if
  // neither flag is set.
  return !(v->flags & (FfgValidator::ATTESTED_OLDER | FfgValidator::WAS_JAILED_OLDER));
}

bool FfgState::is_withdrawable(const OutPoint& outpoint, uint64_t epoch) const {
  const FfgUnbonding* u = unbonding.find(outpoint);
  // An outpoint without an unbonding entry is under no lock here, so the answer is true for it.
  return !u || epoch >= u->withdrawable_epoch;
}

std::optional<uint64_t> FfgState::validator_position(const BlsKey48& key) const {
  const uint64_t* p = validator_index.find(key);
  if (!p) return std::nullopt;
  return *p;
}

// ---- Epoch steps ----

namespace {

// Queue order: the step's height first, then the outpoint (txid bytes, index).
std::vector<OutPoint> queue_of(const FfgState::Stakes& stakes, StakeStatus status,
                               uint32_t FfgStake::*height) {
  std::vector<std::pair<uint32_t, OutPoint>> q;
  for (const auto& [op, s] : stakes)
    if (s.status == status) q.emplace_back(s.*height, op);
  std::sort(q.begin(), q.end());
  std::vector<OutPoint> out;
  out.reserve(q.size());
  for (const auto& e : q) out.push_back(e.second);
  return out;
}

void change_stake(FfgState::Stakes& stakes, const OutPoint& op, auto&& f) {
  if (!stakes.update(op, f)) TW_FATAL("queued stake missing from the stakes");
}

// The clear mask is applied after the set mask, so a bit given in both ends up clear.
void change_flags(FfgState::Validators& validators, uint64_t pos, uint8_t set, uint8_t clear) {
  const bool ok = validators.update(
      pos, [&](FfgValidator& v) { v.flags = static_cast<uint8_t>((v.flags | set) & ~clear); });
  if (!ok) TW_FATAL("validator position beyond the validators");
}

}  // namespace

// The order matters: matured stakes join the queue first so they can activate in this same call,
// then the allowances are topped up, the activation queue is served, and what it leaves over goes
// to the unjail queue. Call it through process_activations, since a failure midway would leave
// this object half changed.
void FfgState::run_activations(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn) {
  if (epoch == 0) TW_FATAL("activations need an epoch of at least 1");
  const uint64_t start = checked_mul(epoch - 1, epoch_length(params), "activation start beyond u64");
  const uint64_t activation_epoch =
      checked_add(epoch, params.ffg_activation_delay, "activation epoch beyond u64");
  // Until finality_since is set, allowances are neither charged nor filled, and the whole queue
  // activates at once.
  const bool paced = finality_since.has_value();

  // Gathered first and changed afterwards, so the stakes are not altered while being walked. With
  // epoch 6 and length 32, start is 160: a stake created at 100 with an age of 50 matures,
  // provided height_limit is at least 100.
  std::vector<OutPoint> matured;
  for (const auto& [op, s] : stakes)
    if (s.status == StakeStatus::Pending && s.created_height <= height_limit &&
        saturating::add<uint64_t>(s.created_height, params.stake_age_blocks) <= start)
      matured.push_back(op);
  for (const OutPoint& op : matured)
    change_stake(stakes, op, [](FfgStake& s) { s.status = StakeStatus::ActivationQueued; });

  const std::vector<OutPoint> queue =
      queue_of(stakes, StakeStatus::ActivationQueued, &FfgStake::created_height);
  const std::vector<uint64_t> weights = epoch_stakes(epoch);
  if (paced) {
    const uint64_t r = jail_sum(params, FfgValidator::UNJAIL_PENDING, churn, unjail_allowance, weights);
    unjail_allowance = saturating::add<uint64_t>(unjail_allowance, r);
    activation_allowance = saturating::add<uint64_t>(activation_allowance, churn - r);
  }

  bool whole = true;
  for (const OutPoint& op : queue) {
    const FfgStake* s = stakes.find(op);
    if (!s) TW_FATAL("queued stake missing from the stakes");
    if (paced) {
      // The first stake that does not fit stops the queue, so smaller ones behind it cannot
      // overtake. With an allowance of 50 and stakes of 30, 40 and 10, only the 30 goes in; the
      // other 20 carries over, which lets a large stake save up across epochs.
      if (activation_allowance < s->amount) {
        whole = false;
        break;
      }
      activation_allowance -= s->amount;
    }
    // Copied before the update, because s points into the stakes that change_stake is about to
    // modify.
    const BlsKey48 key = s->key;
    change_stake(stakes, op, [&](FfgStake& x) {
      x.status = StakeStatus::Active;
      x.activation_epoch = activation_epoch;
    });
    // A returning key keeps its old position. For a new one the index is set before the push,
    // while size() still equals the slot the validator will get.
    if (!validator_index.contains(key)) {
      validator_index.set(key, validators.size());
      validators.push_back(FfgValidator{key, 0, 0, 0, 0});
    }
  }
  // Allowance moves to the unjail queue only when no stake is left waiting for it.
  if (whole && paced) {
    unjail_allowance = saturating::add<uint64_t>(unjail_allowance, activation_allowance);
    activation_allowance = 0;
  }

  bool all_unjailed = true;
  for (const FfgWaiting& w : waiting_validators(FfgValidator::UNJAIL_PENDING, weights)) {
    if (paced) {
      if (unjail_allowance < w.stake) {
        all_unjailed = false;
        break;
      }
      unjail_allowance -= w.stake;
    }
    change_flags(validators, w.position, 0, FfgValidator::JAILED | FfgValidator::UNJAIL_PENDING);
  }
  // With the queue empty, at most one epoch's churn is kept, so quiet epochs cannot build up a
  // burst of unjailings.
  if (all_unjailed && paced) unjail_allowance = std::min(unjail_allowance, churn);
}

// The steps run on a copy (cheap: nodes are shared) that replaces this state
// only when the step completed.
void FfgState::process_activations(const Params& params, uint64_t epoch, uint64_t height_limit,
                                   uint64_t churn) {
  FfgState next = *this;
  next.run_activations(params, epoch, height_limit, churn);
  *this = std::move(next);
}

void FfgState::process_exits(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn) {
  FfgState next = *this;
  next.run_exits(params, epoch, height_limit, churn);
  *this = std::move(next);
}

// Follows the course of run_activations but is paced whether or not finality has begun. Due
// unstakes join the queue, exits are served, leftover allowance goes to jailing, and unbonding
// entries are released last so that they see the exits made in this call.
void FfgState::run_exits(const Params& params, uint64_t epoch, uint64_t height_limit, uint64_t churn) {
  // At epoch 20 with a withdrawal delay of 10, paced exits take effect in epoch 21 and are
  // withdrawable from 31.
  const uint64_t exit_epoch = checked_add(epoch, 1, "exit epoch beyond u64");
  const uint64_t withdrawable =
      checked_add(exit_epoch, params.ffg_withdrawal_delay, "withdrawable epoch beyond u64");

  std::vector<OutPoint> due;
  for (const auto& [op, s] : stakes)
    if (s.status == StakeStatus::Unstaking && s.unstake_height <= height_limit) due.push_back(op);
  for (const OutPoint& op : due)
    change_stake(stakes, op, [&](FfgStake& s) {
      if (s.activation_epoch == kFfgUnset) {
        // Never counted, so it leaves at once without using the allowance.
        s.status = StakeStatus::Exited;
        s.exit_epoch = epoch;
        s.withdrawable_epoch = epoch;
      } else {
        s.status = StakeStatus::ExitQueued;
      }
    });

  const std::vector<OutPoint> queue = queue_of(stakes, StakeStatus::ExitQueued, &FfgStake::unstake_height);
  const std::vector<uint64_t> weights = epoch_stakes(epoch);
  const uint64_t r = jail_sum(params, FfgValidator::JAIL_PENDING, churn, jail_allowance, weights);
  jail_allowance = saturating::add<uint64_t>(jail_allowance, r);
  exit_allowance = saturating::add<uint64_t>(exit_allowance, churn - r);

  bool whole = true;
  for (const OutPoint& op : queue) {
    const FfgStake* s = stakes.find(op);
    if (!s) TW_FATAL("queued stake missing from the stakes");
    // As with activations, a stake that does not fit holds back all behind it and the allowance is
    // kept for the next epoch.
    if (exit_allowance < s->amount) {
      whole = false;
      break;
    }
    exit_allowance -= s->amount;
    change_stake(stakes, op, [&](FfgStake& x) {
      x.status = StakeStatus::Exited;
      x.exit_epoch = exit_epoch;
      x.withdrawable_epoch = withdrawable;
    });
  }
  if (whole) {
    jail_allowance = saturating::add<uint64_t>(jail_allowance, exit_allowance);
    exit_allowance = 0;
  }

  bool all_jailed = true;
  for (const FfgWaiting& w : waiting_validators(FfgValidator::JAIL_PENDING, weights)) {
    if (jail_allowance < w.stake) {
      all_jailed = false;
      break;
    }
    jail_allowance -= w.stake;
    // The flag moves from pending to jailed in one update. The waiting list was built beforehand,
    // so changing flags here does not disturb the loop.
    change_flags(validators, w.position, FfgValidator::JAILED, FfgValidator::JAIL_PENDING);
  }
  if (all_jailed) jail_allowance = std::min(jail_allowance, churn);

  // An unstake's Unbonding outputs unlock once every stake it spent has exited.
  struct Release {
    bool all_exited = true;
    uint64_t epoch = 0;
  };
  std::map<Txid, Release> releases;
  for (const auto& [op, s] : stakes) {
    // Stakes that no unstake has spent hold a default Txid; without this skip they would be
    // gathered as if one unstake had spent them all.
    if (s.unstake_txid == Txid{}) continue;
    Release& rel = releases[s.unstake_txid];
    if (s.status != StakeStatus::Exited)
      rel.all_exited = false;
    else
      rel.epoch = std::max(rel.epoch, s.withdrawable_epoch);
  }
  std::vector<std::pair<OutPoint, uint64_t>> released;
  for (const auto& [op, u] : unbonding) {
    // An entry that already has its epoch is final here, so later exits cannot move it.
    if (u.withdrawable_epoch != kFfgUnset) continue;
    auto it = releases.find(u.unstake_txid);
    // The latest of the exits decides: stakes withdrawable at 31 and 35 unlock the outputs at 35.
    // An entry whose unstake matches no stake stays locked.
    if (it != releases.end() && it->second.all_exited) released.emplace_back(op, it->second.epoch);
  }
  for (const auto& rel : released)
    unbonding.update(rel.first, [&](FfgUnbonding& u) { u.withdrawable_epoch = rel.second; });
}

// ---- Roots ----

namespace ffg_state {

// Pairs chunk hashes with the exact list version they were made from. The two must be replaced
// together, since refresh compares against this list to decide which hashes are still good.
template <class L>
struct ListHashes {
  L list;
  std::vector<Hash32> chunks;
};

struct RootCache {
  ListHashes<FfgState::Validators> validators;
  ListHashes<FfgState::Stakes> stakes;
  ListHashes<FfgState::Unbondings> unbonding;
  ListHashes<FfgState::Proven> proven;
  ListHashes<FfgState::Banned> banned;
};

namespace {

// Brings a list's chunk hashes from the version they were made for to `now`,
// rehashing only the chunks whose items differ.
template <class L>
ListHashes<L> refresh(const ListHashes<L>* before, const L& now, std::string_view chunk_tag) {
  ListHashes<L> out{now, {}};
  // Rounds up so a partly filled last chunk counts; an empty list has no chunks.
  const std::size_t count = (now.size() + kChunkItems - 1) / kChunkItems;
  if (before && before->list.same_version(now)) {
    out.chunks = before->chunks;
    return out;
  }
  // The chunks are hashed on the check pool, each into its own slot.
  std::vector<std::size_t> changed;
  if (!before) {
    out.chunks.resize(count);
    changed.resize(count);
    for (std::size_t c = 0; c < count; ++c) changed[c] = c;
  } else {
    out.chunks = before->chunks;
    // Drops hashes of chunks that no longer exist and adds blank slots for new ones, which must be
    // among the changed chunks to be filled.
    out.chunks.resize(count);
    changed = persistent::changed_chunks(before->list, now, kChunkItems);
  }
  // Tasks write to different slots of a vector that is already at full size, so they need no lock.
  // Each pool thread keeps its own scratch buffer and reuses its capacity from chunk to chunk.
  CheckPool::shared().for_each(changed.size(), [&](std::size_t i) {
    thread_local Bytes scratch;
    out.chunks[changed[i]] = hash_chunk(now, changed[i], chunk_tag, scratch);
  });
  return out;
}

template <class L>
ChunkSummary summary_of(const ListHashes<L>& h) {
  return ChunkSummary{h.chunks, clamp_total(h.list.size())};
}

}  // namespace

// The checkpoint encoding comes first, then the five list roots in this fixed order. Reordering
// them or changing a tag would change every state root.
Hash32 state_root(const FfgCheckpointState& checkpoint, const FfgComponentRoots& roots) {
  Bytes buf;
  encode_checkpoint_state(buf, checkpoint);
  const Hash32 parts[] = {
      chunks::chunk_root(roots.validators, tags::kFfgValidatorsV2),
      chunks::chunk_root(roots.stakes, tags::kFfgStakesV2),
      chunks::chunk_root(roots.unbonding, tags::kFfgUnbondingV2),
      chunks::chunk_root(roots.proven, tags::kFfgProvenV2),
      chunks::chunk_root(roots.banned, tags::kFfgBannedV2),
  };
  for (const Hash32& p : parts) codec::write_array(buf, p);
  return common::hash::tagged_hash(tags::kFfgStateV1, buf);
}

// Builds the same summaries as FfgState::component_roots straight from the items, without reading
// or filling the memo.
FfgComponentRoots full_component_roots(const FfgState& s) {
  return FfgComponentRoots{
      full_summary(s.validators, tags::kFfgValidatorsV2, tags::kFfgValidatorsChunkV1),
      full_summary(s.stakes, tags::kFfgStakesV2, tags::kFfgStakesChunkV1),
      full_summary(s.unbonding, tags::kFfgUnbondingV2, tags::kFfgUnbondingChunkV1),
      full_summary(s.proven, tags::kFfgProvenV2, tags::kFfgProvenChunkV1),
      full_summary(s.banned, tags::kFfgBannedV2, tags::kFfgBannedChunkV1),
  };
}

// One position outside the validators voids the whole answer, so a caller never gets a shortened
// list. The keys come in the order of the positions, repeats included.
std::optional<std::vector<BlsKey48>> member_keys(std::span<const uint32_t> positions, const FfgState& state) {
  std::vector<BlsKey48> out;
  out.reserve(positions.size());
  for (uint32_t p : positions) {
    const FfgValidator* v = state.validators.get(p);
    if (!v) return std::nullopt;
    out.push_back(v->key);
  }
  return out;
}

// Several outputs of one unstake yield its txid once. These are the entries run_exits may still
// release.
std::set<Txid> waiting_unstake_txids(const FfgState::Unbondings& unbonding) {
  std::set<Txid> out;
  for (const auto& [op, u] : unbonding)
    if (u.withdrawable_epoch == kFfgUnset) out.insert(u.unstake_txid);
  return out;
}

// Returns the keys slashable at the height, without waiting for finality to begin as
// active_epoch_keys does.
std::set<BlsKey48> epoch_summary(const FfgState& state, const Params& params, uint64_t height) {
  return state.slashable_keys(params, height);
}

std::set<BlsKey48> active_epoch_keys(const FfgState& state, const Params& params, uint64_t height) {
  return state.slashable_keys_after_start(params, height);
}

// Adds up raw stake, jailed and banned validators included and with no inactivity discount, so it
// can exceed the total from epoch_weights. The sum saturates rather than wraps.
uint64_t epoch_weight(const FfgState& state, const Params& params, uint64_t height) {
  uint64_t total = 0;
  for (uint64_t s : state.epoch_stakes(height / epoch_length(params))) total = saturating::add(total, s);
  return total;
}

}  // namespace ffg_state

// The first call hashes every chunk; later ones start from the memo and rehash only chunks that
// differ. A copied state that shares list versions with the memo gains from it in the same way.
FfgComponentRoots FfgState::component_roots() const {
  const std::shared_ptr<const ffg_state::RootCache> old = memo_.load();
  auto next = std::make_shared<ffg_state::RootCache>(ffg_state::RootCache{
      ffg_state::refresh(old ? &old->validators : nullptr, validators, tags::kFfgValidatorsChunkV1),
      ffg_state::refresh(old ? &old->stakes : nullptr, stakes, tags::kFfgStakesChunkV1),
      ffg_state::refresh(old ? &old->unbonding : nullptr, unbonding, tags::kFfgUnbondingChunkV1),
      ffg_state::refresh(old ? &old->proven : nullptr, proven, tags::kFfgProvenChunkV1),
      ffg_state::refresh(old ? &old->banned : nullptr, banned, tags::kFfgBannedChunkV1),
  });
  FfgComponentRoots out{
      ffg_state::summary_of(next->validators), ffg_state::summary_of(next->stakes),
      ffg_state::summary_of(next->unbonding),  ffg_state::summary_of(next->proven),
      ffg_state::summary_of(next->banned),
  };
  // Stored after the summaries are taken, because the move leaves next empty.
  memo_.store(std::move(next));
  return out;
}

namespace ffg {

// Bit i is bit i % 8 of byte i / 8, lowest first: n = 10 gives two bytes, and index 9 sets the
// second one to 2. Repeated indices are harmless. Adding the remainder separately avoids the
// overflow that n + 7 could cause.
Bytes bits_from_indices(uint64_t n, std::span<const uint64_t> indices) {
  Bytes out(n / 8 + (n % 8 != 0), 0);
  for (uint64_t i : indices) {
    if (i >= n) TW_FATAL("bit index beyond the bit count");
    out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
  }
  return out;
}

}  // namespace ffg

// Reads the checkpoint fields afresh on each call; only the list hashes come from the memo.
Hash32 FfgState::root() const { return ffg_state::state_root(checkpoint_state(), component_roots()); }

}  // namespace tallwick::consensus
