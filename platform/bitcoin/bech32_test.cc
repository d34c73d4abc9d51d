/*
 * Checks the Bech32 codec against a JSON file of published vectors and against small hand-made
 * inputs. The vector tests pick their cases by kind, decode them, and where the text is valid
 * encode the result again and compare. The hand-made tests pin down limits, the reason given for a
 * refusal, and the padding rules. All vector tests share one parsed copy of the file.
 */
#include "platform/bitcoin/bech32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace tallwick::platform::bitcoin::bech32 {
namespace {

using nlohmann::json;

// BIP-173 and BIP-350 test vectors; see "source" in the file.
const json& vectors() {
  // Parsed on first use and kept for the whole run. A file that cannot be opened makes json::parse
  // throw, so the tests using it fail instead of passing on no data.
  static const json j = [] {
    std::ifstream f(std::string(TW_TESTDATA) + "/bech32_bech32m.json");
    return json::parse(f);
  }();
  return j;
}

std::vector<json> cases(const std::string& kind) {
  std::vector<json> out;
  for (const auto& c : vectors()["cases"])
    if (c["kind"] == kind) out.push_back(c);
  return out;
}

// The vectors store these texts as hex, which lets them carry bytes that are not printable
// characters.
std::string text_of(const json& c) {
  auto b = hex::decode(c["string_hex"].get<std::string>());
  return std::string(b->begin(), b->end());
}

// Encoding yields lower case, so upper-case vectors are lowered before they are compared with
// re-encoded text.
std::string lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

TEST(Bech32, ValidStringsDecodeWithTheirChecksumAndReencode) {
  for (auto [kind, enc] :
       {std::pair{"valid_bech32", Encoding::Bech32}, std::pair{"valid_bech32m", Encoding::Bech32m}}) {
    auto list = cases(kind);
    // Without a minimum count, a renamed kind would give an empty list and the loop would pass
    // without testing anything.
    ASSERT_GE(list.size(), 4u) << kind;
    for (const auto& c : list) {
      auto s = text_of(c);
      auto d = decode(s);
      ASSERT_TRUE(d) << s;
      EXPECT_EQ(d.value->encoding, enc) << s;
      auto again = encode(enc, d.value->hrp, d.value->data);
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(*again, lower(s));
      // The other checksum constant over the same symbols must not verify.
      auto other =
          encode(enc == Encoding::Bech32 ? Encoding::Bech32m : Encoding::Bech32, d.value->hrp, d.value->data);
      EXPECT_NE(*other, lower(s));
    }
  }
}

// Maps the reason text of each vector to the error decode reports.
TEST(Bech32, InvalidStringsAreRefusedForTheirReason) {
  const std::map<std::string, DecodeError> by_reason = {
      {"HRP character out of range", DecodeError::InvalidChar},
      {"overall max length exceeded", DecodeError::TooLong},
      {"Empty HRP", DecodeError::BadHrp},
      {"empty HRP", DecodeError::BadHrp},
      {"Invalid data character", DecodeError::InvalidSymbol},
      {"Invalid character in checksum", DecodeError::InvalidChar},
      {"checksum calculated with uppercase form of HRP", DecodeError::BadChecksum},
      {"Too short checksum", DecodeError::TooShort},
  };
  std::size_t n = 0;
  for (auto kind : {"invalid_bech32", "invalid_bech32m"}) {
    for (const auto& c : cases(kind)) {
      auto s = text_of(c);
      auto d = decode(s);
      ASSERT_FALSE(d) << s;
      auto reason = c["reason"].get<std::string>();
      auto it = by_reason.find(reason);
      // A reason missing from the table fails the test, so a new vector with new wording needs an
      // entry above.
      ASSERT_NE(it, by_reason.end()) << reason;
      // 'mm1crxm3i': an 'i' is in range but not a Bech32 symbol.
      auto want = (s == "mm1crxm3i") ? DecodeError::InvalidSymbol : it->second;
      EXPECT_EQ(d.error, want) << s << ": " << reason;
      ++n;
    }
  }
  EXPECT_GE(n, 15u);
}

// The error depends on the order of checks in decode. The space in "a1 2uel5l" is reported before
// the separator is looked for, and "a1qqqqq" has five symbols where the checksum alone needs six.
TEST(Bech32, OwnFaultsOfTheText) {
  struct Case {
    std::string text;
    DecodeError error;
  } table[] = {
      {"a12uEL5L", DecodeError::MixedCase},    {"pzry9x0s0muk", DecodeError::NoSeparator},
      {"a1 2uel5l", DecodeError::InvalidChar}, {"a1qqqqq", DecodeError::TooShort},
      {"a12uel5m", DecodeError::BadChecksum},
  };
  for (const auto& c : table) {
    auto d = decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error, c.error) << c.text;
  }
}

