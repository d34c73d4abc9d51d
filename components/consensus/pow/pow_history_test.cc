/*
 * Checks the merged-seed rules, the bounded per-algorithm history and the byte layout of the seed
 * state. Seeds are judged first by the free functions in merged, then through push_header, which
 * applies the same update to a history. Most expectations compare whole states, so an entry that
 * was wrongly kept, dropped or reordered shows up as well as a wrong verdict.
 */
#include "components/consensus/pow/pow_history.h"

#include <gtest/gtest.h>

#include "components/common/codec.h"
#include "components/consensus/pow/merged.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using VKind = SeedVerdict::Kind;

// One repeated byte makes seeds easy to tell apart and gives them an obvious order, which the
// tie-breaking row relies on.
Hash32 seed(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

const Hash32 kChainSeed = seed(0xcc);

BlockHeader header(Algo algo, uint64_t time, Hash32 extra = {}) {
  BlockHeader h;
  h.version = 5;
  h.time = time;
  // The bits vary with the time so that a record paired with the wrong header's bits is noticed.
  // Time 1149 leaves remainder 1, which gives 0x1c010000.
  h.bits = 0x1c00ffff + static_cast<uint32_t>(time % 7);
  h.algo = algo;
  h.extra = extra;
  return h;
}

// Each row gives a state, a seed and a height, and expects either a verdict or the SeedNotAllowed
// refusal. The verdict also carries a seed, which names the entry to evict in the NewEvicting rows
// and stays zero in the others.
TEST(MergedSeedCheck, TableOfVerdicts) {
  const Hash32 a = seed(0xa1), b = seed(0xb2), c = seed(0xc3), d = seed(0xd4);
  struct Case {
    const char* name;
    MergedSeedState state;
    Hash32 seed;
    uint64_t height;
    std::optional<SeedVerdict> want;  // nothing: SeedNotAllowed
  };
  // Seed a was introduced at height 1000, so the first rows read as distances: at 1128 another
  // seed is 128 blocks behind it and refused, at 1129 it is accepted. Seed a itself is already in
  // use and does not have to wait.
  const MergedSeedState fresh_a{{{a, 1000, 1000}}, {{1000, a}}};
  // In the eviction rows at height 5200, uses at 5100, 5000 and 5050 are all under 360 blocks old,
  // so three seeds are live and the one used at 5000 has to go. When b and c were both used at
  // 5000, b goes because 0xb2 sorts below 0xc3, although c is listed first. A use at 4800 is 400
  // blocks old, so that entry is dead and no eviction is needed.
  const Case cases[] = {
      {"another seed 128 blocks after an introduction", fresh_a, b, 1128, std::nullopt},
      {"another seed 129 blocks after an introduction", fresh_a, b, 1129, SeedVerdict{VKind::New, {}}},
      {"the introduced seed itself", fresh_a, a, 1128, SeedVerdict{VKind::Known, {}}},
      {"last used 359 blocks ago", {{{a, 10000, 10000}}, {}}, a, 10359, SeedVerdict{VKind::Known, {}}},
      {"last used 360 blocks ago", {{{a, 10000, 10000}}, {}}, a, 10360, SeedVerdict{VKind::New, {}}},
      {"introduced 6,143 blocks ago", {{{a, 1000, 7000}}, {}}, a, 7143, SeedVerdict{VKind::Known, {}}},
      {"introduced 6,144 blocks ago", {{{a, 1000, 7000}}, {}}, a, 7144, SeedVerdict{VKind::New, {}}},
      {"heights below the entry count as zero", {{{a, 2000, 2000}}, {{2000, a}}}, b, 1500, std::nullopt},
      {"a fourth live seed evicts the oldest use",
       {{{a, 4000, 5100}, {b, 4200, 5000}, {c, 4400, 5050}}, {}},
       d,
       5200,
       SeedVerdict{VKind::NewEvicting, b}},
      {"ties go to the smallest seed",
       {{{c, 4000, 5000}, {b, 4200, 5000}, {a, 4400, 5050}}, {}},
       d,
       5200,
       SeedVerdict{VKind::NewEvicting, b}},
      {"a dead entry leaves room",
       {{{a, 4000, 5100}, {b, 4200, 4800}, {c, 4400, 5050}}, {}},
       d,
       5200,
       SeedVerdict{VKind::New, {}}},
      {"a dead entry of the same seed is not known",
       {{{a, 1000, 1000}}, {}},
       a,
       2000,
       SeedVerdict{VKind::New, {}}},
  };
  for (const auto& c : cases) {
    auto got = merged::check_merged_seed(c.state, c.seed, c.height);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), BlockRuleError::of(BlockRuleError::Kind::SeedNotAllowed)) << c.name;
      EXPECT_EQ(got.error().text(), "a merged RandomX seed introduced too soon after another");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(MergedSeedUpdate, KeepsLiveEntriesAndRecentIntroductions) {
  const Hash32 a = seed(0xa1), b = seed(0xb2), c = seed(0xc3), d = seed(0xd4);
  // At height 5200, d was last used 5,000 blocks ago and is dead. Of the introductions only the
  // one at 5100 lies within 128 blocks; those at 5000 and 4000 are 200 and 1,200 blocks old.
  MergedSeedState s{{{a, 4000, 5100}, {b, 4200, 5000}, {c, 4400, 5050}, {d, 100, 200}},
                    {{5100, a}, {5000, c}, {4000, b}}};
  // Known: only its last use moves; dead entries and old introductions go.
  auto known = merged::check_merged_seed_update(s, c, 5200);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->verdict.kind, VKind::Known);
  EXPECT_EQ(known->state.recent,
            (std::vector<MergedSeed>{{a, 4000, 5100}, {b, 4200, 5000}, {c, 4400, 5200}}));
  EXPECT_EQ(known->state.history, (std::vector<SeedIntroduction>{{5100, a}}));

  // New with eviction: the evicted seed goes, the new one is appended.
  MergedSeedState quiet{{{a, 4000, 5100}, {b, 4200, 5000}, {c, 4400, 5050}}, {{4000, b}}};
  const Hash32 e = seed(0xe5);
  // At 5300 the last uses are 200, 300 and 250 blocks old, so all three are live and b, the
  // longest idle, makes room. The introduction at 4000 is too old to block e and is dropped from
  // the history as well.
  auto fresh = merged::check_merged_seed_update(quiet, e, 5300);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->verdict, (SeedVerdict{VKind::NewEvicting, b}));
  EXPECT_EQ(fresh->state.recent,
            (std::vector<MergedSeed>{{a, 4000, 5100}, {c, 4400, 5050}, {e, 5300, 5300}}));
  EXPECT_EQ(fresh->state.history, (std::vector<SeedIntroduction>{{5300, e}}));

  // A refused seed gives the check's error.
  auto refused = merged::check_merged_seed_update(fresh->state, d, 5400);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BlockRuleError::Kind::SeedNotAllowed);
}

