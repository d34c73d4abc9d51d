/*
 * Turns recovery phrases into entropy and back, reads words as a person types them, marks the
 * backup quiz and splits a phrase into family pieces. Typed text is split and lower-cased, then
 * checked for count, list membership and checksum before it becomes a SecretText. Family pieces
 * are made from the entropy, not from the words, so both directions pass through the conversions
 * in the phrase namespace. No state is kept between calls.
 */
#include "components/wallet-core/texts/phrase.h"

#include <algorithm>

#include "components/wallet-core/texts/unicode.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core {

namespace s39 = platform::bitcoin::slip39;
namespace bip39 = platform::bitcoin::bip39;

std::string PhraseError::text() const {
  switch (kind) {
    case Kind::WordCount:
      return "a recovery phrase has 12 or 24 words; this one has " + std::to_string(count);
    case Kind::UnknownWord:
      return "\"" + word + "\" is not one of the recovery words. Check the spelling.";
    case Kind::InvalidPhrase:
      return "these words do not form a valid recovery phrase. Check their order and spelling.";
  }
  return {};
}

namespace phrase {

// Entropy that cannot be converted gives an empty phrase, not an error, so a caller that needs to
// know must check for that.
SecretText entropy_to_phrase(ByteView entropy) {
  auto text = bip39::entropy_to_phrase(entropy);
  // value_or copies here, so text still holds the words and has to be wiped separately.
  SecretText out(text.value_or(std::string{}));
  if (text) s39::wipe(text->data(), text->size());
  return out;
}

std::optional<s39::Secret> phrase_to_entropy(std::string_view phrase) {
  auto entropy = bip39::phrase_to_entropy(phrase);
  if (!entropy) return std::nullopt;
  s39::Secret out(*entropy);
  s39::wipe(entropy->data(), entropy->size());
  return out;
}

}  // namespace phrase

namespace wallet {

// The checks run from coarse to fine: word count, then the first word not in the list, then the
// phrase as a whole. Thirteen good words are therefore a WordCount error.
Result<SecretText, PhraseError> phrase_from_words(std::string_view typed) {
  const auto pieces = unicode::split_space(unicode::decode(typed));
  std::vector<SecretText> words;
  for (const auto& p : pieces) words.emplace_back(unicode::lower(unicode::encode(p)));
  if (words.size() != 12 && words.size() != 24)
    return Unexpected<PhraseError>(PhraseError{PhraseError::Kind::WordCount, words.size(), {}});
  for (const auto& w : words)
    if (!bip39::find_word(w.str()))
      return Unexpected<PhraseError>(PhraseError{PhraseError::Kind::UnknownWord, 0, w.str()});
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w.str();
  SecretText phrase(std::move(joined));
  // A default PhraseError has the kind InvalidPhrase. By now the count and each word are good, so
  // this catches words whose checksum does not match, such as a valid phrase in the wrong order.
  if (!phrase::phrase_to_entropy(phrase.str())) return Unexpected<PhraseError>(PhraseError{});
  return phrase;
}

std::vector<std::string> phrase_words(std::string_view phrase) {
  std::vector<std::string> out;
  for (const auto& w : unicode::split_space(unicode::decode(phrase))) out.push_back(unicode::encode(w));
  return out;
}

std::size_t phrase_word_count(std::string_view phrase) {
  return unicode::split_space(unicode::decode(phrase)).size();
}

bool check_quiz_answers(std::string_view phrase, std::span<const QuizAnswer> answers) {
  // Without this the loop below would have nothing to reject and an empty quiz would pass.
  if (answers.empty()) return false;
  std::vector<SecretText> words;
  // The loop variable is a mutable reference so that each plain copy can be wiped once its
  // SecretText exists.
  for (auto& w : phrase_words(phrase)) {
    words.emplace_back(w);
    s39::wipe(w.data(), w.size());
  }
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& a : answers) {
    // Positions count from zero, so 11 is the last word of a 12-word phrase and 12 is refused
    // before it is used as an index.
    if (a.position >= words.size()) return false;
    const std::string given = unicode::trim(a.word);
    const std::string& want = words[a.position].str();
    // The sizes must be compared first: std::equal reads as many characters from want as given
    // has, and a shorter answer such as "abou" would otherwise match "about".
    if (given.size() != want.size() || !std::equal(given.begin(), given.end(), want.begin(),
                                                   [&](char x, char y) { return fold(x) == fold(y); }))
      return false;
  }
  return true;
}

}  // namespace wallet

namespace slip39 {

Result<std::vector<std::string>, Error> make_family_pieces(std::string_view phrase, uint8_t threshold,
                                                           uint8_t count) {
  // Only 2 of 3 and 3 of 5 are accepted; the settings are checked before the phrase is decoded.
  if (!((threshold == 2 && count == 3) || (threshold == 3 && count == 5)))
    return Unexpected<Error>(Error::invalid(s39::kFamilySettings));
  const auto secret = phrase::phrase_to_entropy(phrase);
  if (!secret) return Unexpected<Error>(Error::of(Error::Kind::BadSecretLength));
  return s39::make_family_shares(*secret, threshold, count);
}

Result<SecretText, Error> recover_phrase(std::span<const std::string> pieces) {
  auto secret = s39::combine_pieces(pieces);
  // Errors from combining the pieces are passed on unchanged, so describe_error applies to them.
  if (!secret) return Unexpected<Error>(secret.error());
  return phrase::entropy_to_phrase(*secret);
}

}  // namespace slip39
}  // namespace tallwick::wallet_core
