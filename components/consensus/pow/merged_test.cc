/*
 * Checks the share cap, normalized work, block seed and the native, aux and Monero proof paths
 * against hand-made headers, histories and proofs. Helpers build the input, often by trying nonces
 * until a hash has the wanted top byte, and the tests then break part of it or step over a
 * boundary. Proofs go through the local check wrapper, with a MemoryPowContext that either hashes
 * RandomX at once or, in Defer mode, records the request. Several refusal cases carry more than
 * one fault, so the expected error also shows which rule runs first.
 */
#include "components/consensus/pow/merged.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "components/common/hash.h"
#include "components/consensus/model/auxpow_testing.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/pow/pow_testing.h"
#include "components/pow-algos/kawpow.h"
#include "components/pow-algos/scrypt_pow.h"
#include "platform/keccak/keccak.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using Kind = BlockRuleError::Kind;
using testing::MemoryPowContext;

const Params& mainnet() { return Params::for_network(Network::Mainnet); }
const Params& regtest() { return Params::for_network(Network::Regtest); }

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

const Hash32 kChainSeed = filled(0xcc);
// As compact bits this is a target starting 7f ff ff, so about every other hash meets it and the
// nonce searches stay short.
const uint32_t kEasy = 0x207fffff;

// Version 5 is the default because the proof-committing rules apply from format 5; tests of older
// behaviour pass their own version.
BlockHeader header_with(Algo algo, uint32_t bits = kEasy, uint32_t version = 5) {
  BlockHeader h;
  h.version = version;
  h.prev_id.fill(0x11);
  h.merkle_root.fill(0x22);
  h.filter_root.fill(0x33);
  h.time = 1'700'000'000;
  h.bits = bits;
  h.algo = algo;
  return h;
}

// The high bit of the byte that is most significant in each reading.
bool high_be(const Hash32& h) { return h[0] >= 0x80; }
bool high_le(const Hash32& h) { return h[31] >= 0x80; }
// The top byte 0x7f is left out of both low and high: the kEasy target starts with it, so such a
// hash could fall on either side.
bool low_be(const Hash32& h) { return h[0] < 0x7f; }
bool low_le(const Hash32& h) { return h[31] < 0x7f; }

// Bumps the nonce until `want` holds for the header's hash under `hasher`.
template <class Hasher, class Pred>
BlockHeader find_nonce(BlockHeader h, Hasher&& hasher, Pred&& want) {
  while (!want(hasher(h))) ++h.nonce;
  return h;
}

Result<std::optional<Hash32>, BlockRuleError> check(const BlockHeader& h, const PowProof& proof,
                                                    PowCheckContext& ctx, const Params& p = regtest(),
                                                    uint64_t height = 1000,
                                                    const MergedSeedState& merged = {}) {
  return merged::check_proof(h, proof, height, kChainSeed, merged, ctx, p);
}

// --- Share cap -------------------------------------------------------------

std::vector<uint8_t> spread(std::array<std::size_t, 4> counts, uint8_t oldest) {
  // Lays out recent_algos oldest first: the chosen oldest, then rounds of 0, 1, 2, 3 until the
  // counts run out. For {40, 30, 20, 10} and oldest 1 that is 1, then 0, 1, 2, 3 and so on, 100
  // entries in all. counts[oldest] must be at least 1, or the decrement wraps.
  std::vector<uint8_t> out = {oldest};
  --counts[oldest];
  for (bool more = true; more;) {
    more = false;
    for (uint8_t a = 0; a < 4; ++a)
      if (counts[a] > 0) {
        out.push_back(a);
        --counts[a];
        more = true;
      }
  }
  return out;
}

TEST(AlgoCap, FortyOfTheLastHundred) {
  struct Case {
    const char* name;
    std::vector<uint8_t> recent;
    uint8_t algo;
    bool exceeded;
  };
  // With 100 entries the first one falls out of the 99 that are counted for the asking algorithm.
  // That is why {40, 30, 20, 10} gives 40 + 1 = 41 when the oldest is algorithm 1, but 39 + 1 = 40
  // when it is algorithm 0.
  const Case cases[] = {
      {"40/30/20/10, oldest another algorithm", spread({40, 30, 20, 10}, 1), 0, true},
      {"the same window for algorithm 1", spread({40, 30, 20, 10}, 1), 1, false},
      {"40/30/20/10, oldest of algorithm 0 (39 plus itself)", spread({40, 30, 20, 10}, 0), 0, false},
      {"39 of 99 then itself is 40", spread({39, 31, 20, 10}, 1), 0, false},
      {"41 of 99 is over", spread({41, 29, 20, 10}, 1), 0, true},
      {"only two algorithms with ten blocks", spread({50, 41, 9, 0}, 0), 0, false},
      {"two busy algorithms, the other one asks", spread({50, 41, 9, 0}, 0), 2, false},
      {"three at exactly ten blocks", spread({70, 10, 10, 10}, 1), 0, true},
      {"a short history", spread({41, 10, 10, 0}, 1), 0, true},
      {"a short history at the cap", spread({39, 10, 10, 0}, 1), 0, false},
      {"empty", {}, 0, false},
  };
  for (const auto& c : cases) {
    PowHistory h;
    h.recent_algos = c.recent;
    EXPECT_EQ(merged::algo_cap_exceeded(c.algo, h), c.exceeded) << c.name;
  }
  auto e = BlockRuleError::with_algo(Kind::CapExceeded, 2);
  EXPECT_EQ(e.text(), "algorithm 2 would pass 40 of the last 100 blocks while the cap is in force");
}

