/*
 * Checks the wallet's key derivation and its heir and claim codes within the process. Keys come
 * from one fixed phrase, so differences between networks stem from the coin number alone. The
 * derivation tests compare the path texts, plain BIP-32 along those texts, and the batch reader
 * with one another, up to the last usable index. The code tests make a round trip, then damage,
 * swap or renumber a code and expect the matching error text.
 */
#include "components/wallet-core/store/key_chain.h"

#include <gtest/gtest.h>

#include "platform/bitcoin/bech32.h"
#include "platform/bitcoin/bip32.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

KeySet keys_for(Network n) {
  auto seed = platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  return KeySet(*seed, n);
}

// Both results are dereferenced unchecked, so this is only for chains and indexes that must
// derive.
Key33 pub(const KeySet& k, KeyChain c, uint32_t i) {
  return *wallet::public_key_of(*wallet::derive_chain_key(k, c, i));
}

TEST(KeyChains, PathTexts) {
  EXPECT_EQ(chain_path(1, KeyChain::Receive, 7), "m/44'/1'/0'/0/7");
  EXPECT_EQ(chain_path(1, KeyChain::Change, 0), "m/44'/1'/0'/1/0");
  // 1414289227 is 0x544C574B in decimal, the mainnet coin number.
  EXPECT_EQ(chain_path(1414289227, KeyChain::Vote, 3), "m/44'/1414289227'/1'/3'");
  EXPECT_EQ(chain_path(1, KeyChain::Plan, 5), "m/44'/1'/0'/3/5");
  EXPECT_EQ(chain_path(1, KeyChain::Heir, 9), "m/44'/1'/0'/4/9");
  EXPECT_EQ(chain_path(1, KeyChain::Swap, 2), "m/44'/1'/0'/6'/2'");
  EXPECT_EQ(coin_number(Network::Mainnet), 1414289227u);
  EXPECT_EQ(coin_number(Network::Testnet), 1u);
  EXPECT_EQ(coin_number(Network::Regtest), 1u);
}

TEST(KeyChains, DerivationFollowsThePathOfEachChain) {
  const KeySet test = keys_for(Network::Testnet), reg = keys_for(Network::Regtest),
               main = keys_for(Network::Mainnet);
  EXPECT_NE(pub(main, KeyChain::Receive, 0), pub(test, KeyChain::Receive, 0));
  // Testnet and Regtest share coin 1, so the same phrase gives the same keys on both.
  EXPECT_EQ(pub(reg, KeyChain::Receive, 0), pub(test, KeyChain::Receive, 0));
  EXPECT_NE(pub(test, KeyChain::Receive, 0), pub(test, KeyChain::Change, 0));
  // The same key as plain BIP-32 along the path text gives.
  auto master = platform::bitcoin::bip32::master_from_seed(test.seed);
  for (auto c : {KeyChain::Receive, KeyChain::Change, KeyChain::Vote, KeyChain::Plan, KeyChain::Heir,
                 KeyChain::Swap}) {
    auto path = platform::bitcoin::bip32::parse_path(chain_path(1, c, 5));
    EXPECT_EQ(platform::bitcoin::bip32::derive_path(*master, *path)->public_key, pub(test, c, 5));
  }
  for (auto c : {KeyChain::Receive, KeyChain::Vote, KeyChain::Swap, KeyChain::Heir}) {
    // 0x80000000 is where hardened indexes begin, one past the last index a path step can name;
    // 0x7fffffff must still work.
    auto too_far = wallet::derive_chain_key(test, c, 0x80000000u);
    ASSERT_FALSE(too_far);
    EXPECT_EQ(too_far.error().text(), "could not derive a key from the recovery phrase");
    EXPECT_TRUE(wallet::derive_chain_key(test, c, 0x7fffffffu));
  }
  // 5 is the claim chain, which marks locks and has no keys.
  EXPECT_FALSE(wallet::derive_chain_key(test, static_cast<KeyChain>(5), 0));
  // The pool's batch derivation gives the same keys.
  for (auto c : {KeyChain::Receive, KeyChain::Change, KeyChain::Plan, KeyChain::Heir}) {
    // The batch covers the last two indexes. Started one later, the same count runs past the end
    // and must fail as a whole, not return one key.
    auto batch = wallet::chain_public_keys(main, c, 0x7ffffffeu, 2).value();
    EXPECT_EQ(batch[0], pub(main, c, 0x7ffffffeu));
    EXPECT_EQ(batch[1], pub(main, c, 0x7fffffffu));
    EXPECT_FALSE(wallet::chain_public_keys(main, c, 0x7fffffffu, 2));
  }
  // Vote derives singly but not in a batch, since its index is hardened.
  EXPECT_FALSE(wallet::chain_public_keys(main, KeyChain::Vote, 0, 1));
  EXPECT_FALSE(wallet::swap_secret_key(ByteArray<32>{}));
}

