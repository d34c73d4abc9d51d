/*
 * Fixes the JSON form of the safety state: the exact text of a fresh state, a full round trip, the
 * defaults for absent members, and the error text for malformed input. Two constant texts carry
 * most of it: kFresh is compared with the writer's output character by character, while kMinimal
 * is edited by small lambdas and then read. Writer and reader are thus checked against each other
 * and against fixed text, so a mistake made alike in both can still show.
 */
#include <gtest/gtest.h>

#include "components/wallet-core/safety/safety_testing.h"
#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {
namespace {

// Has to be changed together with the state: a new member, another order or another default makes
// the exact comparison fail. The USD limits appear as numbers because a fresh bucket starts with
// default limits.
constexpr const char* kFresh =
    R"({"settings":{"daily_limit":100000000000,"large_send":10000000000},"pending":null,"spends":[],"paid":[],)"
    R"("scheduled":[],"next_id":1,"chain_time":0,"paused_until":null,"pause_from_sync":false,"family":null,)"
    R"("chat_generation":null,"ended_plans":[],"claims":[],"generation":0,"finality_mark":null,)"
    R"("usd":{"settings":{"daily_limit":1000000000,"large_send":200000000},"pending":null,"spends":[],"paid":[],)"
    R"("scheduled":[],"latest":[],"feed_off":false,"feed_off_at":null,"signed":[],"eth_pending":[],"eth_sent":[]},)"
    R"("swap_next":0,"swap_locked":[],"swap_handed_out":[],"swap_unlocked":[],"pinned_on":null,"folder":null,)"
    R"("xmr_own_node":null,"xmr_own_node_pending":null})";

// The six members whose absence is refused, with a spend lacking `known`.
constexpr const char* kMinimal =
    R"({"settings":{"daily_limit":null,"large_send":5},"spends":[{"id":1,"time":2,"amount":3,)"
    R"("to":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]}],"paid":[],)"
    R"("scheduled":[],"next_id":2,"chain_time":9})";

TEST(SafetyRecord, FreshStateExactText) {
  EXPECT_EQ(SafetyState().to_json(), kFresh);
  // Reading the text back covers the null members and empty lists as well, which must give the
  // same state as leaving them at their defaults.
  EXPECT_EQ(SafetyState::from_json(kFresh).value(), SafetyState());
}

TEST(SafetyRecord, FullStateRoundTrips) {
  const SafetyState full = testing::full_state();
  const std::string text = full.to_json();
  // Shows that the text is compact, as long as no string inside the full state has a space or line
  // break of its own.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto back = SafetyState::from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  // Writing the value again compares the text too, which would show a difference that the state's
  // equality does not look at.
  EXPECT_EQ(back->to_json(), text);
  // 128-bit amounts above 2^64 are written as plain digits.
  EXPECT_NE(text.find("\"eth_out\":1267650600228229401496703205376,"), std::string::npos);
  // Accepted with white space around and between the tokens.
  const auto parsed = common::json::parse(text).value();
  EXPECT_EQ(SafetyState::from_json(" \n" + common::json::dump_pretty(parsed) + "\t\n").value(), full);
  // The writer's text is the JSON layer's compact form of the same value.
  EXPECT_EQ(common::json::dump(parsed), text);
}

TEST(SafetyRecord, MissingMembersTakeTheirDefaults) {
  auto s = SafetyState::from_json(kMinimal);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->settings, (SafetySettings{std::nullopt, 5}));
  EXPECT_FALSE(s->spends[0].known);
  // The last byte is 255 and the other 31 are 0, so a reversed or shifted read would be caught.
  EXPECT_EQ(s->spends[0].to[31], 255);
  EXPECT_EQ(s->usd, UsdBucket());
  // Spells out that an absent usd means the default limits and not the absence of limits.
  EXPECT_EQ(s->usd.settings, (UsdSettings{kDefaultUsdDailyLimit, kDefaultUsdLargeSend}));
  EXPECT_EQ(s->generation, 0u);
  EXPECT_FALSE(s->pause_from_sync);

  auto with_usd = [](std::string usd) {
    std::string t = kMinimal;
    // kMinimal ends in its closing brace, so inserting one place before the end adds a last
    // member: the text goes from "chain_time":9} to "chain_time":9,"usd":{}} for an empty bucket.
    t.insert(t.size() - 1, ",\"usd\":" + usd);
    return SafetyState::from_json(t);
  };
  EXPECT_EQ(with_usd("{}").value().usd, UsdBucket());
  // Settings that are present but empty give no limits, in contrast to the line above, where
  // absent settings keep the defaults.
  EXPECT_EQ(with_usd(R"({"settings":{}})").value().usd.settings, UsdSettings());
  // One given limit does not bring back the default of the other: daily_limit stays empty.
  EXPECT_EQ(with_usd(R"({"settings":{"large_send":3}})").value().usd.settings,
            (UsdSettings{std::nullopt, 3}));
  // The unknown member holds nested arrays and objects, so skipping it has to pass over a whole
  // value and not just one token.
  auto mark = with_usd(R"({"latest":[{"asset":"BTC","per_coin":5,"time":6}],"extra":{"a":[1,{"b":2}]}})");
  ASSERT_TRUE(mark) << mark.error().text();
  EXPECT_EQ(mark->usd.latest[0], (PriceMark{"BTC", 5, 6, 0, {}, false, 0}));
  // Unknown members are not carried along: reading and saving once drops them from the text.
  EXPECT_EQ(mark->to_json().find("extra"), std::string::npos);

