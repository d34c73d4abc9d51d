#include "components/consensus/model/bls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "components/common/hash.h"
#include "components/common/testing/vectors.h"

namespace tallwick::consensus {
namespace {

using nlohmann::json;

template <std::size_t N>
ByteArray<N> arr(const std::string& s) {
  auto a = hex::decode_array<N>(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(ByteArray<N>{});
}

template <std::size_t N>
std::vector<ByteArray<N>> arrs(const json& list) {
  std::vector<ByteArray<N>> out;
  for (const auto& s : list) out.push_back(arr<N>(s.get<std::string>()));
  return out;
}

// testdata/bls12381_sig_pop.json: Ethereum consensus-spec-tests general BLS
// cases (ciphersuite BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_); the
// source of each case is in the file.
std::vector<json> cases_of(const std::string& kind) {
  return common::vectors::cases(TW_TESTDATA, "bls12381_sig_pop.json", kind);
}

std::string name_of(const json& c) { return c.value("name", c["privkey"].get<std::string>()); }

TEST(BlsVectors, Sign) {
  for (const auto& c : cases_of("sign")) {
    auto sk = BlsSecretKey::from_bytes(arr<32>(c["privkey"]));
    if (c["signature"].is_null()) {
      EXPECT_FALSE(sk.has_value()) << name_of(c);  // the zero key is no key
      continue;
    }
    ASSERT_TRUE(sk.has_value()) << name_of(c);
    const Hash32 msg = arr<32>(c["message"]);
    const BlsSig96 sig = ffg::bls_sign(*sk, msg);
    EXPECT_EQ(hex::encode(sig), c["signature"].get<std::string>()) << name_of(c);
    EXPECT_TRUE(ffg::verify_bls(ffg::bls_public_key(*sk), msg, sig)) << name_of(c);
  }
}

TEST(BlsVectors, SecretKeyToPublicKey) {
  for (const auto& c : cases_of("sk_to_pk")) {
    auto sk = BlsSecretKey::from_bytes(arr<32>(c["privkey"]));
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(hex::encode(ffg::bls_public_key(*sk)), c["pubkey"].get<std::string>());
  }
}

TEST(BlsVectors, Verify) {
  for (const auto& c : cases_of("verify")) {
    EXPECT_EQ(ffg::verify_bls(arr<48>(c["pubkey"]), arr<32>(c["message"]), arr<96>(c["signature"])),
              c["valid"].get<bool>())
        << name_of(c);
  }
}

TEST(BlsVectors, FastAggregateVerify) {
  for (const auto& c : cases_of("fast_aggregate_verify")) {
    const auto keys = arrs<48>(c["pubkeys"]);
    EXPECT_EQ(ffg::verify_aggregate(keys, arr<32>(c["message"]), arr<96>(c["signature"])),
              c["valid"].get<bool>())
        << name_of(c);
  }
}

TEST(BlsVectors, Aggregate) {
  for (const auto& c : cases_of("aggregate")) {
    const auto sigs = arrs<96>(c["signatures"]);
    auto agg = ffg::bls_aggregate(sigs);
    ASSERT_TRUE(agg.has_value()) << name_of(c);
    EXPECT_EQ(hex::encode(*agg), c["aggregate"].get<std::string>()) << name_of(c);
  }
}

// Aggregates over distinct messages have no operation here; their keys and
// signature still pass through the same validation.
TEST(BlsVectors, AggregateVerifyInputsValidate) {
  for (const auto& c : cases_of("aggregate_verify")) {
    bool all_keys = true;
    for (const auto& k : arrs<48>(c["pubkeys"])) all_keys = all_keys && ffg::valid_bls_key(k);
    EXPECT_TRUE(ffg::valid_bls_signature(arr<96>(c["signature"]))) << name_of(c);
    EXPECT_EQ(all_keys, c["valid"].get<bool>()) << name_of(c);
  }
}

BlsSecretKey key(uint8_t seed) {
  ByteArray<32> b{};
  b[31] = seed;
  b[0] = 0x1f;  // below the group order
  auto k = BlsSecretKey::from_bytes(b);
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

Hash32 h32(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

TEST(BlsValidation, RefusesInfinityAndMalformedEncodings) {
  BlsKey48 inf_key{};
  inf_key[0] = 0xc0;
  BlsSig96 inf_sig{};
  inf_sig[0] = 0xc0;
  const BlsKey48 good_key = ffg::bls_public_key(key(1));
  const BlsSig96 good_sig = ffg::bls_sign(key(1), h32(7));

  BlsKey48 uncompressed_flag = good_key;
  uncompressed_flag[0] &= 0x7f;  // the compression bit cleared
  BlsKey48 off_curve = good_key;
  off_curve[47] ^= 0x01;
  BlsSig96 off_curve_sig = good_sig;
  off_curve_sig[95] ^= 0x01;
  const BlsKey48 zeros{};

  EXPECT_TRUE(ffg::valid_bls_key(good_key));
  EXPECT_TRUE(ffg::valid_bls_signature(good_sig));
  for (const auto& k : {inf_key, uncompressed_flag, off_curve, zeros}) {
    EXPECT_FALSE(ffg::valid_bls_key(k)) << hex::encode(k);
    EXPECT_FALSE(ffg::verify_bls(k, h32(7), good_sig)) << hex::encode(k);
  }
  for (const auto& s : {inf_sig, off_curve_sig}) {
    EXPECT_FALSE(ffg::valid_bls_signature(s)) << hex::encode(s);
    EXPECT_FALSE(ffg::verify_bls(good_key, h32(7), s));
  }
  // Group order r itself and anything above it are not secret keys.
  auto r = hex::decode_array<32>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  EXPECT_FALSE(BlsSecretKey::from_bytes(*r).has_value());
  ByteArray<32> ones;
  ones.fill(0xff);
  EXPECT_FALSE(BlsSecretKey::from_bytes(ones).has_value());
}

// Points that lie on the curves but outside the prime-order subgroups (the
// cofactors are not 1): x = 4 on E1, x = 2 (imaginary part 0) on E2. They
// decode, so only the subgroup checks can refuse them.
TEST(BlsValidation, RefusesPointsOutsideTheSubgroups) {
  BlsKey48 k{};
  k[0] = 0x80;
  k[47] = 4;
  EXPECT_FALSE(ffg::valid_bls_key(k));
  EXPECT_FALSE(ffg::verify_bls(k, h32(7), ffg::bls_sign(key(1), h32(7))));

  BlsSig96 s{};
  s[0] = 0x80;
  s[95] = 2;
  EXPECT_FALSE(ffg::valid_bls_signature(s));
  EXPECT_FALSE(ffg::verify_bls(ffg::bls_public_key(key(1)), h32(7), s));
  const BlsSig96 list[] = {ffg::bls_sign(key(1), h32(7)), s};
  EXPECT_EQ(ffg::bls_aggregate(list), std::nullopt);
}

TEST(BlsAggregate, EmptyOrInvalidGivesNothing) {
  EXPECT_EQ(ffg::bls_aggregate({}), std::nullopt);
  BlsSig96 bad = ffg::bls_sign(key(2), h32(1));
  bad[95] ^= 1;
  const BlsSig96 list[] = {ffg::bls_sign(key(1), h32(1)), bad};
  EXPECT_EQ(ffg::bls_aggregate(list), std::nullopt);

  // The compression bit cleared: an uncompressed point would need 192
  // bytes, and none are read beyond the 96 given.
  BlsSig96 uncompressed = ffg::bls_sign(key(2), h32(1));
  uncompressed[0] &= 0x7f;
  const BlsSig96 one[] = {uncompressed};
  EXPECT_EQ(ffg::bls_aggregate(one), std::nullopt);
  EXPECT_FALSE(ffg::valid_bls_signature(uncompressed));

  // The point at infinity lies in G2: it aggregates and adds nothing.
  BlsSig96 inf{};
  inf[0] = 0xc0;
  const BlsSig96 with_inf[] = {list[0], inf};
  EXPECT_EQ(ffg::bls_aggregate(with_inf), list[0]);
  const BlsSig96 only_inf[] = {inf};
  EXPECT_EQ(ffg::bls_aggregate(only_inf), inf);
}

TEST(BlsAggregate, ManySignersOfOneMessage) {
  const Hash32 msg = h32(0x33);
  std::vector<BlsKey48> keys;
  std::vector<BlsSig96> sigs;
  for (uint8_t i = 1; i <= 5; ++i) {
    keys.push_back(ffg::bls_public_key(key(i)));
    sigs.push_back(ffg::bls_sign(key(i), msg));
  }
  auto agg = ffg::bls_aggregate(sigs);
  ASSERT_TRUE(agg.has_value());
  EXPECT_TRUE(ffg::verify_aggregate(keys, msg, *agg));
  EXPECT_FALSE(ffg::verify_aggregate(keys, h32(0x34), *agg));
  // A missing or an extra signer breaks it.
  EXPECT_FALSE(ffg::verify_aggregate(std::span(keys).first(4), msg, *agg));
  auto extra = keys;
  extra.push_back(ffg::bls_public_key(key(9)));
  EXPECT_FALSE(ffg::verify_aggregate(extra, msg, *agg));
  // An invalid key anywhere in the list fails the whole check.
  auto with_inf = keys;
  with_inf[2] = BlsKey48{0xc0};
  EXPECT_FALSE(ffg::verify_aggregate(with_inf, msg, *agg));
}

TEST(BlsAggregate, OneKeyBehavesAsSingleVerify) {
  const Hash32 msg = h32(0x44);
  const BlsKey48 pk = ffg::bls_public_key(key(3));
  const BlsSig96 good = ffg::bls_sign(key(3), msg);
  const BlsSig96 other = ffg::bls_sign(key(4), msg);
  BlsSig96 inf{};
  inf[0] = 0xc0;
  for (const auto& s : {good, other, inf}) {
    const BlsKey48 one[] = {pk};
    EXPECT_EQ(ffg::verify_aggregate(one, msg, s), ffg::verify_bls(pk, msg, s));
  }
  EXPECT_TRUE(ffg::verify_bls(pk, msg, good));
  // No keys at all is false even with a signature valid for some key.
  EXPECT_FALSE(ffg::verify_aggregate({}, msg, good));
}

TEST(BlsPop, ProvesPossessionUnderItsOwnTag) {
  const BlsSecretKey sk = key(5);
  const BlsKey48 pk = ffg::bls_public_key(sk);
  const BlsSig96 proof = ffg::bls_pop_prove(sk);
  EXPECT_TRUE(ffg::verify_pop(pk, proof));
  EXPECT_FALSE(ffg::verify_pop(ffg::bls_public_key(key(6)), proof));
  // The same bytes signed under the signature tag are not a proof.
  Bytes pk_bytes(pk.begin(), pk.end());
  EXPECT_FALSE(ffg::verify_pop(pk, ffg::bls_sign(sk, common::hash::sha256(pk_bytes))));
  BlsKey48 inf{};
  inf[0] = 0xc0;
  BlsSig96 inf_sig{};
  inf_sig[0] = 0xc0;
  EXPECT_FALSE(ffg::verify_pop(inf, inf_sig));
}

TEST(FfgMessageHash, TagCarriesTheName) {
  const Hash32 genesis = h32(0x61);
  const Bytes payload = {1, 2, 3};
  Bytes data = {0x04, 0x03, 0x02, 0x01};
  data.insert(data.end(), genesis.begin(), genesis.end());
  data.insert(data.end(), {0x01, 0x00, 0x00, 0x00});
  data.insert(data.end(), payload.begin(), payload.end());
  const Hash32 t = common::hash::sha256(as_bytes("TLWK/ffg/vote"));
  EXPECT_EQ(ffg::message_hash("vote", 0x01020304, genesis, 1, payload),
            common::hash::sha256(concat({t, t, data})));

  const BlsSecretKey sk = key(7);
  const Hash32 vote = ffg::message_hash("vote", 1, genesis, 1, payload);
  const Hash32 deposit = ffg::message_hash("deposit", 1, genesis, 1, payload);
  EXPECT_NE(vote, deposit);
  EXPECT_NE(ffg::bls_sign(sk, vote), ffg::bls_sign(sk, deposit));
}

TEST(DepositMessage, LayoutAndNetworkBinding) {
  const BlsSecretKey sk = key(8);
  const BlsKey48 fk = ffg::bls_public_key(sk);
  const auto m = tx::deposit_message(fk, h32(0xaa), h32(0xbb), 0x0102030405060708ull);
  EXPECT_EQ(hex::encode(m),
            hex::encode(fk) + std::string(64, 'a') + std::string(64, 'b') + "0807060504030201");

  const Hash32 genesis = h32(0x10);
  const Hash32 signed_hash = ffg::message_hash("deposit", 0xdbb6c0fb, genesis, 1, m);
  const BlsSig96 sig = ffg::bls_sign(sk, signed_hash);
  EXPECT_TRUE(ffg::verify_bls(fk, signed_hash, sig));
  // Another network's magic or genesis id gives another message.
  EXPECT_FALSE(ffg::verify_bls(fk, ffg::message_hash("deposit", 0xdbb6c0fc, genesis, 1, m), sig));
  EXPECT_FALSE(ffg::verify_bls(fk, ffg::message_hash("deposit", 0xdbb6c0fb, h32(0x11), 1, m), sig));
  // And a deposit for another amount does not carry the signature over.
  const auto m2 = tx::deposit_message(fk, h32(0xaa), h32(0xbb), 0x0102030405060709ull);
  EXPECT_FALSE(ffg::verify_bls(fk, ffg::message_hash("deposit", 0xdbb6c0fb, genesis, 1, m2), sig));
}

TEST(BlsSecretKey, WipesTheSourceOfAMove) {
  BlsSecretKey a = key(9);
  const ByteArray<32> before = a.big_endian();
  BlsSecretKey b = std::move(a);
  EXPECT_EQ(b.big_endian(), before);
  EXPECT_EQ(a.big_endian(), ByteArray<32>{});  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tallwick::consensus
