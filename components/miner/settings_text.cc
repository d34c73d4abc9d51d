/*
 * Builds the text of the miner's settings file. miner_settings_text lays out a fixed list of lines
 * and fills in the caller's address, network, thread count and two safety values. Strings pass
 * through toml_quote, which walks them one code point at a time with code_point and escapes what a
 * quoted string can't hold as it is.
 */
#include "components/miner/settings_text.h"

#include <fmt/format.h>

namespace tallwick::miner {

namespace {

// The code point at `i` of UTF-8 text and its length; a byte that starts no
// well-formed sequence stands for itself.
std::pair<uint32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  // The top bits of the first byte give the length: 0xC3 is 110 followed by 00011, so two bytes. A
  // stray continuation byte such as 0x85 matches no pattern and counts as one.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to a single byte, which keeps the loop
  // below from reading past the end.
  if (len == 1 || i + len > s.size()) return {b, 1};
  // The mask strips the length bits. For C3 A9 it is 0x7F >> 2 = 0x1F, leaving 3; the loop then
  // makes 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Tests look at the code point, not at single bytes: C3 80 is U+00C0 and is copied whole,
    // although its second byte alone would look like a control character.
    const auto [cp, len] = code_point(text, i);
    if (cp == '"')
      out += "\\\"";
    else if (cp == '\\')
      out += "\\\\";
    else if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      out += fmt::format("\\u{:04X}", cp);
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out + "\"";
}

// A missing address is written as an empty string, while a missing thread count becomes a
// commented-out example, so that no number is set for the miner. The wording and order are
// compared byte for byte by the tests.
std::string miner_settings_text(const MinerFileSettings& s) {
  const std::string lines[] = {
      "# tlwk-miner settings.",
      "# Order of precedence: this file, then environment variables (TLWK_...),",
      "# then command-line flags. Flags win.",
      "",
      "# Where your mining rewards are paid. Required. The miner never needs your",
      "# private keys or wallet file, only this address.",
      "address = " + toml_quote(s.address.value_or("")),
      "",
      "# mainnet, testnet, or regtest",
      "network = " + toml_quote(s.network),
      "",
      "# The node to mine against (solo mining). Leave rpc_url out to use",
      "# 127.0.0.1 and the network's standard RPC port.",
      "# rpc_url = " + toml_quote("http://127.0.0.1:39332/"),
      "",
      "# The node's RPC token. Leave out to read it from the node's data directory",
      "# (by default the node's own: this account's application data folder).",
      "# rpc_token = " + toml_quote(""),
      "# datadir = " + toml_quote("/path/to/node/data"),
      "",
      "# Processor threads to mine with: a number, or " + toml_quote("cores") + " for one per",
      "# physical core (best on a machine given over to mining). Leave out for",
      "# half of what you have.",
      s.threads ? "threads = " + std::to_string(*s.threads) : "# threads = 4",
      "",
      "# Safety. Mining pauses on battery power and above this temperature (C).",
      std::string("pause_on_battery = ") + (s.pause_on_battery ? "true" : "false"),
      fmt::format("max_temperature = {:.1f}", s.max_temperature),
      "",
      "# " + toml_quote("text") + " or " + toml_quote("json"),
      "log_format = " + toml_quote("text"),
      "",
      "# Read-only status for rig watchdogs, on this computer only. Pause and",
      "# resume need api_token (at least 16 characters).",
      "# api = " + toml_quote("127.0.0.1:4068"),
      "# api_token = " + toml_quote(""),
  };
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace tallwick::miner
