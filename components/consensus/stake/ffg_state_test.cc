/*
 * Checks the finality state against answers reached another way: numbers worked by hand, tables
 * from a separate script, or a full recompute without the cache. Small builders make keys,
 * outpoints and stakes out of one repeated byte, and a case fills a state from them, runs one
 * query or epoch step and reads the fields back. Validators go in through a helper that keeps the
 * list and its key index in step, because the stake sums find a position through that index. The
 * root cases lean on copies sharing their cache: they edit a copy, then compare its roots with an
 * uncached hash.
 */
#include "components/consensus/stake/ffg_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
namespace tags = common::tags;
using common::hash::sha256;
using V = FfgValidator;

// The parameters are const, so a case that needs another value edits a copy of its own, as the
// zero quotient and the long withdrawal delay do below.
const Params& regtest() { return Params::for_network(Network::Regtest); }
const Params& mainnet() { return Params::for_network(Network::Mainnet); }

// Tagged hash written out from its definition, independent of the midstate code.
Hash32 tagged(std::string_view tag, ByteView data) {
  // The tag's digest goes in twice ahead of the data. Two 32-byte digests fill one 64-byte SHA-256
  // block, which is what makes a precomputed midstate per tag possible.
  const Hash32 t = sha256(as_bytes(tag));
  return sha256(concat({t, t, data}));
}

// All 48 bytes are equal, so two keys differ whenever b differs and they sort in the order of b.
// Cases that depend on key order rely on this.
BlsKey48 key(uint8_t b) {
  BlsKey48 k;
  k.fill(b);
  return k;
}

// Outpoints sort by the txid byte first and then by the index, the order the queue cases use to
// break ties between stakes of one height.
OutPoint op(uint8_t txid_byte, uint32_t index = 0) {
  OutPoint o;
  o.txid.fill(txid_byte);
  o.index = index;
  return o;
}

Txid txid(uint8_t b) {
  Txid t;
  t.fill(b);
  return t;
}

// The position is the list's size before the append, and the index must name that same position or
// the stake sums land on the wrong validator. Repeats are not looked for: a second call with one
// key would append another entry and point the index at it, so callers pass a fresh key.
uint64_t add_validator(FfgState& s, const BlsKey48& k, uint8_t flags = 0, uint64_t score = 0,
                       uint8_t waiting = 0) {
  const uint64_t pos = s.validators.size();
  s.validators.push_back(V{k, score, flags, 0, waiting});
  s.validator_index.set(k, pos);
  return pos;
}

// With the defaults the stake counts in every epoch below kFfgUnset, since activation is 0 and the
// exit is unset. The unstake height, unstake txid and withdrawable epoch keep the record's own
// defaults; cases that need them set them on the result.
FfgStake stake(const OutPoint& o, const BlsKey48& k, uint64_t amount,
               StakeStatus status = StakeStatus::Active, uint64_t activation = 0, uint64_t exit = kFfgUnset,
               uint32_t created = 0) {
  FfgStake s;
  s.outpoint = o;
  s.key = k;
  s.amount = amount;
  s.status = status;
  s.activation_epoch = activation;
  s.exit_epoch = exit;
  s.created_height = created;
  return s;
}

// The map key is taken from the stake itself, so the two agree. A second put at one outpoint
// replaces the first stake.
void put(FfgState& s, const FfgStake& st) { s.stakes.set(st.outpoint, st); }

Hash32 seed_seq() {
  Hash32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}
Hash32 seed_5a() {
  Hash32 s;
  s.fill(0x5a);
  return s;
}

// ---- Encodings and the root of a new state ----

TEST(FfgStateEncoding, EntriesHaveTheirFixedSizesWhateverTheValues) {
  // Every integer is at or near its largest value next to the default-built stake, so a
  // variable-length encoding of any field would give two sizes. The 157 bytes are 36 + 48 + 8 + 1
  // + 4 + 4 + 32 + 3 * 8.
  FfgStake big = stake(op(0xff, 0xffffffff), key(0xff), ~0ull, StakeStatus::Exited, 7, 8, 0xffffffff);
  big.unstake_txid = txid(0xee);
  struct Case {
    std::function<void(Bytes&)> write;
    std::size_t size;
  } cases[] = {
      {[](Bytes& o) { V{}.encode(o); }, 59},
      {[](Bytes& o) {
         V{key(9), ~0ull, 0xff, 0xff, 0xff}.encode(o);
       },
       59},
      {[](Bytes& o) { FfgStake{}.encode(o); }, 157},
      {[&](Bytes& o) { big.encode(o); }, 157},
      {[](Bytes& o) { FfgUnbonding{}.encode(o); }, 132},
      {[](Bytes& o) {
         FfgProven{key(1), 3}.encode(o);
       },
       52},
      {[](Bytes& o) {
         FfgCheckpoint{txid(1), 2, 3}.encode(o);
       },
       44},
      {[](Bytes& o) { ffg_state::encode_checkpoint_state(o, FfgCheckpointState{}); }, 188},
      {[](Bytes& o) {
         FfgCheckpointState c;
         // Zero is still a value: the optional's flag byte is written either way, and holding
         // anything adds the 8 bytes that take 188 to 196.
         c.finality_since = 0;
         ffg_state::encode_checkpoint_state(o, c);
       },
       196},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Bytes out;
    cases[i].write(out);
    EXPECT_EQ(out.size(), cases[i].size) << "case " << i;
  }
}

TEST(FfgStateEncoding, FieldsSitAtTheirOffsets) {
  // Each field holds its own byte pattern, so two swapped fields show up. The offsets add up as 36
  // for the outpoint, 84 after the key, 116 after the unstake txid, 124 after the amount and 132
  // at the end.
  FfgUnbonding u{op(0x11, 0x01020304), txid(0x22), key(0x33), 0x0102030405060708ull, 9};
  const Bytes b = codec::to_bytes(u);
  // outpoint, then the key, then the unstake txid: not the order of the record's fields.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), Bytes(32, 0x11));
  // Integers are little-endian, so 0x01020304 is written as 4, 3, 2, 1.
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 36), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 84), Bytes(48, 0x33));
  EXPECT_EQ(Bytes(b.begin() + 84, b.begin() + 116), Bytes(32, 0x22));
  EXPECT_EQ(Bytes(b.begin() + 116, b.begin() + 124), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(b[124], 9);

  Bytes cp;
  // The braces follow the declaration order (block, epoch, settled height) while the bytes follow
  // fields(), so the 8-byte epoch pushes the block to offset 8 and the settled height to offset
  // 40.
  FfgCheckpoint{txid(0xaa), 0x05, 0x06}.encode(cp);
  EXPECT_EQ(cp[0], 5);  // the epoch comes before the block id
  EXPECT_EQ(cp[8], 0xaa);
  EXPECT_EQ(cp[40], 6);

  FfgStake s = stake(op(1, 2), key(3), 4, StakeStatus::ExitQueued, 5, 6, 7);
  s.unstake_height = 8;
  s.unstake_txid = txid(9);
  s.withdrawable_epoch = 10;
  Bytes sb;
  s.encode(sb);
  EXPECT_EQ(sb[84], 4);    // amount
  // The status is written as its enumerator value, and ExitQueued is the fifth, counted from 0.
  // Reordering StakeStatus would therefore change the encoding and with it every root that covers
  // such a stake.
  EXPECT_EQ(sb[92], 4);    // status byte of ExitQueued
  EXPECT_EQ(sb[93], 7);    // created height
  EXPECT_EQ(sb[97], 8);    // unstake height
  EXPECT_EQ(sb[101], 9);   // unstake txid
  EXPECT_EQ(sb[133], 5);   // activation epoch
  EXPECT_EQ(sb[141], 6);   // exit epoch
  EXPECT_EQ(sb[149], 10);  // withdrawable epoch
}

