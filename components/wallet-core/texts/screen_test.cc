/*
 * Pins the text tools with tables of input and expected output. Cleaning and tidying give back a
 * string, while screening and checking give back an empty optional for an accepted text or the
 * reason for refusing it. Shapes such as links and long runs are tried on screen_text directly,
 * and check_text is tried on what it adds around them: emptiness, length and hidden characters.
 */
#include "components/wallet-core/texts/screen.h"

#include <gtest/gtest.h>

namespace tallwick::wallet_core::link {
namespace {

using R = Reason;

// Newline and tab vanish without leaving a space, so "a\nb\tc" closes up to "abc". Of five accents
// on one letter two stay, and a new base letter such as x starts the count again.
TEST(CleanDisplayText, RemovesHiddenAndCapsMarks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\nb\tc", "abc"},
      {"left\u200Emark", "leftmark"},
      {"rtl\u202Eoverride", "rtloverride"},
      {"zero\u200Bwidth\uFEFF", "zerowidth"},
      {"soft\u00ADhyphen", "softhyphen"},
      {"tag\U000E0041s\U000E0001", "tags"},
      {"e\u0301\u0301\u0301\u0301\u0301", "e\u0301\u0301"},
      // A removed character between marks does not reset the count.
      {"e\u0301\u200B\u0301\u0301", "e\u0301\u0301"},
      {"e\u0301\u0301x\u0301\u0301\u0301", "e\u0301\u0301x\u0301\u0301"},
      {"Zo\u00EB \u65E5\u672C", "Zo\u00EB \u65E5\u672C"},
      {"\x7F\u0085\u009F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.in), c.out) << c.in;
}

// U+2028, U+00A0 and U+3000 count as spaces here, but U+200B does not: it is removed and "b" and
// "c" join.
TEST(TidyText, OneLineSingleSpaced) {
  EXPECT_EQ(tidy_text("  Ann\u2028Lee \t "), "Ann Lee");
  EXPECT_EQ(tidy_text("a\u00A0\u3000b\u200Bc"), "a bc");
  EXPECT_EQ(tidy_text(" \n "), "");
}

// Fullwidth @ and full stop (U+FF20, U+FF0E) must be caught like their ASCII forms. The row with
// brackets and punctuation still holds 4 words of 5 letters and digits, 20 in all.
TEST(ScreenText, Table) {
  const struct {
    std::string text;
    std::optional<R> want;
  } cases[] = {
      {"see shop.com today", R::AddressShape},
      {"see shop. com today", std::nullopt},
      {"my-shop.io", R::AddressShape},
      {"version 0.2 and e.g. this", std::nullopt},
      {"write to me@home", R::Link},
      {"write to me\uFF20home", R::Link},
      {"https://x", R::Link},
      {"WWW.example", R::Link},
      {"www\uFF0Eexample", R::Link},
      {"go to 10.0.0.1 now", R::AddressShape},
      {"go to 10.0.1 now", std::nullopt},
      {"abcdefghijklmnopqrstuvwx", std::nullopt},  // 24
      {"abcdefghijklmnopqrstuvwxy", R::LongRun},   // 25
      {"ab1c2 d3ef4 g5hi6 j7kl8", R::MixedWords},  // 20 mixed characters
      {"ab1c2 d3ef4 g5hi6 j7kl", std::nullopt},    // the last word has no digit
      {"hello there 12345 67890 11111", std::nullopt},
      {"(ab1c2), d3ef4! g5hi6? j7kl8.", R::MixedWords},
      {"Thanks for lunch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_text(c.text), c.want) << c.text;
}

TEST(CheckText, OrderAndPhrases) {
  EXPECT_EQ(check_text(" \u3000 "), R::Empty);
  // Replacing keeps the length at 400, so the length check passes and the last run, 369 letters,
  // is what gets refused.
  EXPECT_EQ(check_text(std::string(400, 'a').replace(10, 1, " ").replace(30, 1, " ")), R::LongRun);
  std::string words400;
  while (words400.size() < 400) words400 += "word ";
  words400.resize(400);
  // 80 times "word " is exactly 400 characters. The final space becomes a letter so that trimming
  // could not shorten the text.
  words400.back() = 'x';
  EXPECT_EQ(check_text(words400), std::nullopt);
  EXPECT_EQ(check_text(words400 + "y"), R::TooLong);
  // Length is judged on the text as given: trimmed, this would be a single letter.
  EXPECT_EQ(check_text(std::string(401, ' ') + "a"), R::TooLong);
  EXPECT_EQ(check_text("line\nbreak"), R::Hidden);
  EXPECT_EQ(check_text("mark\u200Ehere"), R::Hidden);
  EXPECT_EQ(check_text("mark\u202Ehere"), R::Hidden);
  EXPECT_EQ(check_text("visit shop.com"), R::AddressShape);
  EXPECT_EQ(phrase(R::Link), "looks like it holds a link");
  EXPECT_EQ(phrase(R::TooLong), "is over 400 characters");
  EXPECT_EQ(phrase(R::AddressShape), "has something shaped like a web or IP address (name.tld, 1.2.3.4)");
}

}  // namespace
}  // namespace tallwick::wallet_core::link
