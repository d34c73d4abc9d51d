/*
 * Checks that swap numbers are handed out, locked and limited through the wallet's saved safety
 * state. The fixture opens a regtest wallet and writes its first safety file; the test then
 * reserves and takes numbers through WalletSwapSafety and reads the same state back with
 * load_safety.
 */
#include "components/wallet-core/ledger/swap_safety.h"

#include <gtest/gtest.h>

#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/store_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::testing::TempDir;

// Members are built in declaration order, which matters here: the wallet file lies in dir and is
// opened with seed, and session needs both w and dir.
struct SwapSafetyState : ::testing::Test {
  TempDir dir;
  ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  Wallet w = std::move(
      Wallet::open_database_at(dir.path / "wallet.db", store::Network::Regtest, seed, true, true).value());
  safety::SafetySession session = safety::SafetySession::for_wallet(w, dir.path);
  void SetUp() override { ASSERT_TRUE(safety::write_first_file(w, session)); }
};

TEST_F(SwapSafetyState, NumbersGoThroughTheSealedState) {
  WalletSwapSafety s(w, session);
  const uint64_t now = 1'800'000'000;
  EXPECT_EQ(reserve_swap_number(w, s, {}, now).value(), 0u);
  EXPECT_EQ(reserve_swap_number(w, s, {0}, now).value(), 1u);
  const safety::SafetyState st = safety::load_safety(w, session).value();
  // Numbers 0 and 1 are out, so 2 comes next, and both stay listed as unlocked until one is taken.
  EXPECT_EQ(st.swap_next, 2u);
  EXPECT_EQ(st.unlocked_swap_numbers(), (std::vector<uint32_t>{0, 1}));
  // Locking 1 drops it and every lower number from the handed-out list.
  ASSERT_TRUE(s.take_swap_number(1));
  EXPECT_TRUE(s.swap_number_taken(1).value());
  EXPECT_TRUE(s.unlocked_swap_numbers().value().empty());
  EXPECT_EQ(check_swap_number_unused(w, s, 1).error().text(),
            "that swap number was used before; start the swap again for a new one");
  EXPECT_EQ(reserve_swap_number(w, s, {}, now).value(), 2u);
  // The day's hand-outs are limited by the state's own rule.
  std::optional<WalletError> refused;
  // The 20 rounds just bound the loop, which ends at the first refusal.
  for (int i = 0; i < 20 && !refused; ++i)
    if (auto r = reserve_swap_number(w, s, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, now); !r)
      refused = r.error();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, WalletError::Kind::Safety);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
