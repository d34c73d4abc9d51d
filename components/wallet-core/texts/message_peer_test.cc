// Signed-message signatures against @noble/curves (RFC 6979 nonces, low S).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "components/consensus/model/params.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/texts/message.h"
#include "components/wallet-core/texts/npm_peer_testing.h"

namespace tallwick::wallet_core::message {
namespace {

using nlohmann::json;

// Takes the path of the JSON input from argv[2]. Prehashing is off because the cases already carry
// the finished digest; hashing again would give different signatures.
const char* kNoble = R"(
import { secp256k1 } from '@noble/curves/secp256k1.js';
import fs from 'fs';
const hex = s => Uint8Array.from(Buffer.from(s, 'hex'));
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
console.log(JSON.stringify(cases.map(c => ({
  sig: Buffer.from(secp256k1.sign(hex(c.digest), hex(c.secret), { prehash: false })).toString('hex'),
  ours: secp256k1.verify(hex(c.ours), hex(c.digest), hex(c.key), { prehash: false }),
}))));
)";

// Checks both directions: the peer must produce the same signature bytes from the same key and
// digest, and must also accept ours. A failed npm install fails the test.
TEST(SignedMessagePeer, SignaturesMatchNoble) {
  const auto dir = npm_peer::packages();
  ASSERT_TRUE(dir) << "npm could not install " << npm_peer::kPackages;
  const auto& magic = consensus::Params::for_network(consensus::Network::Testnet).magic;
  json cases = json::array();
  const std::vector<std::string> texts = {"I own this address", "\xF0\x9F\x98\x80 twice",
                                          std::string(1000, 'z')};
  // Six keys over three texts, so each text is signed by two keys. The secret bytes run from
  // 31..62 for k = 1 to 186..217 for k = 6, without wrapping.
  for (uint8_t k = 1; k <= 6; ++k) {
    ByteArray<32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(k * 31 + i);
    const std::string& text = texts[k % texts.size()];
    const Bytes raw = *hex::decode(*sign(secret, magic, text));
    Key33 key{};
    // The public key follows six leading bytes, and the signature is the last 64 bytes. The key is
    // needed to rebuild the lock that went into the digest.
    std::copy_n(raw.begin() + 6, 33, key.begin());
    const Hash32 lock = consensus::tx::lock_id_v0({1, {key}});
    cases.push_back({{"digest", hex::encode(digest(magic, lock, text))},
                     {"secret", hex::encode(secret)},
                     {"key", hex::encode(key)},
                     {"ours", hex::encode(ByteView(raw).subspan(raw.size() - 64))}});
  }
  const auto out = npm_peer::node(*dir, "noble_sign", kNoble, cases.dump());
  ASSERT_TRUE(out);
  const auto got = json::parse(*out);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Byte equality needs the same deterministic nonce and the same low-S form on both sides.
    EXPECT_EQ(got[i]["sig"], cases[i]["ours"]) << i;
    EXPECT_TRUE(got[i]["ours"].get<bool>()) << i;
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::message
