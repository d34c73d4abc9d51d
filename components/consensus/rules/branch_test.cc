#include "components/consensus/rules/branch.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_testing.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/genesis.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {
namespace {

using Kind = BlockRuleError::Kind;
using testing::MemoryPowContext;

const Params& regtest() { return Params::for_network(Network::Regtest); }

// Writes the height into the first eight bytes, lowest byte first, so each height has its own id.
// The last byte differs from branch_id's, so a test can tell which source a seed came from even
// when both hold the same height.
BlockId chain_id(uint64_t h) {
  BlockId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
  id[31] = 0xc0;
  return id;
}

BlockId branch_id(uint64_t h) {
  BlockId id = chain_id(h);
  id[31] = 0xb0;
  return id;
}

// The known chain up to a height.
ChainLookup known_up_to(uint64_t top) {
  // The top height itself is known; the first unknown one is top + 1.
  return [top](uint64_t h) -> std::optional<BlockId> {
    if (h > top) return std::nullopt;
    return chain_id(h);
  };
}

// A callable lookup that finds no block, unlike an empty ChainLookup, which seed_for does not call
// at all. Both lead to the same unknown-seed error.
ChainLookup nothing_known() {
  return [](uint64_t) -> std::optional<BlockId> { return std::nullopt; };
}

TEST(SeedSchedule, SeedHeightAroundTheChangePoints) {
  struct Case {
    uint64_t tip;
    uint64_t seed;
  };
  // Each change point is tested on both sides: 4159 gives 4095 / 2048 = 1 interval, so 2048, and
  // 4160 gives 4096 / 2048 = 2, so 4096. The largest height shows that the guard's additions and
  // the subtraction do not overflow.
  const Case cases[] = {
      {0, 0},
      {2047, 0},
      {2048, 0},
      {2111, 0},
      {2112, 2048},
      {2113, 2048},
      {4159, 2048},
      {4160, 4096},
      {6207, 4096},
      {6208, 6144},
      {8255, 6144},
      {8256, 8192},
      {std::numeric_limits<uint64_t>::max(), (std::numeric_limits<uint64_t>::max() - 64) / 2048 * 2048},
  };
  for (const Case& c : cases) EXPECT_EQ(branch::seed_height(c.tip), c.seed) << c.tip;
}

TEST(SeedSchedule, SeedComesFromTheBranchAboveItsStartAndTheChainBelow) {
  struct Case {
    const char* name;
    uint64_t base, tip;
    std::map<uint64_t, BlockId> own;
    ChainLookup chain;
    std::optional<BlockId> want;  // nothing: the seed is unknown
  };
  // The tip selects the seed height and the base selects the source. Tip 6200 gives 6136 / 2048 =
  // 2 intervals, so 4096, which lies above base 3000 and must come from the branch. With base 4096
  // and tip 4160 the seed height equals the base, so the chain's id wins even though the branch
  // holds an entry for it. The last case has a chain that knows 4096 and must still fail.
  const Case cases[] = {
      {"genesis seeds the first heights", 0, 2111, {}, known_up_to(0), chain_id(0)},
      {"the branch's own seed block", 0, 2112, {{2048, branch_id(2048)}}, known_up_to(0), branch_id(2048)},
      {"a seed below the start comes from the chain", 3000, 4159, {}, known_up_to(3000), chain_id(2048)},
      {"a seed above the start comes from the branch",
       3000,
       6200,
       {{4096, branch_id(4096)}},
       known_up_to(10'000),
       branch_id(4096)},
      {"a seed at the start height comes from the chain",
       4096,
       4160,
       {{4096, branch_id(4096)}},
       known_up_to(4096),
       chain_id(4096)},
      {"the chain lacks the seed below the fork", 3000, 4159, {}, known_up_to(2047), std::nullopt},
      {"no chain lookup at all", 3000, 4159, {}, ChainLookup(), std::nullopt},
      {"the branch lacks its own seed", 3000, 6200, {}, known_up_to(10'000), std::nullopt},
  };
  for (const Case& c : cases) {
    BranchState s = branch::new_branch_state(BlockHeader{}, chain_id(c.base), c.base, PowHistory{}, {});
    // Moves the tip without adding headers; seed_for reads only the tip height, the base height
    // and the seed map from the state.
    s.tip_height = c.tip;
    s.seed_ids = c.own;
    auto got = branch::seed_for(s, c.chain);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), BlockRuleError::pow_engine("a native seed below the fork is unknown")) << c.name;
      EXPECT_EQ(got.error().text(),
                "the proof-of-work engine failed: a native seed below the fork is unknown");
    }
  }
}

TEST(NewBranch, KeepsTheNewestElevenTimes) {
  std::vector<AlgoEntry> times;
  // Fifteen entries with times 1000 to 1014; dropping the oldest four leaves 1004 to 1014.
  for (uint64_t i = 0; i < 15; ++i) times.push_back({1000 + i, 0x207fffff, static_cast<uint8_t>(i % 4)});
  PowHistory history;
  history.next_height = 51;
  BlockHeader start;
  start.time = 1014;
  BranchState s = branch::new_branch_state(start, chain_id(50), 50, history, times);
  ASSERT_EQ(s.times.size(), 11u);
  EXPECT_EQ(s.times.front().time, 1004u);
  EXPECT_EQ(s.times.back().time, 1014u);
  EXPECT_EQ(s.base_height, 50u);
  EXPECT_EQ(s.tip_height, 50u);
  EXPECT_EQ(s.tip_id, chain_id(50));
  EXPECT_EQ(s.tip, start);
  EXPECT_EQ(s.history, history);
  EXPECT_TRUE(s.seed_ids.empty());
  EXPECT_EQ(s.work, 0);
  EXPECT_EQ(s.count, 0u);

  // Fewer than eleven entries are kept whole, not padded.
  BranchState few = branch::new_branch_state(start, chain_id(3), 3, history, std::span(times).first(3));
  EXPECT_EQ(few.times.size(), 3u);
}

constexpr uint32_t kRegtestBits = 0x207fffff;
constexpr uint64_t kSpacing = 120;

// Built once and kept for the whole run, so the returned reference stays valid.
const BlockHeader& genesis_header() {
  static const BlockHeader h = genesis::genesis_block(regtest()).header;
  return h;
}

// A branch that starts at the regtest genesis block, as a chain store hands
// it over: the history after the genesis header, the genesis time.
BranchState from_genesis() {
  const BlockHeader& g = genesis_header();
  const BlockId id = genesis::genesis_id(regtest());
  PowHistory history;
  // The genesis header goes in at height 0 with its own id as the seed, which leaves the history
  // expecting height 1, the first header on the branch.
  EXPECT_TRUE(history.push_header(g, 0, id).has_value());
  const AlgoEntry times[] = {{g.time, g.bits, 0}};
  // With base 0, seed height 0 is not above the start, so the genesis seed is looked up through
  // the chain and not in seed_ids. That is why these tests pass genesis_only.
  return branch::new_branch_state(g, id, 0, history, times);
}

// The chain below the branch: only the genesis block is known.
ChainLookup genesis_only() {
  return [](uint64_t h) -> std::optional<BlockId> {
    if (h != 0) return std::nullopt;
    return genesis::genesis_id(regtest());
  };
}

// The next header on the branch, ground to meet its target.
BlockHeader next_header(const BranchState& s, Algo algo = Algo::Sha256d, Hash32 extra = {}) {
  BlockHeader h;
  h.version = 5;
  h.prev_id = s.tip_id;
  h.merkle_root.fill(0x21);
  h.filter_root.fill(0x43);
  h.time = s.tip.time + kSpacing;
  h.bits = kRegtestBits;
  h.algo = algo;
  h.extra = extra;
  // Grinding comes last because the hash covers the fields set above; changing one afterwards
  // would spoil the nonce. Headers of other algorithms are returned without grinding.
  if (algo == Algo::Sha256d) {
    EXPECT_TRUE(pow::grind_nonce(h, regtest()).has_value());
  }
  return h;
}

// A minute past the header's time, well inside the 7,200-second future limit that the refusal test
// checks.
uint64_t local_time_for(const BlockHeader& h) { return h.time + 60; }

// Checks and extends by one ground header; returns its work.
uint256_t follow_one(BranchState& s, PowCheckContext& ctx, const ChainLookup& chain) {
  const BlockHeader h = next_header(s);
  auto hash = branch::check_branch_header(s, h, PowProof::native(), ctx, regtest(), chain);
  EXPECT_TRUE(hash.has_value()) << hash.error().text();
  if (hash) {
    // For a native Sha256d header the proof hash is the header's own hash.
    EXPECT_EQ(*hash, std::optional<Hash32>(h.hash()));
  }
  auto w = branch::extend_branch(s, h, PowProof::native().hash(), local_time_for(h), regtest(), chain);
  EXPECT_TRUE(w.has_value()) << w.error().text();
  return w.value_or(0);
}

TEST(FollowBranch, GroundRegtestHeadersBecomeTheTip) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BranchState s = from_genesis();
  PowHistory expected_history = s.history;
  uint512_t total = 0;
  std::vector<BlockHeader> added;
  for (int i = 0; i < 12; ++i) {
    const BlockHeader h = next_header(s);
    // Computed before extending, since extend_branch replaces the tip and history this depends on.
    const uint256_t want_work =
        stake::timing_work(h, s.tip, s.tip_height, s.history, regtest()).value_or(uint256_t{0});
    ASSERT_TRUE(branch::check_branch_header(s, h, PowProof::native(), ctx, regtest(), genesis_only()));
    auto w =
        branch::extend_branch(s, h, PowProof::native().hash(), local_time_for(h), regtest(), genesis_only());
    ASSERT_TRUE(w.has_value()) << i << ": " << w.error().text();
    EXPECT_GT(*w, 0) << i;
    EXPECT_EQ(*w, want_work) << i;
    // A second history is fed the same headers to compare with the branch's own. Heights 1 to 12
    // all use the genesis seed, as their tips are far below 2112.
    ASSERT_TRUE(
        expected_history.push_header(h, static_cast<uint64_t>(i) + 1, genesis::genesis_id(regtest())));
    total += *w;
    added.push_back(h);
    // The id extend_branch derives from the given proof hash must equal the one computed from the
    // proof itself.
    EXPECT_EQ(s.tip_id, block::block_id(h, PowProof::native())) << i;
  }
  EXPECT_EQ(s.count, 12u);
  EXPECT_EQ(s.tip_height, 12u);
  EXPECT_EQ(s.base_height, 0u);
  EXPECT_EQ(s.tip, added.back());
  EXPECT_EQ(s.work, total);
  EXPECT_EQ(s.history, expected_history);
  EXPECT_EQ(s.history.next_height, 13u);
  // Only heights divisible by 2048 are recorded, and this branch ends at 12.
  EXPECT_TRUE(s.seed_ids.empty());
  // The genesis entry and the first header have left the median window.
  ASSERT_EQ(s.times.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(s.times[i], (AlgoEntry{added[i + 1].time, kRegtestBits, 0})) << i;
  }
}