  // An Ethereum pending entry with only its required members.
  std::string hash = "[1";
  // The string already holds one number, so 31 more make the 32 that a hash needs.
  for (int i = 1; i < 32; ++i) hash += ",1";
  hash += "]";
  auto pending = with_usd(R"({"eth_pending":[{"nonce":1,"hash":)" + hash +
                          R"(,"eth_out":18446744073709551616,"usdc_out":0,"raw":[1,2,3]}]})");
  ASSERT_TRUE(pending) << pending.error().text();
  const EthPending& p = pending->usd.eth_pending[0];
  // The input is 2^64, the first value that no longer fits 64 bits, so a reader that narrowed it
  // would give 0 here.
  EXPECT_EQ(p.eth_out, uint128_t{1} << 64);
  EXPECT_EQ(p.raw, (Bytes{1, 2, 3}));
  // An absent recipient is read as the zero address, not refused.
  EXPECT_EQ(p.recipient, Address20{});
  EXPECT_TRUE(p.asset.empty() && p.gas_limit == 0 && !p.cancelled && p.replaced.empty() && p.signed_at == 0);
}

// Each malformed input is refused, with the reader's text.
TEST(SafetyRecord, RefusalTable) {
  auto replace = [](std::string what, std::string with) {
    std::string t = kMinimal;
    // Replaces the first match only, so a pattern found in several places changes the earliest. If
    // kMinimal is edited and a pattern no longer occurs, find gives npos and replace throws, which
    // fails the test instead of leaving the text unchanged.
    t.replace(t.find(what), what.size(), with);
    return t;
  };
  // An empty error means that the refusal itself is checked but not its wording.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The overflow cases use the first value past each type: 256, 2^32, 2^64 and 2^128. The length
  // cases take one number off the list or add one, giving 31 or 33.
  const Case cases[] = {
      {"settings twice", replace(R"("spends")", R"("settings":{"daily_limit":1,"large_send":1},"spends")"),
       "duplicate field `settings`"},
      {"next_id missing", replace(R"(,"next_id":2)", ""), "missing field `next_id`"},
      {"daily_limit missing", replace(R"("daily_limit":null,)", ""), "missing field `daily_limit`"},
      {"settings null", replace(R"({"daily_limit":null,"large_send":5})", "null"),
       "invalid type: null, expected struct SafetySettings"},
      {"a float", replace(R"("chain_time":9)", R"("chain_time":9.0)"),
       "invalid type: floating point `9.0`, expected u64"},
      {"an exponent", replace(R"("chain_time":9)", R"("chain_time":9e0)"),
       "invalid type: floating point `9e0`, expected u64"},
      {"a negative", replace(R"("chain_time":9)", R"("chain_time":-9)"),
       "invalid value: integer `-9`, expected u64"},
      {"a quoted number", replace(R"("chain_time":9)", R"("chain_time":"9")"),
       "invalid type: string \"9\", expected u64"},
      {"u64 overflow", replace(R"("chain_time":9)", R"("chain_time":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"u32 overflow", replace(R"("chain_time":9)", R"("chain_time":9,"swap_next":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 list overflow", replace(R"("chain_time":9)", R"("chain_time":9,"ended_plans":[4294967296])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"a byte of 256", replace("255]", "256]"), "invalid value: integer `256`, expected u8"},
      {"31 bytes", replace(R"("to":[0,)", R"("to":[)"), "invalid length 31, expected an array of 32 bytes"},
      {"33 bytes", replace(R"("to":[0,)", R"("to":[0,0,)"),
       "invalid length 33, expected an array of 32 bytes"},
      {"hex where numbers are expected",
       replace(R"("to":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255])",
               R"("to":"00000000000000000000000000000000000000000000000000000000000000ff")"),
       "invalid type: string \"00000000000000000000000000000000000000000000000000000000000000ff\", expected "
       "a "
       "sequence"},
      {"spend without to",
       replace(R"(,"to":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255])", ""),
       "missing field `to`"},
      {"a flag as a number", replace(R"("chain_time":9)", R"("chain_time":9,"pause_from_sync":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"usd null", replace(R"("chain_time":9)", R"("chain_time":9,"usd":null)"),
       "invalid type: null, expected struct UsdBucket"},
      {"usd spend without to",
       replace(R"("chain_time":9)", R"("chain_time":9,"usd":{"spends":[{"id":1,"time":1,"value":1}]})"),
       "missing field `to`"},
      {"eth sent without versions",
       replace(
           R"("chain_time":9)",
           R"("chain_time":9,"usd":{"eth_sent":[{"nonce":1,"asset":"ETH","recipient":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"amount":1,"signed_at":1}]})"),
       "missing field `versions`"},
      {"recipient of 21 bytes",
       replace(
           R"("chain_time":9)",
           R"("chain_time":9,"usd":{"eth_sent":[{"nonce":1,"asset":"ETH","recipient":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"amount":1,"signed_at":1,"versions":[]}]})"),
       "invalid length 21, expected an array of 20 bytes"},
      {"u128 overflow",
       replace(
           R"("chain_time":9)",
           R"("chain_time":9,"usd":{"eth_pending":[{"nonce":1,"hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"eth_out":340282366920938463463374607431768211456,"usdc_out":0,"raw":[]}]})"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {"a key twice inside a record", replace(R"("id":1,)", R"("id":1,"id":1,)"), "duplicate field `id`"},
      {"trailing text", std::string(kMinimal) + "{}", ""},
      {"not JSON", "{", ""},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure message; without it a failure in the loop would not say
    // which row it came from.
    SCOPED_TRACE(c.name);
    auto r = SafetyState::from_json(c.text);
    // A failed ASSERT leaves the test, so the first input wrongly accepted ends the table;
    // r.error() below needs a failed result. A wrong wording is just an EXPECT, and the loop goes
    // on.
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::safety
