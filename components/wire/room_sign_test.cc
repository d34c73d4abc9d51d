#include "components/wire/room_sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "components/wire/room_testing.h"

namespace tallwick::wire::room {
namespace {

ByteArray<32> h32(std::string_view hex) { return *hex::decode_array<32>(hex); }

using wire::testing::seed_of;

Sig64 join(const ByteArray<32>& r, const ByteArray<32>& s) {
  Sig64 sig;
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// h = SHA-512(R || A || M) mod the group order, as a verifier computes it.
ByteArray<32> challenge(const ByteArray<32>& r, const PublicKey& a, ByteView msg) {
  Bytes in = concat({r, a, msg});
  ByteArray<64> wide;
  crypto_hash_sha512(wide.data(), in.data(), in.size());
  ByteArray<32> h;
  crypto_core_ed25519_scalar_reduce(h.data(), wide.data());
  return h;
}

// Whether s·B == R + h·A holds as group elements: what a verifier without the
// strict checks would accept.
bool lax_equation_holds(const PublicKey& a, ByteView msg, const Sig64& sig) {
  ByteArray<32> r, s, sb, ha, rhs;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  ByteArray<64> wide{};
  std::copy(s.begin(), s.end(), wide.begin());
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  ByteArray<32> h = challenge(r, a, msg);
  ByteArray<32> neutral{};
  neutral[0] = 1;
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()) != 0) sb = neutral;
  // h·A for a small-order A is the neutral element (libsodium refuses to compute it).
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), a.data()) != 0) ha = neutral;
  if (crypto_core_ed25519_add(rhs.data(), r.data(), ha.data()) != 0) return false;
  return rhs == sb;
}

constexpr std::string_view kPrefix = "TLWK/channel-post/v1";

TEST(RoomSign, MatchesPublishedVectorsWithEmptyPrefix) {
  std::ifstream in(std::string(TW_TESTDATA) + "/ed25519_rfc8032.json");
  auto doc = nlohmann::json::parse(in);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["seed"].get<std::string>());
    auto key = SigningKey::from_seed(h32(c["seed"].get<std::string>()));
    EXPECT_EQ(hex::encode(key.public_key()), c["public"].get<std::string>());
    Bytes msg = *hex::decode(c["message"].get<std::string>());
    Sig64 sig = key.sign("", msg);
    EXPECT_EQ(hex::encode(sig), c["signature"].get<std::string>());
    EXPECT_TRUE(verify_strict(key.public_key(), "", msg, sig));
  }
}

TEST(RoomSign, SignsOverPrefixAndBodyDeterministically) {
  auto key = SigningKey::from_seed(seed_of(7));
  Bytes body = {1, 2, 3, 4};
  Sig64 a = key.sign(kPrefix, body);
  EXPECT_EQ(a, key.sign(kPrefix, body));
  EXPECT_TRUE(verify_strict(key.public_key(), kPrefix, body, a));
  // The prefix is part of what is signed.
  EXPECT_FALSE(verify_strict(key.public_key(), "TLWK/swap-board/v1", body, a));
  EXPECT_TRUE(verify_strict(key.public_key(), "", concat({as_bytes(kPrefix), body}), a));

  Bytes changed = body;
  changed[3] ^= 1;
  EXPECT_FALSE(verify_strict(key.public_key(), kPrefix, changed, a));
  auto other = SigningKey::from_seed(seed_of(8));
  EXPECT_FALSE(verify_strict(other.public_key(), kPrefix, body, a));
}

TEST(RoomSign, MovedKeyKeepsItsSecretAndGeneratedKeysDiffer) {
  auto key = SigningKey::from_seed(seed_of(9));
  PublicKey pk = key.public_key();
  SigningKey moved = std::move(key);
  EXPECT_EQ(moved.public_key(), pk);
  EXPECT_TRUE(verify_strict(pk, kPrefix, Bytes{5}, moved.sign(kPrefix, Bytes{5})));
  EXPECT_NE(SigningKey::generate().public_key(), SigningKey::generate().public_key());
}

// The eight points of small order, both signs where the encoding allows.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