TEST(PowHistoryPush, KeepsBoundedRecordsPerAlgorithm) {
  PowHistory h;
  // Heights run from 10 to 159 and times from 1000 to 1149. Keeping the last 101 entries leaves
  // 1049 as the oldest time, and next_height ends one above the last height.
  for (uint64_t i = 0; i < 150; ++i)
    ASSERT_TRUE(h.push_header(header(Algo::Scrypt, 1000 + i), 10 + i, kChainSeed));
  const AlgoRecord& rec = h.algos[1];
  EXPECT_TRUE(rec.seen);
  EXPECT_EQ(rec.last_height, 159u);
  ASSERT_EQ(rec.entries.size(), 101u);
  EXPECT_EQ(rec.entries.front().time, 1049u);
  EXPECT_EQ(rec.entries.back(), (AlgoEntry{1149, header(Algo::Scrypt, 1149).bits, 1}));
  EXPECT_EQ(h.recent_algos, std::vector<uint8_t>(100, 1));
  EXPECT_EQ(h.next_height, 160u);
  // The other algorithms' records must stay untouched.
  for (std::size_t a : {0u, 2u, 3u}) EXPECT_EQ(h.algos[a], AlgoRecord{});

  // recent_algos is shared by all algorithms, so this push drops the oldest Scrypt mark and the
  // size stays 100, while KawPow's own record starts with a single entry.
  ASSERT_TRUE(h.push_header(header(Algo::KawPow, 5000), 160, kChainSeed));
  EXPECT_EQ(h.recent_algos.size(), 100u);
  EXPECT_EQ(h.recent_algos.back(), 3);
  EXPECT_EQ(h.algos[3].entries.size(), 1u);
  EXPECT_EQ(h.algos[3].last_height, 160u);
}

