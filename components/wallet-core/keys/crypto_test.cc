/*
 * Checks the XChaCha20-Poly1305 seal and open calls and the bare ChaCha20 stream against vectors
 * loaded from JSON test data. Each case decodes its hex fields, runs the cipher and compares the
 * output as hex.
 */
#include "components/wallet-core/keys/crypto.h"

#include <gtest/gtest.h>

#include "components/common/testing/vectors.h"

namespace tallwick::wallet_core {
namespace {

// Vector fields must hold valid hex, because the decoded value is taken without a check.
Bytes h(const nlohmann::json& v) { return *hex::decode(v.get<std::string>()); }

template <std::size_t N>
ByteArray<N> arr(const nlohmann::json& v) {
  return *hex::decode_array<N>(v.get<std::string>());
}

// The draft's AEAD_XChaCha20_Poly1305 vector, both ways, and its altered
// copy that must not open.
TEST(XChaCha, DraftVectors) {
  for (const auto& c :
       common::vectors::cases(TW_TESTDATA, "keys/xchacha20_poly1305.json", "aead_xchacha20poly1305")) {
    Secret<32> key(arr<32>(c["key"]));
    Bytes sealed = crypto::xchacha_seal(key, arr<24>(c["nonce"]), h(c["plaintext"]), h(c["aad"]));
    // Sealing gives the ciphertext with the tag right behind it in one buffer, so the two expected
    // hex strings are joined before comparing.
    EXPECT_EQ(hex::encode(sealed), c["ciphertext"].get<std::string>() + c["tag"].get<std::string>());
    auto plain = crypto::xchacha_open(key, h(c["nonce"]), sealed, h(c["aad"]));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(hex::encode(plain->view()), c["plaintext"].get<std::string>());
  }
  for (const auto& c :
       common::vectors::cases(TW_TESTDATA, "keys/xchacha20_poly1305.json", "aead_xchacha20poly1305_reject")) {
    Secret<32> key(arr<32>(c["key"]));
    Bytes sealed = concat({h(c["ciphertext"]), h(c["tag"])});
    EXPECT_FALSE(crypto::xchacha_open(key, h(c["nonce"]), sealed, h(c["aad"])).has_value());
  }
}

TEST(ChaCha20, Rfc8439Stream) {
  for (const auto& c :
       common::vectors::cases(TW_TESTDATA, "keys/chacha20_poly1305.json", "chacha20_stream")) {
    Bytes data = h(c["plaintext"]);
    // The stream is XORed in place, so after this call data holds the ciphertext.
    crypto::chacha20_xor(Secret<32>(arr<32>(c["key"])), arr<12>(c["nonce"]), c["counter"].get<uint32_t>(),
                         data.data(), data.size());
    EXPECT_EQ(hex::encode(data), c["ciphertext"].get<std::string>());
  }
}

}  // namespace
}  // namespace tallwick::wallet_core