TEST(FfgStateEncoding, CheckpointStateWritesEveryFieldInOrder) {
  // Nearly every field gets a different number, so a swap of two fields of the same width cannot
  // go unseen.
  FfgCheckpointState c;
  c.finality_active = 1;
  c.finality_switch_count = 2;
  c.finality_since = 3;
  c.previous_justified = {txid(4), 5, 6};
  c.current_justified = {txid(7), 8, 9};
  c.justification_bits = 10;
  c.finalized = {txid(11), 12, 0};
  c.burned_total = 13;
  c.activation_allowance = 14;
  c.exit_allowance = 15;
  c.unjail_allowance = 16;
  c.jail_allowance = 17;
  c.settled_height = 18;
  c.settled_height_previous = 19;
  c.settled_height_current = 20;
  // The third byte is the presence flag of finality_since; its value follows as a u64 only because
  // the flag is 1.
  Bytes want = {1, 2, 1};
  codec::write_u64(want, 3);
  for (const FfgCheckpoint* k : {&c.previous_justified, &c.current_justified}) k->encode(want);
  want.push_back(10);
  c.finalized.encode(want);
  for (uint64_t v : {13, 14, 15, 16, 17}) codec::write_u64(want, v);
  for (uint32_t v : {18, 19, 20}) codec::write_u32(want, v);
  Bytes got;
  ffg_state::encode_checkpoint_state(got, c);
  EXPECT_EQ(got, want);
}

TEST(FfgStateRoot, NewStateCommitsToZeroScalarsAndFiveEmptyLists) {
  // The scalars of a new state are 188 zero bytes, since the unset finality_since writes only a
  // zero flag. Five list roots of 32 bytes follow, which makes 348 bytes under the state tag. An
  // empty list has no chunk hash, so its root covers nothing but the four-byte count.
  Bytes data(188, 0);
  const Bytes zero_count(4, 0);
  for (std::string_view tag : {tags::kFfgValidatorsV2, tags::kFfgStakesV2, tags::kFfgUnbondingV2,
                               tags::kFfgProvenV2, tags::kFfgBannedV2}) {
    const Hash32 r = tagged(tag, zero_count);
    data.insert(data.end(), r.begin(), r.end());
  }
  // The tag is spelt out here and not taken from the tag constants, so a changed constant would
  // fail this line.
  EXPECT_EQ(FfgState::new_().root(), tagged("TLWK/ffg-state/v1", data));
  const FfgComponentRoots roots = FfgState::new_().component_roots();
  EXPECT_EQ(roots.stakes.total, 0u);
  EXPECT_TRUE(roots.stakes.chunk_hashes.empty());
}

TEST(FfgStateRoot, ChunkItemsAreTheEntryEncodingsUnderEachChunkTag) {
  FfgState s;
  add_validator(s, key(1), V::JAILED, 5, 2);
  put(s, stake(op(2), key(1), 100));
  s.unbonding.set(op(3), FfgUnbonding{op(3), txid(4), key(1), 50, 9});
  // Key 1 goes in before key 0 on purpose: the encoding must follow key order and not the order of
  // insertion.
  s.proven.set(key(1), 2);
  s.proven.set(key(0), 7);
  s.banned.insert(key(6));
  s.finality_since = 4;

  // Every list here fits in a single chunk, so its summary is one tagged hash over the joined
  // entry encodings. The count is filled in afterwards.
  auto one = [](std::string_view tag, const Bytes& items) { return ChunkSummary{{tagged(tag, items)}, 0}; };
  Bytes v, st, ub, pr, bn;
  s.validators[0].encode(v);
  s.stakes.find(op(2))->encode(st);
  s.unbonding.find(op(3))->encode(ub);
  FfgProven{key(0), 7}.encode(pr);  // key order
  FfgProven{key(1), 2}.encode(pr);
  codec::write_array(bn, key(6));
  FfgComponentRoots want{one(tags::kFfgValidatorsChunkV1, v), one(tags::kFfgStakesChunkV1, st),
                         one(tags::kFfgUnbondingChunkV1, ub), one(tags::kFfgProvenChunkV1, pr),
                         one(tags::kFfgBannedChunkV1, bn)};
  // The total is the number of entries in the list, not a sum of amounts: two for the proven keys
  // and one for each of the others.
  want.validators.total = want.stakes.total = want.unbonding.total = want.banned.total = 1;
  want.proven.total = 2;
  EXPECT_EQ(s.component_roots(), want);

  // Rebuilds the root by hand: the scalars first, then per list a tagged hash over its u32 count
  // and chunk hashes. The pairs in the loop must stay in commitment order, because the outer hash
  // covers the list roots in sequence.
  Bytes data;
  ffg_state::encode_checkpoint_state(data, s);
  for (auto [summary, tag] : {std::pair{&want.validators, tags::kFfgValidatorsV2},
                              {&want.stakes, tags::kFfgStakesV2},
                              {&want.unbonding, tags::kFfgUnbondingV2},
                              {&want.proven, tags::kFfgProvenV2},
                              {&want.banned, tags::kFfgBannedV2}}) {
    Bytes rb;
    codec::write_u32(rb, summary->total);
    for (const Hash32& h : summary->chunk_hashes) rb.insert(rb.end(), h.begin(), h.end());
    const Hash32 r = tagged(tag, rb);
    data.insert(data.end(), r.begin(), r.end());
  }
  EXPECT_EQ(s.root(), tagged(tags::kFfgStateV1, data));
  // The same root must come out of the scalars and the five summaries alone, without the lists
  // behind them.
  EXPECT_EQ(ffg_state::state_root(s.checkpoint_state(), want), s.root());
}

// ---- Incremental roots ----

// Random edits of every list, as blocks and epoch steps make them.
struct Mutator {
  // The engine starts from a fixed seed, so one build replays the same edits and a failure that
  // prints its seed and block can be repeated.
  std::mt19937_64 rng;
  explicit Mutator(uint64_t seed) : rng(seed) {}
  // n must be above 0, or the remainder divides by zero; this is why the steps below look for an
  // empty list before they pick an entry.
  uint64_t below(uint64_t n) { return rng() % n; }

  // There are 256 * 16 = 4096 possible outpoints, few enough that later edits hit entries made
  // earlier as well as adding new ones.
  OutPoint some_op() { return op(static_cast<uint8_t>(below(256)), static_cast<uint32_t>(below(16))); }

  void step(FfgState& s) {
    switch (below(8)) {
      case 0:
      case 1: {  // new or replaced stake
        const OutPoint o = some_op();
        put(s, stake(o, key(static_cast<uint8_t>(below(40))), below(1000) + 1, StakeStatus::Pending));
        break;
      }
      case 2: {  // a stake changes status in place
        if (s.stakes.empty()) break;
        // The outpoint is copied out before the update. The edit leaves the map's size as it was,
        // so a cache that went by sizes alone would miss it.
        const OutPoint o = s.stakes.nth(below(s.stakes.size()))->first;
        s.stakes.update(o, [&](FfgStake& x) {
          x.status = StakeStatus::Active;
          x.activation_epoch = below(10);
        });
        break;
      }
      case 3:  // a stake is pruned
        if (!s.stakes.empty()) s.stakes.erase(s.stakes.nth(below(s.stakes.size()))->first);
        break;
      case 4: {
        const BlsKey48 k = key(static_cast<uint8_t>(below(250)));
        // The key may be in the list already, and add_validator does not look for that, so the
        // index is asked first to keep one position per key.
        if (!s.validator_index.contains(k)) add_validator(s, k);
        if (!s.validators.empty())
          s.validators.update(below(s.validators.size()),
                              [&](V& v) { v.flags ^= static_cast<uint8_t>(below(256)); });
        break;
      }
      case 5: {
        const OutPoint o = some_op();
        // Half of these draws erase, and the outpoint drawn is often not in the map, so erasing an
        // absent entry is part of the mix.
        if (below(2))
          s.unbonding.set(o, FfgUnbonding{o, txid(1), key(2), below(100), kFfgUnset});
        else
          s.unbonding.erase(o);
        break;
      }
      case 6: {
        const BlsKey48 k = key(static_cast<uint8_t>(below(64)));
        // One draw in three erases the key. The others set a count from 1 to 5, which rewrites the
        // value in place when the key is already there.
        if (below(3) == 0)
          s.proven.erase(k);
        else
          s.proven.set(k, static_cast<uint32_t>(below(5) + 1));
        break;
      }
      default:
        // Bans are only added, and a repeated key leaves the set as it was. The burned total still
        // moves, so the state root changes even when no list does.
        s.banned.insert(key(static_cast<uint8_t>(below(256))));
        s.burned_total += 1;
    }
  }
};

