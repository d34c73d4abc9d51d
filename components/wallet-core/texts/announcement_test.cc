/*
 * Runs announcement records through verify from end to end: a key pair made from a constant seed
 * signs a Wire, object turns it into JSON, and check or kind_of gives the outcome. The tests start
 * from the valid record in base, alter it and compare the error kind or text. Seed and time are
 * constants, so results depend on neither the clock nor random data. Other tests try libsodium
 * against vectors from a file and pin the layout of signed_bytes.
 */
#include "components/wallet-core/texts/announcement.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::wallet_core::announcement {
namespace {

using nlohmann::ordered_json;
using K = AnnouncementError::Kind;
using common::Network;

constexpr uint64_t kNow = 1'800'000'000;

struct Keys {
  ByteArray<32> pk{};
  ByteArray<64> sk{};
  // libsodium's secret key is the seed followed by the public key, hence 64 bytes. A constructor
  // cannot use the ASSERT macros, so a failed start aborts the run.
  Keys() {
    if (sodium_init() < 0) std::abort();
    ByteArray<32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};
// Built on first use and then shared, so a signature made in one helper verifies under the key
// used in another.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Valid at kNow: issued 100 seconds before and expiring a day after. The empty signature tells
// object to make one.
Wire base() {
  return {"mainnet",    5, Level::Info, "Please update when you can", kNow - 100, kNow + 86'400,
          std::nullopt, ""};
}

// The result of signed_bytes is dereferenced unchecked, so w must keep within its length limits.
std::string sign(Wire w) {
  const Bytes m = *signed_bytes(w);
  ByteArray<64> sig{};
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), keys().sk.data());
  return hex::encode(sig);
}

// An empty signature is filled in here, after the caller's edits, so it covers them. One that is
// already set is copied as it stands, which lets a test pair changed fields with an old signature.
ordered_json object(const Wire& w) {
  ordered_json j;
  j["network"] = w.network;
  j["id"] = w.id;
  j["level"] = w.level == Level::Info ? "info" : w.level == Level::Important ? "important" : "critical";
  j["text"] = w.text;
  j["issued"] = w.issued;
  j["expires"] = w.expires;
  if (w.min_version) j["min_version"] = *w.min_version;
  j["signature"] = w.signature.empty() ? sign(w) : w.signature;
  return j;
}

Result<Announcement, AnnouncementError> check(const std::string& record, uint64_t now = kNow,
                                              Network net = Network::Mainnet) {
  return verify(as_bytes(record), keys().pk, net, now);
}

// Gives nullopt when the record is accepted, so one expected value can describe both success and a
// kind of error.
std::optional<K> kind_of(const Wire& w, uint64_t now = kNow, Network net = Network::Mainnet) {
  auto r = check(object(w).dump(), now, net);
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(Ed25519Vectors, Rfc8032AndDerivedRefusals) {
  std::ifstream f(std::string(TW_TESTDATA) + "/ed25519.json");
  const auto j = nlohmann::json::parse(f);
  for (const auto& c : j["cases"]) {
    const auto pk = *hex::decode(c["public_key"].get<std::string>());
    const auto msg = *hex::decode(c["message"].get<std::string>());
    const auto sig = *hex::decode(c["signature"].get<std::string>());
    // Calls libsodium directly, so a library build that is less strict shows up here on its own,
    // apart from the record code.
    const bool ok = crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
    // Cases of kind "ed25519" must verify, and those of another kind must be refused.
    EXPECT_EQ(ok, c["kind"] == "ed25519") << c["name"];
  }
}

TEST(Announcements, AValidRecordInBothForms) {
  const Wire w = base();
  const auto a = check(object(w).dump());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->text, w.text);
  EXPECT_EQ(a->network, Network::Mainnet);
  // Keys in another order, the signature in upper case, and the array form.
  auto j = object(w);
  std::string upper = j["signature"];
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ordered_json reordered;
  // ordered_json keeps insertion order, so adding the signature first puts it at the front of the
  // dumped record.
  reordered["signature"] = upper;
  for (auto& [k, v] : j.items())
    if (k != "signature") reordered[k] = v;
  EXPECT_TRUE(check(reordered.dump()));
  // An array has no keys to leave out, so null holds the place of min_version.
  ordered_json arr = ordered_json::array(
      {j["network"], j["id"], j["level"], j["text"], j["issued"], j["expires"], nullptr, j["signature"]});
  EXPECT_TRUE(check(arr.dump()));
  // Seven values remain and the signature is gone; the array form needs exactly eight.
  arr.erase(arr.size() - 1);
  EXPECT_EQ(check(arr.dump()).error().kind, K::BadFormat);
}

