// Recovery phrases typed by the user, and the answers to the backup quiz:
// the first input bytes are the random source that picks the positions,
// the rest is the typed phrase; the quiz then takes the phrase's own words
// (which must pass, in any case and with blanks) and the typed words
// themselves as answers.
#include <cctype>
#include <string>
#include <vector>

#include "apps/wallet/app-core/recovery.h"
#include "components/wallet-core/texts/phrase.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::size_t next = 0;
  const app_core::recovery::RandomByte random = [&]() -> Result<uint8_t, std::string> {
    if (next >= 4) return fail(std::string("out of bytes"));
    return data[next++];
  };
  const std::string_view typed(reinterpret_cast<const char*>(data + 4), size - 4);
  auto phrase = wallet::phrase_from_words(typed);
  if (!phrase) {
    check(!phrase.error().text().empty());
    return 0;
  }
  const auto words = wallet::phrase_words(phrase->str());
  check(words.size() == 12 || words.size() == 24);
  check(wallet::phrase_word_count(phrase->str()) == words.size());
  auto again = wallet::phrase_from_words(phrase->str());
  check(again && again->str() == phrase->str());

  auto positions = app_core::recovery::pick_positions(words.size(), random);
  if (!positions) return 0;  // the four random bytes ran out before three distinct positions
  check(positions->size() == 3);
  std::vector<QuizAnswer> right, typed_answers;
  std::size_t t = 0;
  std::vector<std::string> typed_words;
  for (std::size_t i = 0; i < typed.size();) {
    while (i < typed.size() && std::isspace(static_cast<unsigned char>(typed[i]))) ++i;
    std::size_t j = i;
    while (j < typed.size() && !std::isspace(static_cast<unsigned char>(typed[j]))) ++j;
    if (j > i) typed_words.emplace_back(typed.substr(i, j - i));
    i = j;
  }
  for (std::size_t p : *positions) {
    check(p < words.size());
    std::string w = " " + words[p] + "\t";
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    right.push_back({p, w});
    typed_answers.push_back({p, t < typed_words.size() ? typed_words[t++] : std::string()});
  }
  check(wallet::check_quiz_answers(phrase->str(), right));
  (void)wallet::check_quiz_answers(phrase->str(), typed_answers);
  right.push_back({words.size(), words[0]});
  check(!wallet::check_quiz_answers(phrase->str(), right));
  return 0;
}