TEST(FollowBranch, RefusalsLeaveTheBranchUnchanged) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BranchState s = from_genesis();
  for (int i = 0; i < 5; ++i) follow_one(s, ctx, genesis_only());
  std::vector<uint64_t> times;
  for (const AlgoEntry& e : s.times) times.push_back(e.time);
  // Six entries at this point, the genesis one and five headers, so the median exists and can be
  // dereferenced.
  const uint64_t median = *validate::median_time_past(times);
  const BlockHeader good = next_header(s);
  const uint64_t local = local_time_for(good);

  struct Case {
    const char* name;
    void (*change)(BlockHeader&, uint64_t median, uint64_t local);
    ChainLookup chain;
    BlockRuleError want;
  };
  // Each case changes one thing from a header that would pass, so the error can be tied to that
  // rule. Version 0x104 is 260 in decimal, the number in the expected error. The last case leaves
  // the header alone and withholds the seed: tip 5 needs height 0, which the lookup does not find.
  const Case cases[] = {
      {"another parent", [](BlockHeader& h, uint64_t, uint64_t) { h.prev_id[0] ^= 1; }, genesis_only(),
       BlockRuleError::of(Kind::WrongParent)},
      {"a format 4 header with signal bits", [](BlockHeader& h, uint64_t, uint64_t) { h.version = 0x104; },
       genesis_only(), BlockRuleError::bad_version(260)},
      {"an unknown algorithm", [](BlockHeader& h, uint64_t, uint64_t) { h.algo = static_cast<Algo>(4); },
       genesis_only(), BlockRuleError::bad_algo(4)},
      {"a sha256d header with an extra field", [](BlockHeader& h, uint64_t, uint64_t) { h.extra[5] = 1; },
       genesis_only(), BlockRuleError::of(Kind::BadExtraField)},
      {"bits other than the network's", [](BlockHeader& h, uint64_t, uint64_t) { h.bits = 0x1d00ffff; },
       genesis_only(), BlockRuleError::wrong_bits(0x1d00ffff, kRegtestBits)},
      {"a time at the median", [](BlockHeader& h, uint64_t m, uint64_t) { h.time = m; }, genesis_only(),
       BlockRuleError::of(Kind::TimeTooOld)},
      {"a time too far ahead", [](BlockHeader& h, uint64_t, uint64_t l) { h.time = l + 7201; },
       genesis_only(), BlockRuleError::of(Kind::TimeTooNew)},
      {"the seed block below the fork is unknown", [](BlockHeader&, uint64_t, uint64_t) {}, nothing_known(),
       BlockRuleError::pow_engine("a native seed below the fork is unknown")},
  };
  for (const Case& c : cases) {
    // The header is not ground again after the change; the expected errors concern the changed
    // field, not a missed target.
    BlockHeader h = good;
    c.change(h, median, local);
    const BranchState before = s;
    auto w = branch::extend_branch(s, h, PowProof::native().hash(), local, regtest(), c.chain);
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error(), c.want) << c.name << ": " << w.error().text();
    // Compares every field of the state, so a partial update such as a pushed time or an advanced
    // history would show.
    EXPECT_EQ(s, before) << c.name;
  }

  // The edges of the time rules pass.
  for (uint64_t t : {median + 1, local + 7200}) {
    BranchState copy = s;
    BlockHeader h = good;
    h.time = t;
    EXPECT_TRUE(branch::extend_branch(copy, h, PowProof::native().hash(), local, regtest(), genesis_only()))
        << t;
  }
  // The unchanged header still extends the branch after all the refusals.
  EXPECT_TRUE(branch::extend_branch(s, good, PowProof::native().hash(), local, regtest(), genesis_only()));
}

