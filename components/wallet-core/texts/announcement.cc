/*
 * Turns a JSON record into a checked Announcement, or into an error with text to show. In verify,
 * read_wire gives the fields, signed_bytes rebuilds the byte string the signature covers, and only
 * once the signature holds does check_fields judge what the fields say, with the network and clock
 * comparisons last. A signer has to build the same bytes, so the layout in signed_bytes is a
 * contract: changing it makes existing signatures fail. Nothing is kept between calls apart from
 * the one-time start of libsodium.
 */
#include "components/wallet-core/texts/announcement.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "components/common/json.h"

#include "components/wallet-core/texts/screen.h"

namespace tallwick::wallet_core {

std::string AnnouncementError::text() const {
  switch (kind) {
    case Kind::TooBig:
      return "the announcement is over " + std::to_string(announcement::kMaxRecordBytes) + " bytes";
    case Kind::BadFormat:
      return "the announcement is not in the expected format";
    case Kind::BadSignature:
      return "the signature does not check out";
    case Kind::WrongNetwork:
      return "the announcement is for another network";
    case Kind::UnknownNetwork:
      return "unknown network `" + detail + "`";
    case Kind::Expired:
      return "the announcement has expired";
    case Kind::FromFuture:
      return "the announcement is dated in the future";
    case Kind::BadLifetime:
      return "an announcement must expire after it is issued, and within 180 days";
    case Kind::BadId:
      return "the id must be 1 or more";
    case Kind::BadMinVersion:
      return "min_version must look like 1.2.3";
    case Kind::NeedsMinVersion:
      return "important and critical announcements need a min_version";
    case Kind::BadText:
      return "the text " + detail;
  }
  // Reached only when kind holds a value outside the enum. With no default in the switch, a
  // compiler can warn about a kind that has no text here.
  return {};
}

namespace announcement {

namespace {

using K = AnnouncementError::Kind;
Unexpected<AnnouncementError> fail(K k, std::string detail = {}) {
  return Unexpected<AnnouncementError>(AnnouncementError{k, std::move(detail)});
}

// The record's keys in field order; no other key is part of a record.
constexpr std::array<std::string_view, 8> kKeys = {"network", "id",      "level",       "text",
                                                   "issued",  "expires", "min_version", "signature"};

std::optional<Level> level_of(std::string_view s) {
  if (s == "info") return Level::Info;
  if (s == "important") return Level::Important;
  if (s == "critical") return Level::Critical;
  return std::nullopt;
}

// Appends the low `bytes` bytes of v, most significant first: put_be(out, 300, 2) pushes 0x01,
// then 0x2c. Higher bytes are dropped silently, so v has to fit.
void put_be(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One to five ASCII digits, so at most 99999. Leading zeros pass.
bool version_part(std::string_view p) {
  return !p.empty() && p.size() <= 5 &&
         std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The break skips the loop's increment, so parts ends as the number of dots: 2 for "1.2.3", hence
// the + 1. An empty piece, as in "1..3" or after a trailing dot, fails in version_part.
bool version_shaped(std::string_view v) {
  std::size_t parts = 0;
  for (std::size_t s = 0;; ++parts) {
    const auto dot = v.find('.', s);
    if (!version_part(v.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s)))
      return false;
    if (dot == std::string_view::npos) break;
    s = dot + 1;
  }
  return parts + 1 == 3;
}

// The signature must hold 64 bytes, because libsodium takes it as a bare pointer with no length;
// verify checks this first.
bool verify_strict(ByteView message, ByteView signature, const ByteArray<32>& key) {
  // The static is set once, even when threads meet here. sodium_init gives 1 if the library was
  // already started, so only a negative value is a failure, and after one no signature is
  // accepted.
  static const bool ready = sodium_init() >= 0;
  // libsodium refuses a non-canonical S and small-order R or key.
  return ready &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::string WireFieldError::text() const {
  std::string why = "unknown field `" + key + "`, expected one of ";
  for (std::size_t i = 0; i < kKeys.size(); ++i) why += (i ? ", `" : "`") + std::string(kKeys[i]) + "`";
  return why;
}

Result<std::size_t, WireFieldError> wire_field(std::string_view key) {
  const auto it = std::find(kKeys.begin(), kKeys.end(), key);
  if (it != kKeys.end()) return static_cast<std::size_t>(it - kKeys.begin());
  return tallwick::fail(WireFieldError{WireFieldError::Kind::UnknownField, std::string(key)});
}

Result<Wire, AnnouncementError> read_wire(std::string_view text) {
  namespace json = common::json;
  const auto doc = json::parse(text);
  if (!doc) return fail(K::BadFormat);
  // An unknown key is refused, not ignored: signed_bytes would leave it out, so it would travel
  // with the record unsigned.
  for (const auto& [key, _] : doc->members())
    if (!wire_field(key)) return fail(K::BadFormat);
  // min_version may be left out of an object; an array gives all eight.
  const auto f = json::fields(
      *doc, "Wire", {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6], kKeys[7]}, 6);
  // With six required fields, the signature could be missing as well as min_version, so it is
  // tested here before it is dereferenced below.
  if (!f || !(*f)[7] || (doc->type() == json::Value::Type::Array && doc->items().size() != 8))
    return fail(K::BadFormat);
  const auto network = json::as_string(*(*f)[0]);
  const auto id = json::as_u64(*(*f)[1]);
  const auto level = json::as_string(*(*f)[2]);
  const auto body = json::as_string(*(*f)[3]);
  const auto issued = json::as_u64(*(*f)[4]);
  const auto expires = json::as_u64(*(*f)[5]);
  const json::Value* mv = (*f)[6];
  const auto signature = json::as_string(*(*f)[7]);
  if (!network || !id || !level || !body || !issued || !expires || !signature) return fail(K::BadFormat);
  const auto lv = level_of(*level);
  if (!lv) return fail(K::BadFormat);
  Wire w{*network, *id, *lv, *body, *issued, *expires, std::nullopt, *signature};
  // An explicit null means no version, the same as a missing key. This is how the array form
  // leaves it out.
  if (mv && !mv->is_null()) {
    auto m = json::as_string(*mv);
    if (!m) return fail(K::BadFormat);
    w.min_version = std::move(*m);
  }
  return w;
}

// Lengths go in front of the variable parts so that neighbours cannot run together: without them
// "ab" then "c" would give the same bytes as "a" then "bc". Numbers are big-endian, and the text
// comes last with a two-byte length.
Result<Bytes, AnnouncementError> signed_bytes(const Wire& w) {
  // One length byte can state at most 255; a longer name would wrap, and the prefix would no
  // longer match the bytes after it.
  if (w.network.size() > 255) return fail(K::BadFormat);
  if (w.min_version && w.min_version->size() > 255) return fail(K::BadMinVersion);
  // Two length bytes reach 65535. Records read by verify are capped far below that, so this limit
  // matters to callers that fill a Wire themselves.
  if (w.text.size() > 65535) return fail(K::BadText, "is too long");
  Bytes out(kDomainTag.begin(), kDomainTag.end());
  out.push_back(static_cast<uint8_t>(w.network.size()));
  out.insert(out.end(), w.network.begin(), w.network.end());
  put_be(out, w.id, 8);
  // The enum's number is what gets signed, so renumbering Level would break signatures already
  // made.
  out.push_back(static_cast<uint8_t>(w.level));
  put_be(out, w.issued, 8);
  put_be(out, w.expires, 8);
  // A missing version and an empty one both give a single zero byte here; check_fields later
  // refuses the empty one.
  const std::string mv = w.min_version.value_or("");
  out.push_back(static_cast<uint8_t>(mv.size()));
  out.insert(out.end(), mv.begin(), mv.end());
  put_be(out, w.text.size(), 2);
  out.insert(out.end(), w.text.begin(), w.text.end());
  return out;
}

Result<common::Network, AnnouncementError> check_fields(const Wire& w) {
  const auto network = common::network::from_name(w.network);
  if (!network) return fail(K::UnknownNetwork, w.network);
  if (w.id == 0) return fail(K::BadId);
  // The order matters: with expires below issued, the unsigned subtraction would wrap. Equal times
  // are refused, while a span of exactly kMaxLifetime, 15,552,000 seconds or 180 days, is
  // accepted.
  if (w.expires <= w.issued || w.expires - w.issued > kMaxLifetime) return fail(K::BadLifetime);
  if (w.min_version && !version_shaped(*w.min_version)) return fail(K::BadMinVersion);
  if (!w.min_version && w.level != Level::Info) return fail(K::NeedsMinVersion);
  if (const auto reason = link::check_text(w.text))
    return fail(K::BadText, std::string(link::phrase(*reason)));
  return *network;
}

Result<Announcement, AnnouncementError> verify(ByteView record, const ByteArray<32>& public_key,
                                               common::Network network, uint64_t now) {
  // Tested before parsing, so the size of the input bounds the work done on an unverified record.
  if (record.size() > kMaxRecordBytes) return fail(K::TooBig);
  auto w = read_wire(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  if (!w) return Unexpected<AnnouncementError>(w.error());
  // Both the 128 digits and the 64 decoded bytes are required before verify_strict passes the
  // pointer on.
  const auto sig = w->signature.size() == 128 ? hex::decode(w->signature) : std::nullopt;
  if (!sig || sig->size() != 64) return fail(K::BadFormat);
  auto message = signed_bytes(*w);
  if (!message) return Unexpected<AnnouncementError>(message.error());
  if (!verify_strict(*message, *sig, public_key)) return fail(K::BadSignature);
  auto own = check_fields(*w);
  if (!own) return Unexpected<AnnouncementError>(own.error());
  if (*own != network) return fail(K::WrongNetwork);
  // The first comparison keeps the subtraction from wrapping for records issued in the past. A
  // date up to kClockSkew (one day) ahead passes, which allows for a local clock that runs behind.
  if (w->issued > now && w->issued - now > kClockSkew) return fail(K::FromFuture);
  // The end is exclusive: a record is already expired in the second named by expires.
  if (now >= w->expires) return fail(K::Expired);
  return Announcement{
      *own, w->id, w->level, std::move(w->text), w->issued, w->expires, std::move(w->min_version)};
}

}  // namespace announcement
}  // namespace tallwick::wallet_core