TEST(Announcements, FormatAndSize) {
  auto j = object(base());
  const std::string good = j.dump();
  // Padding with spaces to exactly 4,096 bytes still reads; one more is TooBig.
  std::string padded = good + std::string(kMaxRecordBytes - good.size(), ' ');
  EXPECT_TRUE(check(padded));
  EXPECT_EQ(check(padded + " ").error().text(), "the announcement is over 4096 bytes");
  // The brace would also be a format error, so TooBig shows that the size is tested before the
  // parse.
  EXPECT_EQ(check(padded + "{").error().kind, K::TooBig);

  // Replaces the closing brace with a second id of the same value: a repeated key is refused even
  // when both agree.
  const std::string dup = good.substr(0, good.size() - 1) + ",\"id\":5}";
  auto extra = j;
  extra["note"] = "x";
  auto missing = j;
  missing.erase("issued");
  auto float_id = j;
  // Dumped as 5.0, which is a whole number in value but not an integer in the JSON text.
  float_id["id"] = 5.0;
  auto negative = j;
  negative["id"] = -5;
  auto level = j;
  level["level"] = "urgent";
  auto short_sig = j;
  // Leaves 126 digits, which are valid hexadecimal but too few.
  short_sig["signature"] = std::string(j["signature"]).substr(2);
  auto bad_hex = j;
  // Keeps the length at 128, so only the digit check can refuse it.
  bad_hex["signature"] = "zz" + std::string(j["signature"]).substr(2);
  // This id is 2^64, one above the largest uint64_t. It is spliced into the text because a json
  // integer could not hold it.
  const std::string huge = good.substr(0, good.find("\"id\":")) + "\"id\":18446744073709551616" +
                           good.substr(good.find(",\"level\""));
  for (const std::string& r :
       {dup, extra.dump(), missing.dump(), float_id.dump(), negative.dump(), level.dump(), short_sig.dump(),
        bad_hex.dump(), huge, std::string("[1,2"), std::string("5")})
    EXPECT_EQ(check(r).error().text(), "the announcement is not in the expected format") << r;
}

TEST(Announcements, WireKeys) {
  EXPECT_EQ(*wire_field("network"), 0u);
  EXPECT_EQ(*wire_field("signature"), 7u);
  EXPECT_EQ(wire_field("note").error().kind, WireFieldError::Kind::UnknownField);
  EXPECT_EQ(wire_field("note").error().text(),
            "unknown field `note`, expected one of `network`, `id`, `level`, `text`, `issued`, `expires`, "
            "`min_version`, `signature`");
}

TEST(Announcements, SignatureCoversEveryField) {
  const Wire w = base();
  const std::string sig = sign(w);
  // Puts the signature of the unedited record on an edited copy, so an edit to a signed field must
  // end in BadSignature.
  auto changed = [&](auto edit) {
    Wire x = w;
    edit(x);
    x.signature = sig;
    return kind_of(x);
  };
  // A version is set along with the level so that the record still meets the field rules and the
  // signature is the only thing wrong.
  EXPECT_EQ(changed([](Wire& x) {
              x.level = Level::Important;
              x.min_version = "1.2.3";
            }),
            K::BadSignature);
  EXPECT_EQ(changed([](Wire& x) { x.text[0] = 'p'; }), K::BadSignature);
  EXPECT_EQ(changed([](Wire& x) { x.id = 6; }), K::BadSignature);
  EXPECT_EQ(changed([](Wire& x) { x.expires += 1; }), K::BadSignature);
  // The control case: with no edit the same signature passes, so the refusals above come from the
  // edits.
  EXPECT_EQ(changed([](Wire&) {}), std::nullopt);
  // Another key.
  Wire other = w;
  other.signature = sig;
  ByteArray<32> pk2 = keys().pk;
  pk2[0] ^= 1;
  EXPECT_FALSE(verify(as_bytes(object(other).dump()), pk2, Network::Mainnet, kNow));
}