// Fills a state past one chunk in every list, so edits cross chunk edges.
FfgState large_state(std::size_t stakes) {
  FfgState s;
  for (std::size_t i = 0; i < stakes; ++i) {
    // The counter is spread over three txid bytes, low byte first. Outpoints are distinct up to
    // 2^24 stakes, and the map's order differs from the order of insertion, so neighbours in a
    // chunk were not added one after another.
    OutPoint o;
    o.txid[0] = static_cast<uint8_t>(i);
    o.txid[1] = static_cast<uint8_t>(i >> 8);
    o.txid[2] = static_cast<uint8_t>(i >> 16);
    put(s, stake(o, key(static_cast<uint8_t>(i % 200)), i + 1));
  }
  for (std::size_t i = 0; i < 1100; ++i) {
    // 1100 keys need two bytes. The high byte comes first, so key order and validator position
    // agree in this list.
    BlsKey48 k{};
    k[0] = static_cast<uint8_t>(i >> 8);
    k[1] = static_cast<uint8_t>(i);
    add_validator(s, k);
    s.proven.set(k, 1);
    s.banned.insert(k);
    OutPoint o;
    // The last txid byte repeats after 256 entries; the index keeps the outpoints apart. Entries 0
    // and 256 share a txid but have indexes 0 and 256.
    o.txid[31] = static_cast<uint8_t>(i);
    o.index = static_cast<uint32_t>(i);
    s.unbonding.set(o, FfgUnbonding{o, txid(3), k, i, kFfgUnset});
  }
  return s;
}

TEST(FfgStateRoot, IncrementalRootsEqualAFullRecomputeOverRandomEdits) {
  // Odd seeds start from 3000 stakes and even ones from 100, so both long and short stake lists
  // are edited. The first comparison also fills the cache that the copies below inherit.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Mutator m(seed);
    FfgState s = large_state(seed % 2 ? 3000 : 100);
    ASSERT_EQ(s.component_roots(), ffg_state::full_component_roots(s));
    for (int block = 0; block < 40; ++block) {
      FfgState next = s;  // the next block works on a copy
      // Every fifth block makes up to 199 edits and the others up to 5. None at all is possible
      // too, and then the inherited cache must still answer correctly.
      const int edits = static_cast<int>(m.below(block % 5 == 0 ? 200 : 6));
      for (int e = 0; e < edits; ++e) m.step(next);
      ASSERT_EQ(next.component_roots(), ffg_state::full_component_roots(next))
          << "seed " << seed << " block " << block;
      // Roots may be asked before and after more edits of the same unshared copy.
      m.step(next);
      ASSERT_EQ(next.root(), ffg_state::state_root(next, ffg_state::full_component_roots(next)));
      s = next;
    }
  }
}

TEST(FfgStateRoot, CacheFromAnUnrelatedBranchStillGivesTheRightRoot) {
  FfgState base = large_state(2500);
  // Asking for the root here fills the cache, so both branches start from hashes of their common
  // parent.
  base.root();
  FfgState a = base, b = base;
  Mutator m(99);
  for (int i = 0; i < 300; ++i) m.step(a);
  for (int i = 0; i < 300; ++i) m.step(b);
  a.root();
  // b now inherits a's cache: a sibling branch, not an ancestor.
  FfgState b2 = a;
  // Assigning through the base class copies the scalars alone, and the lists follow one by one.
  // Assigning b as a whole would bring b's cache along and replace the one taken from a, which is
  // the point of this case.
  static_cast<FfgCheckpointState&>(b2) = b;
  b2.validators = b.validators;
  b2.stakes = b.stakes;
  b2.unbonding = b.unbonding;
  b2.proven = b.proven;
  b2.banned = b.banned;
  b2.validator_index = b.validator_index;
  EXPECT_EQ(b2.component_roots(), ffg_state::full_component_roots(b));
  EXPECT_EQ(b2.root(), b.root());
}

TEST(FfgStateValue, AHandedOutStateIsUnchangedByEditsOfItsCopy) {
  FfgState parent = large_state(2100);
  // This also fills the parent's cache, which the child then shares. The last comparison would
  // fail if the child's edits had reached that cache, while the full recompute checks the lists
  // themselves.
  const Hash32 root_before = parent.root();
  const auto stakes_before = ffg_state::full_component_roots(parent);
  const std::size_t n = parent.stakes.size();

  FfgState child = parent;
  Mutator m(7);
  for (int i = 0; i < 500; ++i) m.step(child);
  child.process_exits(regtest(), 3, 100, 1'000'000);
  child.finality_active = 1;
  child.root();

  EXPECT_EQ(parent.stakes.size(), n);
  EXPECT_EQ(parent.finality_active, 0);
  EXPECT_EQ(ffg_state::full_component_roots(parent), stakes_before);
  EXPECT_EQ(parent.root(), root_before);
  EXPECT_NE(child.root(), root_before);
}

TEST(FfgStateValue, ConcurrentReadersOfOneStateAgreeOnItsRoot) {
  FfgState base = large_state(3000);
  base.root();
  // The copy carries a cache that the next 50 edits make stale, so all four threads have rehashing
  // to do and may replace the cached roots at the same moment. The expected root comes from the
  // uncached path, which leaves that work to the threads.
  FfgState shared = base;
  Mutator m(3);
  for (int i = 0; i < 50; ++i) m.step(shared);
  const Hash32 want = ffg_state::state_root(shared, ffg_state::full_component_roots(shared));
  std::vector<Hash32> got(4);
  std::vector<std::thread> readers;
  // Each thread writes one element of a vector that is not resized while they run, so the results
  // need no lock. The joins come before the reads.
  for (std::size_t t = 0; t < got.size(); ++t) readers.emplace_back([&, t] { got[t] = shared.root(); });
  for (auto& r : readers) r.join();
  for (const Hash32& h : got) EXPECT_EQ(h, want);
}

// ---- Shuffle and committees ----

// Expected values from a separate script that follows the algorithm text.
TEST(FfgShuffle, MatchesIndependentlyComputedPermutations) {
  struct Case {
    Hash32 seed;
    uint64_t count;
    std::vector<uint64_t> perm;
  } cases[] = {
      {seed_seq(), 2, {1, 0}},          {seed_seq(), 3, {1, 2, 0}},
      {seed_seq(), 5, {0, 2, 4, 3, 1}}, {seed_seq(), 10, {5, 2, 3, 1, 9, 6, 7, 4, 0, 8}},
      {seed_5a(), 2, {1, 0}},           {seed_5a(), 3, {2, 0, 1}},
      {seed_5a(), 5, {0, 2, 4, 1, 3}},  {seed_5a(), 10, {7, 8, 9, 5, 3, 0, 4, 6, 2, 1}},
  };
  // perm[i] is where index i ends up: with the first seed and a count of 3, 0 goes to 1, 1 to 2
  // and 2 to 0. The single lookup and the whole list must agree on it.
  for (const Case& c : cases) {
    const std::vector<uint64_t> list = ffg_state::shuffled_list(c.count, c.seed);
    for (uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(ffg_state::shuffled_index(i, c.count, c.seed), c.perm[i]) << c.count << " " << i;
      EXPECT_EQ(list[i], c.perm[i]) << c.count << " " << i;
    }
  }
  // A 32-byte hash holds 256 bits, so indexes 255, 256 and 257 fall on both sides of that edge.
  struct Point {
    Hash32 seed;
    uint64_t count, index, want;
  } points[] = {
      {seed_seq(), 300, 0, 66},          {seed_seq(), 300, 1, 47},
      {seed_seq(), 300, 255, 18},        {seed_seq(), 300, 256, 297},
      {seed_seq(), 300, 257, 57},        {seed_seq(), 300, 299, 58},
      {seed_5a(), 300, 0, 210},          {seed_5a(), 300, 255, 4},
      {seed_5a(), 300, 256, 215},        {seed_seq(), 100000, 0, 25406},
      {seed_seq(), 100000, 65535, 9010}, {seed_seq(), 100000, 99999, 52769},
      {seed_5a(), 100000, 65535, 27636}, {seed_5a(), 100000, 99999, 53333},
  };
  for (const Point& p : points) {
    EXPECT_EQ(ffg_state::shuffled_index(p.index, p.count, p.seed), p.want) << p.count << " " << p.index;
    EXPECT_EQ(ffg_state::shuffled_list(p.count, p.seed)[p.index], p.want);
  }
}