// --- Normalized work -------------------------------------------------------

struct AlgoSetup {
  bool seen;
  uint64_t idle;  // heights from its latest block to the new header
  std::vector<std::pair<std::size_t, uint32_t>> runs;
};

PowHistory history_of(const std::array<AlgoSetup, 4>& setup, uint64_t next_height) {
  PowHistory h;
  h.next_height = next_height;
  for (std::size_t a = 0; a < 4; ++a) {
    h.algos[a].seen = setup[a].seen;
    // An unseen algorithm gets a last_height too, but normalized_work doesn't read it: it takes
    // the limit for such an algorithm, or skips the decay if it is the header's own.
    h.algos[a].last_height = next_height - setup[a].idle;
    for (const auto& [n, bits] : setup[a].runs)
      for (std::size_t i = 0; i < n; ++i) h.algos[a].entries.push_back({i, bits, static_cast<uint8_t>(a)});
  }
  return h;
}

TEST(NormalizedWork, TableOfChains) {
  // Expected values from an independent Python model of the rule
  // (testdata/test_values.py); w is the work of 0x1c00ffff
  // (1,099,528,405,248).
  const uint32_t b = 0x1c00ffff;
  const AlgoSetup busy{true, 1, {{101, b}}};
  // One exponent step lower makes the target 256 times smaller and the work 256 times larger.
  // Three medians of w and one of 256w have the fourth root 4w, the 4398113620992 expected at 25
  // heights.
  auto quiet = [](uint64_t idle) { return AlgoSetup{true, idle, {{101, 0x1b00ffff}}}; };
  const AlgoSetup unseen{false, 0, {}};
  Params easy = mainnet();
  // Each limit is then worth only 2 units of work, so it shows only where a median is missing or
  // has decayed away. One busy algorithm and three at the limit give isqrt(isqrt(2w) * 2) = 1722.
  easy.pow_limit_bits = {kEasy, kEasy, kEasy, kEasy};
  struct Case {
    const char* name;
    uint8_t algo;
    uint32_t bits;
    std::array<AlgoSetup, 4> setup;
    const Params* params;
    uint256_t want;
  };
  // 0x1b7fff80 halves the target of b and so doubles the work, which the cap at the mean holds to
  // w; 0x1c01fffe doubles the target and gives w / 2. In the last row algorithm 3 is 30 heights
  // back, so k = 5 and its median loses 5/75.
  const Case cases[] = {
      {"every median equal to the header's work", 0, b, {busy, busy, busy, busy}, &easy, 1099528405248},
      {"twice the median adds only the mean", 2, 0x1b7fff80, {busy, busy, busy, busy}, &easy, 1099528405248},
      {"half the median adds half", 1, 0x1c01fffe, {busy, busy, busy, busy}, &easy, 549764202624},
      {"a harder algorithm 25 heights back keeps its median",
       0,
       b,
       {busy, busy, busy, quiet(25)},
       &easy,
       4398113620992},
      {"26 heights back loses 1/75", 0, b, {busy, busy, busy, quiet(26)}, &easy, 4383379364956},
      {"50 heights back", 0, b, {busy, busy, busy, quiet(50)}, &easy, 3974144280032},
      {"99 heights back", 0, b, {busy, busy, busy, quiet(99)}, &easy, 1494517927186},
      {"100 heights back counts with its limit", 0, b, {busy, busy, busy, quiet(100)}, &easy, 1276915722},
      {"200 heights back", 0, b, {busy, busy, busy, quiet(200)}, &easy, 1276915722},
      {"unseen algorithms count with their limit", 0, b, {busy, unseen, unseen, unseen}, &easy, 1722},
      {"the first block of its algorithm", 3, b, {busy, busy, busy, unseen}, &easy, 1276915722},
      {"bits without a target add nothing", 0, 0, {busy, busy, busy, busy}, &easy, 0},
      {"mixed windows and main-net limits",
       1,
       0x1c0a0000,
       {busy, AlgoSetup{true, 2, {{30, 0x1c0a0000}, {40, b}}}, unseen,
        AlgoSetup{true, 30, {{101, 0x1b7fffff}}}},
       &mainnet(),
       11292494083},
  };
  for (const auto& c : cases) {
    auto got = merged::normalized_work(c.algo, c.bits, history_of(c.setup, 1000), *c.params);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(merged::normalized_work(4, b, PowHistory{}, easy).error(), BlockRuleError::bad_algo(4));
}

TEST(NormalizedWork, OnlyTheLast101EntriesCount) {
  Params easy = mainnet();
  easy.pow_limit_bits = {kEasy, kEasy, kEasy, kEasy};
  const uint32_t b = 0x1c00ffff;
  PowHistory h = history_of({AlgoSetup{true, 1, {{101, b}}}, AlgoSetup{true, 1, {{101, b}}},
                             AlgoSetup{true, 1, {{101, b}}}, AlgoSetup{true, 1, {{101, b}}}},
                            500);
  uint256_t base = *merged::normalized_work(1, b, h, easy);
  // An extra entry in front of the window of a non-header algorithm changes nothing...
  h.algos[0].entries.insert(h.algos[0].entries.begin(), {0, 0x1a00ffff, 0});
  EXPECT_EQ(*merged::normalized_work(1, b, h, easy), base);
  // For the header's own algorithm the new work joins and the oldest entry leaves.
  const AlgoEntry hard{0, 0x1a00ffff, 1}, same{0, b, 1};
  // 0x1a00ffff is worth about 65536w. The first layout loses its one leading easy entry to the new
  // work, leaving 51 hard and 50 easy, so sorted element 50 is hard. The mean rises to about 16w,
  // but the work added falls to about 16w / 65536.
  PowHistory own = h;
  own.algos[1].entries.assign(1, same);
  own.algos[1].entries.insert(own.algos[1].entries.end(), 51, hard);
  own.algos[1].entries.insert(own.algos[1].entries.end(), 49, same);
  EXPECT_LT(*merged::normalized_work(1, b, own, easy), base);  // 51 hard of 101: the median is hard
  // The hard entries now come first, so the one pushed out is hard: 50 hard against 51 easy puts
  // an easy work at element 50.
  own.algos[1].entries.assign(51, hard);
  own.algos[1].entries.insert(own.algos[1].entries.end(), 50, same);
  EXPECT_EQ(*merged::normalized_work(1, b, own, easy), base);  // one hard entry left for the new one
}

// --- Block seed ------------------------------------------------------------

TEST(BlockSeed, HeaderHashBeforeFormatFiveThenTaggedWork) {
  Hash32 pow_hash = filled(0x5e);
  // 0x20000004 counts as format 4 despite its high bit, and 0x20000005 below as format 5.
  BlockHeader old = header_with(Algo::Scrypt, kEasy, 0x20000004);
  EXPECT_EQ(merged::block_seed(old, pow_hash), old.hash());
  EXPECT_EQ(merged::block_seed(old, Hash32{}), old.hash());

  for (uint32_t version : {5u, 6u, 0x20000005u}) {
    BlockHeader h = header_with(Algo::Scrypt, kEasy, version);
    const Hash32 hash = h.hash();
    // Rebuilds by hand what block_seed feeds to the hash, with the literal tag, so a change of
    // field order, width or tag fails here.
    Bytes msg(hash.begin(), hash.end());
    msg.push_back(1);
    msg.insert(msg.end(), pow_hash.begin(), pow_hash.end());
    ASSERT_EQ(msg.size(), 65u);
    EXPECT_EQ(merged::block_seed(h, pow_hash), common::hash::tagged_hash("TLWK/work/v1", msg));
    EXPECT_NE(merged::block_seed(h, Hash32{}), merged::block_seed(h, pow_hash));
  }
}

// --- Native proofs ---------------------------------------------------------

TEST(NativeProof, Sha256dAndScryptReadTheirHashInTheirOwnOrder) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  auto sha = [](const BlockHeader& h) { return h.hash(); };
  auto scrypt = [](const BlockHeader& h) { return pow_algos::scrypt_pow::hash(codec::to_bytes(h)); };

  // The hash is low in one reading and high in the other, so a check that used the wrong byte
  // order would accept the bad header and refuse the good one.
  BlockHeader be_ok =
      find_nonce(header_with(Algo::Sha256d), sha, [](const Hash32& x) { return low_be(x) && high_le(x); });
  EXPECT_EQ(*check(be_ok, PowProof::native(), ctx), std::optional<Hash32>(be_ok.hash()));
  BlockHeader be_bad =
      find_nonce(header_with(Algo::Sha256d), sha, [](const Hash32& x) { return high_be(x) && low_le(x); });
  EXPECT_EQ(check(be_bad, PowProof::native(), ctx).error(), BlockRuleError::of(Kind::InsufficientWork));

  BlockHeader le_ok =
      find_nonce(header_with(Algo::Scrypt), scrypt, [](const Hash32& x) { return low_le(x) && high_be(x); });
  EXPECT_EQ(*check(le_ok, PowProof::native(), ctx), std::optional<Hash32>(scrypt(le_ok)));
  BlockHeader le_bad =
      find_nonce(header_with(Algo::Scrypt), scrypt, [](const Hash32& x) { return high_le(x) && low_be(x); });
  auto e = check(le_bad, PowProof::native(), ctx).error();
  EXPECT_EQ(e, BlockRuleError::of(Kind::InsufficientWork));
  EXPECT_EQ(e.text(), "block hash does not meet its difficulty target");
}