TEST(PowHistoryPush, MergedSeedsAndFailuresThatChangeNothing) {
  PowHistory h;
  ASSERT_TRUE(h.push_header(header(Algo::RandomX, 100, kChainSeed), 1000, kChainSeed));
  EXPECT_EQ(h.merged_seeds, MergedSeedState{});  // the chain's own seed is not a merged one

  const Hash32 other = seed(0x42);
  ASSERT_TRUE(h.push_header(header(Algo::RandomX, 101, other), 1001, kChainSeed));
  EXPECT_EQ(h.merged_seeds, (MergedSeedState{{{other, 1001, 1001}}, {{1001, other}}}));

  // A copy per branch: each evolves on its own.
  PowHistory branch = h;
  // The seed is already live, so reusing it one block later is allowed and moves only last_used,
  // and only in the copy.
  ASSERT_TRUE(branch.push_header(header(Algo::RandomX, 102, other), 1002, kChainSeed));
  EXPECT_EQ(branch.merged_seeds.recent[0].last_used, 1002u);
  EXPECT_EQ(h.merged_seeds.recent[0].last_used, 1001u);

  const PowHistory before = h;
  // Another new seed comes one block after the introduction at 1001. The refusal must leave
  // next_height, the records and the seeds as they were, which the whole-object comparison covers.
  auto refused = h.push_header(header(Algo::RandomX, 103, seed(0x43)), 1002, kChainSeed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BlockRuleError::Kind::SeedNotAllowed);
  EXPECT_EQ(h, before);

  BlockHeader bad = header(Algo::Sha256d, 104);
  // 4 equals kAlgoCount, the first value with no slot in the algos array.
  bad.algo = static_cast<Algo>(4);
  auto bad_algo = h.push_header(bad, 1002, kChainSeed);
  ASSERT_FALSE(bad_algo.has_value());
  EXPECT_EQ(bad_algo.error(), BlockRuleError::bad_algo(4));
  EXPECT_EQ(h, before);
}

// Pins the layout by hand: a 4-byte little-endian count before each list, 32 raw bytes per seed
// and 8-byte little-endian heights. A recent entry starts with its seed, a history entry with its
// height. The round trips then cover both lists at their limits, 3 and 64, and both empty.
TEST(MergedSeedStateCodec, LayoutAndRoundTrip) {
  MergedSeedState s{{{seed(0xa1), 1, 2}}, {{3, seed(0xb2)}}};
  Bytes want = {1, 0, 0, 0};
  want.insert(want.end(), 32, 0xa1);
  for (uint8_t v : {1, 2}) {
    want.push_back(v);
    want.insert(want.end(), 7, 0);
  }
  want.insert(want.end(), {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), 32, 0xb2);
  EXPECT_EQ(s.encode(), want);
  EXPECT_EQ(codec::decode_all(want, MergedSeedState::decode).value(), s);

  MergedSeedState full;
  for (uint8_t i = 0; i < 3; ++i) full.recent.push_back({seed(i), i, uint64_t{i} + 9});
  // Shifting by 40 puts the value in the upper bytes of the height, which small numbers would
  // leave untested.
  for (uint8_t i = 0; i < 64; ++i) full.history.push_back({uint64_t{i} << 40, seed(i)});
  EXPECT_EQ(codec::decode_all(full.encode(), MergedSeedState::decode).value(), full);
  EXPECT_EQ(codec::decode_all(MergedSeedState{}.encode(), MergedSeedState::decode).value(),
            MergedSeedState{});
}

// encode writes whatever it holds without checking the limits, so an oversized state can be built
// here and it is decode that has to refuse it. The error carries the count found and the limit.
TEST(MergedSeedStateCodec, Refusals) {
  MergedSeedState four;
  for (uint8_t i = 0; i < 4; ++i) four.recent.push_back({seed(i), i, i});
  Bytes enc4 = four.encode();
  codec::Reader r4(enc4);
  EXPECT_EQ(MergedSeedState::decode(r4).error(), CodecError::too_long(4, 3));

  MergedSeedState long_history;
  for (uint8_t i = 0; i < 65; ++i) long_history.history.push_back({i, seed(i)});
  Bytes enc65 = long_history.encode();
  codec::Reader r65(enc65);
  EXPECT_EQ(MergedSeedState::decode(r65).error(), CodecError::too_long(65, 64));

  MergedSeedState s{{{seed(1), 5, 6}, {seed(2), 7, 8}}, {{9, seed(3)}}};
  Bytes enc = s.encode();
  // The full encoding is 4 + 2 * 48 + 4 + 40 = 144 bytes. Every shorter prefix, from empty to 143
  // bytes, cuts a count or a field and must fail as an unexpected end, not return a partial state.
  for (std::size_t n = 0; n < enc.size(); ++n) {
    codec::Reader r(ByteView(enc).first(n));
    auto got = MergedSeedState::decode(r);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), CodecError::unexpected_end()) << n;
  }
}

}  // namespace
}  // namespace tallwick::consensus