TEST(FfgShuffle, SingleEntryStaysAndEveryCountGivesAPermutation) {
  for (uint8_t b : {0, 1, 0x5a, 0xff}) {
    Hash32 seed;
    seed.fill(b);
    EXPECT_EQ(ffg_state::shuffled_index(0, 1, seed), 0u);
    for (uint64_t n : {1u, 7u, 255u, 256u, 257u, 513u}) {
      const std::vector<uint64_t> list = ffg_state::shuffled_list(n, seed);
      // A list of n entries that are all below n and never repeat is a permutation, so these two
      // checks are enough without a table. The counts around 256 and 513 give a last block that is
      // nearly empty, full or just begun.
      std::vector<bool> seen(n, false);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t j = list[i];
        ASSERT_LT(j, n);
        EXPECT_FALSE(seen[j]);
        seen[j] = true;
        EXPECT_EQ(ffg_state::shuffled_index(i, n, seed), j);
      }
    }
  }
  // An empty range and an index equal to the count are both refused with a Fatal.
  EXPECT_THROW(ffg_state::shuffled_index(0, 0, seed_seq()), Fatal);
  EXPECT_THROW(ffg_state::shuffled_index(3, 3, seed_seq()), Fatal);
}

TEST(FfgCommittees, SmallCaseFollowsTheSlotRangesAndTheShuffle) {
  // Six validators; position 1 has no stake counting in epoch 4, so the
  // eligible list is [0, 2, 3, 4, 5] and n = 5 over three committees.
  FfgState s;
  for (uint8_t i = 0; i < 6; ++i) add_validator(s, key(i));
  s.validators.update(3, [](V& v) { v.flags = V::JAILED; });  // jailed but staked: still eligible
  // Position 1 activates in epoch 5, one after the epoch asked for, and so drops out of the
  // eligible list.
  for (uint8_t i = 0; i < 6; ++i) put(s, stake(op(i), key(i), 10, StakeStatus::Active, i == 1 ? 5 : 0));
  const auto c = s.committees(regtest(), 4, seed_seq());
  // Slots [0,1), [1,3), [3,5); shuffled slot j -> eligible[perm5[j]], perm5 = 0 2 4 3 1.
  const std::vector<std::vector<uint32_t>> want = {{0}, {3, 5}, {4, 2}};
  // The slot edges 0, 1, 3 and 5 are 5 * c / 3 rounded down. Slot 0 takes eligible[0] = 0, slots 1
  // and 2 take eligible[2] = 3 and eligible[4] = 5, and slots 3 and 4 take eligible[3] = 4 and
  // eligible[1] = 2.
  EXPECT_EQ(c, want);
}

TEST(FfgCommittees, EveryEligibleValidatorSitsInExactlyOneCommittee) {
  struct Case {
    const Params* params;
    std::size_t validators;
    std::size_t committees;
  } cases[] = {{&regtest(), 0, 3},  {&regtest(), 2, 3},   {&regtest(), 7, 3},
               {&mainnet(), 5, 18}, {&mainnet(), 18, 18}, {&mainnet(), 301, 18}};
  for (const Case& k : cases) {
    FfgState s;
    std::size_t eligible = 0;
    for (std::size_t i = 0; i < k.validators; ++i) {
      BlsKey48 kk{};
      kk[0] = static_cast<uint8_t>(i);
      kk[1] = static_cast<uint8_t>(i >> 8);
      add_validator(s, kk);
      // Every fourth validator has a stake that starts in epoch 99 and does not count in epoch 10.
      // With 301 validators 75 drop out and 226 are left.
      const bool counts = i % 4 != 3;
      eligible += counts;
      OutPoint o;
      o.txid = sha256(kk);
      put(s, stake(o, kk, 5, StakeStatus::Active, counts ? 0 : 99));
    }
    const auto c = s.committees(*k.params, 10, seed_5a());
    ASSERT_EQ(c.size(), k.committees);
    std::vector<int> seen(k.validators, 0);
    std::size_t empty = 0;
    for (const auto& com : c) {
      empty += com.empty();
      for (uint32_t p : com) ++seen[p];
    }
    for (std::size_t i = 0; i < k.validators; ++i) EXPECT_EQ(seen[i], i % 4 != 3 ? 1 : 0) << i;
    // The number of committees stays fixed when validators are few. Five validators on mainnet
    // leave 4 eligible for 18 committees, so at least 14 of them must be empty.
    if (eligible < k.committees) {
      EXPECT_GE(empty, k.committees - eligible);
    }
  }
}

// ---- Stakes and weights ----

TEST(FfgWeights, StakesCountOnlyInsideTheirEpochs) {
  FfgState s;
  add_validator(s, key(1));
  add_validator(s, key(2));
  put(s, stake(op(1), key(1), 10, StakeStatus::Active, 3, 5));      // counts in 3 and 4
  put(s, stake(op(2), key(1), 20, StakeStatus::Exited, 0, 4));      // status does not matter
  put(s, stake(op(3), key(2), ~0ull - 5, StakeStatus::Active, 0));  // saturates with the next
  put(s, stake(op(4), key(2), 100, StakeStatus::Unstaking, 0));
  put(s, stake(op(5), key(9), 1000, StakeStatus::Active, 0));  // no validator: skipped
  s.banned.insert(key(2));                                     // banned keys still have stake
  // For key 1, epoch 2 has only the 20, epoch 3 has 10 + 20, epoch 4 has lost the 20 because an
  // exit epoch is exclusive, and epoch 5 has nothing. Key 2 would pass u64 and stays at the
  // maximum.
  struct Case {
    uint64_t epoch;
    std::vector<uint64_t> want;
  } cases[] = {{2, {20, ~0ull}}, {3, {30, ~0ull}}, {4, {10, ~0ull}}, {5, {0, ~0ull}}};
  for (const Case& c : cases) EXPECT_EQ(s.epoch_stakes(c.epoch), c.want) << c.epoch;
}

// The sums are kept between calls: every edit of the stakes or the
// validators, on the state or on a copy, must still show in the next answer.
TEST(FfgWeights, KeptSumsFollowEveryEditOfTheStateOrItsCopies) {
  FfgState s;
  add_validator(s, key(1));
  put(s, stake(op(1), key(1), 10));
  put(s, stake(op(2), key(2), 20));  // no validator yet
  using W = std::vector<uint64_t>;
  EXPECT_EQ(s.epoch_stakes(3), (W{10}));
  EXPECT_EQ(s.epoch_stakes(4), (W{10}));

  // The copy takes the kept sums with it. Edits of s from here on must not change what the parent
  // answers.
  const FfgState parent = s;
  s.stakes.update(op(1), [](FfgStake& st) { st.amount = 11; });  // same size, in place
  EXPECT_EQ(s.epoch_stakes(3), (W{11}));
  // The stake of key 2 was there before its validator, and the stakes do not change here. The new
  // list alone must make the old sums invalid.
  add_validator(s, key(2));
  EXPECT_EQ(s.epoch_stakes(3), (W{11, 20}));
  s.stakes.update(op(2), [](FfgStake& st) { st.exit_epoch = 4; });
  EXPECT_EQ(s.epoch_stakes(3), (W{11, 20}));
  EXPECT_EQ(s.epoch_stakes(4), (W{11, 0}));

  EXPECT_EQ(parent.epoch_stakes(3), (W{10}));
  FfgState other = parent;
  other.validator_index.set(key(1), 0);  // same content, another version
  // Key 2 now points at position 0 as well, so its 20 joins the 10 of key 1 there. The sums depend
  // on the index too, even though the stakes and the validator list are untouched.
  other.validator_index.set(key(2), 0);
  EXPECT_EQ(other.epoch_stakes(3), (W{30}));
  EXPECT_EQ(parent.epoch_stakes(4), (W{10}));
}