TEST(NativeProof, GroundRegtestHeaderPassesItsOwnCheck) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  for (uint64_t start : {uint64_t{0}, uint64_t{777}}) {
    BlockHeader h = header_with(Algo::Sha256d, regtest().genesis_bits);
    h.nonce = start;
    ASSERT_TRUE(pow::grind_nonce(h, regtest()).has_value());
    auto got = check(h, PowProof::native(), ctx);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, std::optional<Hash32>(h.hash()));
  }
}

TEST(NativeProof, BitsAndAlgorithmRefusals) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BlockHeader h = header_with(Algo::Sha256d);
  // No algorithm has the number 4. target_for must refuse it before the switch on the algorithm,
  // which has no case for it.
  h.algo = static_cast<Algo>(4);
  EXPECT_EQ(check(h, PowProof::native(), ctx).error(), BlockRuleError::bad_algo(4));
  for (Algo a : {Algo::Sha256d, Algo::Scrypt, Algo::RandomX, Algo::KawPow}) {
    BlockHeader easy = header_with(a, kEasy);  // easier than every main-net limit
    EXPECT_EQ(check(easy, PowProof::native(), ctx, mainnet()).error(), BlockRuleError::of(Kind::BadBits));
    // 0x1d800001 has the compact form's sign bit set, so it gives no target even under the wide
    // regtest limit.
    BlockHeader none = header_with(a, 0x1d800001);
    EXPECT_EQ(check(none, PowProof::native(), ctx).error(), BlockRuleError::of(Kind::BadBits));
  }
  EXPECT_EQ(engines.machines_built(), 0u);
  EXPECT_EQ(engines.kawpow_count(), 0u);
}

