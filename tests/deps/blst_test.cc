/*
 * Checks BLS signatures with public keys in G1 and signatures in G2. sign() and verify() wrap the
 * library's hashing, point compression and group checks, and both take the domain separation tag
 * as a parameter. The tests run them against stored vectors, then show that a signature made under
 * one tag is rejected under the other.
 */
#include <blst.h>
#include <gtest/gtest.h>

#include <string_view>

#include "base/bytes.h"
#include "tests/deps/testutil.h"

namespace tallwick {
namespace {

constexpr std::string_view kSigDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";
constexpr std::string_view kPopDst = "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

// Hashes the message to a G2 point under dst, multiplies it by the secret key and compresses the
// result to 96 bytes.
ByteArray<96> sign(const blst_scalar& sk, ByteView msg, std::string_view dst) {
  blst_p2 h, sig;
  blst_hash_to_g2(&h, msg.data(), msg.size(), reinterpret_cast<const byte*>(dst.data()), dst.size(), nullptr,
                  0);
  blst_sign_pk_in_g1(&sig, &h, &sk);
  ByteArray<96> out;
  blst_p2_compress(out.data(), &sig);
  return out;
}

bool verify(ByteView pk48, ByteView msg, ByteView sig96, std::string_view dst) {
  blst_p1_affine pk;
  blst_p2_affine sig;
  if (blst_p1_uncompress(&pk, pk48.data()) != BLST_SUCCESS) return false;
  if (blst_p2_uncompress(&sig, sig96.data()) != BLST_SUCCESS) return false;
  // Decompression proves only that a point is on its curve, so membership of the prime-order group
  // is tested separately. The point at infinity is refused as a public key.
  if (blst_p1_affine_is_inf(&pk) || !blst_p1_affine_in_g1(&pk) || !blst_p2_affine_in_g2(&sig)) return false;
  return blst_core_verify_pk_in_g1(&pk, &sig, true, msg.data(), msg.size(),
                                   reinterpret_cast<const byte*>(dst.data()), dst.size(), nullptr,
                                   0) == BLST_SUCCESS;
}

TEST(Blst, SignsAndVerifiesThePublishedVectorsOfTheSignatureCiphersuite) {
  auto data = load_testdata("bls_pop.json");
  for (const auto& c : data["cases"]) {
    if (c["kind"] == "sign") {
      blst_scalar sk;
      auto priv = hex::decode_array<32>(c["privkey"].get<std::string>()).value();
      // The vectors store private keys with the most significant byte first.
      blst_scalar_from_bendian(&sk, priv.data());
      auto msg = hex::decode(c["message"].get<std::string>()).value();
      EXPECT_EQ(hex::encode(sign(sk, msg, kSigDst)), c["signature"].get<std::string>()) << c["name"];
    } else {
      auto pk = hex::decode(c["pubkey"].get<std::string>()).value();
      auto msg = hex::decode(c["message"].get<std::string>()).value();
      auto sig = hex::decode(c["signature"].get<std::string>()).value();
      EXPECT_EQ(verify(pk, msg, sig, kSigDst), c["valid"].get<bool>()) << c["name"];
    }
  }
}

TEST(Blst, ProofOfPossessionVerifiesOnlyUnderItsOwnCiphersuite) {
  blst_scalar sk;
  ByteArray<32> ikm{};
  // A fixed 32-byte seed, the shortest blst_keygen() accepts, gives the same key in each run.
  ikm.fill(7);
  blst_keygen(&sk, ikm.data(), ikm.size(), nullptr, 0);
  blst_p1 pk;
  blst_sk_to_pk_in_g1(&pk, &sk);
  ByteArray<48> pk48;
  blst_p1_compress(pk48.data(), &pk);

  // A proof of possession signs the signer's own compressed public key.
  auto pop = sign(sk, pk48, kPopDst);
  EXPECT_TRUE(verify(pk48, pk48, pop, kPopDst));
  EXPECT_FALSE(verify(pk48, pk48, pop, kSigDst));
  EXPECT_FALSE(verify(pk48, pk48, sign(sk, pk48, kSigDst), kPopDst));
}

}  // namespace
}  // namespace tallwick
