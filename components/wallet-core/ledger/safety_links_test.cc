/*
 * Checks that the finality signer and the chain follower reach the safety state through the two
 * link classes. Each test opens a new wallet in its own directory, hands a link object to the
 * ledger code, lets that code do its work and then loads the safety state to see what was stored.
 */
#include "components/wallet-core/ledger/safety_links.h"

#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/wallet-core/ledger/signing_history.h"
#include "components/wallet-core/session/safety_file_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;
using safety::testing::OpenWallet;

struct SafetyLinks : ::testing::Test {
  fs::path dir = safety::testing::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Locals of a test body are destroyed before the fixture, so the opened wallet is gone by the
  // time its directory is removed.
  ~SafetyLinks() override { fs::remove_all(dir); }
};

// The signer's floor lives in safety.json: a wallet.db that lost its rows
// still refuses what the mark covers, and the export carries it.
TEST_F(SafetyLinks, FinalityMarkIsKeptInTheSafetyFile) {
  OpenWallet o = safety::testing::make_wallet(dir / "w", safety::testing::kPhrase, nullptr);
  SafetyFinalityMarks marks(o.wallet, o.session);
  // A wallet that has never signed gives an empty mark, not an error.
  EXPECT_EQ(marks.load_mark().value(), std::nullopt);
  ASSERT_TRUE(set_ffg_signer(o.wallet, true, 0, false));
  Bytes duties(16, 0);
  duties[0] = 9;
  ASSERT_TRUE(o.wallet.put_meta("ffg_duties", duties));
  consensus::AttestationData v;
  v.source_epoch = 4;
  v.target_epoch = 5;
  ASSERT_TRUE(sign_finality_vote(o.wallet, marks, v, 10).value());
  ASSERT_TRUE(safety::testing::load(o).finality_mark);
  EXPECT_EQ(safety::testing::load(o).finality_mark->target, 5u);
  EXPECT_EQ(safety::testing::load(o).finality_mark->source, 4u);

  ASSERT_TRUE(o.wallet.db().exec("DELETE FROM ffg_signed"));
  // Same epochs with another target id make a conflicting vote. The signed rows were just deleted,
  // so only the mark at target 5 is left to refuse it.
  v.target_id[0] = 1;
  EXPECT_FALSE(sign_finality_vote(o.wallet, marks, v, 10).value());
  // With the table empty, the exported target epoch 5 has to come from the mark.
  const Bytes doc = export_signing_history(o.wallet, marks).value();
  EXPECT_NE(std::string(doc.begin(), doc.end()).find(R"("target_epoch": "5")"), std::string::npos);
}

TEST_F(SafetyLinks, SyncSetsTheSafetyStatesChainTime) {
  OpenWallet o = safety::testing::make_wallet(dir / "w", safety::testing::kPhrase, nullptr);
  consensus::chain_testing::Chain chain{consensus::Params::for_network(common::Network::Regtest)};
  chain_source::testing::MemoryChainSource source{chain};
  Hash32 theirs;
  theirs.fill(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chain_source::testing::mine_block(chain, theirs), std::nullopt);
  SafetyChainClock clock(o.wallet, o.session);
  ChainFollower follower(o.wallet, &clock);
  ASSERT_TRUE(follower.apply_blocks(source));
  // The follower was given only the clock object, so the stored time got here through
  // apply_chain_time.
  EXPECT_EQ(safety::testing::load(o).chain_time, chain.at(2).block.header.time);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
