// The wallet finds its stakes by their vote keys, within twenty of the next
// vote index.
#include <gtest/gtest.h>

#include <filesystem>

#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;
namespace tx = consensus::tx;

using testing::TempDir;

// Checks that the wallet looks for its own vote keys in a window that moves with the next vote
// index. Each test gets a regtest wallet on a new database in its own folder, made from a fixed
// phrase, so the derived keys are the same in every run. dir is declared before w, so the wallet
// is destroyed before its folder is removed.
struct Stakes : ::testing::Test {
  TempDir dir;
  Wallet w = std::move(Wallet::open_database_at(dir.path / "wallet.db", Network::Regtest,
                                                *platform::bitcoin::bip39::phrase_to_seed(
                                                    "legal winner thank year wave sausage worth "
                                                    "useful legal winner thank yellow"),
                                                true, true)
                           .value());
};

TEST_F(Stakes, TheVoteKeyWindowFollowsNextVoteIndex) {
  auto vote_key = [&](uint32_t i) {
    return *wallet::public_key_of(*wallet::derive_chain_key(w.keys(), KeyChain::Vote, i));
  };
  // With nothing noted yet the index reads 0, so 19 is inside the window and 25 is beyond it.
  EXPECT_EQ(w.find_vote_key(vote_key(19)).value(), 19u);
  EXPECT_EQ(w.find_vote_key(vote_key(25)).value(), std::nullopt);
  auto stake_with = [&](uint32_t i, const Hash32& lock) {
    consensus::Transaction t;
    consensus::OutputKind::Stake s;
    s.voting_key = vote_key(i);
    t.outputs.push_back(consensus::TxOutput{1, lock, consensus::OutputKind{s}});
    return t;
  };
  const Hash32 own = w.change_address().value();
  // Four bytes, lowest first: the stored form that next_vote_index reads as 3.
  ASSERT_TRUE(w.put_meta("next_vote_index", Bytes{3, 0, 0, 0}));
  // Index 2 is already below 3, so this stake moves nothing.
  ASSERT_TRUE(w.note_own_stakes({stake_with(2, own)}));
  EXPECT_EQ(w.next_vote_index().value(), 3u);
  ASSERT_TRUE(w.note_own_stakes({stake_with(7, Hash32{})}));  // not this wallet's lock
  EXPECT_EQ(w.next_vote_index().value(), 3u);
  // Own lock and index 7 make the next index 7 + 1 = 8, and 25 is now within 8 + 20.
  ASSERT_TRUE(w.note_own_stakes({stake_with(7, own)}));
  EXPECT_EQ(w.next_vote_index().value(), 8u);
  EXPECT_EQ(w.find_vote_key(vote_key(25)).value(), 25u);
}

}  // namespace
}  // namespace tallwick::wallet_core::store