TEST(Announcements, StrictEd25519) {
  const Wire w = base();
  const Bytes m = *signed_bytes(w);
  auto with_sig = [&](ByteView sig, const ByteArray<32>& pk) {
    Wire x = w;
    x.signature = hex::encode(sig);
    return verify(as_bytes(object(x).dump()), pk, Network::Mainnet, kNow);
  };
  Bytes sig = *hex::decode(sign(w));
  ASSERT_TRUE(with_sig(sig, keys().pk));
  // S + L: the same point equation, but S not reduced.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature in little-endian order, so L is added from byte 32
  // upwards with a carry: a sum of 0x1f3 stores 0xf3 and passes on 1. S is below L, so the total
  // still fits in 32 bytes.
  Bytes high = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += high[32 + i] + kL[i];
    high[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_EQ(with_sig(high, keys().pk).error().kind, K::BadSignature);
  // The identity as key and as R with S = 0 satisfies the lax equation for any message.
  ByteArray<32> identity{};
  identity[0] = 1;
  // R is the encoding of the identity, a 1 followed by zeros, and S stays zero.
  Bytes small(64, 0);
  small[0] = 1;
  EXPECT_EQ(with_sig(small, identity).error().kind, K::BadSignature);
  EXPECT_EQ(with_sig(small, keys().pk).error().kind, K::BadSignature);
}

TEST(Announcements, FieldChecksAndTimes) {
  auto edit = [](auto f) {
    Wire x = base();
    f(x);
    return x;
  };
  const uint64_t t = kNow;
  const struct {
    Wire w;
    std::optional<K> want;
    uint64_t now = kNow;
  } cases[] = {
      {edit([](Wire& x) { x.network = "moonnet"; }), K::UnknownNetwork},
      {edit([](Wire& x) { x.network = "testnet"; }), K::WrongNetwork},
      {edit([](Wire& x) { x.id = 0; }), K::BadId},
      {edit([&](Wire& x) {
         x.issued = t - 10;
         x.expires = t - 10 + kMaxLifetime;
       }),
       std::nullopt},
      {edit([&](Wire& x) {
         // One second more than the case above, so the span is kMaxLifetime + 1.
         x.issued = t - 10;
         x.expires = t - 9 + kMaxLifetime;
       }),
       K::BadLifetime},
      {edit([&](Wire& x) {
         x.issued = t;
         x.expires = t;
       }),
       K::BadLifetime},
      {edit([&](Wire& x) {
         // Exactly one day ahead is the last date accepted; the next case adds one second.
         x.issued = t + kClockSkew;
         x.expires = t + 2 * kClockSkew;
       }),
       std::nullopt},
      {edit([&](Wire& x) {
         x.issued = t + kClockSkew + 1;
         // Keeps the lifetime valid, since BadLifetime would otherwise be reported before the
         // clock is looked at.
         x.expires = t + 3 * kClockSkew;
       }),
       K::FromFuture},
      {edit([&](Wire& x) { x.expires = t; }), K::Expired},
      {edit([&](Wire& x) { x.expires = t + 1; }), std::nullopt},
      {edit([](Wire& x) { x.level = Level::Critical; }), K::NeedsMinVersion},
      {edit([](Wire& x) {
         // Five digits is the longest part allowed; "1.2.123456" below has six.
         x.level = Level::Critical;
         x.min_version = "1.12.99999";
       }),
       std::nullopt},
      {edit([](Wire& x) { x.min_version = "1.2"; }), K::BadMinVersion},
      {edit([](Wire& x) { x.min_version = "1.2.3.4"; }), K::BadMinVersion},
      {edit([](Wire& x) { x.min_version = "1.2a.3"; }), K::BadMinVersion},
      {edit([](Wire& x) { x.min_version = "1.2.123456"; }), K::BadMinVersion},
      {edit([](Wire& x) { x.min_version = "1..3"; }), K::BadMinVersion},
      {edit([](Wire& x) { x.text = "get it at www.example.org"; }), K::BadText},
      {edit([](Wire& x) { x.text = " "; }), K::BadText},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.w, c.now), c.want) << object(c.w).dump();

  EXPECT_EQ(check(object(edit([](Wire& x) { x.text = "get it at www.example.org"; })).dump()).error().text(),
            "the text looks like it holds a link");
  EXPECT_EQ(check(object(edit([](Wire& x) { x.network = "moonnet"; })).dump()).error().text(),
            "unknown network `moonnet`");
  // The signature is checked before the network.
  Wire foreign = edit([](Wire& x) { x.network = "testnet"; });
  // This record is for another network and carries a signature made over different bytes, so the
  // error tells which check ran first.
  foreign.signature = sign(base());
  EXPECT_EQ(kind_of(foreign), K::BadSignature);
}

TEST(Announcements, SignedBytesLayoutAndLimits) {
  Wire w = base();
  w.min_version = "1.2.3";
  const Bytes b = *signed_bytes(w);
  // 07 is the length of "mainnet", followed by id 5 in eight bytes and 00 for the info level.
  const std::string expect_hex = hex::encode(as_bytes("TLWK/announcement/v1")) + "07" +
                                 hex::encode(as_bytes("mainnet")) + "0000000000000005" + "00";
  EXPECT_EQ(hex::encode(b).substr(0, expect_hex.size()), expect_hex);
  // In order: tag, network length, network, id, level, issued, expires, version length, version,
  // text length and text.
  EXPECT_EQ(b.size(), 20 + 1 + 7 + 8 + 1 + 8 + 8 + 1 + 5 + 2 + w.text.size());
  // The first length that two bytes cannot state; the 256 below is the same for one byte.
  w.text = std::string(65536, 'a');
  EXPECT_EQ(signed_bytes(w).error().text(), "the text is too long");
  w.text = "x";
  w.network = std::string(256, 'n');
  EXPECT_EQ(signed_bytes(w).error().kind, K::BadFormat);
}

}  // namespace
}  // namespace tallwick::wallet_core::announcement