TEST(NativeProof, RandomXHandsTheHeaderToTheContext) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext deferring(engines, MemoryPowContext::Mode::Defer);
  BlockHeader h = header_with(Algo::RandomX);
  h.extra = filled(0x01);
  auto e = check(h, PowProof::native(), deferring).error();
  EXPECT_EQ(e, BlockRuleError::of(Kind::BadSeed));
  EXPECT_EQ(e.text(), "a RandomX block names a seed other than the chain's");
  EXPECT_TRUE(deferring.checks.empty());

  h.extra = kChainSeed;
  // In Defer mode success carries no hash: the header passed so far, and the RandomX work is only
  // recorded.
  EXPECT_EQ(*check(h, PowProof::native(), deferring), std::nullopt);
  ASSERT_EQ(deferring.checks.size(), 1u);
  EXPECT_EQ(deferring.checks[0].seed, kChainSeed);
  EXPECT_EQ(deferring.checks[0].blob, codec::to_bytes(h));
  EXPECT_EQ(deferring.checks[0].target, *pow::target_from_bits(kEasy));
  EXPECT_EQ(engines.machines_built(), 0u);
}

TEST(NativeProof, RandomXHashedAtOnce) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BlockHeader h = header_with(Algo::RandomX);
  h.extra = kChainSeed;
  bool accepted = false, refused = false;
  // About half of all hashes meet kEasy, so 64 nonces are ample to see both outcomes; the loop
  // stops once it has both.
  for (; !(accepted && refused) && h.nonce < 64; ++h.nonce) {
    auto r = check(h, PowProof::native(), ctx);
    if (r) {
      ASSERT_TRUE(r->has_value());
      // A top byte of 0x7f can also pass, so acceptance rules out only the upper half.
      EXPECT_TRUE(low_le(**r) || !high_le(**r));
      accepted = true;
    } else {
      EXPECT_EQ(r.error(), BlockRuleError::of(Kind::InsufficientWork));
      refused = true;
    }
  }
  EXPECT_TRUE(accepted && refused);
  EXPECT_EQ(engines.machines_built(), 1u);  // one machine serves every check of a seed
}

// --- KawPow ----------------------------------------------------------------

// A header at `height` whose claimed mix passes the cheap check, with the
// true mix when `true_mix` is set.
BlockHeader kawpow_header(uint64_t height, bool true_mix, const pow_algos::KawpowEpoch* epoch) {
  BlockHeader h = header_with(Algo::KawPow);
  // With true_mix unset this mix stays in the header. Only final_hash takes it then, so the epoch
  // isn't touched and may be null.
  h.extra = filled(0x3c);
  for (;; ++h.nonce) {
    Hash32 hh = pow::kawpow_header_hash(h);
    if (true_mix) {
      auto [mix, fin] = epoch->hash(height, hh, h.nonce).value();
      if (!low_be(fin)) continue;
      // The mix goes in after hh was taken, so this relies on kawpow_header_hash not covering
      // extra.
      h.extra = mix;
      return h;
    }
    auto fin = pow_algos::kawpow::final_hash(height, hh, h.extra, h.nonce);
    if (fin && low_be(*fin)) return h;
  }
}

