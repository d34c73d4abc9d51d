#include "platform/keccak/keccak.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::platform::keccak {
namespace {

nlohmann::json load(const char* name) {
  std::ifstream in(std::string(TW_TESTDATA) + "/" + name);
  return nlohmann::json::parse(in);
}

// testdata/keccak256.json: Monero tests/hash/tests-fast.txt (cn_fast_hash),
// 214 messages of 0 to 4288 bytes, crossing the 136-byte block boundary.
TEST(Keccak256, MatchesPublishedVectors) {
  const auto doc = load("keccak256.json");
  int n = 0;
  for (const auto& c : doc["cases"]) {
    const auto in = hex::decode(c["input"].get<std::string>());
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(hex::encode(keccak256(*in)), c["hash"].get<std::string>())
        << "input of " << in->size() << " bytes";
    ++n;
  }
  EXPECT_GT(n, 200);
}

// Keccak-512 of the empty message, from the Keccak team's known-answer
// file ShortMsgKAT_512 (Len = 0).
TEST(Keccak512, KnownAnswers) {
  EXPECT_EQ(hex::encode(keccak512({})),
            "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
            "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e");
}

// Keccak-f[1600] on the all-zero state: first lane of the published
// intermediate values (KeccakF-1600-IntermediateValues.txt).
TEST(KeccakF1600, ZeroStatePermutation) {
  std::array<uint64_t, 25> st{};
  keccak_f1600(st);
  EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(st[1], 0x84D5CCF933C0478AULL);
  keccak_f1600(st);
  EXPECT_EQ(st[0], 0x2D5C954DF96ECB3CULL);
}

}  // namespace
}  // namespace tallwick::platform::keccak
