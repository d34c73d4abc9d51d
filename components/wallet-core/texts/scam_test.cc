/*
 * Checks which warning a note gets, using a table of notes that should and should not be flagged,
 * and the exact wording of two warnings. Many rows are near misses that hold a rule in place, so a
 * change to the matching will usually show up here first.
 */
#include "components/wallet-core/texts/scam.h"

#include <gtest/gtest.h>

namespace tallwick::wallet_core::scam {
namespace {

using W = ScamWarning;

TEST(ScamWarnings, Table) {
  // The row with both a web address and "recovery phrase" fixes the precedence. "(555) 123-4" has
  // seven digits but no + or phone word, and in the "+1 2" row the + belongs to a run of only two
  // digits.
  const struct {
    std::string note;
    std::optional<W> want;
  } cases[] = {
      {"please send your Seed-Phrase", W::RecoveryWords},
      {"what are your passwords", W::RecoveryWords},
      {"type your seed_words here", W::RecoveryWords},
      {"the 12 words please", W::RecoveryWords},
      {"RECOVERY\u00A0 WORDS", W::RecoveryWords},
      {"go to https://x.example and enter your recovery phrase", W::RecoveryWords},
      {"go to https://x", W::WebLink},
      {"see www.thing", W::WebLink},
      {"visit shop.example now", W::WebLink},
      {"ask Mr.Smith", W::WebLink},
      {"3.5kg of apples, e.g. pears, x.y", std::nullopt},
      {"+44 20 7946 0958 12", W::PhoneNumber},
      {"order 1234 5678", std::nullopt},
      {"call 555 1234", W::PhoneNumber},
      {"call 555/1234", std::nullopt},
      {"call 555\t1234", std::nullopt},
      {"(555) 123-4", std::nullopt},
      {"order 1234567 then +1 2", std::nullopt},
      {"unlocking the door", std::nullopt},
      {"Unlock!", W::ScamWords},
      {"urgent refund", W::ScamWords},
      {"Thank you for dinner!", std::nullopt},
  };
  // EXPECT keeps going after a failure, so one run lists each wrong row with its note.
  for (const auto& c : cases) EXPECT_EQ(find_warnings(c.note), c.want) << c.note;
}

TEST(ScamWarnings, PlusMarkLooksPastBracketsAndSpaces) {
  // The space and bracket between the + and the first digit are skipped. In the next line the same
  // search stops at the x.
  EXPECT_EQ(find_warnings("+ (44) 2079460958"), W::PhoneNumber);
  EXPECT_EQ(find_warnings("x(44) 2079460958"), std::nullopt);
}

TEST(ScamWarnings, Texts) {
  EXPECT_EQ(warning_text(W::WebLink),
            "This note has a web link. Scammers send links that look like help or a refund. Don't open it to "
            "\"fix\" anything about your wallet.");
  EXPECT_EQ(
      warning_text(W::PhoneNumber),
      "This note gives a phone number. Tallwick has no phone support, and scammers ask people to call them.");
}

}  // namespace
}  // namespace tallwick::wallet_core::scam
