/*
 * Covers the text checks, single-key signing with verification, shared locks and the pool link
 * text. signed_by signs through the production code and recovers the key and lock from the result,
 * so tests can verify against them. Signatures for shared locks are put together by hand from
 * raw_sign and the witness encoder, since sign only makes 1-of-1 sets. Most negative cases alter
 * one thing in an otherwise good signature.
 */
#include "components/wallet-core/texts/message.h"

#include <gtest/gtest.h>

#include <secp256k1.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"

namespace tallwick::wallet_core::message {
namespace {

using K = TextError::Kind;
using consensus::Params;

const ByteArray<4>& main_magic() { return Params::for_network(consensus::Network::Mainnet).magic; }
const ByteArray<4>& test_magic() { return Params::for_network(consensus::Network::Testnet).magic; }

// Puts b in the last byte, which makes the private key the number b. Zero is not a valid key, and
// the BadKey check uses that.
ByteArray<32> secret(uint8_t b) {
  ByteArray<32> s{};
  s[31] = b;
  return s;
}

// Key, lock and signature text of a signing by secret(b).
struct Signed {
  Key33 key;
  Hash32 lock;
  std::string sig;
};
Signed signed_by(uint8_t b, std::string_view text, const ByteArray<4>& magic) {
  Signed s;
  s.sig = *sign(secret(b), magic, text);
  const Bytes raw = *hex::decode(s.sig);
  // The key starts after six leading bytes; its 1-of-1 lock is the one sign used in the digest.
  std::copy_n(raw.begin() + 6, 33, s.key.begin());
  s.lock = consensus::tx::lock_id_v0({1, {s.key}});
  return s;
}

std::string tx_hex() {
  consensus::Transaction t;
  consensus::TxInput in;
  in.prev.index = 1;
  t.inputs.push_back(in);
  t.outputs.push_back(consensus::TxOutput{5000, Hash32{}, {}});
  Bytes b;
  t.encode(b);
  return hex::encode(b);
}

std::string nest(std::string inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = "[" + inner + "]";
  return inner;
}

TEST(SignedMessageText, Checks) {
  const std::string typed = R"({"types":{},"primaryType":"Mail"})";
  std::string emoji1000;
  for (int i = 0; i < 1000; ++i) emoji1000 += "\xF0\x9F\x98\x80";
  const std::string hex = tx_hex();
  std::string spaced;
  // Puts a line break and a space after every eighth digit, to show that whitespace inside the hex
  // doesn't hide a transaction.
  for (std::size_t i = 0; i < hex.size(); ++i) spaced += hex.substr(i, 1) + (i % 8 == 7 ? "\n " : "");
  // The emoji text has 1000 characters and 4000 bytes, at both limits, so one more letter is too
  // long. Dropping two hex digits loses a whole byte, the transaction no longer decodes, and the
  // text is allowed. Eight arrays around the typed data are still searched, nine are not.
  const struct {
    std::string text;
    std::optional<K> want;
  } cases[] = {
      {"", K::Empty},
      {"I own this address", std::nullopt},
      {emoji1000, std::nullopt},
      {emoji1000 + "a", K::TooLong},
      {std::string(1001, 'a'), K::TooLong},
      {hex, K::Transaction},
      {"0x" + hex, K::Transaction},
      {"0X" + spaced, K::Transaction},
      {hex.substr(0, hex.size() - 2), std::nullopt},
      {typed, K::TypedData},
      {"  " + typed + "\n", K::TypedData},
      {nest(typed, 8), K::TypedData},
      {nest(typed, 9), std::nullopt},
      {nlohmann::json({{"a", typed}}).dump(), K::TypedData},
      {R"({"types":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = check_text(c.text);
    EXPECT_EQ(got ? std::optional<K>(got->kind) : std::nullopt, c.want) << c.text.substr(0, 80);
  }
  EXPECT_EQ(TextError{K::Empty}.text(), "write a message to sign");
  EXPECT_EQ(sign(secret(1), main_magic(), "").error().text(), "write a message to sign");
  // The text passes the checks here, so the refusal comes from making the public key.
  EXPECT_EQ(sign(secret(0), main_magic(), "hi").error().kind, K::BadKey);
}

TEST(SignedMessages, SignAndVerify) {
  const std::string text = "I own this address";
  const auto s = signed_by(1, text, main_magic());
  // 108 bytes in hex: 6 leading bytes, 33 of key, 5 more and 64 of signature.
  EXPECT_EQ(s.sig.size(), 216u);
  EXPECT_EQ(s.sig.substr(0, 12), "010101000000");
  EXPECT_EQ(*sign(secret(1), main_magic(), text), s.sig) << "deterministic";
  EXPECT_TRUE(verify(main_magic(), s.lock, text, s.sig));

  std::string upper = s.sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex case and whitespace around the signature don't matter, unlike any change to the message
  // itself.
  EXPECT_TRUE(verify(main_magic(), s.lock, text, " \n" + upper + "\r\n\t"));

  const auto other = signed_by(2, text, main_magic());
  EXPECT_FALSE(verify(test_magic(), s.lock, text, s.sig));
  EXPECT_FALSE(verify(main_magic(), other.lock, text, s.sig));
  EXPECT_FALSE(verify(main_magic(), s.lock, "I own this addresS", s.sig));
  // The next three alter the encoding: another version byte, one extra byte at the end, and an odd
  // number of hex digits.
  EXPECT_FALSE(verify(main_magic(), s.lock, text, "02" + s.sig.substr(2)));
  EXPECT_FALSE(verify(main_magic(), s.lock, text, s.sig + "00"));
  EXPECT_FALSE(verify(main_magic(), s.lock, text, s.sig.substr(1)));
  EXPECT_FALSE(verify(main_magic(), s.lock, "", s.sig));
  EXPECT_FALSE(verify(main_magic(), s.lock, text, ""));
}

// Signs a given digest directly, so a test can sign for a lock that isn't the signer's own 1-of-1
// lock.
Sig64 raw_sign(uint8_t b, const Hash32& h) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_ecdsa_signature sig;
  EXPECT_TRUE(secp256k1_ecdsa_sign(ctx, &sig, h.data(), secret(b).data(), nullptr, nullptr));
  Sig64 out{};
  secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &sig);
  return out;
}

// A 2-of-3 shared lock: any two of its keys sign, in key order.
TEST(SignedMessages, KeySetsOfSharedLocks) {
  const std::string text = "shared";
  std::vector<std::pair<Key33, uint8_t>> keys;
  // These signings serve only to obtain the public keys; their signatures are dropped.
  for (uint8_t b : {3, 4, 5}) keys.push_back({signed_by(b, text, main_magic()).key, b});
  // Sorting pairs keeps each secret beside its key, so keys[i].second still signs for index i
  // afterwards.
  std::sort(keys.begin(), keys.end());
  const std::vector<Key33> set = {keys[0].first, keys[1].first, keys[2].first};
  const Hash32 lock = consensus::tx::lock_id_v0({2, set});
  // All signers hash the lock of the whole set, not one of their own.
  const Hash32 h = digest(main_magic(), lock, text);
  auto build = [&](uint8_t t, std::vector<consensus::KeySignature> sigs, std::vector<Key33> ks) {
    Bytes out{1};
    consensus::Witness::encode_plain(out, t, ks, sigs);
    return hex::encode(out);
  };
  const consensus::KeySignature s0{0, raw_sign(keys[0].second, h)}, s2{2, raw_sign(keys[2].second, h)};
  EXPECT_TRUE(verify(main_magic(), lock, text, build(2, {s0, s2}, set)));
  EXPECT_FALSE(verify(main_magic(), lock, text, build(2, {s2, s0}, set)));  // indexes out of order
  EXPECT_FALSE(verify(main_magic(), lock, text, build(2, {s0}, set)));      // too few
  // Index 3 lies outside the three keys, 0 to 2. The line after it lists the same keys in reverse.
  EXPECT_FALSE(verify(main_magic(), lock, text, build(2, {s0, {3, s2.signature}}, set)));
  EXPECT_FALSE(verify(main_magic(), lock, text, build(2, {s0, s2}, {set[2], set[1], set[0]})));
  // A high-S form of a good signature is refused.
  Sig64 high = s2.signature;
  static const uint8_t kN[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // Replaces S, bytes 32 to 63, with kN minus S, working from the last byte with a borrow. If that
  // byte were 80, 65 - 80 gives -15, so 241 is stored and 1 is borrowed from the next byte.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kN[i] - high[32 + i] - borrow;
    borrow = d < 0;
    high[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  EXPECT_FALSE(verify(main_magic(), lock, text, build(2, {s0, {2, high}}, set)));
}

TEST(SignedMessages, PoolLinkText) {
  EXPECT_EQ(
      pool_link_text("testnet", "pool.one", "ttlwk1abc", std::nullopt, "ltc1x", 1700000000),
      "Tallwick pool payout addresses\nNetwork: testnet\nPool: pool.one\nTallwick address: ttlwk1abc\n\n"
      "Bitcoin: none\nLitecoin: ltc1x\nTime: 1700000000");
}

}  // namespace
}  // namespace tallwick::wallet_core::message