TEST(Codes, HeirAndClaimCodesRoundTripUnderTheNetworkPrefix) {
  const auto& reg = Params::for_network(Network::Regtest);
  const auto& main = Params::for_network(Network::Mainnet);
  const Key33 k = pub(keys_for(Network::Regtest), KeyChain::Heir, 77);
  const std::string heir = inheritance::encode_heir_code(k, 77, reg).value();
  EXPECT_EQ(heir.rfind(std::string(reg.address_prefix) + "heir1", 0), 0u);
  EXPECT_EQ(inheritance::decode_heir_code(heir, reg).value(), (HeirCode{k, 77}));
  // The same intact text read for another network must name the network, not report a typo.
  EXPECT_EQ(inheritance::decode_heir_code(heir, main).error().text(), "that code is for a different network");

  // A 33-byte key and three 4-byte numbers add up to the 45 bytes counted below.
  const Claim c{k, 77, 1440, 123456};
  const std::string claim = inheritance::encode_claim_code(c, main).value();
  EXPECT_EQ(claim.rfind(std::string(main.address_prefix) + "claim1", 0), 0u);
  EXPECT_EQ(inheritance::decode_claim_code(claim, main).value(), c);
  // 45 bytes behind the version: 1 + 45 bytes = 74 five-bit groups, then six of checksum.
  EXPECT_EQ(claim.size(), main.address_prefix.size() + 5 + 1 + 74 + 6);
  std::string typo = claim;
  // The third character from the end lies in the six-character checksum. Choosing p when it is
  // already q makes sure the text really changes, and both letters belong to the bech32 alphabet.
  typo[typo.size() - 3] = typo[typo.size() - 3] == 'q' ? 'p' : 'q';
  EXPECT_EQ(inheritance::decode_claim_code(typo, main).error().text(),
            "that code isn't complete or has a typo");
  // An heir code offered as a claim code on its own network counts as malformed, not as another
  // network's.
  EXPECT_EQ(inheritance::decode_claim_code(heir, reg).error().text(),
            "that code isn't complete or has a typo");
}

TEST(Codes, ALaterVersionIsNamedAsSuch) {
  namespace bech32 = platform::bitcoin::bech32;
  const auto& reg = Params::for_network(Network::Regtest);
  // The first byte is the version, here 2. The 37 filler bytes match a 33-byte key and a 4-byte
  // index, and the checksum is made properly, so the version is what the reader has to object to.
  Bytes data{2};
  data.resize(38, 3);
  auto text = bech32::encode(bech32::Encoding::Bech32m, std::string(reg.address_prefix) + "heir",
                             *bech32::convert_bits(data, 8, 5, true));
  EXPECT_EQ(inheritance::decode_heir_code(*text, reg).error().text(),
            "that code is from a newer version of Tallwick");
}

}  // namespace
}  // namespace tallwick::wallet_core::store
