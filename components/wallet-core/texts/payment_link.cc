/*
 * Writes and reads "tallwick:" links made of an address and an optional amount and message. Both
 * directions pass the address through canonical_address, so a link or a parsed result holds it in
 * one spelling for the expected network. Reading checks the link as a whole first, then the
 * address, then each query setting in turn, and stops at the first error. Every failure is
 * returned as a LinkError, whose text() gives the sentence to show.
 */
#include "components/wallet-core/texts/payment_link.h"

#include <algorithm>
#include <set>

#include "components/common/address.h"
#include "components/common/amount.h"
#include "components/common/utf8.h"
#include "components/wallet-core/texts/screen.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core {

std::string LinkError::text() const {
  switch (kind) {
    case Kind::NotALink:
      return "this is not a Tallwick payment link";
    case Kind::TooLong:
      return "this payment link is too long";
    case Kind::BadAddress:
      return "the address in this payment link is not valid";
    case Kind::OtherNetwork:
      return "this payment link is for a different Tallwick network";
    case Kind::BadAmount:
      return "the amount in this payment link is not valid";
    case Kind::NoteTooLong:
      return "the note in this payment link is longer than 80 characters";
    case Kind::Malformed:
      return "this payment link is damaged (bad % encoding, or a `#`)";
    case Kind::Repeated:
      return "this payment link gives the same setting more than once";
    case Kind::Unsupported:
      return "this payment link needs a feature this wallet does not have";
  }
  return {};
}

namespace link {

namespace {

using K = LinkError::Kind;
Unexpected<LinkError> fail(K k) { return Unexpected<LinkError>(LinkError{k}); }

constexpr std::string_view kScheme = "tallwick:";

std::string_view trim_link(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

bool starts_with_scheme(std::string_view s) {
  // 9 is the length of kScheme; the two must change together.
  return s.size() >= kScheme.size() && ascii_lower(s.substr(0, 9)) == kScheme;
}

// Counts decoded characters, not bytes, so an accented letter in a note counts once.
std::size_t chars(std::string_view s) { return unicode::decode(s).size(); }

// Decodes the address and encodes it again, so different accepted spellings give the same text. A
// wrong network has its own error; other decoding failures count as a bad address.
Result<std::string, LinkError> canonical_address(std::string_view prefix, std::string_view text) {
  auto lock = common::address::decode(text, prefix);
  if (!lock)
    return fail(lock.error().kind == common::address::AddressError::Kind::WrongNetwork ? K::OtherNetwork
                                                                                       : K::BadAddress);
  auto again = common::address::encode(prefix, *lock);
  if (!again) return fail(K::BadAddress);
  return *again;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a space becomes %20 and é becomes %C3%A9. The unsigned type matters: a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits, optionally "." and one to eight digits.
bool amount_shaped(std::string_view v) {
  // "1" and "1.5" pass; "1.", ".5" and "1.123456789" don't, since both sides need digits and the
  // fraction at most eight.
  const auto dot = v.find('.');
  const auto whole = v.substr(0, dot);
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole)) return false;
  if (dot == std::string_view::npos) return true;
  const auto frac = v.substr(dot + 1);
  return frac.size() <= 8 && digits(frac);
}

}  // namespace

Result<std::string, LinkError> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an A.
    if (i + 2 >= text.size()) return fail(K::Malformed);
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail(K::Malformed);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the finished text, because a character may be spread over several escapes and only
  // be complete once all are decoded.
  if (!common::utf8::valid(as_bytes(out))) return fail(K::Malformed);
  return out;
}

// Looks at the scheme alone; the rest of the link may still be refused by read_payment_link.
bool is_payment_link(std::string_view text) { return starts_with_scheme(trim_link(text)); }

