/*
 * Checks the parameter readers directly, without a node: a JSON array is parsed into a list,
 * handed to one reader, and the value or the error text is compared. The tables set accepted
 * inputs beside their near misses, such as the largest 64-bit integer and the one above it. Lists
 * stay in named variables because the readers take a span, which does not own its values.
 */
#include "components/node/rpc/params.h"

#include <gtest/gtest.h>

#include "components/common/address.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::rpc {
namespace {

namespace json = common::json;

// The parameter list of a request, from its JSON text.
std::vector<json::Value> list(std::string_view text) {
  // A text that does not parse records a failure and gives an empty list, so the test goes on
  // without reading a value that is not there.
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? v->items() : std::vector<json::Value>{};
}

struct U64Case {
  const char* params;
  std::size_t position;
  std::optional<uint64_t> value;  // none: the must-be-a-number text
};

// The rows separate the number's text from its value: "[1.0]" and "[1e3]" are whole numbers but
// fail, while "[-0]" is accepted as 0. "[7, 1.5]" read at 0 gives 7, because the fraction at
// position 1 does not matter to that read.
TEST(RpcParams, U64TakesOnlyNonNegativeIntegers) {
  const U64Case cases[] = {
      {"[0]", 0, 0},
      {"[7, 1.5]", 0, 7},
      {"[18446744073709551615]", 0, UINT64_MAX},
      {"[-0]", 0, 0},
      {"[-1]", 0, {}},
      {"[1.5]", 0, {}},
      {"[1.0]", 0, {}},
      {"[1e3]", 0, {}},
      {"[\"1\"]", 0, {}},
      {"[true]", 0, {}},
      {"[null]", 0, {}},
      {"[[1]]", 0, {}},
      {"[18446744073709551616]", 0, {}},
      {"[]", 0, {}},
      {"[1]", 1, {}},
      {"[\"x\", 12]", 1, 12},
  };
  for (const auto& c : cases) {
    auto params = list(c.params);
    auto r = param_u64(params, c.position, "height");
    // This asks whether a value is expected, not whether it is non-zero, so the rows expecting 0
    // take the success branch.
    if (c.value) {
      ASSERT_TRUE(r) << c.params << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value) << c.params;
    } else {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().code(), -32602);
      EXPECT_EQ(r.error().text(), "parameter " + std::to_string(c.position) + " (height) must be a number")
          << c.params;
    }
  }
}

TEST(RpcParams, HashIsSixtyFourHexDigitsAtPositionZero) {
  const std::string lower(64, 'a');
  // Sixteen upper-case and six lower-case characters plus 42 zeros make exactly 64.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, '0');
  struct Case {
    std::string params;
    const char* error;  // null: accepted
  } cases[] = {
      {"[]", "parameter 0 (block hash) must be a string"},
      {"[5]", "parameter 0 (block hash) must be a string"},
      {"[null]", "parameter 0 (block hash) must be a string"},
      {"[\"" + lower + "\"]", nullptr},
      {"[\"" + mixed + "\"]", nullptr},
      {"[\"" + lower.substr(1) + "\"]", "parameter 0 (block hash) must be 64 hex characters"},
      {"[\"" + lower + "aa\"]", "parameter 0 (block hash) must be 64 hex characters"},
      {"[\"" + lower.substr(2) + "zz\"]", "parameter 0 (block hash) must be 64 hex characters"},
      {"[\"0x" + lower.substr(2) + "\"]", "parameter 0 (block hash) must be 64 hex characters"},
      {"[\"\"]", "parameter 0 (block hash) must be 64 hex characters"},
  };
  // The rows with 63 and 66 characters fail on length. The "zz" and "0x" rows replace two of the
  // 64 characters, so their length is right and only the digit check can refuse them.
  for (const auto& c : cases) {
    auto params = list(c.params);
    auto r = param_hash(params, "block hash");
    if (!c.error) {
      ASSERT_TRUE(r) << c.params << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code(), -32602);
    EXPECT_EQ(r.error().text(), c.error) << c.params;
  }
}

