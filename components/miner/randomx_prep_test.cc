// The RandomX preparation over a real cache: which mode is chosen and what
// the memory note tells.
#include <gtest/gtest.h>

#include "components/miner/engine.h"

namespace tallwick::miner {
namespace {

class FixedMemory : public NullPowerProbe {
 public:
  explicit FixedMemory(std::optional<uint64_t> bytes) : bytes_(bytes) {}
  std::optional<uint64_t> available_memory() override {
    ++reads;
    return bytes_;
  }
  int reads = 0;

 private:
  std::optional<uint64_t> bytes_;
};

Hash32 seed(uint8_t b) {
  Hash32 s;
  s.fill(b);
  return s;
}

TEST(RandomxPreparation, LightUnlessFullModeIsAllowedAndTheMemoryIsThere) {
  // Full mode allowed but 2,000,000,000 bytes: light, and the note tells.
  MinerShared s;
  FixedMemory little(2'000'000'000);
  ASSERT_TRUE(prepare_randomx(s, little, true, false, 2, seed(1)));
  EXPECT_EQ(s.randomx_mode.with_lock([](auto& m) { return m.light; }), std::optional<bool>(true));
  EXPECT_TRUE(s.randomx_mode.with_lock([](auto& m) { return m.extra; }));
  const RandomxMemoryNote note = s.memory_note.with_lock([](auto& n) { return n; });
  EXPECT_EQ(note, (RandomxMemoryNote{1, 2'000'000'000, kFullModeBytes}));
  EXPECT_EQ(memory_to_free(note), 986'344'448u);
  EXPECT_TRUE(s.randomx_data.with_lock([](RandomxData& d) {
    return d.seed == seed(1) &&
           std::holds_alternative<std::shared_ptr<const pow_algos::RandomxCache>>(d.data);
  }));
  EXPECT_FALSE(s.preparing.load());

  // The same seed again returns at once: no reading taken.
  ASSERT_TRUE(prepare_randomx(s, little, true, false, 2, seed(1)));
  EXPECT_EQ(little.reads, 1);

  // Full mode off (the regtest default): light with ample memory, nothing to report.
  FixedMemory ample(64ull << 30);
  ASSERT_TRUE(prepare_randomx(s, ample, false, false, 2, seed(2)));
  EXPECT_EQ(s.randomx_mode.with_lock([](auto& m) { return m.light; }), std::optional<bool>(true));
  EXPECT_FALSE(s.randomx_mode.with_lock([](auto& m) { return m.extra; }));
  EXPECT_EQ(s.memory_note.with_lock([](auto& n) { return n; }), (RandomxMemoryNote{2, 0, kFullModeBytes}));
  EXPECT_EQ(s.randomx_data.with_lock([](RandomxData& d) { return d.seed; }), seed(2));
}

}  // namespace
}  // namespace tallwick::miner