TEST(FollowBranch, ProofCheckUsesTheBranchSeed) {
  PowEngines engines = PowEngines::new_(1, 1);
  // In this mode a RandomX check is recorded in ctx.checks and not computed at once, so a test can
  // read the seed it was asked to use.
  MemoryPowContext ctx(engines, MemoryPowContext::Mode::Defer);
  BranchState s = from_genesis();
  const BlockId genesis_id = genesis::genesis_id(regtest());

  // A header that misses its target.
  BlockHeader miss = next_header(s);
  while (pow::hash_meets_target(miss.hash(), false, *pow::target_from_bits(kRegtestBits))) ++miss.nonce;
  EXPECT_EQ(branch::check_branch_header(s, miss, PowProof::native(), ctx, regtest(), genesis_only()).error(),
            BlockRuleError::of(Kind::InsufficientWork));

  // A native RandomX header must name the seed the branch implies.
  const BlockHeader own = next_header(s, Algo::RandomX, genesis_id);
  auto deferred = branch::check_branch_header(s, own, PowProof::native(), ctx, regtest(), genesis_only());
  ASSERT_TRUE(deferred.has_value()) << deferred.error().text();
  // Success without a hash: the header was accepted so far, but its proof is still to be computed.
  EXPECT_EQ(*deferred, std::nullopt);
  ASSERT_EQ(ctx.checks.size(), 1u);
  EXPECT_EQ(ctx.checks[0].seed, genesis_id);

  // Names an id that is not the branch's seed, with a native proof that gives no other grounds for
  // it.
  const BlockHeader other = next_header(s, Algo::RandomX, chain_id(7));
  EXPECT_EQ(branch::check_branch_header(s, other, PowProof::native(), ctx, regtest(), genesis_only()).error(),
            BlockRuleError::of(Kind::BadSeed));
  // Without the seed block the proof is not looked at.
  EXPECT_EQ(branch::check_branch_header(s, own, PowProof::native(), ctx, regtest(), ChainLookup()).error(),
            BlockRuleError::pow_engine("a native seed below the fork is unknown"));
  // Still one: neither the wrong seed nor the missing one added a check. The missing seed stops
  // check_branch_header before it reaches the proof.
  EXPECT_EQ(ctx.checks.size(), 1u);
}

