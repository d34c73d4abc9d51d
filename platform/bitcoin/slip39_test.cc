/*
 * Checks SLIP-39 from two sides: published vectors must recover their expected secrets, and
 * freshly made shares must combine back into what was split. The vector tests parse words into
 * shares and then combine them with a passphrase, while the family tests pass only texts between
 * make_family_shares and combine_pieces. Lower-level tests call the cipher, the interpolation and
 * the digest check directly. Many refusals are compared by their exact text, so rewording an error
 * message breaks tests here.
 */
#include "platform/bitcoin/slip39.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::platform::bitcoin::slip39 {
namespace {

using nlohmann::json;
using K = Error::Kind;

// SLIP-0039 published vectors; see "source" in the file.
const json& vectors() {
  // Parsed on first use and then shared by the tests. A missing file leaves the stream empty, so
  // the parse throws instead of yielding a set with no cases.
  static const json j = [] {
    std::ifstream f(std::string(TW_TESTDATA) + "/slip39.json");
    return json::parse(f);
  }();
  return j;
}

// Appends the first four bytes of a double SHA-256 of the payload, then rewrites the whole byte
// string in base 58.
std::string base58check(ByteView payload) {
  Bytes data(payload.begin(), payload.end());
  uint8_t h1[32], h2[32];
  SHA256(data.data(), data.size(), h1);
  SHA256(h1, 32, h2);
  data.insert(data.end(), h2, h2 + 4);
  static const char* kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<uint8_t> digits;  // base 58, least significant first
  for (uint8_t byte : data) {
    // Multiplies the number so far by 256 and adds the byte. For bytes 1, 0: the first leaves
    // digits {1}; the second carries 256, which stores 24 and pushes 4, and 4 * 58 + 24 is 256.
    unsigned carry = byte;
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes add no digits to the number, so they are written as one '1' apiece to keep
  // the length recoverable.
  for (std::size_t i = 0; i < data.size() && data[i] == 0; ++i) out.push_back('1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// The BIP-32 master key (mainnet xprv) of a seed.
std::string master_xprv(ByteView seed) {
  uint8_t i[64];
  unsigned len = 0;
  HMAC(EVP_sha512(), "Bitcoin seed", 12, seed.data(), seed.size(), i, &len);
  // Version, depth, parent fingerprint and child number: 13 bytes, zero after the version because
  // a master key has no parent. The chain code, from the right half of the HMAC, goes in before
  // the key.
  Bytes x = {0x04, 0x88, 0xAD, 0xE4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  x.insert(x.end(), i + 32, i + 64);
  // Pads the 32-byte private key to the 33-byte key field, giving 78 bytes in all.
  x.push_back(0);
  x.insert(x.end(), i, i + 32);
  return base58check(x);
}

// Stops at the first text that does not parse and returns its error. The default limit of 15 is
// the highest exponent a share can have, so no vector is refused for its work factor.
Result<Secret, Error> combine_texts(const std::vector<std::string>& texts, std::string_view passphrase,
                                    uint8_t max_exponent = 15) {
  std::vector<Share> shares;
  for (const auto& t : texts) {
    auto s = Share::from_words(t);
    if (!s) return Unexpected<Error>(s.error());
    shares.push_back(std::move(*s));
  }
  return combine_shares(shares, passphrase, max_exponent);
}

TEST(Slip39Vectors, ValidSetsRecoverSecretAndMasterKeyInvalidSetsFail) {
  int valid = 0, invalid = 0;
  for (const auto& c : vectors()["cases"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    const auto mnemonics = c["mnemonics"].get<std::vector<std::string>>();
    auto secret = combine_texts(mnemonics, c["passphrase"].get<std::string>());
    if (c["kind"] == "valid") {
      ++valid;
      // Must stop the test on failure, since the lines below dereference the result.
      ASSERT_TRUE(secret) << secret.error().text();
      EXPECT_EQ(hex::encode(*secret), c["master_secret"].get<std::string>());
      EXPECT_EQ(master_xprv(*secret), c["bip32_xprv"].get<std::string>());
      // Every parsed share writes back to the same words.
      for (const auto& m : mnemonics) EXPECT_EQ(Share::from_words(m)->to_words(), m);
    } else {
      ++invalid;
      EXPECT_FALSE(secret);
    }
  }
  // Lower bounds, so that a file with few or no cases cannot pass by running nothing.
  EXPECT_GT(valid, 5);
  EXPECT_GT(invalid, 10);
}

// The cipher's salt is empty for extendable backups: the extendable vectors
// only recover under that reading.
TEST(Slip39Vectors, ExtendableSetsUseTheEmptySalt) {
  int seen = 0;
  for (const auto& c : vectors()["cases"]) {
    // The first letter is left out so that both "Extendable" and "extendable" match.
    if (c["kind"] != "valid" || c["description"].get<std::string>().find("xtendable") == std::string::npos)
      continue;
    ++seen;
    std::vector<Share> shares;
    for (const auto& m : c["mnemonics"]) shares.push_back(*Share::from_words(m.get<std::string>()));
    ASSERT_TRUE(shares[0].extendable);
    auto secret = combine_shares(shares, "TREZOR", 15);
    ASSERT_TRUE(secret);
    const auto expected = *hex::decode(c["master_secret"].get<std::string>());
    EXPECT_EQ(Bytes(secret->view().begin(), secret->view().end()), expected);
    // The same encrypted secret read with the identifier in the salt differs.
    const Secret encrypted =
        cipher(expected, "TREZOR", shares[0].iteration_exponent, shares[0].identifier, true, true);
    // Apart from running the cipher backwards, only the extendable flag changes here, so a wrong
    // result must come from the salt.
    const Secret other =
        cipher(encrypted, "TREZOR", shares[0].iteration_exponent, shares[0].identifier, false, false);
    EXPECT_NE(Bytes(other.view().begin(), other.view().end()), expected);
  }
  EXPECT_EQ(seen, 3);
}

TEST(Slip39Words, ListIsTheSortedPublishedList) {
  const auto& w = word_list();
  ASSERT_EQ(w.size(), 1024u);
  EXPECT_EQ(w.front(), "academic");
  EXPECT_EQ(w.back(), "zero");
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
  // In a sorted list equal words would be neighbours, so this rules out duplicates anywhere.
  EXPECT_EQ(std::adjacent_find(w.begin(), w.end()), w.end());
}

TEST(Slip39Cipher, DecryptInvertsEncrypt) {
  const Bytes secret = *hex::decode("00112233445566778899aabbccddeeff");
  for (bool ext : {false, true}) {
    const Secret e = cipher(secret, "pw", 0, 0x1234, ext, true);
    // Without this, a cipher that returned its input unchanged would pass the round trip.
    EXPECT_NE(Bytes(e.view().begin(), e.view().end()), secret);
    const Secret d = cipher(e, "pw", 0, 0x1234, ext, false);
    EXPECT_EQ(Bytes(d.view().begin(), d.view().end()), secret);
  }
}

// Dereferences the result unchecked, so callers must pass an accepted length and 2 of 3 or 3 of 5.
// The bytes run 1, 8, 15 and so on, all different, so a misplaced byte would show.
std::vector<std::string> family(std::size_t secret_len, uint8_t t, uint8_t n) {
  Bytes secret(secret_len);
  for (std::size_t i = 0; i < secret_len; ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  return *make_family_shares(secret, t, n);
}

Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(Slip39Family, AnyThresholdSubsetInAnyOrderRecovers) {
  for (auto [t, n] : {std::pair<uint8_t, uint8_t>{2, 3}, {3, 5}}) {
    for (std::size_t len : {16u, 32u}) {
      Bytes secret(len);
      for (std::size_t i = 0; i < len; ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
      const auto pieces = *make_family_shares(secret, t, n);
      ASSERT_EQ(pieces.size(), n);
      // Seven words hold the settings and checksum, and a word carries 10 bits. 128 bits need 13
      // more words, making 20; 256 bits need 26, making 33.
      const std::size_t words = len == 16 ? 20 : 33;
      for (const auto& p : pieces)
        EXPECT_EQ(static_cast<std::size_t>(std::count(p.begin(), p.end(), ' ')) + 1, words);
      // Same identifier words, different member index.
      EXPECT_EQ(pieces[0].substr(0, pieces[0].find(' ')), pieces[1].substr(0, pieces[1].find(' ')));
      std::vector<unsigned> idx(n);
      for (unsigned i = 0; i < n; ++i) idx[i] = i;
      // Every subset of size t, each in reversed order too.
      for (unsigned mask = 0; mask < (1u << n); ++mask) {
        // Bit i of the mask selects piece i. For 2 of 3 the masks 3, 5 and 6 get through; for 3 of
        // 5 ten masks do.
        if (static_cast<unsigned>(__builtin_popcount(mask)) != t) continue;
        std::vector<std::string> pick;
        for (unsigned i = 0; i < n; ++i)
          if (mask & (1u << i)) pick.push_back(pieces[i]);
        std::reverse(pick.begin(), pick.end());
        auto got = combine_pieces(pick);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(bytes_of(*got), secret);
      }
    }
  }
}

TEST(Slip39Family, RefusalsCarryTheirTexts) {
  const auto p = family(16, 2, 3);
  // Splits the same secret again, so refusing p[0] with q[1] below shows that pieces belong to one
  // split and not just to one secret.
  const auto q = family(16, 2, 3);
  auto err = [](std::vector<std::string> texts) { return combine_pieces(texts).error(); };
  EXPECT_EQ(err({}).text(), "no recovery pieces were given");
  EXPECT_EQ(err({p[0]}).text(), "not enough recovery pieces yet");
  EXPECT_EQ(err({p[0], p[0]}).kind, K::NotEnough);  // a copy counts once
  // All three pieces of a 2 of 3 set: a surplus genuine piece is refused, not ignored.
  EXPECT_EQ(err(p).text(), "too many recovery pieces, or pieces from too many groups");
  EXPECT_EQ(err({p[0], q[1]}).text(), "these recovery pieces do not belong together");
  // One more than kMaxPieces. Copies count once, so the limit must apply to the texts as given,
  // before copies are dropped.
  EXPECT_EQ(err(std::vector<std::string>(257, p[0])).kind, K::TooMany);

  // A different share under an index already given.
  auto a = *Share::from_words(p[0]);
  auto b = *Share::from_words(p[1]);
  // b keeps its own value but takes a's number, and to_words writes it as a well-formed piece, so
  // only the clash of numbers is left to refuse.
  b.member_index = a.member_index;
  EXPECT_EQ(err({p[0], b.to_words()}).text(), "two different recovery pieces have the same number");

  std::string upper = p[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced = p[1];
  // Letter case, tabs and surrounding blanks or line ends must not affect parsing.
  std::replace(spaced.begin(), spaced.end(), ' ', '\t');
  spaced = "  " + spaced + "\n\r\n";
  EXPECT_TRUE(combine_pieces(std::vector<std::string>{upper, spaced}));
  // U+3000 and U+00A0 are white space too.
  std::string wide = p[1];
  wide.replace(wide.find(' '), 1, "\xE3\x80\x80");
  // The bytes just written contain no ASCII space, so this find lands on the gap after the second
  // word.
  wide.replace(wide.find(' '), 1, "\xC2\xA0");
  EXPECT_TRUE(combine_pieces(std::vector<std::string>{p[0], wide}));

  // text() puts a prefix before the reason, while the settings field compared below holds the bare
  // reason.
  EXPECT_EQ(make_family_shares(Bytes(16), 2, 5).error().text(),
            "invalid sharing settings: family recovery uses 2 of 3 or 3 of 5 pieces");
  EXPECT_EQ(make_family_shares(Bytes(16), 3, 3).error().settings, kFamilySettings);
}

TEST(Slip39Parse, WordLevelRefusals) {
  const auto p = family(16, 2, 3)[0];
  std::vector<std::string> w;
  // The last word sets e to p.size(), so s becomes p.size() + 1 and the loop ends.
  for (std::size_t s = 0, e; s <= p.size(); s = e + 1) {
    e = p.find(' ', s);
    if (e == std::string::npos) e = p.size();
    w.push_back(p.substr(s, e - s));
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string o;
    for (const auto& x : v) o += (o.empty() ? "" : " ") + x;
    return o;
  };
  auto misspelt = w;
  // Index 2 is reported as word 3, because positions in errors count from 1.
  misspelt[2] += "x";
  const auto e1 = Share::from_words(join(misspelt)).error();
  EXPECT_EQ(e1.text(),
            "word 3 of a recovery piece is not one of the recovery-piece words. Check the spelling.");
  auto swapped = w;
  std::swap(swapped[5], swapped[6]);
  // Swapping equal words would leave the piece valid, so the test first makes sure the text
  // changed.
  ASSERT_NE(swapped[5], swapped[6]);
  EXPECT_EQ(Share::from_words(join(swapped)).error().text(),
            "one of the words in a recovery piece is wrong or out of order");
  auto shorter = w;
  // 19 words remain, and the count is reported rather than the checksum that no longer fits.
  shorter.pop_back();
  EXPECT_EQ(Share::from_words(join(shorter)).error().kind, K::WrongWordCount);
  EXPECT_EQ(Share::from_words(std::string(1001, ' ')).error().kind, K::WrongWordCount);
  EXPECT_EQ(Share::from_words("").error().kind, K::WrongWordCount);
}

TEST(Slip39Family, WellFormedForeignSettingsAreNotFamily) {
  const Bytes secret(16, 0x42);
  struct Case {
    uint8_t group_threshold;
    std::vector<GroupSpec> groups;
    uint8_t exponent;
    bool extendable;
  };
  const std::vector<Case> cases = {
      {1, {{2, 3}}, 0, true},          // exponent 0
      {1, {{2, 3}}, 1, false},         // flag clear
      {1, {{2, 3}, {2, 3}}, 1, true},  // two groups
      {1, {{4, 5}}, 1, true},          // member threshold 4
  };
  for (const auto& c : cases) {
    auto groups = *generate_shares(secret, "", c.group_threshold, c.groups, c.exponent, c.extendable);
    std::vector<std::string> texts;
    // Passes all members, more than a threshold of 2 needs, yet the expected error is about the
    // settings: the family check comes before the surplus check.
    for (const auto& s : groups[0]) texts.push_back(s.to_words());
    EXPECT_EQ(combine_pieces(texts).error().text(), "these pieces are not a Tallwick family backup");
  }
}

TEST(Slip39Generate, SettingsChecksInOrder) {
  const Bytes s16(16, 1);
  const GroupSpec one{2, 3};
  auto err = [&](ByteView secret, std::string_view pass, uint8_t gt, std::vector<GroupSpec> groups,
                 uint8_t e) { return generate_shares(secret, pass, gt, groups, e, true).error(); };
  // 15 is too short and 34 too long; 17 is within range but odd, and the length must be even.
  EXPECT_EQ(err(Bytes(15), "", 1, {one}, 0).kind, K::BadSecretLength);
  EXPECT_EQ(err(Bytes(34), "", 1, {one}, 0).kind, K::BadSecretLength);
  EXPECT_EQ(err(Bytes(17), "", 1, {one}, 0).kind, K::BadSecretLength);
  EXPECT_EQ(err(s16, "caf\xC3\xA9", 1, {one}, 0).text(),
            "a passphrase may only use printable ASCII characters");
  EXPECT_EQ(err(s16, "", 1, {one}, 16).settings, kBadExponent);
  // With no groups, a group threshold of 1 is out of range too, so this also fixes that the group
  // count is checked first.
  EXPECT_EQ(err(s16, "", 1, {}, 0).settings, kBadGroupCount);
  EXPECT_EQ(err(s16, "", 1, std::vector<GroupSpec>(17, one), 0).settings, kBadGroupCount);
  EXPECT_EQ(err(s16, "", 2, {one}, 0).settings, kBadGroupThreshold);
  // 1 of 2 satisfies the general threshold range, so it reaches the separate rule for
  // single-member groups.
  EXPECT_EQ(err(s16, "", 1, {{1, 2}}, 0).settings, kBadSingleMember);
  EXPECT_EQ(err(s16, "", 1, {{3, 2}}, 0).settings, kBadThreshold);
}

TEST(Slip39Combine, GroupsPassphraseAndWorkLimit) {
  const Bytes secret = *hex::decode("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392");
  const std::vector<GroupSpec> groups = {{1, 1}, {2, 3}, {3, 5}};
  auto made = *generate_shares(secret, "TREZOR", 2, groups, 0, false);
  // Two complete groups out of three, with group 2's members out of order.
  std::vector<Share> pick = {made[0][0], made[2][4], made[2][0], made[2][2]};
  EXPECT_EQ(bytes_of(*combine_shares(pick, "TREZOR", 0)), secret);
  // Another passphrase gives another secret, never an error.
  auto other = combine_shares(pick, "other", 0);
  ASSERT_TRUE(other);
  EXPECT_NE(bytes_of(*other), secret);
  // 0x7F is the first value above the printable ASCII range.
  EXPECT_EQ(combine_shares(pick, "\x7f", 0).error().kind, K::BadPassphrase);
  // Leaves group 2 with two of its three required members.
  pick.pop_back();
  EXPECT_EQ(combine_shares(pick, "TREZOR", 0).error().kind, K::NotEnough);
  // Every group meets its own threshold, but three groups are given where exactly two are wanted.
  std::vector<Share> three = {made[0][0], made[1][0], made[1][1], made[2][0], made[2][1], made[2][2]};
  EXPECT_EQ(combine_shares(three, "TREZOR", 0).error().kind, K::TooMany);

  auto heavy = *generate_shares(secret, "", 1, std::vector<GroupSpec>{{2, 3}}, 2, true);
  // The shares use exponent 2 against a limit of 1. All three are passed for a threshold of 2, so
  // the work limit is checked before the surplus.
  EXPECT_EQ(combine_shares(heavy[0], "", 1).error().text(),
            "this recovery piece asks for far more work than any backup Tallwick makes, so it was not used");
}

TEST(Slip39Sharing, InterpolationChecks) {
  std::vector<Point> none;
  EXPECT_EQ(interpolate(none, 1).error().kind, K::NoPieces);
  std::vector<Point> dup = {{1, Secret(Bytes(16, 1))}, {1, Secret(Bytes(16, 2))}};
  EXPECT_EQ(interpolate(dup, 3).error().kind, K::DuplicateIndex);
  std::vector<Point> lens = {{1, Secret(Bytes(16, 1))}, {2, Secret(Bytes(18, 2))}};
  EXPECT_EQ(interpolate(lens, 3).error().kind, K::Mismatch);
  EXPECT_EQ(interpolate(lens, 2).error().kind, K::Mismatch) << "lengths are checked before the shortcut";
  // Asking for the index of a given point returns that point's value.
  EXPECT_EQ(bytes_of(*interpolate(std::span(lens).first(1), 1)), Bytes(16, 1));
}

TEST(Slip39Sharing, DamagedShareFailsTheDigest) {
  const Bytes secret(16, 9);
  auto pts = *split_secret(3, 5, secret);
  std::vector<Point> pick = {pts[0], pts[3], pts[4]};
  EXPECT_EQ(bytes_of(*recover_secret(3, pick)), secret);
  // Interpolation still yields a value from the altered share; only the digest reveals that it is
  // wrong.
  pick[1].value[0] ^= 1;
  EXPECT_EQ(recover_secret(3, pick).error().text(),
            "these recovery pieces do not combine into a valid backup");
}

}  // namespace
}  // namespace tallwick::platform::bitcoin::slip39