Result<std::string, LinkError> make_payment_link(std::string_view prefix, std::string_view address,
                                                 std::optional<uint64_t> amount,
                                                 std::optional<std::string_view> note) {
  auto canonical = canonical_address(prefix, unicode::trim(address));
  if (!canonical) return Unexpected<LinkError>(canonical.error());
  std::string params;
  if (amount) {
    // An amount that is given must be from 1 to the parser's maximum. Leaving it out is different
    // from zero and just omits the setting.
    if (*amount == 0 || *amount > common::amount::kMaxParsedUnits) return fail(K::BadAmount);
    params = "amount=" + common::amount::format_units(*amount);
  }
  if (note) {
    const std::string trimmed = unicode::trim(*note);
    if (!trimmed.empty()) {
      // The note is counted before encoding, but the link limit below counts the encoded form,
      // where one four-byte character takes 12.
      if (chars(trimmed) > kMaxNoteLength) return fail(K::NoteTooLong);
      params += (params.empty() ? "" : "&") + ("message=" + percent_encode(trimmed));
    }
  }
  std::string out = std::string(kScheme) + *canonical;
  if (!params.empty()) out += "?" + params;
  if (chars(out) > kMaxLinkLength) return fail(K::TooLong);
  return out;
}

Result<PaymentLink, LinkError> read_payment_link(std::string_view prefix, std::string_view text) {
  text = trim_link(text);
  // Comes before the other checks, so the rest of the work is on text of limited length.
  if (chars(text) > kMaxLinkLength) return fail(K::TooLong);
  if (!starts_with_scheme(text)) return fail(K::NotALink);
  // Refused anywhere in the link, even in the message; a note has to carry it as %23, which
  // percent_encode does.
  if (text.find('#') != std::string_view::npos) return fail(K::Malformed);
  const std::string_view rest = text.substr(kScheme.size());
  const auto q = rest.find('?');
  const std::string_view addr = rest.substr(0, q);
  const bool upper = std::any_of(addr.begin(), addr.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::any_of(addr.begin(), addr.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // The address may be all upper or all lower case, but not a mix. This has to be tested before
  // lowering, which would hide the mix.
  if (upper && lower) return fail(K::BadAddress);
  auto canonical = canonical_address(prefix, ascii_lower(addr));
  if (!canonical) return Unexpected<LinkError>(canonical.error());

  PaymentLink link{*canonical, std::nullopt, std::nullopt};
  if (q == std::string_view::npos) return link;
  std::set<std::string> seen;
  std::string_view query = rest.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Only the first "=" splits, so a value may contain more of them; a piece without one has an
    // empty value.
    const auto eq = piece.find('=');
    // Names are decoded and lowered before they are compared, so "%61mount" and "Amount" both mean
    // amount and can't slip past the repeat check.
    auto name = percent_decode(piece.substr(0, eq));
    if (!name) return Unexpected<LinkError>(name.error());
    const std::string key = ascii_lower(*name);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Pieces with an empty name, as in "a=1&&b=2" or after a final "&", are skipped.
    if (!key.empty()) {
      // Applies to unknown names too, so any setting given twice is refused even if it would be
      // ignored.
      if (!seen.insert(key).second) return fail(K::Repeated);
      if (key == "amount") {
        auto v = percent_decode(value);
        if (!v) return Unexpected<LinkError>(v.error());
        // The shape test runs before parse_units, so a sign, a space or an empty value never gets
        // that far.
        const auto units = amount_shaped(*v) ? common::amount::parse_units(*v) : std::nullopt;
        if (!units || *units == 0) return fail(K::BadAmount);
        link.amount = *units;
      } else if (key == "message") {
        auto v = percent_decode(value);
        if (!v) return Unexpected<LinkError>(v.error());
        // Counts the note as it was sent, with surrounding spaces, before trimming and cleaning.
        if (chars(*v) > kMaxNoteLength) return fail(K::NoteTooLong);
        // Trimmed again after cleaning in case that leaves spaces at the ends; a note with nothing
        // left counts as absent.
        std::string note = unicode::trim(clean_display_text(unicode::trim(*v)));
        if (!note.empty())
          link.note = std::move(note);
        else
          link.note.reset();
      } else if (key.starts_with("req-")) {
        // A name starting with "req-" marks a setting the reader must understand, so the whole
        // link is refused. Other unknown names are ignored.
        return fail(K::Unsupported);
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return link;
}

}  // namespace link
}  // namespace tallwick::wallet_core