TEST(KawpowProof, MixAndFinalHash) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  const uint64_t height = 100;
  // held owns a share of the epoch, so the raw pointer below stays good for the whole test. Height
  // 100 lies in epoch 0.
  const std::shared_ptr<const pow_algos::KawpowEpoch> held = ctx.kawpow_epoch(0).value();
  const pow_algos::KawpowEpoch* epoch = held.get();

  BlockHeader good = kawpow_header(height, true, epoch);
  auto [mix, fin] = epoch->hash(height, pow::kawpow_header_hash(good), good.nonce).value();
  EXPECT_EQ(*check(good, PowProof::native(), ctx, regtest(), height), std::optional<Hash32>(fin));

  // The claimed mix gives a low final hash, so the cheap check lets it through and only the full
  // hash finds the mismatch.
  BlockHeader wrong_mix = kawpow_header(height, false, epoch);
  auto e = check(wrong_mix, PowProof::native(), ctx, regtest(), height).error();
  EXPECT_EQ(e, BlockRuleError::of(Kind::BadMix));
  EXPECT_EQ(e.text(), "a KawPow block's mix doesn't match its header");

  // A true mix whose final hash misses the target.
  BlockHeader weak = header_with(Algo::KawPow);
  for (;; ++weak.nonce) {
    auto [m, f] = epoch->hash(height, pow::kawpow_header_hash(weak), weak.nonce).value();
    if (high_be(f)) {
      weak.extra = m;
      break;
    }
  }
  EXPECT_EQ(check(weak, PowProof::native(), ctx, regtest(), height).error(),
            BlockRuleError::of(Kind::InsufficientWork));
}

TEST(KawpowProof, CheapHashFirstThenEpochAndHeightLimits) {
  PowEngines engines = PowEngines::new_(1, 2);
  MemoryPowContext ctx(engines);
  // A claimed final hash over the target is refused before any epoch is built.
  BlockHeader weak = header_with(Algo::KawPow);
  // Height 300000 is in epoch 40. Nothing else here asks for an epoch, so a count of zero shows
  // the header was refused before one was built.
  const uint64_t far = 7500 * 40;
  while (!high_be(
      pow_algos::kawpow::final_hash(far, pow::kawpow_header_hash(weak), weak.extra, weak.nonce).value()))
    ++weak.nonce;
  EXPECT_EQ(check(weak, PowProof::native(), ctx, regtest(), far).error(),
            BlockRuleError::of(Kind::InsufficientWork));
  EXPECT_EQ(engines.kawpow_count(), 0u);

  const uint64_t top = uint64_t(1) << 31;
  struct Case {
    uint64_t height;
    std::string text;
  };
  // The first two are the first height of epoch 32640 and the last of epoch 32641. 2^31 - 1 is the
  // last height where the epoch is what fails; from 2^31 on the height itself is refused.
  const Case cases[] = {
      {32640 * 7500, "KawPow: epoch 32640 is past the last one the reference handles (32639)"},
      {32641 * 7500 + 7499, "KawPow: epoch 32641 is past the last one the reference handles (32639)"},
      {top - 1, "KawPow: epoch 286331 is past the last one the reference handles (32639)"},
      {top, "KawPow: height 2147483648 is beyond the reference's block numbers (2^31)"},
      {top + 1, "KawPow: height 2147483649 is beyond the reference's block numbers (2^31)"},
      {std::numeric_limits<uint64_t>::max(),
       "KawPow: height 18446744073709551615 is beyond the reference's block numbers (2^31)"},
  };
  for (const auto& c : cases) {
    BlockHeader h = header_with(Algo::KawPow);
    // Below 2^31 the header needs a passing claimed hash, or it would stop at InsufficientWork
    // before the epoch limit. From 2^31 on kawpow_header isn't called, because its loop has no end
    // if final_hash gives no value at such a height.
    if (c.height < top) h = kawpow_header(c.height, false, nullptr);
    auto e = check(h, PowProof::native(), ctx, regtest(), c.height).error();
    EXPECT_EQ(e, BlockRuleError::pow_engine(c.text)) << c.height;
    EXPECT_EQ(e.text(), "the proof-of-work engine failed: " + c.text);
  }
  EXPECT_EQ(engines.kawpow_count(), 0u);
}

// --- Merged mining with a Bitcoin-style parent ------------------------------

using testing::put_compact;
using testing::sha_pair;

