/*
 * Checks phrase conversion against the BIP-39 vectors, then the reading of typed words, the backup
 * quiz and the family pieces. The vectors come from a JSON file under TW_TESTDATA, loaded on first
 * use and shared by the tests that need them. The quiz, typed-word and family tests also lean on
 * one fixed 12-word phrase.
 */
#include "components/wallet-core/texts/phrase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::wallet_core {
namespace {

using PK = PhraseError::Kind;

// BIP-39 reference vectors; see "source" in the file.
const nlohmann::json& vectors() {
  // The file is parsed once, on the first call. A missing or empty file makes parse throw, so the
  // test that called it fails instead of passing over no cases.
  static const nlohmann::json j = [] {
    std::ifstream f(std::string(TW_TESTDATA) + "/bip39.json");
    return nlohmann::json::parse(f);
  }();
  return j;
}

// Twelve words carry 132 bits: 128 of entropy and 4 of checksum, which sit in the last word. That
// is why moving "about" to the front, as a case below does, breaks the phrase although each word
// is valid.
const std::string kPhrase12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(PhraseEntropy, VectorsBothWays) {
  for (const auto& c : vectors()["cases"]) {
    const auto entropy = *hex::decode(c["entropy"].get<std::string>());
    const std::string mnemonic = c["mnemonic"];
    EXPECT_EQ(phrase::entropy_to_phrase(entropy).str(), mnemonic);
    const auto back = phrase::phrase_to_entropy(mnemonic);
    // Stops before back is dereferenced below when a vector fails to decode.
    ASSERT_TRUE(back) << mnemonic;
    EXPECT_EQ(hex::encode(*back), c["entropy"].get<std::string>());
  }
}

TEST(PhraseFromWords, ReadsTypedWords) {
  // Mixes capitals, tabs, newlines, double spaces and an ideographic space (U+3000); each must act
  // as a plain separator or be lower-cased.
  EXPECT_EQ(
      wallet::phrase_from_words(" ABANDON abandon\tabandon\nabandon  abandon abandon abandon abandon abandon "
                                "abandon abandon About\u3000")
          ->str(),
      kPhrase12);
  // The 13-word row uses only list words, which shows that the count is checked first. The
  // misspelt word is typed with a capital but reported in lower case.
  const struct {
    std::string typed;
    PK kind;
    std::string text;
  } cases[] = {
      {"abandon", PK::WordCount, "a recovery phrase has 12 or 24 words; this one has 1"},
      {kPhrase12 + " zoo", PK::WordCount, "a recovery phrase has 12 or 24 words; this one has 13"},
      {"abandon abandon Abandonn abandon abandon abandon abandon abandon abandon abandon abandon about",
       PK::UnknownWord, "\"abandonn\" is not one of the recovery words. Check the spelling."},
      {"about abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       PK::InvalidPhrase, "these words do not form a valid recovery phrase. Check their order and spelling."},
  };
  for (const auto& c : cases) {
    const auto r = wallet::phrase_from_words(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  std::string w25;
  for (int i = 0; i < 25; ++i) w25 += "zoo ";
  // The error carries the real number of words typed, not one cut off at 24.
  EXPECT_EQ(wallet::phrase_from_words(w25).error().count, 25u);
}

TEST(BackupQuiz, Answers) {
  using A = QuizAnswer;
  auto quiz = [](std::vector<A> a) { return wallet::check_quiz_answers(kPhrase12, a); };
  EXPECT_FALSE(quiz({}));
  // Capitals and trailing spaces are forgiven, and only the positions asked for are compared.
  EXPECT_TRUE(quiz({{0, "ABANDON"}, {11, "about  "}}));
  EXPECT_FALSE(quiz({{0, "abandon"}, {11, "abandon"}}));
  EXPECT_FALSE(quiz({{12, "about"}}));
  EXPECT_FALSE(quiz({{11, "abou"}}));
  EXPECT_EQ(wallet::phrase_word_count(kPhrase12), 12u);
  EXPECT_EQ(wallet::phrase_words(kPhrase12).back(), "about");
}

TEST(FamilyPieces, FromPhraseAndBack) {
  // The sixth vector has to be a 24-word phrase; the assertion below guards against the file being
  // reordered.
  const std::string phrase24 = vectors()["cases"][5]["mnemonic"];
  ASSERT_EQ(wallet::phrase_word_count(phrase24), 24u);
  for (const std::string& p : {kPhrase12, phrase24}) {
    const auto pieces = *slip39::make_family_pieces(p, 2, 3);
    // SLIP-39 pieces of a 16-byte secret have 20 words and those of a 32-byte secret have 33.
    const std::size_t words = wallet::phrase_word_count(p) == 12 ? 20 : 33;
    for (const auto& piece : pieces) EXPECT_EQ(wallet::phrase_word_count(piece), words);
    // Uses the third and first pieces, in that order, so neither a full set nor member order is
    // needed.
    EXPECT_EQ(slip39::recover_phrase(std::vector<std::string>{pieces[2], pieces[0]})->str(), p);
  }
  EXPECT_EQ(slip39::make_family_pieces(kPhrase12, 2, 5).error().settings,
            "family recovery uses 2 of 3 or 3 of 5 pieces");
  EXPECT_EQ(slip39::recover_phrase(std::vector<std::string>{}).error().text(),
            "no recovery pieces were given");
}

}  // namespace
}  // namespace tallwick::wallet_core
