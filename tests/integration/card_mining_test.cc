// A graphics-card lane solo against a real regtest node in this process,
// over pocl's OpenCL device on the processor: the whole of epoch 0's 1 GiB
// dataset is built on the device, so this test has a binary of its own that
// counts as several jobs in a parallel run.
#include <gtest/gtest.h>

#include "components/consensus/pow/pow.h"
#include "components/miner/engine.h"
#include "components/miner/node/node_work_source.h"
#include "components/miner/opencl.h"
#include "components/miner/opencl_api.h"
#include "components/miner/opencl_testing.h"
#include "components/miner/testing.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::miner {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_threads;

struct CardMining : ::testing::Test {
  node::chain::testing::TempDir dir;
  std::shared_ptr<node::Node> node =
      std::make_shared<node::Node>(node::chain::Chain::open_at(dir / "chain", node::chain::testing::regtest(),
                                                               node::chain::block_acceptance())
                                       .value());
  std::shared_ptr<NodeWorkSource> source = std::make_shared<NodeWorkSource>(node);

  uint64_t height() {
    return node->chain.with_lock([](const node::chain::Chain& c) { return c.tip_height(); });
  }
};

using opencl::testing::any_device;

// The whole of epoch 0's dataset is built on the device once: the card
// answers as the processor does, then a card lane mines a regtest KawPow
// block that the node accepts.
TEST_F(CardMining, ACardLaneOverPoclMinesAKawpowBlock) {
  const opencl::ClApi* api = opencl::api();
  ASSERT_NE(api, nullptr) << "no OpenCL loader";
  cl_device_id d = any_device(*api);
  ASSERT_NE(d, nullptr) << "no OpenCL device";
  GpuInfo info = gpu::describe_device(*api, d);
  info.memory = uint64_t(1) << 30;  // a 1 GiB card: epoch 0 fits, epoch 1 does not
  auto dev = OpenClDevice::open(*api, d, info);
  ASSERT_TRUE(dev) << dev.error();
  auto card = std::make_shared<OpenClGpu>(std::move(*dev), 4'096);
  EXPECT_EQ(card->memory(), uint64_t(1) << 30);
  EXPECT_FALSE(card->temperature().has_value());

  auto epoch0 = pow_algos::kawpow::epoch_context(0);
  ASSERT_TRUE(epoch0);
  const uint64_t h = 77;
  Hash32 header{};
  header.fill(0x3c);
  uint256_t best = ~uint256_t(0);
  uint64_t best_nonce = 0;
  Hash32 best_mix{};
  for (uint64_t n = 500; n < 564; ++n) {
    auto r = epoch0->hash(h, header, n);
    ASSERT_TRUE(r);
    if (uint256_from_be(r->second) < best) {
      best = uint256_from_be(r->second);
      best_nonce = n;
      best_mix = r->first;
    }
  }
  const auto found = card->kawpow_search(header, h, best, 500, 64);
  ASSERT_EQ(found.kind, GpuSearchOutcome::Kind::Found) << found.text;
  EXPECT_EQ(found.nonce, best_nonce);
  EXPECT_EQ(found.mix, best_mix);
  EXPECT_EQ(card->kawpow_search(header, h, best - 1, 500, 64).kind, GpuSearchOutcome::Kind::NotFound);
  const auto failed = card->kawpow_search(header, 7'500, best, 500, 64);
  ASSERT_EQ(failed.kind, GpuSearchOutcome::Kind::Failed);
  EXPECT_EQ(
      failed.text,
      "KawPow epoch 1 needs up to 1032 MB of GPU memory, more than the 1024 MB this device has; not built");

  // The lane: the card keeps epoch 0's dataset, so the block comes quickly.
  const uint64_t start = height();
  const std::size_t threads_before = process_threads();
  MinerStats st;
  {
    MinerSettings s = MinerSettings::new_(Hash32{}, common::Network::Regtest);
    s.algorithm = consensus::Algo::Sha256d;  // the card lane mines KawPow whatever this says
    s.threads = 4;
    s.rest_after_block = 0s;
    Miner m = Miner::start_gpu(source, std::make_shared<NullPowerProbe>(), s, card);
    EXPECT_TRUE(eventually([&] { return height() >= start + 1; }, 600s))
        << "last error: " << m.stats().last_error.value_or("none");
    m.stop();
    st = m.stats();
  }
  EXPECT_EQ(process_threads(), threads_before);
  EXPECT_GE(st.blocks_found, 1u);
  EXPECT_EQ(st.gpu_name, std::optional<std::string>(card->name()));
  node::NodeChainSource chain_source(*node);
  const auto block = chain_source.block(chain_source.id_at(start + 1).value().value()).value().value();
  EXPECT_EQ(block.header.algo, consensus::Algo::KawPow);
  // The stored block's mix is the processor's for its nonce.
  auto again = epoch0->hash(start + 1, consensus::pow::kawpow_header_hash(block.header), block.header.nonce);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, block.header.extra);
}

}  // namespace
}  // namespace tallwick::miner