TEST(FfgWeights, InactivityJailAndBanReduceTheWeight) {
  const Params& p = regtest();  // quotient 16
  // The expected weights fit stake * 16 / (16 + score), rounded down: 1001 * 16 / 32 = 500 and
  // 1000 * 16 / 64 = 250. With score and stake both at the u64 maximum the result is 15, just
  // short of 16, and the product needs more than 64 bits. A jailed or banned validator leaves the
  // total as well, while one that did not attest stays in it.
  struct Case {
    const char* name;
    uint8_t flags;
    uint64_t score;
    bool banned;
    uint64_t activation;
    uint64_t stake;
    uint64_t attested, total;
  } cases[] = {
      {"plain", V::ATTESTED_CURRENT, 0, false, 0, 1001, 1001, 1001},
      {"score equal to quotient halves", V::ATTESTED_CURRENT, 16, false, 0, 1001, 500, 500},
      {"score 48 quarters", V::ATTESTED_CURRENT, 48, false, 0, 1000, 250, 250},
      {"huge score", V::ATTESTED_CURRENT, ~0ull, false, 0, ~0ull, 15, 15},
      {"not attested", V::ATTESTED_PREVIOUS, 0, false, 0, 10, 0, 10},
      {"jailed", V::JAILED | V::ATTESTED_CURRENT, 0, false, 0, 10, 0, 0},
      {"banned", V::ATTESTED_CURRENT, 0, true, 0, 10, 0, 0},
      {"not counting", V::ATTESTED_CURRENT, 0, false, 9, 10, 0, 0},
  };
  for (const Case& c : cases) {
    FfgState s;
    add_validator(s, key(1), c.flags, c.score);
    put(s, stake(op(1), key(1), c.stake, StakeStatus::Active, c.activation));
    if (c.banned) s.banned.insert(key(1));
    const auto [att, tot] = s.epoch_weights(p, 5, V::ATTESTED_CURRENT);
    EXPECT_EQ(uint64_t(att), c.attested) << c.name;
    EXPECT_EQ(uint64_t(tot), c.total) << c.name;
  }
  const auto none = FfgState().epoch_weights(p, 0, 0xff);
  EXPECT_TRUE(none.first == 0 && none.second == 0);

  Params zero = p;  // a quotient of 0 with a score of 0 leaves the stake whole
  // With the score also 0, dividing by quotient plus score would divide by zero.
  zero.ffg_inactivity_quotient = 0;
  FfgState s;
  add_validator(s, key(1), V::ATTESTED_PREVIOUS);
  put(s, stake(op(1), key(1), 77));
  EXPECT_EQ(uint64_t(s.epoch_weights(zero, 1, V::ATTESTED_PREVIOUS).first), 77u);
}

TEST(FfgWeights, SumsAcrossValidatorsInU128) {
  FfgState s;
  // Each validator's own sum just fits u64, but three of them together do not. The total must be
  // kept in 128 bits and must not saturate.
  for (uint8_t i = 0; i < 3; ++i) {
    add_validator(s, key(i), V::ATTESTED_PREVIOUS);
    put(s, stake(op(i), key(i), ~0ull));
  }
  const auto [att, tot] = s.epoch_weights(mainnet(), 1, V::ATTESTED_PREVIOUS);
  EXPECT_TRUE(tot == FfgWeight(~0ull) * 3);
  EXPECT_TRUE(att == tot);
}

// ---- Waiting lists and the jail sum ----

TEST(FfgWaiting, OrderedByWaitingEpochsThenPosition) {
  FfgState s;
  add_validator(s, key(0), V::JAIL_PENDING, 0, 2);
  add_validator(s, key(1), V::JAIL_PENDING, 0, 5);
  add_validator(s, key(2), V::JAIL_PENDING | V::JAILED, 0, 9);  // already jailed
  add_validator(s, key(3), V::JAIL_PENDING, 0, 2);
  add_validator(s, key(4), V::JAIL_PENDING, 0, 9);  // banned
  add_validator(s, key(5), V::UNJAIL_PENDING | V::JAILED, 0, 1);
  s.banned.insert(key(4));
  // Only three weights are given, so positions 3 and 5 are listed with 0. Positions 0 and 3 both
  // waited 2 epochs and keep position order; positions 2 and 4 waited longest but are jailed and
  // banned. Being jailed does not keep position 5 off the unjail list.
  const std::vector<uint64_t> w = {10, 11, 12};  // positions past the end weigh 0
  EXPECT_EQ(s.waiting_validators(V::JAIL_PENDING, w), (std::vector<FfgWaiting>{{1, 11}, {0, 10}, {3, 0}}));
  EXPECT_EQ(s.waiting_validators(V::UNJAIL_PENDING, w), (std::vector<FfgWaiting>{{5, 0}}));
}

TEST(FfgWaiting, JailSumIsHeldBackOnlyOnceSomeoneWaitedLongEnough) {
  const Params& p = regtest();  // pending epochs 4
  // Once one listed validator has waited 4 epochs, the whole list counts: 100 + 200 = 300, less
  // the allowance, capped at half the churn. An allowance of 120 leaves 180, one of 500 leaves 0
  // and not a wrapped number, and a churn of 201 caps at 100. A banned validator is off the list,
  // so its long wait makes nobody due.
  struct Case {
    const char* name;
    uint8_t waiting0, waiting1;
    bool ban1;
    uint64_t churn, allowance, want;
  } cases[] = {
      {"nobody due", 3, 3, false, 1000, 0, 0},
      {"one due: the whole list counts", 4, 0, false, 1000, 0, 300},
      {"allowance covers part", 4, 0, false, 1000, 120, 180},
      {"allowance covers all", 4, 0, false, 1000, 500, 0},
      {"capped at half the churn", 9, 9, false, 201, 0, 100},
      {"the only due one is banned", 0, 7, true, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    FfgState s;
    add_validator(s, key(0), V::JAIL_PENDING, 0, c.waiting0);
    add_validator(s, key(1), V::JAIL_PENDING, 0, c.waiting1);
    if (c.ban1) s.banned.insert(key(1));
    const std::vector<uint64_t> w = {100, 200};
    EXPECT_EQ(s.jail_sum(p, V::JAIL_PENDING, c.churn, c.allowance, w), c.want) << c.name;
  }
}

// ---- Activations ----

TEST(FfgActivations, MaturityAndTheUnlimitedStepBeforeFinality) {
  const Params& p = regtest();  // L 5, stake age 20, activation delay 1
  // Epoch 6: start = 25. A stake matures when created + 20 <= 25 and created <= limit.
  struct Case {
    const char* name;
    // Heights are 32-bit. Adding the stake age of 20 to 0xffffffff in 32 bits would wrap to 19 and
    // make the newest stake look mature, so the sum has to be taken in 64 bits.
    uint32_t created;
    uint64_t limit;
    StakeStatus want;
  } cases[] = {
      {"exactly old enough", 5, 100, StakeStatus::Active},
      {"one block short", 6, 100, StakeStatus::Pending},
      {"above the height limit", 5, 4, StakeStatus::Pending},
      {"at the height limit", 5, 5, StakeStatus::Active},
      {"highest height", 0xffffffff, ~0ull, StakeStatus::Pending},
  };
  for (const Case& c : cases) {
    FfgState s;
    s.activation_allowance = 3;
    s.unjail_allowance = 4;
    // The amount is far above the churn of 1, so a stake that turns Active here shows that no
    // pacing applies before finality.
    put(s, stake(op(1), key(1), 5'000'000'000'000, StakeStatus::Pending, kFfgUnset, kFfgUnset, c.created));
    s.process_activations(p, 6, c.limit, 1);
    const FfgStake& st = *s.stakes.find(op(1));
    EXPECT_EQ(st.status, c.want) << c.name;
    EXPECT_EQ(s.activation_allowance, 3u) << c.name;  // untouched before finality
    EXPECT_EQ(s.unjail_allowance, 4u) << c.name;
    if (c.want == StakeStatus::Active) {
      // The activation epoch is the step's epoch 6 plus the delay of 1. Only now does the key get
      // a validator position.
      EXPECT_EQ(st.activation_epoch, 7u);
      EXPECT_EQ(s.validator_position(key(1)), 0u);
    } else {
      EXPECT_EQ(st.activation_epoch, kFfgUnset);
      EXPECT_TRUE(s.validators.empty());
    }
  }
}

TEST(FfgActivations, QueueOrderAppendsValidatorsByHeightThenTxidThenIndex) {
  FfgState s;
  put(s, stake(op(9, 0), key(1), 1, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 3));
  put(s, stake(op(2, 5), key(2), 1, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 4));
  put(s, stake(op(2, 1), key(3), 1, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 4));
  put(s, stake(op(1, 0), key(4), 1, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 4));
  // A second stake of key 3, later in the queue. It activates too but must not append a second
  // validator.
  put(s, stake(op(0, 0), key(3), 1, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 8));
  // The height limit is 0 although these stakes were created at heights 3 to 8. A stake already in
  // the ActivationQueued status is not held to the limit again.
  s.process_activations(regtest(), 2, 0, 0);
  const std::vector<BlsKey48> want = {key(1), key(4), key(3), key(2)};
  ASSERT_EQ(s.validators.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.validators[i], (V{want[i], 0, 0, 0, 0}));
    EXPECT_EQ(s.validator_position(want[i]), i);
  }
}

