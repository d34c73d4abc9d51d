// Solo mining against a real regtest node in this process: a processor lane
// takes the node's templates through NodeWorkSource, the node accepts what
// it finds, and a wallet following the node sees the rewards.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "components/consensus/pow/pow.h"
#include "components/miner/engine.h"
#include "components/miner/node/node_work_source.h"
#include "components/miner/testing.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/store/chain_testing.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"

namespace tallwick::miner {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_threads;
namespace wl = wallet_core::ledger;

// Each test opens a fresh regtest chain in its own directory and shares one node between the work
// source and the checks. mine() runs a CPU lane until that node's chain is long enough and returns
// the lane's final stats, which the tests weigh against the chain itself. The wallet supplies the
// payout address and is brought up to date through the follower once mining has stopped. Members
// initialise in the order written, so each directory exists before the store opened in it and
// outlives the members declared after it.
struct SoloMining : ::testing::Test {
  node::chain::testing::TempDir dir;
  std::shared_ptr<node::Node> node =
      std::make_shared<node::Node>(node::chain::Chain::open_at(dir / "chain", node::chain::testing::regtest(),
                                                               node::chain::block_acceptance())
                                       .value());
  std::shared_ptr<NodeWorkSource> source = std::make_shared<NodeWorkSource>(node);

  wl::testing::TempDir wallet_dir;
  wallet_core::store::Wallet wallet{
      wl::testing::open_wallet(wallet_dir.path / "wallet.db", wl::testing::kPhrase)};
  wl::testing::FakeSafety safety;
  wl::Ledger ledger{wallet, safety};
  wl::ChainFollower follower{wallet};

  uint64_t height() {
    // The lane extends the chain on its own threads while mine() polls this, so the tip is read
    // under the chain's lock.
    return node->chain.with_lock([](const node::chain::Chain& c) { return c.tip_height(); });
  }

  MinerSettings settings(consensus::Algo algo, uint64_t threads) {
    MinerSettings s = MinerSettings::new_(ledger.receive_address().value(), common::Network::Regtest);
    s.algorithm = algo;
    s.threads = threads;
    s.rest_after_block = 0s;
    return s;
  }

  // Runs a lane until the node's chain has grown by `blocks`, then drops it.
  MinerStats mine(const MinerSettings& s, uint64_t blocks, std::shared_ptr<PowerProbe> probe = nullptr) {
    // Growth counts from here, so calls can be chained: a second call that starts at height 3 and
    // wants 2 blocks waits for height 5.
    const uint64_t start = height();
    const std::size_t threads_before = process_threads();
    MinerStats last;
    {
      Miner m = Miner::start_cpu(source, probe ? probe : std::make_shared<NullPowerProbe>(), s);
      // The lane keeps mining until stop(), so the chain may overshoot and callers can only rely
      // on lower bounds. A timeout records a failure but still goes on to stop the lane and
      // collect its stats.
      EXPECT_TRUE(eventually([&] { return height() >= start + blocks; }, 300s))
          << "last error: " << m.stats().last_error.value_or("none");
      // The count follows the node's acceptance; after the join it is final.
      m.stop();
      last = m.stats();
    }
    // Counted outside the inner scope, once the Miner is destroyed.
    EXPECT_EQ(process_threads(), threads_before) << "the dropped lane left a thread";
    return last;
  }
};

TEST_F(SoloMining, Sha256dAndRandomxLanesGrowTheChainAndTheWalletSeesTheRewards) {
  const MinerStats sha = mine(settings(consensus::Algo::Sha256d, 2), 3);
  EXPECT_GE(sha.blocks_found, 3u);
  const MinerStats rx = mine(settings(consensus::Algo::RandomX, 2), 2);
  EXPECT_GE(rx.blocks_found, 2u);
  // The optional must hold true; an unset value would fail as well.
  EXPECT_EQ(rx.randomx_light, std::optional<bool>(true));
  EXPECT_FALSE(rx.randomx_extra);

  // Every block on the chain is the lanes', each of the algorithm it was mined with.
  const uint64_t tip = height();
  // Three blocks and then two on top of genesis, which sits at height 0 and is left out of the
  // loop below.
  ASSERT_GE(tip, 5u);
  node::NodeChainSource chain_source(*node);
  int sha_blocks = 0, rx_blocks = 0;
  for (uint64_t h = 1; h <= tip; ++h) {
    const auto block = chain_source.block(chain_source.id_at(h).value().value()).value().value();
    sha_blocks += block.header.algo == consensus::Algo::Sha256d;
    rx_blocks += block.header.algo == consensus::Algo::RandomX;
  }
  EXPECT_GE(sha_blocks, 3);
  EXPECT_GE(rx_blocks, 2);

  auto synced = follower.apply_blocks(chain_source);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->height, tip);
  const auto balances = ledger.balances().value();
  // The newest coinbase is still short of its 100-block maturity, so it counts as maturing, not
  // spendable.
  EXPECT_GT(balances.maturing, 0u);
}

TEST_F(SoloMining, ASubmittedBlockTwiceIsRefusedWithItsText) {
  auto block = source->block_template(Hash32{}, consensus::Algo::Sha256d);
  ASSERT_TRUE(block) << block.error().text();
  // The nonce is written into the header, so both submissions and the id compared below use the
  // ground block.
  ASSERT_TRUE(consensus::pow::grind_nonce(block->header, node->params()));
  ASSERT_TRUE(source->submit_block(*block));
  auto again = source->submit_block(*block);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "block was already submitted");
  EXPECT_EQ(source->tip_id().value(), block->id());
  // The call succeeds and its answer is empty: this source gives a tip id but no height.
  EXPECT_EQ(source->tip_height().value(), std::nullopt);
  EXPECT_EQ(source->nonce_base(), 0u);
  EXPECT_EQ(source->share_target(*block), std::nullopt);
}

// Full mode once, where the machine reports the memory for it.
TEST_F(SoloMining, RandomxFullModeWhereTheMemoryIsThere) {
  auto probe = PowerProbe::new_();
  const auto available = probe->available_memory();
  // An unreadable figure skips the test too; the shift adds 2 GiB of headroom to the dataset's own
  // size.
  if (!available || *available < kFullModeBytes + (2ull << 30))
    GTEST_SKIP() << "this machine reports too little memory for the 2 GB dataset";
  MinerSettings s = settings(consensus::Algo::RandomX, 4);
  s.full_dataset = true;
  // This test passes a real probe, so a machine on battery could otherwise hold the lane back
  // until the wait runs out.
  s.pause_on_battery = false;
  const MinerStats st = mine(s, 1, probe);
  EXPECT_EQ(st.randomx_light, std::optional<bool>(false));
  EXPECT_EQ(st.memory_note.availability, 2u);
}

}  // namespace
}  // namespace tallwick::miner
