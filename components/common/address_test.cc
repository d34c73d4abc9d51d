/*
 * Checks address encoding and decoding against fixed texts, then against each other. The fixed
 * texts pin the format itself, which a round trip alone could not do, because matching mistakes in
 * both directions would cancel out. The refusal table pins the exact error and, through inputs
 * with more than one fault, the order of the checks in decode. Further tests cover the text length
 * limit, the padding bits and the wording of the errors.
 */
#include "components/common/address.h"

#include <gtest/gtest.h>

#include "platform/bitcoin/bech32.h"

namespace tallwick::common::address {
namespace {

using Kind = AddressError::Kind;

// Payload 00 01 02 ... 1f; the texts were computed with the Bech32m reference
// algorithm of BIP-350, independently of this code.
Hash32 counting() {
  Hash32 p;
  for (int i = 0; i < 32; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}
// After the separator come 1 version group, 52 payload groups and 6 checksum symbols, so with a
// four-letter prefix the text is 4 + 1 + 59 = 64 characters long.
constexpr const char* kMain = "tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue";
constexpr const char* kTest = "ttlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0stm58mj";
constexpr const char* kRegFF = "rtlwk1qlllllllllllllllllllllllllllllllllllllllllllllllllllspafxzl";

TEST(Address, EncodesKnownTexts) {
  Hash32 ff;
  // With each payload bit set, a bit lost or shifted in while regrouping would change the result.
  ff.fill(0xff);
  EXPECT_EQ(encode("tlwk", counting()).value(), kMain);
  EXPECT_EQ(encode("ttlwk", counting()).value(), kTest);
  EXPECT_EQ(encode("rtlwk", ff).value(), kRegFF);
  // An upper-case prefix is accepted and still gives the lower-case text.
  EXPECT_EQ(encode("TLWK", counting()).value(), kMain);
}

TEST(Address, DecodesInEitherCase) {
  std::string upper = kMain;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows change the case of the text and of the prefix separately, because a text in one case
  // must match a prefix given in the other.
  for (auto [text, prefix] : {std::pair<std::string, std::string>{kMain, "tlwk"},
                              {upper, "tlwk"},
                              {kMain, "TLWK"},
                              {kTest, "ttlwk"}}) {
    auto d = decode(text, prefix);
    ASSERT_TRUE(d) << text << " " << d.error().text();
    EXPECT_EQ(*d, counting());
  }
  Hash32 ff;
  ff.fill(0xff);
  EXPECT_EQ(decode(kRegFF, "rtlwk").value(), ff);
}

// Each row compares the whole error, including the prefix or version it carries. Where two things
// are wrong, the row fixes which is reported: "garbage" with an empty expected prefix gives
// BadPrefix, since decode tests the caller's prefix before it looks at the text. The 84-letter
// prefix is one over the 83 that Bech32 allows.
TEST(Address, Refusals) {
  struct Case {
    std::string text;
    std::string prefix;
    AddressError want;
  } table[] = {
      // Checksum and characters.
      {"tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyuf", "tlwk",
       AddressError::bad_encoding()},
      {"tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0spxsgem", "tlwk",
       AddressError::bad_encoding()},  // a Bech32, not Bech32m, checksum
      {"tlwk1Qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue", "tlwk",
       AddressError::bad_encoding()},  // mixed case
      {"tlwkqqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue", "tlwk",
       AddressError::bad_encoding()},  // no separator
      {"1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue", "tlwk",
       AddressError::bad_encoding()},  // empty prefix
      {"tlwk1qbqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s56qyue", "tlwk",
       AddressError::bad_encoding()},                        // 'b' is no symbol
      {"tlwk1j6wjd", "tlwk", AddressError::bad_encoding()},  // five symbols
      {std::string(" ") + kMain, "tlwk", AddressError::bad_encoding()},
      {"", "tlwk", AddressError::bad_encoding()},
      // Another network's prefix, even when the payload is wrong too.
      {kMain, "ttlwk", AddressError::wrong_network("ttlwk")},
      {kTest, "tlwk", AddressError::wrong_network("tlwk")},
      {"ttlwk1p9yzdjm", "rtlwk", AddressError::wrong_network("rtlwk")},
      {kMain, "RTLWK", AddressError::wrong_network("RTLWK")},
      // Version and length, in that order.
      {"tlwk1j6wjdy", "tlwk", AddressError::wrong_length()},  // checksum only
      {"tlwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0st3spp8", "tlwk",
       AddressError::unsupported_version(1)},
      {"tlwk1lqqqsyukd90c", "tlwk", AddressError::unsupported_version(31)},
      {"tlwk1qjme5rx", "tlwk", AddressError::wrong_length()},  // version only
      {"tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarcduxlle", "tlwk",
       AddressError::wrong_length()},  // 31 bytes
      {"tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqsfja5a", "tlwk",
       AddressError::wrong_length()},  // 33 bytes
      // The expected prefix itself.
      {kMain, "", AddressError::bad_prefix()},
      {kMain, "Tlwk", AddressError::bad_prefix()},
      {kMain, "tl wk", AddressError::bad_prefix()},
      {kMain, std::string(84, 't'), AddressError::bad_prefix()},
      {"garbage", "", AddressError::bad_prefix()},
  };
  for (const auto& c : table) {
    auto d = decode(c.text, c.prefix);
    // A text that decodes by mistake ends the test here, before error() is asked of a success; a
    // wrong error below lets the remaining rows run.
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.want) << c.text << " -> " << d.error().text();
  }
}

TEST(Address, LengthLimit) {
  namespace bech32 = platform::bitcoin::bech32;
  // Version 0 and far more than 32 bytes: accepted as text up to 1,023
  // characters (then wrong length), refused as encoding beyond.
  for (auto [len, want] : {std::pair{kMaxAddressLength, Kind::WrongLength},
                           std::pair{kMaxAddressLength + 1, Kind::BadEncoding}}) {
    // Takes off 5 for "tlwk" and the separator and 6 for the checksum. At 1,023 characters that
    // leaves 1,012 zero values: version 0 and 1,011 groups, or 631 whole bytes, hence WrongLength.
    std::vector<uint8_t> values(len - 5 - 6, 0);
    auto text = bech32::encode(bech32::Encoding::Bech32m, "tlwk", values);
    ASSERT_EQ(text->size(), len);
    auto d = decode(*text, "tlwk");
    ASSERT_FALSE(d);
    // The encoder made both texts with a proper checksum, so BadEncoding at 1,024 comes from the
    // length limit alone.
    EXPECT_EQ(d.error().kind, want) << len;
  }
}

TEST(Address, LeftoverBitsOfTheLastGroupAreDropped) {
  // Same payload as kMain with a set bit in the 4 padding bits.
  auto d = decode("tlwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc03fv53pt", "tlwk");
  // The 52 groups carry 260 bits and decode stops after 256. Several texts can thus name one
  // payload, and encoding the result gives back kMain, not this text; compare payloads, not texts,
  // to tell whether two addresses are the same.
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, counting());
}

TEST(Address, RoundTripsAnyPayload) {
  Hash32 p{};
  for (int round = 0; round < 64; ++round) {
    // Each round builds on the bytes of the last and wraps modulo 256, so the sequence is fixed
    // and a failure repeats. Round 0 gives 1, 2, 3 and so on; in round 1 the first byte becomes 1
    // * 31 + 0 + 7 + 1 = 39.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(p[i] * 31 + i + round * 7 + 1);
    for (auto prefix : {"tlwk", "ttlwk", "rtlwk"}) {
      auto text = encode(prefix, p);
      ASSERT_TRUE(text);
      EXPECT_EQ(decode(*text, prefix).value(), p);
    }
  }
}

TEST(Address, EncodeRefusesBadPrefix) {
  // One row for each rule on the prefix: not empty, not mixed case, no space, at most 83
  // characters, and nothing above the printable ASCII range.
  for (std::string prefix :
       {std::string(""), std::string("aB"), std::string("a b"), std::string(84, 'a'), std::string("\x7f")}) {
    auto e = encode(prefix, counting());
    ASSERT_FALSE(e) << prefix;
    EXPECT_EQ(e.error().kind, Kind::BadPrefix);
  }
}

TEST(Address, ErrorTexts) {
  struct Case {
    AddressError e;
    const char* text;
  } table[] = {
      {AddressError::bad_encoding(), "not a valid Tallwick address (bad characters or checksum)"},
      {AddressError::wrong_network("ttlwk"), "address is for a different network (expected prefix `ttlwk`)"},
      {AddressError::unsupported_version(7), "unsupported address version 7"},
      {AddressError::wrong_length(), "address payload has the wrong length"},
      {AddressError::bad_prefix(), "invalid network prefix"},
  };
  for (const auto& c : table) EXPECT_EQ(c.e.text(), c.text);
  // The numbers match the positions of the first and last entries of Kind; adding a new kind at
  // the end keeps both.
  EXPECT_EQ(error_number(AddressError::bad_encoding()), 0u);
  EXPECT_EQ(error_number(AddressError::bad_prefix()), 4u);
  auto d = decode(kMain, "ttlwk");
  // The text names the prefix the caller expected, not the one found in the address.
  EXPECT_EQ(d.error().text(), "address is for a different network (expected prefix `ttlwk`)");
}

}  // namespace
}  // namespace tallwick::common::address
