// The recovery phrase: BIP-39 English words and entropy, reading typed
// words, the backup quiz, and the family pieces made from a phrase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/bitcoin/slip39.h"

namespace tallwick::wallet_core {

// Text that is overwritten with zeros when released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText& o) : s_(o.s_) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretText& operator=(SecretText o) noexcept {
    wipe();
    s_ = std::move(o.s_);
    o.s_.clear();
    return *this;
  }
  ~SecretText() { wipe(); }
  const std::string& str() const { return s_; }
  bool operator==(const SecretText& o) const { return s_ == o.s_; }

 private:
  void wipe() { platform::bitcoin::slip39::wipe(s_.data(), s_.size()); }
  std::string s_;
};

namespace phrase {

// The English phrase of 16 or 32 bytes of entropy (any length BIP-39 allows).
SecretText entropy_to_phrase(ByteView entropy);
// The entropy of a phrase of list words joined by single spaces with a valid
// checksum; nothing otherwise.
std::optional<platform::bitcoin::slip39::Secret> phrase_to_entropy(std::string_view phrase);

}  // namespace phrase

struct PhraseError {
  enum class Kind : uint8_t { WordCount, UnknownWord, InvalidPhrase };
  Kind kind = Kind::InvalidPhrase;
  std::size_t count = 0;  // WordCount
  std::string word;       // UnknownWord, lower case
  std::string text() const;
};

struct QuizAnswer {
  std::size_t position = 0;
  std::string word;
};

namespace wallet {

Result<SecretText, PhraseError> phrase_from_words(std::string_view typed);
bool check_quiz_answers(std::string_view phrase, std::span<const QuizAnswer> answers);
std::size_t phrase_word_count(std::string_view phrase);
std::vector<std::string> phrase_words(std::string_view phrase);

}  // namespace wallet

namespace slip39 {

using Error = platform::bitcoin::slip39::Error;

// The family pieces of the phrase's entropy, in member order.
Result<std::vector<std::string>, Error> make_family_pieces(std::string_view phrase, uint8_t threshold,
                                                           uint8_t count);
// The English phrase the pieces rebuild.
Result<SecretText, Error> recover_phrase(std::span<const std::string> pieces);
using platform::bitcoin::slip39::combine_pieces;
using platform::bitcoin::slip39::describe_error;
using platform::bitcoin::slip39::word_list;

}  // namespace slip39
}  // namespace tallwick::wallet_core
