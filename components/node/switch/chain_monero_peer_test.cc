// A merged-mined block against a real monerod in regtest: the daemon's
// RandomX seed and the hashing blob of a Monero block that commits to our
// header make a block our chain stores and serves. The RandomX result
// computed when the block arrives is the daemon's calc_pow, it is what
// storing and connecting use (without hashing again), and the seed of the
// block's child voters is taken from it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/common/testing/loopback.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/pow_contexts.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/monerod_testing.h"

namespace tallwick::node::chain {
namespace {

using namespace chain::testing::monerod;

TEST(ChainMonerod, AMergedMinedBlockIsStoredAndServed) {
  if (::access(kMonerod, X_OK) != 0) GTEST_SKIP() << "monerod is not installed";
  const fs::path dir = loopback::make_temp_dir("tw-node-xmr");
  ASSERT_FALSE(dir.empty());
  Monerod daemon;
  ASSERT_TRUE(daemon.start(dir)) << "cannot start monerod";
  struct Stop {
    Monerod& d;
    fs::path dir;
    ~Stop() {
      d.stop();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } stop{daemon, dir};
  ASSERT_TRUE(daemon.wait_ready()) << "monerod did not answer in time";
  ASSERT_EQ(daemon.result("generateblocks", {{"amount_of_blocks", 2}, {"wallet_address", kAddress}})
                .value("status", ""),
            "OK");
  const json tpl = daemon.result("get_block_template", {{"wallet_address", kAddress}, {"reserve_size", 8}});
  ASSERT_TRUE(tpl.contains("seed_hash"));
  auto vm = pow_algos::RandomxLightVm::with_default_flags(hexb(tpl["seed_hash"]));
  ASSERT_TRUE(vm);
  auto merged = merge_mine(tpl, *vm);
  ASSERT_TRUE(merged) << "no merged block met the target";
  const consensus::Block& b = merged->block;
  const consensus::BlockId id = b.id();

  // The daemon takes the Monero block and hashes its blob as we do.
  ASSERT_EQ(
      daemon.result("submit_block", json::array({hex::encode(merged->monero_block)})).value("status", ""),
      "OK");
  const json last = daemon.result("get_last_block_header", json::object());
  EXPECT_EQ(hex::encode(mt::monero_block_id(merged->hashing_blob)), last["block_header"]["hash"]);
  const json pow = daemon.result("calc_pow", {{"major_version", merged->monero_block[0]},
                                              {"height", last["block_header"]["height"]},
                                              {"block_blob", hex::encode(merged->hashing_blob)},
                                              {"seed_hash", tpl["seed_hash"]}});
  ASSERT_TRUE(pow.is_string()) << pow.dump();
  const Hash32 daemon_hash = [&] {
    Hash32 h{};
    const Bytes v = hexb(pow.get<std::string>());
    std::copy(v.begin(), v.end(), h.begin());
    return h;
  }();

  const fs::path folder = dir / "chain";
  {
    auto chain = Chain::open_at(folder, regtest());
    ASSERT_TRUE(chain) << chain.error().text();
    // On arrival from a peer: the recording check.
    const consensus::Block genesis = consensus::genesis::genesis_block(regtest());
    consensus::PowHistory history;
    history.next_height = 1;
    const std::vector<uint64_t> times = {genesis.header.time};
    SharedPow& shared = chain->pow_engines();
    {
      NodePowCheck check(shared);
      auto r = consensus::validate::check_header(b.header, b.proof, genesis.id(),
                                                 consensus::HeaderContext{times, history, genesis.id()},
                                                 b.header.time, check, regtest());
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_EQ(**r, daemon_hash);
      ASSERT_EQ(check.records().size(), 1u);
      EXPECT_EQ(check.records()[0].seed, b.header.extra);
      EXPECT_EQ(check.records()[0].blob_hash, common::hash::sha256(merged->hashing_blob));
      shared.recorded.with_lock(
          [&](std::deque<PowCheckRecord>& kept) { keep_records(kept, check.take_records()); });
    }
    auto stored = store_block(*chain, b, b.header.time);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->kind, StoreOutcome::Kind::Switched);
    EXPECT_EQ(chain->tip(), id);
    // Storing and connecting took the kept result: nothing is left to replay.
    EXPECT_TRUE(shared.recorded.with_lock([](std::deque<PowCheckRecord>& kept) { return kept.empty(); }));
    EXPECT_EQ(shared.engines.with_lock([](consensus::PowEngines& e) { return e.machines_built(); }), 1u);
    EXPECT_EQ(chain->index_entry(id)->work_hash, consensus::merged::block_seed(b.header, daemon_hash));
  }
  // Reopened, the chain serves the block with its proof.
  auto chain = Chain::open_at(folder, regtest());
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->tip(), id);
  EXPECT_EQ(chain->index_entry(id)->work_hash, consensus::merged::block_seed(b.header, daemon_hash));
  EXPECT_EQ(chain->load_block(id).value(), b);
  EXPECT_EQ(chain->stored_proof(id).value(), b.proof);
  // A seed other than the chain's: the block records the merged-seed state it starts.
  EXPECT_EQ(chain->index_entry(id)->seed_state_at, std::optional<consensus::BlockId>(id));
  auto seeds = chain->store().get(cf::kSeeds, Bytes(id.begin(), id.end()));
  ASSERT_TRUE(seeds && *seeds);
  auto state = common::codec::decode_all(**seeds, consensus::MergedSeedState::decode);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->recent.size(), 1u);
  EXPECT_EQ(state->recent[0].seed, b.header.extra);
  EXPECT_EQ(state->recent[0].introduced, 1u);
  auto headers = chain->headers_after_locator({chain->active()[0]}, 10, 1'000'000);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].first, b.proof);
  EXPECT_EQ((*headers)[0].second, b.header);
  // What is served proves itself again: the blob it carries is the daemon's.
  const consensus::MoneroProof* served = (*headers)[0].first->monero();
  ASSERT_NE(served, nullptr);
  auto blob = consensus::monero_mm::check(
      *served, b.header.hash(), common::hash::tagged_hash(common::tags::kMoneroChainV1, regtest().magic));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, merged->hashing_blob);
}

}  // namespace
}  // namespace tallwick::node::chain