// A proof of `header_hash` in a tree of 2^k chains; the parent header is
// varied until `parent_ok` holds for it.
template <class Pred>
AuxPowProof aux_proof(const Hash32& header_hash, std::size_t k, std::size_t coinbase_size, Pred&& parent_ok) {
  // Builds from the inside out: the chain tree's root goes into the coinbase script, the coinbase
  // into the parent's merkle root, and that into the parent header, so each part must be final
  // before the next is hashed.
  AuxPowProof p;
  const uint32_t nonce = 7;
  for (std::size_t i = 0; i < k; ++i) p.chain_branch.push_back(filled(static_cast<uint8_t>(0x80 + i)));
  p.chain_index = auxpow::slot(nonce, auxpow::kChainId, k);
  Hash32 root = header_hash;
  // Bit i of chain_index says on which side the branch hash sits: index 5 of 8 is binary 101, so
  // the siblings join on the left, the right and the left.
  for (std::size_t i = 0; i < k; ++i)
    root = (p.chain_index >> i) & 1 ? sha_pair(p.chain_branch[i], root) : sha_pair(root, p.chain_branch[i]);
  Bytes script = {0x03, 0x01, 0x02, 0x03, 0xfa, 0xbe, 0x6d, 0x6d};
  // The root goes in with its bytes reversed, followed by the tree size 2^k and the nonce the slot
  // came from.
  script.insert(script.end(), root.rbegin(), root.rend());
  codec::write_u32(script, uint32_t(1) << k);
  codec::write_u32(script, nonce);
  std::size_t out_len = 1;
  p.coinbase = testing::legacy_coinbase(script, out_len);
  if (coinbase_size > p.coinbase.size()) {
    // The first build has a one-byte output script. Going from a one-byte to a five-byte length
    // adds 4, so the script grows by the shortfall less 4. This holds only for scripts long enough
    // to need five bytes.
    out_len = coinbase_size - p.coinbase.size() + 1 - 4;  // a long output script takes a 5-byte length
    p.coinbase = testing::legacy_coinbase(script, out_len);
  }
  p.coinbase_branch = {filled(0x71), filled(0x72)};
  Hash32 x = common::hash::sha256d(p.coinbase);
  for (const auto& b : p.coinbase_branch) x = sha_pair(x, b);
  p.parent_header.fill(0x11);
  // Bytes 36 to 67 of the 80-byte header are the merkle root, and 76 to 79 the nonce varied below.
  std::copy(x.begin(), x.end(), p.parent_header.begin() + 36);
  for (uint32_t n = 0; !parent_ok(p.parent_header); ++n)
    std::copy_n(reinterpret_cast<uint8_t*>(&n), 4, p.parent_header.begin() + 76);
  return p;
}

// Both kinds of parent hash are read little-endian, SHA-256d included, unlike the hash of a native
// SHA-256d header.
bool sha_parent_ok(const ByteArray<80>& ph) { return low_le(common::hash::sha256d(ph)); }
bool scrypt_parent_ok(const ByteArray<80>& ph) { return low_le(pow_algos::scrypt_pow::hash(ph)); }

std::size_t body_size(const AuxPowProof& p) {
  Bytes b;
  p.encode(b);
  return b.size();
}

TEST(AuxPowProofCheck, AcceptedForSha256dAndScrypt) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BlockHeader sha = header_with(Algo::Sha256d);
  // Three levels exercise the chain branch; the scrypt proof further down has none, so its root is
  // the header hash itself.
  AuxPowProof p = aux_proof(sha.hash(), 3, 0, sha_parent_ok);
  EXPECT_EQ(*check(sha, PowProof::aux_pow(p), ctx),
            std::optional<Hash32>(common::hash::sha256d(p.parent_header)));

  BlockHeader scr = header_with(Algo::Scrypt);
  AuxPowProof q = aux_proof(scr.hash(), 0, 0, scrypt_parent_ok);
  EXPECT_EQ(*check(scr, PowProof::aux_pow(q), ctx),
            std::optional<Hash32>(pow_algos::scrypt_pow::hash(q.parent_header)));

  // Below format 5 the parent hash field is not looked at.
  BlockHeader old = header_with(Algo::Sha256d, kEasy, 4);
  AuxPowProof r = aux_proof(old.hash(), 1, 0, sha_parent_ok);
  r.parent_hash = filled(0x99);
  EXPECT_TRUE(check(old, PowProof::aux_pow(r), ctx).has_value());
}

