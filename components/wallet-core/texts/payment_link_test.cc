/*
 * Checks that payment links survive a round trip and that bad ones are refused with the right
 * error kind. Building and reading are exercised against one fixed address from addr(), so a link
 * made in one place can be compared with text put together in another. The large table pins down
 * how strict reading is, and the later tests cover decoded values, detection by scheme and the
 * wording of errors. The tests share no mutable state and can run in any order.
 */
#include "components/wallet-core/texts/payment_link.h"

#include <gtest/gtest.h>

#include "components/common/address.h"

namespace tallwick::wallet_core::link {
namespace {

using K = LinkError::Kind;

// The lock bytes are 0, 11, 22 and so on, wrapping at 256 (index 31 gives 341, stored as 85).
// Being fixed, they make repeated calls with one prefix return the same address. The prefix must
// be one that encode accepts, because the result is dereferenced unchecked.
std::string addr(std::string_view prefix = "tlwk") {
  Hash32 lock{};
  for (std::size_t i = 0; i < lock.size(); ++i) lock[i] = static_cast<uint8_t>(i * 11);
  return *common::address::encode(prefix, lock);
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PaymentLinks, MakeThenReadGivesTheSameValues) {
  // 150,000,000 units print as 1.5, so one whole coin is 100,000,000 units. The space and newline
  // around the address and the spaces around the note must vanish, and the & must be escaped or it
  // would start a new parameter.
  const auto text = make_payment_link("tlwk", " " + addr() + "\n", 150'000'000, "  Lunch & drinks  ");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "tallwick:" + addr() + "?amount=1.5&message=Lunch%20%26%20drinks");
  const auto link = read_payment_link("tlwk", *text);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (PaymentLink{addr(), 150'000'000, "Lunch & drinks"}));
  EXPECT_EQ(*make_payment_link("tlwk", addr(), std::nullopt, std::nullopt), "tallwick:" + addr());
  // A note that is blank after trimming leaves out the whole message parameter, not just its
  // value.
  EXPECT_EQ(*make_payment_link("tlwk", addr(), std::nullopt, "  "), "tallwick:" + addr());
  // The two UTF-8 bytes of the accented letter are escaped one by one, while ~ may stand unescaped
  // in a URI.
  EXPECT_EQ(*make_payment_link("tlwk", addr(), std::nullopt, "caf\xC3\xA9~"),
            "tallwick:" + addr() + "?message=caf%C3%A9~");
}