TEST(Bech32, CallerChosenLengthLimit) {
  std::vector<uint8_t> values(100, 7);
  // The text is 3 + 1 + 100 + 6 = 110 characters, over the default limit of 90.
  auto s = encode(Encoding::Bech32m, "hrp", values);
  ASSERT_TRUE(s);
  EXPECT_EQ(decode(*s).error, DecodeError::TooLong);
  auto d = decode(*s, 1023);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.value->data, values);
  // A limit of 109 refuses the 110 characters; together with the default above, this shows the
  // limit is the caller's to set.
  EXPECT_FALSE(decode(*s, s->size() - 1));
}

TEST(Bech32, EncodeRefusesBadHrpAndValues) {
  std::vector<uint8_t> ok{1, 2, 3};
  std::vector<uint8_t> bad{1, 32};
  EXPECT_FALSE(encode(Encoding::Bech32, "", ok));
  // 84 characters is one more than an hrp may have.
  EXPECT_FALSE(encode(Encoding::Bech32, std::string(84, 'a'), ok));
  EXPECT_FALSE(encode(Encoding::Bech32, "aB", ok));
  EXPECT_FALSE(encode(Encoding::Bech32, "a b", ok));
  EXPECT_FALSE(encode(Encoding::Bech32, "ab", bad));
  EXPECT_EQ(*encode(Encoding::Bech32, "AB", ok), *encode(Encoding::Bech32, "ab", ok));
}

TEST(Bech32, ConvertBitsPaddingRules) {
  std::vector<uint8_t> bytes{0xff};
  auto five = convert_bits(bytes, 8, 5, true);
  ASSERT_TRUE(five);
  // The eight one bits split into 11111 and 111, and two zero bits pad the second group to 11100,
  // which is 28.
  EXPECT_EQ(*five, (std::vector<uint8_t>{31, 28}));
  EXPECT_EQ(*convert_bits(*five, 5, 8, false), bytes);
  // Non-zero padding bits, and a whole spare group, are refused.
  EXPECT_FALSE(convert_bits(std::vector<uint8_t>{31, 29}, 5, 8, false));
  // Three groups hold 15 bits; one byte uses 8, and the 7 left over include a whole group. The 29
  // above instead ends in the bits 01, which are not zero.
  EXPECT_FALSE(convert_bits(std::vector<uint8_t>{31, 28, 0}, 5, 8, false));
  // 32 needs six bits, so it is refused even when padding is allowed.
  EXPECT_FALSE(convert_bits(std::vector<uint8_t>{32}, 5, 8, true));
}

TEST(Bech32, ValidSegwitAddresses) {
  auto list = cases("valid_segwit_address");
  ASSERT_GE(list.size(), 4u);
  for (const auto& c : list) {
    auto addr = c["address"].get<std::string>();
    // Taking two characters fits hrps such as "bc" and "tb"; a vector with a longer hrp would need
    // another way to find it.
    auto hrp = lower(addr.substr(0, 2));
    auto d = decode_segwit(hrp, addr);
    ASSERT_TRUE(d) << addr;
    Bytes spk;
    // A script pushes version 0 as the byte 0 and versions 1 to 16 as 0x51 to 0x60, followed by
    // the program length and the program.
    spk.push_back(d->version == 0 ? 0 : static_cast<uint8_t>(0x50 + d->version));
    spk.push_back(static_cast<uint8_t>(d->program.size()));
    spk.insert(spk.end(), d->program.begin(), d->program.end());
    EXPECT_EQ(hex::encode(spk), c["script_pubkey"].get<std::string>()) << addr;
    auto again = encode_segwit(hrp, d->version, d->program);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, lower(addr));
    // The same address must be refused under the other network's hrp.
    EXPECT_FALSE(decode_segwit(hrp == "bc" ? "tb" : "bc", addr));
  }
}

TEST(Bech32, InvalidSegwitAddresses) {
  auto list = cases("invalid_segwit_address");
  ASSERT_GE(list.size(), 10u);
  for (const auto& c : list) {
    auto addr = c["address"].get<std::string>();
    // Trying both hrps keeps a case from passing merely because its prefix did not match the one
    // asked for.
    for (auto hrp : {"bc", "tb"})
      EXPECT_FALSE(decode_segwit(hrp, addr)) << addr << " as " << hrp << ": " << c["reason"];
  }
}

TEST(Bech32, EncodeSegwitRefusesBadPrograms) {
  std::vector<uint8_t> p20(20, 1), p32(32, 2), p1(1, 3), p41(41, 4), p30(30, 5);
  EXPECT_TRUE(encode_segwit("bc", 0, p20));
  EXPECT_TRUE(encode_segwit("bc", 1, p32));
  // 30 bytes is within the general range of 2 to 40, but version 0 takes just 20 or 32.
  EXPECT_FALSE(encode_segwit("bc", 0, p30));
  EXPECT_FALSE(encode_segwit("bc", 1, p1));
  EXPECT_FALSE(encode_segwit("bc", 1, p41));
  EXPECT_FALSE(encode_segwit("bc", 17, p32));
}

}  // namespace
}  // namespace tallwick::platform::bitcoin::bech32
