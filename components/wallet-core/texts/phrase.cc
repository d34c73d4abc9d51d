#include "components/wallet-core/texts/phrase.h"

#include <algorithm>

#include "components/common/hash.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core {

namespace s39 = platform::bitcoin::slip39;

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

const std::vector<std::string_view>& english_words() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> v;
    std::string_view all(kEnglishText);
    while (!all.empty()) {
      const auto nl = all.find('\n');
      v.push_back(all.substr(0, nl));
      all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    }
    return v;
  }();
  return list;
}

namespace {

std::optional<uint16_t> index_of(std::string_view w) {
  const auto& list = english_words();
  const auto it = std::lower_bound(list.begin(), list.end(), w);
  if (it == list.end() || *it != w) return std::nullopt;
  return static_cast<uint16_t>(it - list.begin());
}

bool bit(ByteView b, std::size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

SecretText entropy_to_phrase(ByteView entropy) {
  const Hash32 h = common::hash::sha256(entropy);
  const std::size_t ent = entropy.size() * 8, cs = ent / 32, words = (ent + cs) / 11;
  std::string out;
  for (std::size_t w = 0; w < words; ++w) {
    unsigned idx = 0;
    for (std::size_t k = 0; k < 11; ++k) {
      const std::size_t i = w * 11 + k;
      idx = (idx << 1) | (i < ent ? bit(entropy, i) : bit(h, i - ent));
    }
    if (!out.empty()) out.push_back(' ');
    out.append(english_words()[idx]);
  }
  return SecretText(std::move(out));
}

std::optional<s39::Secret> phrase_to_entropy(std::string_view phrase) {
  std::vector<uint16_t> idx;
  for (std::size_t s = 0;;) {
    const auto e = phrase.find(' ', s);
    const auto w = index_of(phrase.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
    if (!w) return std::nullopt;
    idx.push_back(*w);
    if (e == std::string_view::npos) break;
    s = e + 1;
  }
  if (idx.size() < 12 || idx.size() > 24 || idx.size() % 3 != 0) return std::nullopt;
  const std::size_t total = idx.size() * 11, cs = total / 33, ent = total - cs;
  s39::Secret entropy(ent / 8);
  auto get = [&](std::size_t i) { return (idx[i / 11] >> (10 - i % 11)) & 1; };
  for (std::size_t i = 0; i < ent; ++i)
    if (get(i)) entropy[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  const Hash32 h = common::hash::sha256(entropy);
  for (std::size_t i = 0; i < cs; ++i)
    if (static_cast<bool>(get(ent + i)) != bit(h, i)) return std::nullopt;
  return entropy;
}

}  // namespace phrase

namespace wallet {

Result<SecretText, PhraseError> phrase_from_words(std::string_view typed) {
  const auto pieces = unicode::split_space(unicode::decode(typed));
  std::vector<SecretText> words;
  for (const auto& p : pieces) words.emplace_back(unicode::lower(unicode::encode(p)));
  if (words.size() != 12 && words.size() != 24)
    return Unexpected<PhraseError>(PhraseError{PhraseError::Kind::WordCount, words.size(), {}});
  const auto& list = phrase::english_words();
  for (const auto& w : words)
    if (!std::binary_search(list.begin(), list.end(), std::string_view(w.str())))
      return Unexpected<PhraseError>(PhraseError{PhraseError::Kind::UnknownWord, 0, w.str()});
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w.str();
  SecretText phrase(std::move(joined));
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
  if (answers.empty()) return false;
  std::vector<SecretText> words;
  for (auto& w : phrase_words(phrase)) {
    words.emplace_back(w);
    s39::wipe(w.data(), w.size());
  }
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& a : answers) {
    if (a.position >= words.size()) return false;
    const std::string given = unicode::trim(a.word);
    const std::string& want = words[a.position].str();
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
  if (!((threshold == 2 && count == 3) || (threshold == 3 && count == 5)))
    return Unexpected<Error>(Error::invalid(s39::kFamilySettings));
  const auto secret = phrase::phrase_to_entropy(phrase);
  if (!secret) return Unexpected<Error>(Error::of(Error::Kind::BadSecretLength));
  return s39::make_family_shares(*secret, threshold, count);
}

Result<SecretText, Error> recover_phrase(std::span<const std::string> pieces) {
  auto secret = s39::combine_pieces(pieces);
  if (!secret) return Unexpected<Error>(secret.error());
  return phrase::entropy_to_phrase(*secret);
}

}  // namespace slip39
}  // namespace tallwick::wallet_core