TEST(AuxPowProofCheck, SizeRuleAtTheBoundary) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  BlockHeader h = header_with(Algo::Sha256d);
  // 132 fixed bytes, two coinbase-branch and 28 chain-branch hashes.
  const std::size_t fixed = 132 + 32 * 30;
  // The branches take 960 bytes, so fixed is 1092 and the coinbase must be 99,907 bytes for the
  // longest passing proof and 99,908 for the first refused one.
  AuxPowProof fits = aux_proof(h.hash(), 28, 100'999 - fixed, sha_parent_ok);
  ASSERT_EQ(body_size(fits), 100'999u);
  auto got = check(h, PowProof::aux_pow(fits), ctx);
  EXPECT_TRUE(got.has_value()) << got.error().text();

  AuxPowProof over = aux_proof(h.hash(), 28, 101'000 - fixed, sha_parent_ok);
  ASSERT_EQ(body_size(over), 101'000u);
  auto e = check(h, PowProof::aux_pow(over), ctx).error();
  EXPECT_EQ(e, BlockRuleError::bad_aux_pow("the proof is over 101,000 bytes"));
  EXPECT_EQ(e.text(), "invalid merged-mining proof: the proof is over 101,000 bytes");
}

TEST(AuxPowProofCheck, RefusalsInOrder) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  struct Case {
    const char* name;
    Algo algo;
    uint64_t nonce;
    bool nonzero_parent_hash;
    bool broken;
    const Params* params;
    BlockRuleError want;
  };
  // Several rows break a later rule too. The nonce row also has a parent hash and a wrong
  // commitment, and the parent-hash row has bits too easy for the main net, yet only the first
  // rule's error may come back.
  const Case cases[] = {
      {"RandomX", Algo::RandomX, 1, false, false, &regtest(),
       BlockRuleError::with_algo(Kind::ProofNotAllowed, 2)},
      {"KawPow", Algo::KawPow, 0, false, false, &regtest(),
       BlockRuleError::with_algo(Kind::ProofNotAllowed, 3)},
      {"a nonce", Algo::Sha256d, 1, true, true, &regtest(), BlockRuleError::of(Kind::MergedNonce)},
      {"a parent hash", Algo::Scrypt, 0, true, true, &mainnet(),
       BlockRuleError::bad_aux_pow("parent_hash must be zero")},
      {"easy bits", Algo::Sha256d, 0, false, true, &mainnet(), BlockRuleError::of(Kind::BadBits)},
      {"no commitment", Algo::Sha256d, 0, false, true, &regtest(),
       BlockRuleError::bad_aux_pow("the chain root isn't in the parent coinbase")},
  };
  for (const auto& c : cases) {
    BlockHeader h = header_with(c.algo);
    h.nonce = c.nonce;
    // The predicate takes the first parent header as it is, since no row is meant to fail on work.
    AuxPowProof p = aux_proof(h.hash(), 2, 0, [](const auto&) { return true; });
    if (c.nonzero_parent_hash) p.parent_hash = filled(1);
    // Commits to another header's hash and replaces the whole proof, which is why parent_hash is
    // set again afterwards.
    if (c.broken) p = aux_proof(filled(0x42), 2, 0, [](const auto&) { return true; });
    if (c.nonzero_parent_hash) p.parent_hash = filled(1);
    EXPECT_EQ(check(h, PowProof::aux_pow(p), ctx, *c.params).error(), c.want) << c.name;
  }
  EXPECT_EQ(BlockRuleError::with_algo(Kind::ProofNotAllowed, 3).text(),
            "algorithm 3 can't be proven by this kind of proof");
  EXPECT_EQ(BlockRuleError::of(Kind::MergedNonce).text(), "a merged-mined block's header nonce must be zero");

  // A parent whose hash misses a main-net target.
  BlockHeader hard = header_with(Algo::Sha256d, 0x1d00ffff);
  AuxPowProof weak = aux_proof(hard.hash(), 1, 0,
                               [](const ByteArray<80>& ph) { return high_le(common::hash::sha256d(ph)); });
  EXPECT_EQ(check(hard, PowProof::aux_pow(weak), ctx, mainnet()).error(),
            BlockRuleError::of(Kind::InsufficientWork));
}

// --- Monero merged mining ----------------------------------------------------

using testing::keccak_of;

// A Monero block of one transaction whose merge-mining tag commits to a tree
// of two chains with the header in the slot of `chain_tag`.
MoneroProof monero_proof(const Hash32& header_hash, const Hash32& chain_tag, uint32_t nonce) {
  MoneroProof p;
  p.aux_count = 2;
  // The slot follows from the chain tag and the nonce. With two chains the header is either the
  // left or the right leaf, and the root below must hash the pair in that order.
  p.aux_slot = monero_mm::aux_slot(chain_tag, nonce, 2);
  Hash32 other = filled(0x61);
  Hash32 root = p.aux_slot == 0 ? keccak_of(header_hash, other) : keccak_of(other, header_hash);
  p.aux_branch = {other};
  // tx_extra: a public key, then the tag (packed count and nonce with one count bit, and the root).
  Bytes extra = testing::pubkey_field();
  testing::append(extra, testing::tag_field(root, testing::pack_tag(2, nonce, 1)));
  p.miner_tx = testing::miner_tx_with_extra(extra, 10);
  p.monero_header =
      hex::decode("1010dcefa2d9067d0cdc8e626d3583166bf37639181f0b0a6b797213bba4a822b72e1cd477dae900000000")
          .value();
  p.tx_count = 1;
  return p;
}

// Spells the tag string out instead of using the shared constant, so a change of that constant
// shows up here.
Hash32 chain_tag(const Params& p) { return common::hash::tagged_hash("TLWK/monero-chain/v1", p.magic); }

// A nonce whose slot differs between the two networks' trees.
uint32_t telling_nonce() {
  // With only two slots the networks can agree on a nonce, and a proof made with such a nonce
  // could not show that the slot is tied to the network.
  for (uint32_t n = 0;; ++n)
    if (monero_mm::aux_slot(chain_tag(regtest()), n, 2) != monero_mm::aux_slot(chain_tag(mainnet()), n, 2))
      return n;
}

TEST(MoneroProofCheck, HandsTheHashingBlobToTheContext) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext deferring(engines, MemoryPowContext::Mode::Defer);
  // The second seed isn't the chain's. It passes because the merged state is empty, so there is no
  // spacing conflict and room for a new seed.
  for (const Hash32& seed : {kChainSeed, filled(0x5d)}) {
    BlockHeader h = header_with(Algo::RandomX);
    h.extra = seed;
    MoneroProof p = monero_proof(h.hash(), chain_tag(regtest()), telling_nonce());
    deferring.checks.clear();
    auto got = check(h, PowProof::monero(p), deferring);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, std::nullopt);
    ASSERT_EQ(deferring.checks.size(), 1u);
    EXPECT_EQ(deferring.checks[0].seed, seed);
    EXPECT_EQ(deferring.checks[0].blob, monero_mm::check(p, h.hash(), chain_tag(regtest())).value());
    EXPECT_EQ(deferring.checks[0].target, *pow::target_from_bits(kEasy));
  }
}

