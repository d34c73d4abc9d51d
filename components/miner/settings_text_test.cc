/*
 * Pins the settings text down to the byte. One full sample for regtest serves as the reference,
 * and the table test derives its expected texts from that sample by swapping a single setting, so
 * a stray change in another line fails too. toml_quote is tested on its own with pairs of input
 * and quoted output.
 */
#include "components/miner/settings_text.h"

#include <gtest/gtest.h>

namespace tallwick::miner {
namespace {

// The whole text for regtest with 12 threads, as the stand-alone miner reads it.
constexpr const char* kRegtest12 =
    "# tlwk-miner settings.\n"
    "# Order of precedence: this file, then environment variables (TLWK_...),\n"
    "# then command-line flags. Flags win.\n"
    "\n"
    "# Where your mining rewards are paid. Required. The miner never needs your\n"
    "# private keys or wallet file, only this address.\n"
    "address = \"tlwkrt1qexample\"\n"
    "\n"
    "# mainnet, testnet, or regtest\n"
    "network = \"regtest\"\n"
    "\n"
    "# The node to mine against (solo mining). Leave rpc_url out to use\n"
    "# 127.0.0.1 and the network's standard RPC port.\n"
    "# rpc_url = \"http://127.0.0.1:39332/\"\n"
    "\n"
    "# The node's RPC token. Leave out to read it from the node's data directory\n"
    "# (by default the node's own: this account's application data folder).\n"
    "# rpc_token = \"\"\n"
    "# datadir = \"/path/to/node/data\"\n"
    "\n"
    "# Processor threads to mine with: a number, or \"cores\" for one per\n"
    "# physical core (best on a machine given over to mining). Leave out for\n"
    "# half of what you have.\n"
    "threads = 12\n"
    "\n"
    "# Safety. Mining pauses on battery power and above this temperature (C).\n"
    "pause_on_battery = true\n"
    "max_temperature = 85.0\n"
    "\n"
    "# \"text\" or \"json\"\n"
    "log_format = \"text\"\n"
    "\n"
    "# Read-only status for rig watchdogs, on this computer only. Pause and\n"
    "# resume need api_token (at least 16 characters).\n"
    "# api = \"127.0.0.1:4068\"\n"
    "# api_token = \"\"\n";

TEST(MinerSettingsText, IsTheStandAloneMinersTextByteForByte) {
  // The fields are given by position: threads, network, address, temperature, battery pause.
  // Reordering the struct would change what these values mean.
  EXPECT_EQ(miner_settings_text({12, "regtest", "tlwkrt1qexample", 85.0f, true}), kRegtest12);
}

// Each case changes one line of the regtest text; every other line stays.
TEST(MinerSettingsText, LinesFollowNetworkThreadsAddressAndSafety) {
  // The temperature 72.25 lies exactly halfway between two tenths and is expected as 72.2, so this
  // table also fixes rounding to the even digit. The address with a quote in it shows that the
  // caller's text is escaped before it reaches the file.
  const struct {
    MinerFileSettings s;
    const char* from;
    const char* to;
  } cases[] = {
      {{std::nullopt, "regtest", "tlwkrt1qexample", 85.0f, true}, "threads = 12\n", "# threads = 4\n"},
      {{1, "regtest", "tlwkrt1qexample", 85.0f, true}, "threads = 12\n", "threads = 1\n"},
      {{12, "mainnet", "tlwkrt1qexample", 85.0f, true}, "network = \"regtest\"", "network = \"mainnet\""},
      {{12, "testnet", "tlwkrt1qexample", 85.0f, true}, "network = \"regtest\"", "network = \"testnet\""},
      {{12, "regtest", std::nullopt, 85.0f, true}, "address = \"tlwkrt1qexample\"", "address = \"\""},
      {{12, "regtest", "a\"b", 85.0f, true}, "address = \"tlwkrt1qexample\"", "address = \"a\\\"b\""},
      {{12, "regtest", "tlwkrt1qexample", 85.0f, false},
       "pause_on_battery = true",
       "pause_on_battery = false"},
      {{12, "regtest", "tlwkrt1qexample", 72.25f, true}, "max_temperature = 85.0", "max_temperature = 72.2"},
      {{12, "regtest", "tlwkrt1qexample", 90.0f, true}, "max_temperature = 85.0", "max_temperature = 90.0"},
  };
  for (const auto& c : cases) {
    std::string want = kRegtest12;
    // Only the first match is replaced, so from must be specific enough to hit the setting itself.
    // It must also occur in the sample: otherwise find gives npos and replace throws.
    want.replace(want.find(c.from), std::string(c.from).size(), c.to);
    const std::string got = miner_settings_text(c.s);
    EXPECT_EQ(got, want) << c.to;
    // Checks the ending apart from the sample: the last line is the api_token example and closes
    // with a newline.
    EXPECT_TRUE(got.ends_with("# api_token = \"\"\n"));
  }
}

TEST(TomlQuote, EscapesQuotesBackslashesAndControlCharacters) {
  // The string with a NUL is built with its length, 5, because a plain literal would stop at the
  // NUL and lose the x. The pair C2 85 is one control character in two bytes and becomes a single
  // escape, while C3 A9 is a letter and stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"c:\\dir", "\"c:\\\\dir\""},
      {"tab\there", "\"tab\\u0009here\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"del\x7f", "\"del\\u007F\""},
      {"\xc2\x85next", "\"\\u0085next\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toml_quote(in), out) << in;
}

}  // namespace
}  // namespace tallwick::miner