// Byte i comes from characters 2i and 2i+1 with no reversal: characters 20 and 21 are "AA" and
// give byte 10, and the last pair gives byte 31.
TEST(RpcParams, HashBytesComeInTextOrder) {
  auto params = list("[\"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\"]");
  auto r = param_hash(params, "block hash");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0x00);
  EXPECT_EQ((*r)[1], 0x11);
  EXPECT_EQ((*r)[10], 0xaa);
  EXPECT_EQ((*r)[31], 0xff);
}

TEST(RpcParams, StrReadsPositionZeroOnly) {
  auto ok = list(R"(["127.0.0.1:39333", 4])");
  EXPECT_EQ(*param_str(ok, "peer address"), "127.0.0.1:39333");
  // In "[4, "x"]" the string at position 1 does not make up for the number at position 0.
  for (const char* bad : {"[]", "[4, \"x\"]", "[{}]"}) {
    auto params = list(bad);
    auto r = param_str(params, "peer address");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), -32602);
    EXPECT_EQ(r.error().text(), "parameter 0 (peer address) must be a string");
  }
}

TEST(RpcParams, AddressOfThisNetworkOnly) {
  const auto& regtest = chain::testing::regtest();
  Hash32 lock{};
  lock[0] = 9;
  // Both addresses carry the same lock and differ in the prefix they are encoded with, so a
  // refusal of the second is about the network and not the lock.
  const std::string mine = *common::address::encode(regtest.address_prefix, lock);
  const std::string other = *common::address::encode("tlwk", lock);

  auto good = list("[1, \"" + mine + "\"]");
  auto r = param_address(good, 1, regtest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, lock);

  // The address is valid but sits at position 0 while position 1 is read, so it counts as missing
  // and gets the same text as a wrong type.
  auto missing = list("[\"" + mine + "\"]");
  EXPECT_EQ(param_address(missing, 1, regtest).error().text(), "parameter 1 (address) must be a string");
  auto number = list("[3]");
  EXPECT_EQ(param_address(number, 0, regtest).error().text(), "parameter 0 (address) must be a string");

  // The decoder's own text, unchanged.
  auto foreign = list("[\"" + other + "\"]");
  auto f = param_address(foreign, 0, regtest);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), -32602);
  // The expected text is asked of the decoder itself, so rewording its errors leaves this test
  // passing, while a reader that wrapped or replaced them would fail it.
  EXPECT_EQ(f.error().text(), common::address::decode(other, regtest.address_prefix).error().text());
  auto garbage = list("[\"rtlwk1notanaddress\"]");
  EXPECT_EQ(param_address(garbage, 0, regtest).error().text(),
            common::address::decode("rtlwk1notanaddress", regtest.address_prefix).error().text());
}

TEST(RpcParams, AuxAlgoIsSha256dOrScryptAtPositionOne) {
  using consensus::Algo;
  struct Case {
    const char* params;
    std::optional<Algo> algo;
  } cases[] = {
      {"[\"addr\"]", Algo::Scrypt},  // absent: the fallback
      {"[\"addr\", null]", Algo::Scrypt},
      {"[\"addr\", \"sha256d\"]", Algo::Sha256d},
      {"[\"addr\", \"scrypt\"]", Algo::Scrypt},
      {"[\"addr\", \"randomx\"]", {}},
      {"[\"addr\", \"SHA256D\"]", {}},
      {"[\"addr\", 0]", {}},
      {"[\"addr\", \"\"]", {}},
  };
  for (const auto& c : cases) {
    auto params = list(c.params);
    // With Scrypt as the fallback, the "sha256d" row proves that a given name wins over it, and
    // the absent and null rows prove that it is used.
    auto r = param_aux_algo(params, Algo::Scrypt);
    if (c.algo) {
      ASSERT_TRUE(r) << c.params;
      EXPECT_EQ(*r, *c.algo) << c.params;
    } else {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().code(), -32602);
      EXPECT_EQ(r.error().text(), R"(parameter 1 (algorithm) must be "sha256d" or "scrypt")");
    }
  }
}

}  // namespace
}  // namespace tallwick::node::rpc