TEST(PaymentLinks, MakeRefusals) {
  EXPECT_EQ(make_payment_link("tlwk", addr("ttlwk"), {}, {}).error().kind, K::OtherNetwork);
  EXPECT_EQ(make_payment_link("tlwk", "tlwk1qqqq", {}, {}).error().kind, K::BadAddress);
  EXPECT_EQ(make_payment_link("tlwk", addr(), 0, {}).error().kind, K::BadAmount);
  // One unit over the cap: 21,000,000 coins of 100,000,000 units are 2,100,000,000,000,000.
  EXPECT_EQ(make_payment_link("tlwk", addr(), 2'100'000'000'000'001, {}).error().kind, K::BadAmount);
  EXPECT_EQ(make_payment_link("tlwk", addr(), {}, std::string(81, 'a')).error().kind, K::NoteTooLong);
  EXPECT_EQ(make_payment_link("tlwk", addr(), {}, std::string(100, 'a')).error().text(),
            "the note in this payment link is longer than 80 characters");
  EXPECT_TRUE(make_payment_link("tlwk", addr(), {}, std::string(80, 'a')));
  // 80 characters of four bytes each: every byte is escaped, still within 2,000.
  std::string wide;
  // Each character is four bytes and each byte becomes three characters such as %F0, so the note
  // takes 80 x 4 x 3 = 960. It passes the 80 limit because that counts characters, not its 320
  // bytes.
  for (int i = 0; i < 80; ++i) wide += "\xF0\x9F\x98\x80";
  const auto long_link = make_payment_link("tlwk", addr(), 1, wide);
  ASSERT_TRUE(long_link);
  EXPECT_LE(long_link->size(), kMaxLinkLength);
}

TEST(PaymentLinks, ReadTable) {
  const std::string a = "tallwick:" + addr();
  // Some rows differ by one detail. An address all in capitals is read, but one of mixed case is
  // not. Names are compared after decoding and without regard to case, so f%6Fo repeats foo.
  // Unknown names are ignored when they appear once, unless they begin with req-.
  const struct {
    std::string text;
    // Unset means the link must be read and must give addr() in lower case, even when the input
    // was in capitals.
    std::optional<K> error;
  } cases[] = {
      {"  " + a + "\n", {}},
      {upper(a), {}},
      {"TallWick:" + addr(), {}},
      {a + "#x", K::Malformed},
      {a + "?amount=1#", K::Malformed},
      {"bitcoin:" + addr(), K::NotALink},
      {"tallwick" + addr(), K::NotALink},
      {"tallwick:" + addr().substr(0, 10) + upper(addr().substr(10)), K::BadAddress},
      {"tallwick:" + addr("ttlwk"), K::OtherNetwork},
      {"tallwick:" + addr() + "x", K::BadAddress},
      {a + "?amount=0", K::BadAmount},
      {a + "?amount=.5", K::BadAmount},
      {a + "?amount=5.", K::BadAmount},
      {a + "?amount=1.123456789", K::BadAmount},
      {a + "?amount=-1", K::BadAmount},
      {a + "?amount=+1", K::BadAmount},
      {a + "?amount=%201", K::BadAmount},
      {a + "?amount", K::BadAmount},
      {a + "?amount=21000001", K::BadAmount},
      {a + "?amount=1&AMOUNT=2", K::Repeated},
      {a + "?foo=1&foo=2", K::Repeated},
      {a + "?f%6Fo=1&foo=2", K::Repeated},
      {a + "?req-fee=1", K::Unsupported},
      {a + "?fee=1", {}},
      {a + "?&&=x&", {}},
      {a + "?message=" + std::string(81, 'a'), K::NoteTooLong},
      {a + "?message=a%2", K::Malformed},
      {a + "?message=%FF", K::Malformed},
      {a + "?message=%zz", K::Malformed},
      {a + "?%=1", K::Malformed},
      {a + "?amount=1&message=" + std::string(2000, 'a'), K::TooLong},
  };
  for (const auto& c : cases) {
    auto r = read_payment_link("tlwk", c.text);
    if (c.error) {
      // ASSERT leaves the test here, so error() is not called on a result that holds a link.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->address, addr());
    }
  }
}

TEST(PaymentLinks, ReadValues) {
  const std::string a = "tallwick:" + addr();
  EXPECT_EQ(read_payment_link("tlwk", a + "?amount=1.00000001")->amount, 100'000'001u);
  // %2E is a dot, so the value is decoded before it is parsed as 1.5.
  EXPECT_EQ(read_payment_link("tlwk", a + "?amount=1%2E5")->amount, 150'000'000u);
  // Only spaces and hidden characters: no note.
  EXPECT_EQ(read_payment_link("tlwk", a + "?message=%20%E2%80%8B%20%E2%80%AE")->note, std::nullopt);
  // The direction mark (E2 80 AE) disappears without leaving a space, and + stays a plus sign
  // instead of becoming a space as in web forms.
  EXPECT_EQ(read_payment_link("tlwk", a + "?message=hi%E2%80%AEthere+x")->note, "hithere+x");
  EXPECT_EQ(read_payment_link("tlwk", a + "?message=%20%E2%80%8Bhi%E2%80%8B%20")->note, "hi");
}

TEST(PaymentLinks, DetectionAndTexts) {
  // Detection looks at the scheme alone, so a link that reading would refuse still counts. Leading
  // tabs and spaces are skipped, but the no-break space below is not.
  EXPECT_TRUE(is_payment_link("\t TALLWICK:x"));
  EXPECT_TRUE(is_payment_link("tallwick:"));
  EXPECT_FALSE(is_payment_link("tallwick"));
  EXPECT_FALSE(is_payment_link("\u00A0tallwick:"));
  EXPECT_FALSE(is_payment_link(addr()));
  EXPECT_EQ(*percent_decode("a+b%41%62"), "a+bAb");
  EXPECT_EQ(LinkError{K::Malformed}.text(), "this payment link is damaged (bad % encoding, or a `#`)");
  EXPECT_EQ(LinkError{K::Unsupported}.text(), "this payment link needs a feature this wallet does not have");
  EXPECT_EQ(LinkError{K::NotALink}.text(), "this is not a Tallwick payment link");
}

}  // namespace
}  // namespace tallwick::wallet_core::link
