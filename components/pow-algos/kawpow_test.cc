/*
 * Tests the public KawPow interface: full hashes through an epoch context, the final hash from a
 * given mix, and the refusal of heights and epochs out of range. Published vectors are parsed into
 * HashCase records that two tests share, one with a context per epoch and one with none. The limit
 * tests check the error's kind as well as its exact text, so a change of wording in PowError::text
 * must be made here too.
 */
#include "components/pow-algos/kawpow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace tallwick::pow_algos {
namespace {

using nlohmann::json;

// Filled by position in hash_cases. The three hashes have the same type, so a change in their
// order would still compile and would mix them up.
struct HashCase {
  uint64_t height;
  Hash32 header_hash, mix, final_hash;
  uint64_t nonce;
};

// testdata/kawpow.json, kind "hash": cpp-kawpow's ProgPoW vectors (epochs 0
// to 7) and Ravencoin main-net block 2543241 (epoch 339) from
// MintPond/hasher-kawpow.
std::vector<HashCase> hash_cases() {
  std::ifstream in(std::string(TW_TESTDATA) + "/kawpow.json");
  // If the file can't be opened, parse throws and the test fails, rather than passing over an
  // empty list.
  const auto doc = json::parse(in);
  std::vector<HashCase> out;
  for (const auto& c : doc["cases"]) {
    if (c["kind"] != "hash") continue;
    out.push_back({c["block_number"].get<uint64_t>(),
                   *hex::decode_array<32>(c["header_hash"].get<std::string>()),
                   *hex::decode_array<32>(c["mix_hash"].get<std::string>()),
                   *hex::decode_array<32>(c["final_hash"].get<std::string>()),
                   std::stoull(c["nonce"].get<std::string>(), nullptr, 16)});
  }
  return out;
}

TEST(KawpowHash, MatchesPublishedHashesPerEpoch) {
  std::map<uint64_t, std::vector<HashCase>> by_epoch;
  // The same division that defines an epoch: block 2543241 / 7500 gives 339, whose first block is
  // 2542500.
  for (const auto& c : hash_cases()) by_epoch[c.height / 7500].push_back(c);
  // Keeps the test from passing with low epochs alone if that vector is ever dropped from the
  // file.
  ASSERT_TRUE(by_epoch.count(339)) << "the main-net block must be among the cases";
  // One context at a time: each holds its epoch's light cache.
  for (const auto& [epoch, cs] : by_epoch) {
    auto ctx = kawpow::epoch_context(epoch);
    ASSERT_TRUE(ctx.has_value()) << epoch;
    for (const auto& c : cs) {
      auto h = ctx->hash(c.height, c.header_hash, c.nonce);
      ASSERT_TRUE(h.has_value());
      // The result is a pair, the mix first and the final hash second.
      EXPECT_EQ(hex::encode(h->first), hex::encode(c.mix)) << c.height;
      EXPECT_EQ(hex::encode(h->second), hex::encode(c.final_hash)) << c.height;
    }
  }
}

// Takes the published mix as input and builds no light cache, so it checks the last step apart
// from the mix computation.
TEST(KawpowHash, FinalHashFromMixMatchesPublishedHashes) {
  for (const auto& c : hash_cases()) {
    auto f = kawpow::final_hash(c.height, c.header_hash, c.mix, c.nonce);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(hex::encode(*f), hex::encode(c.final_hash)) << c.height;
  }
}

// A claimed mix that is not the real one changes the final hash.
TEST(KawpowHash, FinalHashDependsOnEveryInput) {
  const auto c = hash_cases().front();
  const Hash32 base = *kawpow::final_hash(c.height, c.header_hash, c.mix, c.nonce);
  Hash32 mix = c.mix, header = c.header_hash;
  // One bit is flipped at an outer end of each input: the mix's last byte, the header's first byte
  // and the nonce's top bit. Code that dropped the end of an input would give the base hash again.
  mix[31] ^= 1;
  header[0] ^= 0x80;
  EXPECT_NE(*kawpow::final_hash(c.height, c.header_hash, mix, c.nonce), base);
  EXPECT_NE(*kawpow::final_hash(c.height, header, c.mix, c.nonce), base);
  EXPECT_NE(*kawpow::final_hash(c.height, c.header_hash, c.mix, c.nonce ^ (1ULL << 63)), base);
}

TEST(KawpowLimits, FinalHashHeights) {
  const Hash32 zero{};
  // 2147483647 is the largest signed 32-bit block number. 4294967296 would become 0 if it were
  // narrowed before the check, so it shows that the limit is tested on the full 64 bits.
  struct Case {
    uint64_t height;
    bool ok;
  } const table[] = {
      {0, true}, {2147483647, true}, {2147483648, false}, {4294967296, false}, {UINT64_MAX, false}};
  for (const auto& c : table) {
    // No epoch limit applies here: height 2147483647 lies in epoch 286331, for which epoch_context
    // would refuse to build a context.
    auto r = kawpow::final_hash(c.height, zero, zero, 0);
    EXPECT_EQ(r.has_value(), c.ok) << c.height;
    if (!r) {
      EXPECT_EQ(r.error().kind, PowError::Kind::KawpowHeightTooHigh);
      EXPECT_EQ(r.error().text(), "KawPow: height " + std::to_string(c.height) +
                                      " is beyond the reference's block numbers (2^31)");
    }
  }
}

TEST(KawpowLimits, EpochsPastTheLastAreRefused) {
  // 32640 is the first epoch refused. 2^32 would turn into the valid epoch 0 if it were cut to 32
  // bits before the check.
  for (uint64_t e : std::initializer_list<uint64_t>{32640, 32641, uint64_t(1) << 32, UINT64_MAX}) {
    auto r = kawpow::epoch_context(e);
    ASSERT_FALSE(r.has_value()) << e;
    EXPECT_EQ(r.error().kind, PowError::Kind::KawpowEpochTooHigh);
    EXPECT_EQ(r.error().text(),
              "KawPow: epoch " + std::to_string(e) + " is past the last one the reference handles (32639)");
  }
}

// The last accepted epoch's counts still fit the signed 32-bit fields of
// the context. (Building it is left out: its light cache is 4.3 GB.)
TEST(KawpowLimits, LastEpochSizesFitTheContext) {
  const int32_t light = kawpow_detail::light_cache_num_items(32639);
  const int32_t full = kawpow_detail::full_dataset_num_items(32639);
  // A count that overflowed its signed field would typically show up as negative, so the sign is
  // checked before the casts below.
  EXPECT_GT(light, 0);
  EXPECT_GT(full, 0);
  // The dataset bound is 32767 * 65536 = 2147418112, just under 2^31. The count is a prime a
  // little below the bound, and the window of 1000 is narrower than one epoch's growth (65536
  // here, 2048 for the light cache), so a count from a neighbouring epoch fails.
  EXPECT_LE(uint64_t(full), (32639ULL + 128) * 65536);
  EXPECT_GT(uint64_t(full), (32639ULL + 128) * 65536 - 1000);
  EXPECT_LE(uint64_t(light), (32639ULL + 128) * 2048);
  EXPECT_GT(uint64_t(light), (32639ULL + 128) * 2048 - 1000);
}

TEST(KawpowEpochs, WrongEpochHeights) {
  auto ctx = kawpow::epoch_context(2);
  ASSERT_TRUE(ctx.has_value());
  // Epoch 2 runs from 2 * 7500 = 15000 to 22499, and the table takes both ends and their outside
  // neighbours. Height 2^31 is reported as a wrong epoch here, not as a height too high.
  struct Case {
    uint64_t height;
    bool ok;
  } const table[] = {{14999, false}, {15000, true}, {22499, true},
                     {22500, false}, {0, false},    {2147483648, false}};
  for (const auto& c : table) {
    auto r = ctx->hash(c.height, Hash32{}, 7);
    EXPECT_EQ(r.has_value(), c.ok) << c.height;
    if (!r) {
      EXPECT_EQ(r.error().kind, PowError::Kind::KawpowWrongEpoch);
      EXPECT_EQ(r.error().text(), "KawPow: height " + std::to_string(c.height) + " isn't in epoch 2");
    } else {
      // No published vector is needed: the final hash must follow from the mix returned with it.
      EXPECT_EQ(*kawpow::final_hash(c.height, Hash32{}, r->first, 7), r->second);
    }
  }
  // The bound is (2 + 128) * 2048 = 266240, and the prime below it is 266239.
  EXPECT_EQ(ctx->light_cache().size(), 266239ull * 64) << "epoch 2's light cache";
}

// Blocks 0, 1 and 2 share a program; block 3 starts the next period. With the
// same header and nonce, only the program can change the mix.
TEST(KawpowEpochs, PeriodsOfThreeBlocks) {
  auto ctx = kawpow::epoch_context(0);
  ASSERT_TRUE(ctx.has_value());
  const Hash32 header =
      *hex::decode_array<32>("63155f732f2bf556967f906155b510c917e48e99685ead76ea83f4eca03ab12b");
  const auto mix_of = [&](uint64_t h) { return ctx->hash(h, header, 42)->first; };
  // Equal mixes also show that the height enters the mix only through its period, height / 3.
  EXPECT_EQ(mix_of(0), mix_of(1));
  EXPECT_EQ(mix_of(0), mix_of(2));
  EXPECT_NE(mix_of(2), mix_of(3));
  // Blocks 3 and 5 are the first and last of period 1.
  EXPECT_EQ(mix_of(3), mix_of(5));
}

// An allocation failure can't be brought about at will, so these errors are built directly. The
// texts for height and epoch limits are checked in the tests above.
TEST(PowErrorText, AllVariants) {
  EXPECT_EQ(PowError::randomx("the cache couldn't be allocated").text(),
            "RandomX: the cache couldn't be allocated");
  EXPECT_EQ(PowError::epoch_allocation(5).text(), "KawPow: the epoch 5 context couldn't be allocated");
  EXPECT_EQ(PowError::wrong_epoch(14999, 2).text(), "KawPow: height 14999 isn't in epoch 2");
}

}  // namespace
}  // namespace tallwick::pow_algos