TEST(RoomSign, RecognisesPointsOfSmallOrder) {
  for (const char* p : kSmallOrder) EXPECT_TRUE(is_small_order(h32(p))) << p;
  EXPECT_FALSE(is_small_order(SigningKey::from_seed(seed_of(1)).public_key()));
  // y = 2 is no point of the curve.
  EXPECT_FALSE(is_small_order(h32("0200000000000000000000000000000000000000000000000000000000000000")));
}

TEST(RoomSign, RefusesSmallOrderKeyEvenWhenTheEquationHolds) {
  // With A the neutral element, R = B and s = 1 satisfy s·B = R + h·A for
  // every message.
  const ByteArray<32> base = h32("5866666666666666666666666666666666666666666666666666666666666666");
  ByteArray<32> one{};
  one[0] = 1;
  Sig64 sig = join(base, one);
  PublicKey neutral = h32(kSmallOrder[0]);
  Bytes body = {1, 2, 3};
  Bytes msg = concat({as_bytes(kPrefix), body});
  ASSERT_TRUE(lax_equation_holds(neutral, msg, sig));
  EXPECT_FALSE(verify_strict(neutral, kPrefix, body, sig));
  for (const char* p : kSmallOrder) EXPECT_FALSE(verify_strict(h32(p), kPrefix, body, sig)) << p;
}

TEST(RoomSign, RefusesSmallOrderR) {
  // R = neutral, s = h·a: s·B - h·A is the neutral element, equal to R.
  auto key = SigningKey::from_seed(seed_of(3));
  PublicKey a = key.public_key();
  ByteArray<64> sk;
  ByteArray<32> seed = seed_of(3), pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  ByteArray<32> clamped, scalar;
  crypto_sign_ed25519_sk_to_curve25519(clamped.data(), sk.data());
  ByteArray<64> wide{};
  std::copy(clamped.begin(), clamped.end(), wide.begin());
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  sodium_memzero(sk.data(), sk.size());

  Bytes body = {9, 9, 9};
  Bytes msg = concat({as_bytes(kPrefix), body});
  ByteArray<32> r = h32(kSmallOrder[0]);
  ByteArray<32> h = challenge(r, a, msg), s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), scalar.data());
  Sig64 sig = join(r, s);
  ASSERT_TRUE(lax_equation_holds(a, msg, sig));
  EXPECT_FALSE(verify_strict(a, kPrefix, body, sig));
}

TEST(RoomSign, RefusesNonCanonicalS) {
  auto key = SigningKey::from_seed(seed_of(4));
  Bytes body = {4, 4};
  Sig64 sig = key.sign(kPrefix, body);
  ASSERT_TRUE(verify_strict(key.public_key(), kPrefix, body, sig));
  // s + L names the same scalar; only the reduced form is allowed.
  const ByteArray<32> order = h32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Sig64 bumped = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = bumped[32 + i] + order[i] + carry;
    bumped[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  ASSERT_TRUE(lax_equation_holds(key.public_key(), concat({as_bytes(kPrefix), body}), bumped));
  EXPECT_FALSE(verify_strict(key.public_key(), kPrefix, body, bumped));
  // s equal to L itself, and the largest 32-byte value.
  EXPECT_FALSE(verify_strict(key.public_key(), kPrefix, body, join(ByteArray<32>{}, order)));
  ByteArray<32> top;
  top.fill(0xff);
  EXPECT_FALSE(verify_strict(key.public_key(), kPrefix, body, join(ByteArray<32>{}, top)));
}

TEST(RoomSign, RefusesKeysThatAreNoCanonicalPoint) {
  auto key = SigningKey::from_seed(seed_of(5));
  Bytes body = {5};
  Sig64 sig = key.sign(kPrefix, body);
  const char* const bad[] = {
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: off the curve
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p: not reduced
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
  };
  for (const char* k : bad) EXPECT_FALSE(verify_strict(h32(k), kPrefix, body, sig)) << k;
  // A point with a small-order part added: not in the main subgroup.
  PublicKey mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key.public_key().data(), h32(kSmallOrder[4]).data()), 0);
  EXPECT_FALSE(verify_strict(mixed, kPrefix, body, sig));
}

}  // namespace
}  // namespace tallwick::wire::room