TEST(FfgActivations, PacedByTheAllowanceOnceFinalityHasStarted) {
  const Params& p = regtest();
  struct Case {
    const char* name;
    // The step can spend 15. Stakes of 6 and 4 leave 5, which moves to unjailing because the queue
    // is empty. A head of 10 leaves 5, too little for the 6, so the 5 stays with activations. What
    // is left is handed over only when nothing waits.
    uint64_t first, second, allowance, churn;
    bool first_active, second_active;
    uint64_t activation_after, unjail_after;
  } cases[] = {
      // allowance + churn = 15: the 20 at the head blocks the 1 behind it.
      {"head too large blocks the queue", 20, 1, 5, 10, false, false, 15, 0},
      {"both fit: the rest moves to unjailing", 6, 4, 5, 10, true, true, 0, 5},
      {"head fits, second not", 10, 6, 5, 10, true, false, 5, 0},
      {"exact fit", 10, 5, 5, 10, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    FfgState s;
    s.finality_since = 1;
    s.activation_allowance = c.allowance;
    put(s, stake(op(1), key(1), c.first, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 1));
    put(s, stake(op(2), key(2), c.second, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 2));
    s.process_activations(p, 3, 100, c.churn);
    EXPECT_EQ(s.stakes.find(op(1))->status == StakeStatus::Active, c.first_active) << c.name;
    EXPECT_EQ(s.stakes.find(op(2))->status == StakeStatus::Active, c.second_active) << c.name;
    EXPECT_EQ(s.activation_allowance, c.activation_after) << c.name;
    // With no one waiting to be unjailed, the unjail allowance is capped at the churn.
    EXPECT_EQ(s.unjail_allowance, std::min(c.unjail_after, c.churn)) << c.name;
  }

  // A blocked head keeps the allowance, which grows until the head fits.
  FfgState s;
  s.finality_since = 1;
  put(s, stake(op(1), key(1), 25, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 1));
  put(s, stake(op(2), key(2), 6, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 2));
  // With a churn of 10 the allowance goes 10, 20, 30. In epoch 5 the head of 25 fits and leaves 5,
  // one short of the 6 behind it, so that one waits again.
  const uint64_t want_allowance[] = {10, 20, 5};
  for (uint64_t e = 3; e < 6; ++e) {
    s.process_activations(p, e, 100, 10);
    EXPECT_EQ(s.activation_allowance, want_allowance[e - 3]) << e;
  }
  EXPECT_EQ(s.stakes.find(op(1))->activation_epoch, 6u);  // activated in epoch 5
  EXPECT_EQ(s.stakes.find(op(2))->activation_epoch, kFfgUnset);
}

TEST(FfgActivations, UnjailingFollowsTheWaitingListAndItsAllowance) {
  const Params& p = regtest();
  FfgState s;
  // An epoch of 0 counts as started: pacing depends on the optional holding a value, not on which
  // value it holds.
  s.finality_since = 0;
  add_validator(s, key(0), V::JAILED | V::UNJAIL_PENDING, 0, 5);
  add_validator(s, key(1), V::JAILED | V::UNJAIL_PENDING, 0, 7);
  add_validator(s, key(2), V::JAILED | V::UNJAIL_PENDING, 0, 1);
  for (uint8_t i = 0; i < 3; ++i) put(s, stake(op(i), key(i), 100));
  // Positions 0 and 1 waited 4 epochs or more, so the list's 300 less the
  // allowance is held back, capped at half the churn (250 of 500).
  s.process_activations(p, 4, 100, 500);
  // unjail allowance 0 + 250; activations get 250 and the empty queue hands it over: 500.
  // Position 1 (100), then 0 (100), then 2 (100): all fit, then capped at the churn.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(s.validators[i].flags, 0) << i;
  EXPECT_EQ(s.unjail_allowance, 200u);
  EXPECT_EQ(s.activation_allowance, 0u);

  FfgState t;
  t.finality_since = 0;
  add_validator(t, key(0), V::JAILED | V::UNJAIL_PENDING, 0, 5);
  add_validator(t, key(1), V::JAILED | V::UNJAIL_PENDING, 0, 7);
  put(t, stake(op(0), key(0), 100));
  put(t, stake(op(1), key(1), 150));
  // This stake is larger than the activation allowance, so the queue does not empty and hands
  // nothing to unjailing. The jailed validators must do with the part that was held back.
  put(t, stake(op(9), key(9), 1000, StakeStatus::ActivationQueued, kFfgUnset, kFfgUnset, 1));
  t.process_activations(p, 4, 100, 300);
  // r = min(250, 150) = 150; activation gets 150 < 1000, so the queue stalls.
  // Unjailing: position 1 (150) fits exactly, position 0 (100) does not.
  EXPECT_EQ(t.validators[1].flags, 0);
  // A validator that does not fit keeps both flags and stays on the waiting list for a later
  // epoch.
  EXPECT_EQ(t.validators[0].flags, V::JAILED | V::UNJAIL_PENDING);
  EXPECT_EQ(t.unjail_allowance, 0u);
  EXPECT_EQ(t.activation_allowance, 150u);
  // Epoch 0 is refused with a Fatal.
  EXPECT_THROW(t.process_activations(p, 0, 0, 0), Fatal);
}

// ---- Exits ----

TEST(FfgExits, NeverActivatedEndsAtOnceWithoutUsingTheAllowance) {
  FfgState s;
  // The activation epoch is unset, so this stake never counted. It leaves with a churn of 0, and
  // its exit and withdrawable epochs are both the step's own epoch, with no delay added.
  FfgStake st = stake(op(1), key(1), 500, StakeStatus::Unstaking, kFfgUnset);
  st.unstake_height = 10;
  put(s, st);
  FfgStake late = st;
  late.outpoint = op(2);
  late.unstake_height = 11;  // above the limit: waits
  put(s, late);
  s.process_exits(regtest(), 7, 10, 0);
  const FfgStake& a = *s.stakes.find(op(1));
  EXPECT_EQ(a.status, StakeStatus::Exited);
  EXPECT_EQ(a.exit_epoch, 7u);
  EXPECT_EQ(a.withdrawable_epoch, 7u);
  EXPECT_EQ(s.stakes.find(op(2))->status, StakeStatus::Unstaking);
  EXPECT_EQ(s.exit_allowance, 0u);
}

TEST(FfgExits, PacedByTheAllowanceBeforeAndAfterFinality) {
  const Params& p = regtest();  // withdrawal delay 4
  struct Case {
    const char* name;
    bool finality;
    uint64_t first, second, allowance, churn;
    StakeStatus first_status, second_status;
    uint64_t exit_after, jail_after;
  } cases[] = {
      {"head too large blocks a smaller one", false, 50, 1, 5, 10, StakeStatus::ExitQueued,
       StakeStatus::ExitQueued, 15, 0},
      {"same with finality", true, 50, 1, 5, 10, StakeStatus::ExitQueued, StakeStatus::ExitQueued, 15, 0},
      {"both exit, rest to jailing", false, 4, 6, 5, 10, StakeStatus::Exited, StakeStatus::Exited, 0, 5},
      {"second waits", true, 10, 6, 5, 10, StakeStatus::Exited, StakeStatus::ExitQueued, 5, 0},
  };
  for (const Case& c : cases) {
    FfgState s;
    if (c.finality) s.finality_since = 0;
    s.exit_allowance = c.allowance;
    FfgStake a = stake(op(1), key(1), c.first, StakeStatus::Unstaking, 2);
    // Height 3 is within the limit of 5, so this stake joins the queue during the step itself. The
    // other has height 9, above the limit, but it is already queued and the limit no longer
    // applies to it.
    a.unstake_height = 3;
    FfgStake b = stake(op(2), key(2), c.second, StakeStatus::ExitQueued, 2);
    b.unstake_height = 9;  // already queued, behind a
    put(s, a);
    put(s, b);
    s.process_exits(p, 8, 5, c.churn);
    // Unlike activations, exits are paced without finality too. The step can spend 15: a head of
    // 50 blocks the 1 behind it, while 4 and 6 both leave and pass the remaining 5 to jailing.
    // Exit comes one epoch after the step (9), and the withdrawal delay of 4 makes it 13.
    const FfgStake& x = *s.stakes.find(op(1));
    const FfgStake& y = *s.stakes.find(op(2));
    EXPECT_EQ(x.status, c.first_status) << c.name;
    EXPECT_EQ(y.status, c.second_status) << c.name;
    EXPECT_EQ(s.exit_allowance, c.exit_after) << c.name;
    EXPECT_EQ(s.jail_allowance, c.jail_after) << c.name;
    if (x.status == StakeStatus::Exited) {
      EXPECT_EQ(x.exit_epoch, 9u);
      EXPECT_EQ(x.withdrawable_epoch, 13u);
    } else {
      EXPECT_EQ(x.exit_epoch, kFfgUnset);
    }
  }
}

TEST(FfgExits, SameHeightExitsGoInTxidThenIndexOrder) {
  FfgState s;
  // Inserted out of order. All three share a height and an amount, so only the outpoint decides
  // which one is left when 20 covers two stakes of 10.
  for (auto [t, i] : {std::pair{3, 0}, {1, 2}, {1, 1}}) {
    FfgStake st =
        stake(op(static_cast<uint8_t>(t), static_cast<uint32_t>(i)), key(1), 10, StakeStatus::ExitQueued, 0);
    st.unstake_height = 4;
    put(s, st);
  }
  s.process_exits(regtest(), 5, 100, 20);  // room for two of three
  EXPECT_EQ(s.stakes.find(op(1, 1))->status, StakeStatus::Exited);
  EXPECT_EQ(s.stakes.find(op(1, 2))->status, StakeStatus::Exited);
  EXPECT_EQ(s.stakes.find(op(3, 0))->status, StakeStatus::ExitQueued);
}

TEST(FfgExits, JailingTakesTheWaitingListWithinTheJailAllowance) {
  FfgState s;
  add_validator(s, key(0), V::JAIL_PENDING, 0, 4);
  add_validator(s, key(1), V::JAIL_PENDING, 0, 6);
  put(s, stake(op(0), key(0), 300));
  put(s, stake(op(1), key(1), 100));
  // r = min(400, 250) = 250; exit allowance gets 250 and, with no exits, hands it over: 500.
  s.process_exits(regtest(), 5, 100, 500);
  // Position 1 waited longer and takes 100, then position 0 takes 300 of the remaining 400. With
  // the held-back 250 alone the second would not fit; it needs what the empty exit queue hands
  // over. Jailing also clears the pending flag.
  EXPECT_EQ(s.validators[1].flags, V::JAILED);
  EXPECT_EQ(s.validators[0].flags, V::JAILED);
  EXPECT_EQ(s.jail_allowance, 100u);
  EXPECT_EQ(s.exit_allowance, 0u);
}

TEST(FfgExits, UnbondingIsReleasedOnlyWhenEveryStakeOfItsUnstakeExited) {
  FfgState s;
  // Makes a stake that an unstake has already spent. The stakes made here and the Unbonding
  // outputs below are tied together only by the unstake txid.
  auto spent = [&](uint8_t t, uint8_t unstake, StakeStatus st, uint64_t withdrawable) {
    FfgStake x = stake(op(t), key(1), 10, st, 0);
    x.unstake_txid = txid(unstake);
    x.unstake_height = 50;  // above the limit, so the step leaves them be
    x.withdrawable_epoch = withdrawable;
    if (st == StakeStatus::Exited) x.exit_epoch = 1;
    put(s, x);
  };
  spent(1, 0xa1, StakeStatus::Exited, 20);
  spent(2, 0xa1, StakeStatus::Exited, 30);
  spent(3, 0xb2, StakeStatus::Exited, 40);
  spent(4, 0xb2, StakeStatus::ExitQueued, kFfgUnset);
  s.unbonding.set(op(10), FfgUnbonding{op(10), txid(0xa1), key(1), 20, kFfgUnset});
  s.unbonding.set(op(11), FfgUnbonding{op(11), txid(0xa1), key(1), 20, 25});  // already set: kept
  s.unbonding.set(op(12), FfgUnbonding{op(12), txid(0xb2), key(1), 20, kFfgUnset});
  s.unbonding.set(op(13), FfgUnbonding{op(13), txid(0xc3), key(1), 20, kFfgUnset});  // no stake carries it
  s.process_exits(regtest(), 5, 10, 0);  // no allowance: the ExitQueued one stays
  // The output takes the latest withdrawable epoch of the stakes behind it, 30 out of 20 and 30.
  // One stake still in the queue, or no stake at all under the txid, leaves the epoch unset.
  EXPECT_EQ(s.unbonding.find(op(10))->withdrawable_epoch, 30u);
  EXPECT_EQ(s.unbonding.find(op(11))->withdrawable_epoch, 25u);
  EXPECT_EQ(s.unbonding.find(op(12))->withdrawable_epoch, kFfgUnset);
  EXPECT_EQ(s.unbonding.find(op(13))->withdrawable_epoch, kFfgUnset);
  EXPECT_EQ(ffg_state::waiting_unstake_txids(s.unbonding), (std::set<Txid>{txid(0xb2), txid(0xc3)}));
}

// ---- Other queries ----

TEST(FfgQueries, UnstakeDelayGrowsWithTheStakeOverTheChurn) {
  const Params& m = mainnet();  // L 20, withdrawal 504, churn 2 bps with floor 1e9
  FfgState s;
  // With no stake the queue part is 0, and the withdrawal delay alone gives 504 * 20 blocks.
  EXPECT_EQ(s.unstake_delay(m, 12345), 10'080u);
  add_validator(s, key(1));
  // T = 1e14: churn = max(1e9, 2e10) = 2e10; q = ceil(1e14 / 4e11) = 250.
  put(s, stake(op(1), key(1), 100'000'000'000'000));
  EXPECT_EQ(s.unstake_delay(m, 40), (250u + 504u) * 20u);
  // T = 1e9 + 1 under the floor: q = ceil((1e9 + 1) / 2e10) = 1.
  s.stakes.update(op(1), [](FfgStake& x) { x.amount = 1'000'000'001; });
  EXPECT_EQ(s.unstake_delay(m, 40), 505u * 20u);
  Params long_wait = m;  // the sum and the product saturate
  long_wait.ffg_withdrawal_delay = ~0ull;
  EXPECT_EQ(s.unstake_delay(long_wait, 40), ~0ull);
  // Here the sum still fits and the product does not: the maximum divided by 20, plus 1 for the
  // queue, comes to 5 past u64 when multiplied by 20. The delay before it already saturated in the
  // sum.
  long_wait.ffg_withdrawal_delay = ~0ull / 20;
  EXPECT_EQ(s.unstake_delay(long_wait, 40), ~0ull);
}

TEST(FfgQueries, SlashableKeysCoverLiveStakesAndLockedUnbonding) {
  const Params& p = regtest();  // L 5: height 20 is epoch 4
  FfgState s;
  const StakeStatus all[] = {StakeStatus::Pending,   StakeStatus::ActivationQueued, StakeStatus::Active,
                             StakeStatus::Unstaking, StakeStatus::ExitQueued,       StakeStatus::Exited};
  // One stake per status, each with its own key. Only the first three statuses put a key in the
  // result. From Unstaking on the stake itself no longer counts, and an Unbonding output must
  // carry the key instead.
  for (uint8_t i = 0; i < 6; ++i) put(s, stake(op(i), key(i), 1, all[i]));
  put(s, stake(op(20), key(2), 1, StakeStatus::Active));    // repeat key
  put(s, stake(op(21), key(30), 1, StakeStatus::Pending));  // banned
  s.banned.insert(key(30));
  s.unbonding.set(op(40), FfgUnbonding{op(40), txid(1), key(40), 1, 5});  // above epoch 4
  // The limit is strict: a withdrawable epoch equal to the current epoch 4 means the output can
  // already be spent, so its key is left out. An unset epoch is the largest value and stays in.
  s.unbonding.set(op(41), FfgUnbonding{op(41), txid(1), key(41), 1, 4});  // withdrawable now
  s.unbonding.set(op(42), FfgUnbonding{op(42), txid(1), key(42), 1, kFfgUnset});
  const std::set<BlsKey48> want = {key(0), key(1), key(2), key(40), key(42)};
  EXPECT_EQ(s.slashable_keys(p, 20), want);
  EXPECT_TRUE(s.slashable_keys_after_start(p, 20).empty());
  s.finality_since = 2;
  EXPECT_EQ(s.slashable_keys_after_start(p, 20), want);
}

TEST(FfgQueries, MissedAttestationNeedsEveryCondition) {
  const Params& p = regtest();
  struct Case {
    const char* name;
    uint8_t active;
    uint64_t height;
    // Height 20 is epoch 4, and the stake must have counted two epochs earlier: activation in 2 is
    // in time, in 3 is too late. Only the flags of the older epoch excuse a miss.
    uint64_t activation;
    bool has_validator;
    uint8_t flags;
    bool want;
  } cases[] = {
      {"missed", 1, 20, 2, true, 0, true},
      {"finality off", 0, 20, 2, true, 0, false},
      {"epoch below 2", 1, 9, 0, true, 0, false},
      {"did not count two epochs back", 1, 20, 3, true, 0, false},
      {"no validator", 1, 20, 2, false, 0, false},
      {"attested", 1, 20, 2, true, V::ATTESTED_OLDER, false},
      {"was jailed", 1, 20, 2, true, V::WAS_JAILED_OLDER, false},
      {"other flags do not excuse", 1, 20, 2, true, V::ATTESTED_CURRENT | V::ATTESTED_PREVIOUS, true},
  };
  for (const Case& c : cases) {
    FfgState s;
    s.finality_active = c.active;
    if (c.has_validator) add_validator(s, key(1), c.flags);
    put(s, stake(op(1), key(1), 1, StakeStatus::Active, c.activation));
    EXPECT_EQ(s.missed_attestation(p, c.height, op(1)), c.want) << c.name;
    EXPECT_FALSE(s.missed_attestation(p, c.height, op(2))) << c.name;  // unknown stake
  }
}

TEST(FfgQueries, WithdrawablePositionsAndMemberKeys) {
  FfgState s;
  // An outpoint with no Unbonding entry is under no lock, so the answer is yes even in epoch 0.
  EXPECT_TRUE(s.is_withdrawable(op(1), 0));
  s.unbonding.set(op(1), FfgUnbonding{op(1), txid(1), key(1), 1, 6});
  s.unbonding.set(op(2), FfgUnbonding{op(2), txid(2), key(1), 1, kFfgUnset});
  EXPECT_FALSE(s.is_withdrawable(op(1), 5));
  EXPECT_TRUE(s.is_withdrawable(op(1), 6));
  // The unset marker is the u64 maximum, so even the largest epoch below it leaves the output
  // locked.
  EXPECT_FALSE(s.is_withdrawable(op(2), ~0ull - 1));

  add_validator(s, key(7));
  add_validator(s, key(3));
  EXPECT_EQ(s.validator_position(key(3)), 1u);
  EXPECT_EQ(s.validator_position(key(4)), std::nullopt);
  const std::vector<uint32_t> pos = {1, 0, 1};
  EXPECT_EQ(ffg_state::member_keys(pos, s), (std::vector<BlsKey48>{key(3), key(7), key(3)}));
  const std::vector<uint32_t> bad = {0, 2};
  // One position past the list drops the whole answer, not just that key. An empty request gives
  // an empty list, which is not the same as no answer.
  EXPECT_EQ(ffg_state::member_keys(bad, s), std::nullopt);
  EXPECT_EQ(ffg_state::member_keys({}, s), std::vector<BlsKey48>{});
}

TEST(FfgFaults, AStepThatMeetsABrokenInvariantLeavesTheStateAsItWas) {
  const Params& p = regtest();
  FfgState s;
  add_validator(s, key(1));
  s.validator_index.set(key(2), 5);  // names a position beyond the validators
  put(s, stake(op(1), key(2), 10, StakeStatus::Active, 0));
  // This stake is old enough to activate, and the one after it can exit at once. Each step
  // therefore has a change under way when it meets the bad position, and these two stakes would
  // show it if the change were kept.
  put(s, stake(op(2), key(3), 10, StakeStatus::Pending, kFfgUnset, kFfgUnset, 0));
  FfgStake unstaking = stake(op(3), key(3), 10, StakeStatus::Unstaking, kFfgUnset);
  unstaking.unstake_height = 0;
  put(s, unstaking);
  // Taken from the uncached path, so the later comparison does not rest on hashes kept from before
  // the failed steps.
  const Hash32 before = ffg_state::state_root(s, ffg_state::full_component_roots(s));
  // Both steps change stakes before they sum the stakes per validator.
  EXPECT_THROW(s.process_activations(p, 9, 100, 10), Fatal);
  EXPECT_THROW(s.process_exits(p, 9, 100, 10), Fatal);
  EXPECT_EQ(s.stakes.find(op(2))->status, StakeStatus::Pending);
  EXPECT_EQ(s.stakes.find(op(3))->status, StakeStatus::Unstaking);
  EXPECT_EQ(s.root(), before);

  struct Case {
    // The states are empty, so these sums must be checked even when no stake needs them. For the
    // last case the exit epoch, the maximum less 1, still fits; adding the delay of 4 is what
    // overflows.
    const char* name;
    std::function<void(FfgState&)> step;
  } overflow[] = {
      {"activation epoch past u64", [&](FfgState& x) { x.process_activations(p, ~0ull, 0, 0); }},
      {"activation start past u64", [&](FfgState& x) { x.process_activations(p, ~0ull / 2, 0, 0); }},
      {"exit epoch past u64", [&](FfgState& x) { x.process_exits(p, ~0ull, 0, 0); }},
      {"withdrawable epoch past u64", [&](FfgState& x) { x.process_exits(p, ~0ull - 2, 0, 0); }},
  };
  for (const Case& c : overflow) {
    FfgState x;
    EXPECT_THROW(c.step(x), Fatal) << c.name;
  }
}

TEST(FfgBits, IndicesSetLeastSignificantBitsFirst) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> indices;
    // For 17 bits, index 3 sets 0x08 in byte 0, index 9 sets bit 1 of byte 1 and index 16 sets bit
    // 0 of byte 2. A repeated index sets the same bit again and must not toggle it back.
    Bytes want;
  } cases[] = {
      {0, {}, {}},
      {1, {0}, {0x01}},
      {8, {7}, {0x80}},
      {9, {0, 8}, {0x01, 0x01}},
      {17, {3, 3, 9, 16}, {0x08, 0x02, 0x01}},
      {24, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ffg::bits_from_indices(c.n, c.indices), c.want) << c.n;
  // An index equal to n is the first one out of range and gives a Fatal.
  const std::vector<uint64_t> beyond = {8};
  EXPECT_THROW(ffg::bits_from_indices(8, beyond), Fatal);
}

}  // namespace
}  // namespace tallwick::consensus
