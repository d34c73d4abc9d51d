#include "components/pow-algos/scrypt_pow.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "components/common/hash.h"

namespace tallwick::pow_algos {
namespace {

// Litecoin's main-net genesis header (80 bytes). Its SHA-256d is the
// published genesis block id 12a765e3...bfe2, and its scrypt hash must meet
// the header's own target (bits 0x1e0ffff0), which a wrong scrypt would miss
// with odds of about 2^-20.
constexpr const char* kLitecoinGenesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000"
    "00d9ced4ed1130f7b7faad9be25323ffafa33232a17c3edf6cfd97bee6bafbdd97b9aa"
    "8e4ef0ff0f1ecd513f7c";

std::string display(Hash32 h) {
  std::reverse(h.begin(), h.end());
  return hex::encode(h);
}

TEST(ScryptPow, LitecoinGenesisProofOfWork) {
  const Bytes header = *hex::decode(kLitecoinGenesis);
  ASSERT_EQ(header.size(), 80u);
  ASSERT_EQ(display(common::hash::sha256d(header)),
            "12a765e31ffd4059bada1e25190f6e98c99d9714d334efa41a195a7e7e04bfe2");
  const std::string pow = display(scrypt_pow::hash(header));
  EXPECT_EQ(pow, "0000050c34a64b415b6b15b37f2216634b5b1669cb9a2e38d76f7213b0671e00");
  // Target of bits 0x1e0ffff0: 0x0ffff0 followed by 27 zero bytes.
  EXPECT_LE(pow, "00000ffff0000000000000000000000000000000000000000000000000000000");
}

// The header of the chain is 217 bytes; the whole of it is password and
// salt, so a change in its last byte changes the hash.
TEST(ScryptPow, WholeInputCounts) {
  Bytes header(217, 0x5a);
  const Hash32 a = scrypt_pow::hash(header);
  EXPECT_EQ(scrypt_pow::hash(header), a);
  header.back() ^= 1;
  EXPECT_NE(scrypt_pow::hash(header), a);
  EXPECT_NE(scrypt_pow::hash(ByteView(header).first(216)), a);
}

}  // namespace
}  // namespace tallwick::pow_algos
