/*
 * Tests key derivation at two levels. The HKDF and EIP-2333 calls are first compared with vectors
 * from JSON test data. The purpose keys are then compared with direct HKDF calls that spell out
 * the full domain text, so a changed text, network name or length in the derivation code shows up
 * as a failure. The last test ties the finality key's path to the coin number.
 */
#include "components/wallet-core/keys/hd.h"

#include <gtest/gtest.h>

#include "components/common/testing/vectors.h"
#include "components/common/uint256.h"
#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core {
namespace {

using common::Network;

// Bytes count up from fill: seed_of(1) holds 1 to 64 and seed_of(9) holds 9 to 72.
Secret<64> seed_of(uint8_t fill) {
  Secret<64> s;
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<uint8_t>(fill + i);
  return s;
}

// The EIP-2333 vectors give secret keys as decimal numbers, so the big-endian key bytes are
// converted before comparing.
std::string decimal(const Secret<32>& k) { return uint256_from_be(k.array()).str(); }

// RFC 5869 appendix A through our HKDF call (extract and expand together,
// and in two steps when the salt is the default one).
TEST(Hkdf, Rfc5869Vectors) {
  for (const auto& c : common::vectors::cases(TW_TESTDATA, "keys/hkdf_sha256.json", "hkdf_sha256")) {
    Bytes ikm = *hex::decode(c["ikm"].get<std::string>()), salt = *hex::decode(c["salt"].get<std::string>()),
          info = *hex::decode(c["info"].get<std::string>());
    auto okm = crypto::hkdf_sha256(ikm, salt, info, c["length"].get<std::size_t>());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex::encode(okm->view()), c["okm"].get<std::string>()) << c["name"];
    // The two-step form takes the case's own salt too, which lets the intermediate key be checked
    // before it is expanded.
    Secret<32> prk = crypto::hkdf_extract(ikm, salt);
    EXPECT_EQ(hex::encode(prk.view()), c["prk"].get<std::string>());
    auto again = crypto::hkdf_expand(prk, info, c["length"].get<std::size_t>());
    EXPECT_EQ(hex::encode(again->view()), c["okm"].get<std::string>());
  }
}

TEST(Eip2333, PublishedVectors) {
  for (const auto& c : common::vectors::cases(TW_TESTDATA, "keys/eip2333.json", "derive")) {
    Bytes seed = *hex::decode(c["seed"].get<std::string>());
    auto master = hd::eip2333_path(seed, {});
    ASSERT_TRUE(master.has_value());
    EXPECT_EQ(decimal(*master), c["master_sk"].get<std::string>());
    // A path of one index gives the direct child of the master key checked above.
    auto child = hd::eip2333_path(seed, {c["child_index"].get<uint32_t>()});
    EXPECT_EQ(decimal(*child), c["child_sk"].get<std::string>()) << c["test_case"];
  }
  // 31 bytes is one short of the minimum seed length.
  EXPECT_FALSE(hd::eip2333_path(Bytes(31, 1), {}).has_value());
}

TEST(PurposeKeys, DomainTextsAndSeparation) {
  Secret<64> seed = seed_of(1);
  // The domain text is the info of HKDF over the seed with no salt.
  auto direct = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/swap-secret/v1/testnet/7"), 32);
  EXPECT_EQ(hd::swap_secret(seed, Network::Testnet, 7).view().size(), 32u);
  EXPECT_EQ(hex::encode(hd::swap_secret(seed, Network::Testnet, 7).view()), hex::encode(direct->view()));
  auto plan = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/plan-note/v1/regtest"), 32);
  EXPECT_EQ(hex::encode(hd::plan_note_key(seed, Network::Regtest).view()), hex::encode(plan->view()));
  auto rows = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/swap-note-rows/v1/mainnet"), 32);
  EXPECT_EQ(hex::encode(hd::swap_note_rows_key(seed, Network::Mainnet).view()), hex::encode(rows->view()));

  // Changing only the swap number, or only the network, must give another secret.
  EXPECT_NE(hd::swap_secret(seed, Network::Mainnet, 0).array(),
            hd::swap_secret(seed, Network::Mainnet, 1).array());
  EXPECT_NE(hd::swap_secret(seed, Network::Mainnet, 0).array(),
            hd::swap_secret(seed, Network::Testnet, 0).array());

  ChatKeys chat = hd::chat_keys(seed, Network::Testnet);
  auto store = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/chat-store/v1/testnet"), 32);
  auto backup = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/chat-backup/v1/testnet"), 64);
  auto room = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/chat-room/v1/testnet"), 32);
  EXPECT_EQ(hex::encode(chat.store.view()), hex::encode(store->view()));
  EXPECT_EQ(hex::encode(chat.backup.view()), hex::encode(backup->view()));
  EXPECT_EQ(hex::encode(chat.room.view()), hex::encode(room->view()));
  // HKDF output for a shorter length is a prefix of the output for a longer one. If backup and
  // store shared a domain text, the first 32 bytes of backup would equal the store key, and this
  // line would catch it.
  EXPECT_NE(hex::encode(chat.backup.view().first(32)), hex::encode(chat.store.view()));
}

TEST(PurposeKeys, FinalityKeyPathFollowsTheCoinNumber) {
  Secret<64> seed = seed_of(9);
  EXPECT_EQ(hd::coin_number(Network::Mainnet), 0x544c574bu);
  EXPECT_EQ(hd::coin_number(Network::Testnet), 1u);
  WalletSeed test = hd::make_seed(seed, Network::Testnet), main = hd::make_seed(seed, Network::Mainnet);
  // The path is written out in full here, so a change in the order or number of its indices fails
  // the test.
  EXPECT_EQ(hd::finality_vote_secret(test, 0).array(),
            hd::eip2333_path(seed.view(), {12381, 1, 0, 0, 0})->array());
  EXPECT_EQ(hd::finality_vote_secret(main, 0).array(),
            hd::eip2333_path(seed.view(), {12381, 0x544c574b, 0, 0, 0})->array());
  BlsKey48 pk = hd::finality_vote_key(test);
  EXPECT_TRUE(pk[0] & 0x80);  // compressed form
  // Both wallets use the same seed, so the coin number in the path is all that separates the two
  // public keys.
  EXPECT_NE(pk, hd::finality_vote_key(main));
}

}  // namespace
}  // namespace tallwick::wallet_core
