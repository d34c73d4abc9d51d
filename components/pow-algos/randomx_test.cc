#include "components/pow-algos/randomx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/common/testing/vectors.h"

namespace tallwick::pow_algos {
namespace {

using nlohmann::json;

// testdata/randomx.json: tevador/RandomX src/tests/tests.cpp (the RandomX of
// Monero and of Debian's librandomx 1.1.10; the v2 cases need a newer library
// and are not used).
std::vector<json> cases(const std::string& kind) {
  return common::vectors::cases(TW_TESTDATA, "randomx.json", kind);
}

Bytes bytes_of(const json& v) { return *hex::decode(v.get<std::string>()); }

// One cache (256 MiB) at a time: the cases are grouped by key.
TEST(RandomxLight, DefaultFlagsMatchPublishedHashes) {
  std::map<std::string, std::vector<json>> by_key;
  for (const auto& c : cases("hash_v1_default_flags")) by_key[c["key"]].push_back(c);
  ASSERT_EQ(by_key.size(), 2u);
  for (const auto& [key, cs] : by_key) {
    auto vm = RandomxLightVm::with_default_flags(*hex::decode(key));
    ASSERT_TRUE(vm.has_value()) << vm.error().text();
    for (const auto& c : cs)
      EXPECT_EQ(hex::encode(vm->hash(bytes_of(c["input"]))), c["hash"].get<std::string>()) << c["test"];
  }
}

// Many machines over one shared cache, on their own threads, outliving the
// caller's handle to the cache.
TEST(RandomxLight, MachinesShareOneCache) {
  const auto c = cases("hash_v1_default_flags")[0];
  auto cache = RandomxCache::new_(bytes_of(c["key"]));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)->flags(), randomx_get_flags());
  std::vector<RandomxVm> vms;
  for (int i = 0; i < 3; ++i) {
    auto vm = RandomxVm::from_cache(*cache);
    ASSERT_TRUE(vm.has_value());
    vms.push_back(std::move(*vm));
  }
  cache->reset();
  const Bytes input = bytes_of(c["input"]);
  std::vector<std::string> got(vms.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < vms.size(); ++i)
    threads.emplace_back([&, i] { got[i] = hex::encode(vms[i].hash(input)); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, c["hash"].get<std::string>());
}

// Full-memory flags need a dataset: the light machine is refused with the
// machine's text rather than ending the process in the library.
TEST(RandomxLight, FullMemoryFlagsWithoutDatasetAreRefused) {
  auto vm = RandomxLightVm::new_(as_bytes("key"), randomx_flags(randomx_get_flags() | RANDOMX_FLAG_FULL_MEM));
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().kind, PowError::Kind::RandomX);
  EXPECT_EQ(vm.error().text(), "RandomX: the VM couldn't be created");
}

TEST(RandomxDataset, RangesSplitEvenlyWithRemainderLast) {
  struct Case {
    uint64_t items;
    uint32_t threads;
    std::size_t used;
    uint64_t each, last;
  } const table[] = {
      {34078719, 0, 1, 34078719, 34078719},  // 0 threads means one
      {34078719, 1, 1, 34078719, 34078719},
      {34078719, 7, 7, 4868388, 4868391},
      {34078719, 64, 64, 532479, 532542},
      {34078719, 200, 64, 532479, 532542},  // at most 64
      {10, 4, 4, 2, 4},
      {3, 5, 5, 0, 3},
  };
  for (const auto& c : table) {
    const auto r = randomx_detail::dataset_ranges(c.items, c.threads);
    ASSERT_EQ(r.size(), c.used) << c.threads;
    uint64_t next = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].start, next);
      EXPECT_EQ(r[i].count, i + 1 < r.size() ? c.each : c.last) << i;
      next += r[i].count;
    }
    EXPECT_EQ(next, c.items);
  }
}

// Full mode: 2 GB. Large pages are asked for; where the system has none the
// dataset falls back to ordinary memory and the full machine is created at
// its first attempt with the dataset's flags. The dataset words and the
// full-mode hash are the published ones, so every thread's range was filled.
TEST(RandomxDataset, FullModeMatchesPublishedValues) {
  const auto hc = cases("hash_v1_default_flags")[0];
  std::shared_ptr<const RandomxDataset> dataset;
  {
    auto cache = RandomxCache::new_(bytes_of(hc["key"]));
    ASSERT_TRUE(cache.has_value());
    auto ds = RandomxDataset::new_(**cache, std::max(2u, std::thread::hardware_concurrency()), true);
    ASSERT_TRUE(ds.has_value()) << ds.error().text();
    dataset = *ds;
  }  // the cache is released; the dataset stands alone
  EXPECT_TRUE(dataset->flags() & RANDOMX_FLAG_FULL_MEM);

  const auto* mem = static_cast<const uint8_t*>(randomx_get_dataset_memory(dataset->raw()));
  for (const auto& c : cases("dataset_item_first_word")) {
    uint64_t word;
    std::memcpy(&word, mem + c["item_number"].get<uint64_t>() * 64, 8);
    EXPECT_EQ(word, std::stoull(c["word_u64"].get<std::string>(), nullptr, 16)) << c["item_number"];
  }

  auto vm = RandomxFullVm::new_(dataset);
  ASSERT_TRUE(vm.has_value()) << vm.error().text();
  EXPECT_EQ(vm->flags(), dataset->flags()) << "first attempt, same flags";
  for (const auto& c : cases("hash_v1_default_flags"))
    if (c["key"] == hc["key"]) {
      EXPECT_EQ(hex::encode(vm->hash(bytes_of(c["input"]))), c["hash"].get<std::string>());
    }
}

}  // namespace
}  // namespace tallwick::pow_algos
