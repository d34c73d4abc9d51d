#include "platform/siphash/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tallwick::platform::siphash {
namespace {

// Key 00 01 .. 0f as the two little-endian words of the reference code.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash-2-4 through OpenSSL's EVP_MAC, an independent oracle.
uint64_t openssl_siphash(ByteView key, ByteView msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t out_size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  uint8_t out[8];
  size_t len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &len, sizeof out), 1);
  EXPECT_EQ(len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return le64(out);
}

// The first vectors of the SipHash paper's appendix (vectors.h of the
// reference implementation): key 00..0f, message 00 01 .. (n-1), output
// bytes little-endian.
TEST(SipHash24, PaperVectors) {
  struct Case {
    std::size_t len;
    uint64_t out;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  uint8_t msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
  for (const auto& c : cases)
    EXPECT_EQ(siphash24(kK0, kK1, ByteView(msg, c.len)), c.out) << "length " << c.len;
}

// All 64 messages of the paper's table, and every length up to 300 bytes
// under another key, against OpenSSL.
TEST(SipHash24, AgreesWithOpenSsl) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t msg[300];
  for (int i = 0; i < 300; ++i) msg[i] = static_cast<uint8_t>(i);
  for (std::size_t n = 0; n < 64; ++n)
    EXPECT_EQ(siphash24(kK0, kK1, ByteView(msg, n)), openssl_siphash(ByteView(key, 16), ByteView(msg, n)))
        << "length " << n;

  uint8_t key2[16];
  for (int i = 0; i < 16; ++i) key2[i] = static_cast<uint8_t>(0xa5 ^ (i * 37));
  for (int i = 0; i < 300; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
  for (std::size_t n = 0; n <= 300; ++n)
    EXPECT_EQ(siphash24(le64(key2), le64(key2 + 8), ByteView(msg, n)),
              openssl_siphash(ByteView(key2, 16), ByteView(msg, n)))
        << "length " << n;
}

}  // namespace
}  // namespace tallwick::platform::siphash
