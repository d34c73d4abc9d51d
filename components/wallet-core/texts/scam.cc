/*
 * Looks through a payment note for signs of a scam and returns at most one warning, the most
 * serious. The note is lower-cased and decoded once, and the checks then run in the order of the
 * ScamWarning values, so the first match wins. Secrets are searched for as parts of the text,
 * while phone and scam words must match whole words. The phone check also depends on the word
 * list, since a word such as "call" makes a shorter clue enough. The note itself is only read.
 */
#include "components/wallet-core/texts/scam.h"

#include <algorithm>
#include <string>
#include <vector>

#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core::scam {

using unicode::is_alnum;

namespace {

// Entries must be lower case with single spaces, because they are compared with text brought into
// that form. They match inside longer words, so "password" also finds "passwords" and "12 word"
// finds "12 words".
constexpr std::u32string_view kSecretPhrases[] = {
    U"recovery phrase", U"recovery words", U"seed phrase", U"seed words", U"secret words",
    U"secret phrase",   U"private key",    U"mnemonic",    U"password",   U"passphrase",
    U"12 word",         U"24 word",        U"twelve word"};
constexpr std::u32string_view kPhoneWords[] = {U"call",     U"phone",  U"tel",     U"text", U"whatsapp",
                                               U"telegram", U"signal", U"contact", U"ring"};
constexpr std::u32string_view kScamWords[] = {
    U"refund", U"support",   U"helpdesk", U"verify",       U"verification", U"validate",
    U"urgent", U"suspended", U"locked",   U"compensation", U"airdrop",      U"giveaway",
    U"double", U"unlock",    U"restore",  U"sync",         U"claim"};

bool contains(std::u32string_view hay, std::u32string_view needle) {
  return hay.find(needle) != std::u32string_view::npos;
}

// Compares whole words exactly: "unlock" is found in "Unlock!" but not in "unlocking".
template <std::size_t N>
bool any_in(const std::vector<std::u32string>& words, const std::u32string_view (&list)[N]) {
  return std::any_of(words.begin(), words.end(), [&](const std::u32string& w) {
    return std::find(std::begin(list), std::end(list), w) != std::end(list);
  });
}

// Taken by value because hyphens and underscores are overwritten with spaces. Splitting and
// rejoining then leaves one space between words, so "Seed-Phrase", "seed_phrase" and a pair held
// apart by a no-break space all meet the same entry.
bool mentions_secrets(std::u32string l) {
  std::replace(l.begin(), l.end(), U'-', U' ');
  std::replace(l.begin(), l.end(), U'_', U' ');
  std::u32string n;
  for (const auto& piece : unicode::split_space(l)) {
    if (!n.empty()) n.push_back(U' ');
    n += piece;
  }
  return std::any_of(std::begin(kSecretPhrases), std::end(kSecretPhrases),
                     [&](std::u32string_view p) { return contains(n, p); });
}

// Finds names such as shop.example by a dot with a letter somewhere before it and two ASCII
// letters right after it. "3.5kg" fails on the first condition and "x.y" on the second, while
// "Mr.Smith" does match.
bool has_web_name(std::u32string_view l) {
  for (const auto& word : unicode::split_space(l)) {
    // Outer punctuation is stripped so that the full stop in "e.g." or a closing bracket does not
    // count as part of the name.
    std::u32string_view w = word;
    while (!w.empty() && !is_alnum(w.front())) w.remove_prefix(1);
    while (!w.empty() && !is_alnum(w.back())) w.remove_suffix(1);
    // The search can start at 1 because w now begins with a letter or digit, or is empty and
    // yields nothing.
    for (std::size_t dot = w.find(U'.', 1); dot != std::u32string_view::npos; dot = w.find(U'.', dot + 1)) {
      const auto before = w.substr(0, dot);
      const auto after = w.substr(dot + 1);
      if (std::any_of(before.begin(), before.end(), unicode::is_ascii_letter) && after.size() >= 2 &&
          unicode::is_ascii_letter(after[0]) && unicode::is_ascii_letter(after[1]))
        return true;
    }
  }
  return false;
}

std::vector<std::u32string> whole_words(std::u32string_view l) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : l) {
    if (is_alnum(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The character before position i for a digit run: "(" and white space are
// looked past; the start of the note counts as a space.
char32_t before_run(std::u32string_view l, std::size_t i) {
  while (i > 0) {
    const char32_t c = l[i - 1];
    if (c != U'(' && !unicode::is_space(c)) return c;
    --i;
  }
  return U' ';
}

// Needs seven digits in one run, plus either a + before the run or a phone word anywhere in the
// note. "call 555 1234" qualifies; "order 1234 5678" has eight digits but neither clue.
bool has_phone_number(std::u32string_view l, bool phone_word) {
  unsigned count = 0;
  bool after_plus = false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    const char32_t c = l[i];
    if (unicode::is_ascii_digit(c)) {
      // The + is looked for only at the first digit of a run, so one in the middle does not count.
      if (count == 0) after_plus = before_run(l, i) == U'+';
      ++count;
      if (count > 6) {
        if (after_plus || phone_word) return true;
        after_plus = false;
      }
    } else if (c != U'(' && c != U')' && c != U'+' && c != U'-' && c != U'.' && c != U' ') {
      // Brackets, +, hyphens, dots and plain spaces keep a run going, while other characters end
      // it. A tab or a slash therefore splits "555/1234" into two short runs.
      count = 0;
    }
  }
  return false;
}

}  // namespace

std::optional<ScamWarning> find_warnings(std::string_view note) {
  const std::u32string l = unicode::decode(unicode::lower(note));
  if (mentions_secrets(l)) return ScamWarning::RecoveryWords;
  if (contains(l, U"://") || contains(l, U"www.")) return ScamWarning::WebLink;
  if (has_web_name(l)) return ScamWarning::WebLink;
  const auto words = whole_words(l);
  // A phone word only lowers the bar for digits; without a long enough run it raises no warning.
  if (has_phone_number(l, any_in(words, kPhoneWords))) return ScamWarning::PhoneNumber;
  if (any_in(words, kScamWords)) return ScamWarning::ScamWords;
  return std::nullopt;
}

std::string_view warning_text(ScamWarning w) {
  switch (w) {
    case ScamWarning::RecoveryWords:
      return "This note mentions your recovery words, keys or password. Tallwick never asks for them, and no "
             "one "
             "else should either: anyone who has them can take your money.";
    case ScamWarning::WebLink:
      return "This note has a web link. Scammers send links that look like help or a refund. Don't open it "
             "to "
             "\"fix\" anything about your wallet.";
    case ScamWarning::PhoneNumber:
      return "This note gives a phone number. Tallwick has no phone support, and scammers ask people to call "
             "them.";
    case ScamWarning::ScamWords:
      return "This note uses words scammers use (a refund, support, verifying, a deadline). Don't pay "
             "because a "
             "note tells you to: check with the person another way.";
  }
  return {};
}

}  // namespace tallwick::wallet_core::scam