TEST(MoneroProofCheck, RefusalsInOrder) {
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext deferring(engines, MemoryPowContext::Mode::Defer);
  const Hash32 merged = filled(0x5d);
  // Another seed introduced 10 blocks before the header's height.
  const MergedSeedState crowded{{{filled(0x5e), 990, 990}}, {{990, filled(0x5e)}}};
  struct Case {
    const char* name;
    Algo algo;
    uint64_t nonce;
    Hash32 seed;
    const MergedSeedState* merged;
    const Params* params;
    BlockRuleError want;
  };
  const MergedSeedState none;
  // crowded puts another seed's introduction 10 blocks back, under the spacing of 129. The last
  // two rows both carry bits the main net refuses, so SeedNotAllowed shows that seeds are judged
  // before bits, and BadBits shows that the chain's own seed got past crowded.
  const Case cases[] = {
      {"SHA-256d", Algo::Sha256d, 1, kChainSeed, &none, &regtest(),
       BlockRuleError::with_algo(Kind::ProofNotAllowed, 0)},
      {"scrypt", Algo::Scrypt, 0, kChainSeed, &none, &regtest(),
       BlockRuleError::with_algo(Kind::ProofNotAllowed, 1)},
      {"KawPow", Algo::KawPow, 0, kChainSeed, &none, &regtest(),
       BlockRuleError::with_algo(Kind::ProofNotAllowed, 3)},
      {"a nonce", Algo::RandomX, 1, merged, &crowded, &regtest(), BlockRuleError::of(Kind::MergedNonce)},
      {"a seed too soon", Algo::RandomX, 0, merged, &crowded, &mainnet(),
       BlockRuleError::of(Kind::SeedNotAllowed)},
      {"the chain's seed skips the seed rules", Algo::RandomX, 0, kChainSeed, &crowded, &mainnet(),
       BlockRuleError::of(Kind::BadBits)},
  };
  for (const auto& c : cases) {
    BlockHeader h = header_with(c.algo);
    h.nonce = c.nonce;
    h.extra = c.seed;
    MoneroProof p = monero_proof(h.hash(), chain_tag(regtest()), telling_nonce());
    EXPECT_EQ(check(h, PowProof::monero(p), deferring, *c.params, 1000, *c.merged).error(), c.want) << c.name;
  }
  // With bits the main net takes, the slot of another network's tag is wrong.
  BlockHeader h = header_with(Algo::RandomX, mainnet().pow_limit_bits[2]);
  h.extra = kChainSeed;
  // telling_nonce guarantees that the regtest slot built here is the wrong one under the main
  // net's chain tag.
  MoneroProof p = monero_proof(h.hash(), chain_tag(regtest()), telling_nonce());
  auto e = check(h, PowProof::monero(p), deferring, mainnet()).error();
  EXPECT_EQ(e, BlockRuleError::bad_monero_proof("the block isn't in TLWK's slot of the aux tree"));
  EXPECT_EQ(e.text(), "invalid Monero merge-mining proof: the block isn't in TLWK's slot of the aux tree");
  // Here the slot is right but the tree holds another header's hash, so the failure moves to the
  // commitment.
  MoneroProof other = monero_proof(filled(0x42), chain_tag(regtest()), telling_nonce());
  BlockHeader r = header_with(Algo::RandomX);
  r.extra = kChainSeed;
  EXPECT_EQ(check(r, PowProof::monero(other), deferring).error(),
            BlockRuleError::bad_monero_proof("the tag doesn't commit to this block"));
  // Each refusal must come before the context is asked for RandomX work.
  EXPECT_TRUE(deferring.checks.empty());
}

}  // namespace
}  // namespace tallwick::consensus
