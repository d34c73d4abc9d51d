/*
 * Checks that each network keeps its number and that its name leads back to it, then that near
 * misses are refused.
 */
#include "components/common/network.h"

#include <gtest/gtest.h>

namespace tallwick::common {
namespace {

TEST(Network, NumbersAndNames) {
  struct Case {
    Network n;
    uint8_t number;
    const char* name;
  } table[] = {
      {Network::Mainnet, 0, "mainnet"},
      {Network::Testnet, 1, "testnet"},
      {Network::Regtest, 2, "regtest"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(static_cast<uint8_t>(c.n), c.number);
    EXPECT_EQ(network::name(c.n), c.name);
    EXPECT_EQ(network::from_name(c.name), c.n);
  }
}

TEST(Network, FromNameIsExact) {
  const char* refused[] = {"",     "regtest ", " regtest",  "Regtest", "REGTEST", "reg",
                           "main", "test",     "mainnet\n", "signet",  "0",       "1"};
  for (const char* t : refused) EXPECT_FALSE(network::from_name(t)) << '"' << t << '"';
  // The explicit length 8 keeps the NUL after the seven letters; without it the view would end at
  // "regtest" and match.
  EXPECT_FALSE(network::from_name(std::string_view("regtest\0", 8)));
}

}  // namespace
}  // namespace tallwick::common
