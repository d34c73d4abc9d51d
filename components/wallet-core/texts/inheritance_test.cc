/*
 * Exercises the heir and claim code texts in both directions: values are turned into text and
 * parsed back on two networks, then damaged or misplaced texts are parsed and the error kind
 * compared. Well-formed samples come from the production encoder, while raw_code and heir_bytes
 * build texts with a correct checksum around a bad payload, so those refusals come from the
 * payload checks. All samples share one fixed public key.
 */
#include "components/wallet-core/texts/inheritance.h"

#include <gtest/gtest.h>

#include "platform/bitcoin/bech32.h"

namespace tallwick::wallet_core::inheritance {
namespace {

namespace bech32 = platform::bitcoin::bech32;
using consensus::Network;
using consensus::Params;
using K = CodeError::Kind;

const Params& main_net() { return Params::for_network(Network::Mainnet); }
const Params& test_net() { return Params::for_network(Network::Testnet); }

// The secp256k1 generator, a valid compressed key.
Key33 key() {
  return *hex::decode_array<33>("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

// A code whose 8-bit bytes are given as they are.
std::string raw_code(const std::string& hrp, const Bytes& bytes,
                     bech32::Encoding enc = bech32::Encoding::Bech32m) {
  // Regroups the bytes into 5-bit symbols, padding the last one with zero bits; 38 bytes are 304
  // bits and become 61 symbols.
  return *bech32::encode(enc, hrp, *bech32::convert_bits(bytes, 8, 5, true));
}

// Payload of 38 bytes: version, 33 key bytes, then four index bytes. The key starts at offset 1,
// which the refusal cases rely on when they overwrite its first byte.
Bytes heir_bytes(uint8_t version = 1) {
  Bytes b{version};
  const auto k = key();
  b.insert(b.end(), k.begin(), k.end());
  b.insert(b.end(), {7, 0, 0, 0});
  return b;
}

TEST(InheritanceCodes, RoundTripWithLengths) {
  const HeirCode heir{key(), 0x01020304};
  const ClaimCode claim{key(), 9, 52560, 123456};
  for (const Params* p : {&main_net(), &test_net()}) {
    const bool main = p == &main_net();
    const auto h = heir_code_text(heir, *p);
    const auto c = claim_code_text(claim, *p);
    // 61 data symbols, an 8-character prefix, the separator and 6 checksum characters make 76; the
    // test network's prefix is one character longer.
    EXPECT_EQ(h.size(), main ? 76u : 77u);
    EXPECT_EQ(c.size(), main ? 90u : 91u);
    EXPECT_EQ(h.rfind(std::string(p->address_prefix) + "heir1", 0), 0u);
    EXPECT_EQ(*parse_heir_code(*p, h), heir);
    EXPECT_EQ(*parse_claim_code(*p, c), claim);
  }
}

TEST(InheritanceCodes, TextFormsThatReadTheSame) {
  const auto h = heir_code_text({key(), 5}, main_net());
  std::string upper = h;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& t : {" \t" + h + "\r\n", upper, "\f" + upper + " "})
    EXPECT_EQ(parse_heir_code(main_net(), t)->heir_index, 5u) << t;
}

TEST(InheritanceCodes, Refusals) {
  const auto h = heir_code_text({key(), 5}, main_net());
  const auto c = claim_code_text({key(), 1, 2, 3}, main_net());
  std::string mixed = h;
  mixed[0] = 'T';
  std::string changed = h;
  // Picks a letter that differs from the present one, so the text really changes and its checksum
  // no longer fits.
  changed[20] = changed[20] == 'q' ? 'p' : 'q';
  Bytes not_point = heir_bytes();
  // A compressed key starts with 2 or 3, so 4 and 5 are both refused even under a valid checksum.
  not_point[1] = 4;
  Bytes five = heir_bytes();
  five[1] = 5;
  Bytes short_payload = heir_bytes();
  short_payload.pop_back();
  Bytes with_v2 = heir_bytes(2);
  with_v2.resize(3);  // a newer version need not fit today's layout

  const struct {
    std::string text;
    K kind;
  } cases[] = {
      {mixed, K::Damaged},
      {changed, K::Damaged},
      {h.substr(0, h.size() - 1), K::Damaged},
      {raw_code("tlwkheir", heir_bytes(), bech32::Encoding::Bech32), K::Damaged},
      {heir_code_text({key(), 5}, test_net()), K::OtherNetwork},
      {heir_code_text({key(), 5}, Params::for_network(Network::Regtest)), K::OtherNetwork},
      {c, K::Damaged},  // a claim code where a heir code belongs
      {raw_code("tlwkheir", with_v2), K::NewerVersion},
      {raw_code("tlwkheir", not_point), K::Damaged},
      {raw_code("tlwkheir", five), K::Damaged},
      {raw_code("tlwkheir", short_payload), K::Damaged},
      {raw_code("tlwkheir", {}), K::Damaged},
      {raw_code("tlwkheirs", heir_bytes()), K::Damaged},
      {"", K::Damaged},
  };
  for (const auto& tc : cases) {
    auto r = parse_heir_code(main_net(), tc.text);
    // Stops the test here on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.text;
  }
  EXPECT_EQ(parse_heir_code(main_net(), heir_code_text({key(), 5}, test_net())).error().text(),
            "that code is for a different network");
  EXPECT_EQ(parse_heir_code(main_net(), raw_code("tlwkheir", with_v2)).error().text(),
            "that code is from a newer version of Tallwick");
  EXPECT_EQ(parse_claim_code(main_net(), h).error().text(), "that code isn't complete or has a typo");
}

}  // namespace
}  // namespace tallwick::wallet_core::inheritance
