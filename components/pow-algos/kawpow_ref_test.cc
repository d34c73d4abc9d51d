/*
 * Checks the KawPow reference from the bottom up: item counts, epoch seeds, single dataset items,
 * then whole epoch contexts. Expected values come from the vector file, selected by kind, and most
 * comparisons are made on hex text so that a failure prints readable bytes. The item tests run
 * over a made-up light cache first, which needs no context, and the context tests then repeat the
 * work over a real one. Contexts are held by a smart pointer, so each is freed when its test ends.
 */
#include "components/pow-algos/kawpow_ref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "components/common/testing/vectors.h"
#include "platform/keccak/keccak.h"

namespace tallwick::pow_algos {
namespace {

using nlohmann::json;

// testdata/kawpow.json: RavenCommunity/cpp-kawpow test/unittests and one
// Ravencoin main-net block from MintPond/hasher-kawpow (sources per case).
std::vector<json> cases(const std::string& kind) {
  return common::vectors::cases(TW_TESTDATA, "kawpow.json", kind);
}

std::string light_cache_digest(int32_t epoch) {
  for (const auto& c : cases("light_cache_keccak256"))
    if (c["epoch"] == epoch) return c["light_cache_keccak256"].get<std::string>();
  // ADD_FAILURE marks the test as failed but doesn't leave the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no light cache digest for epoch " << epoch;
  return {};
}

// Prints the words as they lie in memory: on a little-endian host the word 0xb2c3d4e5 comes out as
// e5d4c3b2, the byte order of the vectors.
std::string item_hex(const KawpowItem& item) {
  return hex::encode({reinterpret_cast<const uint8_t*>(item.data()), 64});
}

// A context is released by its own destroy function, not by delete. unique_ptr skips the deleter
// when it holds null.
struct ContextDeleter {
  void operator()(KawpowEpochContext* c) const { kawpow_destroy_epoch_context(c); }
};
using Context = std::unique_ptr<KawpowEpochContext, ContextDeleter>;

Context make_context(int32_t epoch) {
  Context c(kawpow_create_epoch_context(epoch));
  // EXPECT doesn't stop the test, so callers assert on the pointer again before they use it.
  EXPECT_NE(c, nullptr);
  return c;
}

TEST(KawpowSizes, LargestPrimeNotAbove) {
  // 0 and 1 have no prime at or below them and give 0. The squares 9, 25 and 49 catch a trial
  // division that stops short of the square root, and 120 has to step down past 119 = 7 * 17 to
  // reach 113.
  const std::pair<uint32_t, uint32_t> table[] = {{0, 0}, {1, 0},  {2, 2},   {3, 3},   {4, 3},
                                                 {9, 7}, {10, 7}, {25, 23}, {49, 47}, {120, 113}};
  for (auto [n, p] : table) EXPECT_EQ(kawpow_detail::largest_prime_not_above(n), p) << n;
}

TEST(KawpowSizes, MatchPublishedSizes) {
  for (const auto& c : cases("sizes")) {
    const int32_t e = c["epoch"];
    // Light items are 64 bytes and dataset items 128. The count is widened before the
    // multiplication because later epochs' byte sizes don't fit in 32 bits.
    EXPECT_EQ(uint64_t(kawpow_detail::light_cache_num_items(e)) * 64, c["light_cache_size"].get<uint64_t>())
        << e;
    EXPECT_EQ(uint64_t(kawpow_detail::full_dataset_num_items(e)) * 128,
              c["full_dataset_size"].get<uint64_t>())
        << e;
  }
  // Each count sits just under its epoch's bound, (epoch + 128) * 2048 light items or (epoch +
  // 128) * 65536 dataset items: 262144 and 8388608 for epoch 0, 264192 and 8454144 for epoch 1.
  EXPECT_EQ(kawpow_detail::light_cache_num_items(0), 262139);
  EXPECT_EQ(kawpow_detail::full_dataset_num_items(0), 8388593);
  EXPECT_EQ(kawpow_detail::light_cache_num_items(1), 264179);
  EXPECT_EQ(kawpow_detail::full_dataset_num_items(1), 8454143);
}

TEST(KawpowSeeds, MatchPublishedSeeds) {
  for (const auto& c : cases("epoch_seed"))
    EXPECT_EQ(hex::encode(kawpow_detail::epoch_seed(c["epoch"])), c["seed"].get<std::string>());
}

// A mock light cache with every 64-bit word 0xe14a54a1b2c3d4e5 and epoch 0's
// item count, as the published item vectors use.
std::vector<KawpowItem> mock_cache() {
  std::vector<KawpowItem> cache(262139);
  for (auto& item : cache)
    for (int w = 0; w < 16; w += 2) {
      // The low half goes first, as a little-endian 64-bit word lies in memory.
      item[w] = 0xb2c3d4e5;
      item[w + 1] = 0xe14a54a1;
    }
  return cache;
}

TEST(KawpowDatasetItems, MockCacheItems) {
  const auto cache = mock_cache();
  const int32_t n = int32_t(cache.size());
  for (const auto& c : cases("mock_dataset_item_512")) {
    const uint32_t index = c["index"].get<uint32_t>();
    EXPECT_EQ(item_hex(kawpow_detail::dataset_item_512(cache.data(), n, index)), c["item"].get<std::string>())
        << index;
  }
  for (const auto& c : cases("mock_dataset_item_1024")) {
    const uint32_t index = c["index"].get<uint32_t>();
    // Widened before doubling, so an index of 2^31 or more doesn't wrap round to a low item.
    const auto a = kawpow_detail::dataset_item_512(cache.data(), n, uint64_t(index) * 2);
    const auto b = kawpow_detail::dataset_item_512(cache.data(), n, uint64_t(index) * 2 + 1);
    EXPECT_EQ(item_hex(a) + item_hex(b), c["item"].get<std::string>()) << index;
  }
}

// The side-by-side computation of a 2048-bit item equals its four 512-bit
// items computed alone (checked against the mock vectors above).
TEST(KawpowDatasetItems, WideItemIsFourNarrowItems) {
  const auto cache = mock_cache();
  const int32_t n = int32_t(cache.size());
  // The last index is 2^30 - 1: its fourth narrow item is 4 * 1073741823 + 3 = 2^32 - 1, the
  // highest that 32 bits can hold.
  for (uint32_t index : {0u, 3u, 1533373u, 1073741823u}) {
    const auto wide = kawpow_detail::dataset_item_2048(cache.data(), n, index);
    for (uint32_t k = 0; k < 4; ++k)
      EXPECT_EQ(item_hex(wide[k]),
                item_hex(kawpow_detail::dataset_item_512(cache.data(), n, uint64_t(index) * 4 + k)));
  }
}

TEST(KawpowContext, Epoch0LightCacheAndL1) {
  auto ctx = make_context(0);
  ASSERT_NE(ctx, nullptr);
  const auto lc = kawpow_light_cache(ctx.get());
  EXPECT_EQ(lc.num_items, 262139);
  EXPECT_EQ(kawpow_dataset_items(ctx.get()), 8388593);
  EXPECT_EQ(ctx->full_dataset, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(lc.items), reinterpret_cast<const uint8_t*>(ctx.get()) + 64);
  // One digest covers the whole cache, 262139 * 64 = 16776896 bytes, so a single wrong word
  // anywhere fails the test.
  const auto digest = platform::keccak::keccak256(
      {reinterpret_cast<const uint8_t*>(lc.items), std::size_t(lc.num_items) * 64});
  EXPECT_EQ(hex::encode(digest), light_cache_digest(0));
  const auto l1 = cases("l1_cache_epoch0")[0]["first_words_le_u32"];
  for (std::size_t i = 0; i < l1.size(); ++i) EXPECT_EQ(ctx->l1_cache[i], l1[i].get<uint32_t>()) << i;
}

// About 20 s here (4.45 million light items); run it by hand with
// --gtest_also_run_disabled_tests.
TEST(KawpowContext, DISABLED_Epoch2047LightCache) {
  auto ctx = make_context(2047);
  ASSERT_NE(ctx, nullptr);
  const auto lc = kawpow_light_cache(ctx.get());
  const auto digest = platform::keccak::keccak256(
      {reinterpret_cast<const uint8_t*>(lc.items), std::size_t(lc.num_items) * 64});
  EXPECT_EQ(hex::encode(digest), light_cache_digest(2047));
}

// In the mock cache all items are alike, so reading the wrong light item there goes unnoticed.
// Here the items come from a real cache, and the choice of each one counts.
TEST(KawpowContext, Epoch13DatasetItems) {
  auto ctx = make_context(13);
  ASSERT_NE(ctx, nullptr);
  const auto lc = kawpow_light_cache(ctx.get());
  for (const auto& c : cases("dataset_item_1024_epoch13")) {
    const uint32_t index = c["index"].get<uint32_t>();
    const auto a = kawpow_detail::dataset_item_512(lc.items, lc.num_items, uint64_t(index) * 2);
    const auto b = kawpow_detail::dataset_item_512(lc.items, lc.num_items, uint64_t(index) * 2 + 1);
    EXPECT_EQ(item_hex(a) + item_hex(b), c["item"].get<std::string>()) << index;
  }
}

}  // namespace
}  // namespace tallwick::pow_algos
