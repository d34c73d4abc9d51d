#include <gtest/gtest.h>
#include <randomx.h>

#include "base/bytes.h"
#include "tests/deps/testutil.h"

namespace tallwick {
namespace {

// Light mode: a 256 MiB cache, no dataset; the flags the library recommends
// for this machine (JIT, hardware AES where present).
TEST(RandomX, LightModeHashesThePublishedVectors) {
  auto data = load_testdata("randomx.json");
  randomx_flags flags = randomx_get_flags();
  randomx_cache* cache = randomx_alloc_cache(flags);
  ASSERT_NE(cache, nullptr);
  std::string loaded_key;
  randomx_vm* vm = nullptr;
  for (const auto& c : data["cases"]) {
    auto key = hex::decode(c["key"].get<std::string>()).value();
    std::string k(key.begin(), key.end());
    if (k != loaded_key) {
      randomx_init_cache(cache, key.data(), key.size());
      loaded_key = k;
      if (vm) randomx_vm_set_cache(vm, cache);
    }
    if (!vm) vm = randomx_create_vm(flags, cache, nullptr);
    ASSERT_NE(vm, nullptr);
    auto input = hex::decode(c["input"].get<std::string>()).value();
    ByteArray<RANDOMX_HASH_SIZE> out;
    randomx_calculate_hash(vm, input.data(), input.size(), out.data());
    EXPECT_EQ(hex::encode(out), c["hash"].get<std::string>()) << c["test"];
  }
  randomx_destroy_vm(vm);
  randomx_release_cache(cache);
}

}  // namespace
}  // namespace tallwick