TEST(FollowBranch, SeedBlocksOfTheBranchSeedItsLaterHeaders) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BranchState s = from_genesis();
  const BlockId genesis_id = genesis::genesis_id(regtest());
  std::vector<BlockId> ids{genesis_id};   // by height
  std::vector<Hash32> seeds{genesis_id};  // seed for the header after each tip height
  // Runs past the second change point at 4160, so the branch must switch from the genesis seed to
  // its own block 2048 and then to 4096. The lookup knows only genesis, so the later seeds can
  // come from nowhere else.
  while (s.tip_height < 4161) {
    follow_one(s, ctx, genesis_only());
    ids.push_back(s.tip_id);
    auto seed = branch::seed_for(s, genesis_only());
    ASSERT_TRUE(seed.has_value()) << s.tip_height;
    // Indexed by tip height: seeds[2112] is the seed for header 2113.
    seeds.push_back(*seed);
    // follow_one reports failures without stopping, so this ends the loop at the first bad header
    // and not after thousands more.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(s.seed_ids, (std::map<uint64_t, BlockId>{{2048, ids[2048]}, {4096, ids[4096]}}));
  struct Case {
    uint64_t tip;
    uint64_t seed_height;
  };
  const Case cases[] = {{2047, 0}, {2111, 0}, {2112, 2048}, {4159, 2048}, {4160, 4096}, {4161, 4096}};
  // Tip 2111 still uses genesis although block 2048 was recorded 63 blocks earlier; the switch
  // comes at 2112.
  for (const Case& c : cases) EXPECT_EQ(seeds[c.tip], ids[c.seed_height]) << c.tip;

  // The seed the branch implies decides whether a RandomX header's seed is
  // the chain's own or a merged one.
  const BlockHeader native = next_header(s, Algo::RandomX, ids[4096]);
  BranchState with_native = s;
  ASSERT_TRUE(branch::extend_branch(with_native, native, PowProof::native().hash(), local_time_for(native),
                                    regtest(), genesis_only()));
  EXPECT_TRUE(with_native.history.merged_seeds.recent.empty());
  // Block 2048 was the branch's seed until tip 4159 but is not the current one, so naming it now
  // records a merged seed. Both variants start from copies of s, so neither affects the other.
  const BlockHeader merged = next_header(s, Algo::RandomX, ids[2048]);
  BranchState with_merged = s;
  ASSERT_TRUE(branch::extend_branch(with_merged, merged, PowProof::native().hash(), local_time_for(merged),
                                    regtest(), genesis_only()));
  ASSERT_EQ(with_merged.history.merged_seeds.recent.size(), 1u);
  EXPECT_EQ(with_merged.history.merged_seeds.recent[0].seed, ids[2048]);
}

}  // namespace
}  // namespace tallwick::consensus
