// The proof of a peer's merged RandomX block, checked before the block is
// stored: which blocks may spend an allowance on a new seed's cache, who
// shares which allowance, and that storing takes the kept result instead of
// hashing under the chain lock.
#include "components/node/services/peer_block_proof.h"

#include <gtest/gtest.h>

#include "components/consensus/pow/merged.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/services/merged_block_testing.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/seed_check.h"

namespace tallwick::node {
namespace {

using consensus::Block;
using consensus::BlockRuleError;
using Mono = chain::SeedAllowance::Clock;
using std::chrono::seconds;

const consensus::Params& regtest() { return consensus::Params::for_network(common::Network::Regtest); }

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

BlockId genesis_id() { return consensus::genesis::genesis_block(regtest()).id(); }

uint64_t machines_built(Node& node) {
  return node.chain.with_lock([](chain::Chain& c) {
    return c.pow_engines().engines.with_lock([](consensus::PowEngines& e) { return e.machines_built(); });
  });
}

std::deque<chain::PowCheckRecord> kept(Node& node) {
  return node.chain.with_lock([](chain::Chain& c) {
    return c.pow_engines().recorded.with_lock([](std::deque<chain::PowCheckRecord>& q) { return q; });
  });
}

TEST(SeedCheck, OnlyANewSeedOnAGoodHeaderMaySpendAnAllowance) {
  chain::Chain c = chain::testing::memory_chain(regtest());
  const Block fresh = testing::merged_block_one(regtest(), filled(0x5d)).value();
  const uint64_t now = fresh.header.time;
  struct Case {
    const char* name;
    Block block;
    bool seed_check;
    bool prepared;
  };
  auto changed = [&](auto edit) {
    Block b = fresh;
    edit(b);
    return b;
  };
  const Case cases[] = {
      {"a new seed", fresh, true, true},
      {"the chain's own seed", changed([](Block& b) { b.header.extra = genesis_id(); }), false, true},
      {"a native RandomX proof on another seed",
       changed([](Block& b) { b.proof = consensus::PowProof::native(); }), false, false},
      {"a native RandomX proof on the chain's seed", changed([](Block& b) {
         b.proof = consensus::PowProof::native();
         b.header.extra = genesis_id();
       }),
       false, true},
      {"another algorithm", changed([](Block& b) { b.header.algo = consensus::Algo::Sha256d; }), false,
       false},
      {"an unknown parent", changed([](Block& b) { b.header.prev_id = filled(0x13); }), false, false},
      {"bits the chain doesn't ask", changed([](Block& b) { b.header.bits = 0x1f00ffff; }), false, true},
      {"a time too far ahead", changed([&](Block& b) { b.header.time = now + 3 * 3600; }), false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto seed = chain::check_new_seed_header(c, k.block, now);
    EXPECT_EQ(seed.has_value(), k.seed_check);
    if (seed) {
      EXPECT_EQ(seed->height, 1u);
      EXPECT_EQ(seed->chain_seed, genesis_id());
      EXPECT_TRUE(seed->merged_seeds.recent.empty());
    }
    const auto prepared = chain::prepare_randomx_check(c, k.block);
    EXPECT_EQ(prepared.has_value(), k.prepared);
    if (prepared) {
      EXPECT_EQ(prepared->block_id, k.block.id());
    }
  }
  // A seed the engines hold already costs nothing new.
  ASSERT_TRUE(c.pow_engines().engines.with_lock(
      [](consensus::PowEngines& e) { return e.randomx_machine(filled(0x5d)).has_value(); }));
  EXPECT_FALSE(chain::check_new_seed_header(c, fresh, now));
}

TEST(PeerBlockProof, StoringTakesTheResultKeptWhenTheBlockArrived) {
  auto vm = pow_algos::RandomxLightVm::with_default_flags(filled(0x5d));
  ASSERT_TRUE(vm);
  const Block b = testing::merged_block_one(regtest(), filled(0x5d), &*vm).value();
  Node node(chain::testing::memory_chain(regtest()));
  chain::SeedAllowance own;
  ASSERT_TRUE(check_peer_block_proof(node, b, own, Mono::now()));
  EXPECT_EQ(machines_built(node), 1u);
  const auto records = kept(node);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].seed, filled(0x5d));
  // A hash no machine gives for this blob: the block's work hash shows that
  // storing took the kept result rather than hashing again.
  const Hash32 planted = filled(0xee);
  node.chain.with_lock([&](chain::Chain& c) {
    c.pow_engines().recorded.with_lock([&](std::deque<chain::PowCheckRecord>& q) { q[0].hash = planted; });
  });
  auto stored = node.accept_block_at(b, b.header.time);
  ASSERT_TRUE(stored) << stored.error().text();
  node.chain.with_lock([&](chain::Chain& c) {
    EXPECT_EQ(c.tip(), b.id());
    EXPECT_EQ(c.index_entry(b.id())->work_hash, consensus::merged::block_seed(b.header, planted));
  });
  EXPECT_TRUE(kept(node).empty());
}

TEST(PeerBlockProof, InboundPeersShareOneAllowanceAndEachOutboundPeerHasItsOwn) {
  Node node(chain::testing::memory_chain(regtest()));
  const Mono::time_point t0 = Mono::now();
  chain::SeedAllowance outbound_a, outbound_b;
  const Block first = testing::merged_block_one(regtest(), filled(0x51)).value();
  const Block second = testing::merged_block_one(regtest(), filled(0x52)).value();
  const Block third = testing::merged_block_one(regtest(), filled(0x53)).value();
  // Checked, whatever its hash: a miss is the block's fault, not a deferral.
  auto checked = [](const Result<void, BlockRuleError>& r) {
    return r || r.error().kind != BlockRuleError::Kind::PowEngine;
  };
  ASSERT_TRUE(checked(check_peer_block_proof(node, first, node.inbound_seed_allowance, t0)));
  EXPECT_EQ(machines_built(node), 1u);
  // Another inbound peer's new seed a second later waits, and builds nothing.
  auto r = check_peer_block_proof(node, second, node.inbound_seed_allowance, t0 + seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chain::seed_allowance_used_up());
  EXPECT_EQ(machines_built(node), 1u);
  // An outbound peer's new seed is not held up by them, nor by another outbound peer.
  EXPECT_TRUE(checked(check_peer_block_proof(node, second, outbound_a, t0 + seconds(2))));
  EXPECT_TRUE(checked(check_peer_block_proof(node, third, outbound_b, t0 + seconds(2))));
  EXPECT_EQ(machines_built(node), 3u);
  // Each allowance still gives one new seed a minute.
  const Block fourth = testing::merged_block_one(regtest(), filled(0x54)).value();
  EXPECT_EQ(check_peer_block_proof(node, fourth, outbound_a, t0 + seconds(61)).error(),
            chain::seed_allowance_used_up());
  EXPECT_TRUE(checked(check_peer_block_proof(node, fourth, node.inbound_seed_allowance, t0 + seconds(61))));
}

TEST(PeerBlockProof, ABrokenProofIsTheBlocksFaultAndOthersAreLeftToTheStore) {
  auto vm = pow_algos::RandomxLightVm::with_default_flags(filled(0x5d));
  ASSERT_TRUE(vm);
  Node node(chain::testing::memory_chain(regtest()));
  chain::SeedAllowance own;
  const Block missed = testing::merged_block_one(regtest(), filled(0x5d), &*vm, false).value();
  EXPECT_EQ(check_peer_block_proof(node, missed, own, Mono::now()).error(),
            BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  EXPECT_TRUE(kept(node).empty());
  Block nonce = missed;
  nonce.header.nonce = 1;
  EXPECT_EQ(check_peer_block_proof(node, nonce, own, Mono::now()).error(),
            BlockRuleError::of(BlockRuleError::Kind::MergedNonce));
  // A native proof on a seed not the chain's: the store refuses it.
  Block native = missed;
  native.proof = consensus::PowProof::native();
  EXPECT_TRUE(check_peer_block_proof(node, native, own, Mono::now()));
}

// A native RandomX block is hashed before the chain lock as a merged one is,
// under the chain's seed whose cache no allowance pays for; storing takes the
// kept result, and a miss is the block's fault.
TEST(PeerBlockProof, ANativeRandomxBlockIsHashedBeforeItIsStored) {
  auto vm = pow_algos::RandomxLightVm::with_default_flags(genesis_id());
  ASSERT_TRUE(vm);
  const Block b = testing::native_randomx_block_one(regtest(), genesis_id(), *vm).value();
  const Block missed = testing::native_randomx_block_one(regtest(), genesis_id(), *vm, false).value();
  Node node(chain::testing::memory_chain(regtest()));
  chain::SeedAllowance spent;
  ASSERT_TRUE(spent.take(Mono::now()));
  ASSERT_TRUE(
      node.chain.with_lock([](chain::Chain& c) { return c.pow_engines().allowance.take(Mono::now()); }));
  EXPECT_EQ(check_peer_block_proof(node, missed, spent, Mono::now()).error(),
            BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  ASSERT_TRUE(check_peer_block_proof(node, b, spent, Mono::now()));
  const auto records = kept(node);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].seed, genesis_id());
  const Hash32 planted = filled(0xee);
  node.chain.with_lock([&](chain::Chain& c) {
    c.pow_engines().recorded.with_lock([&](std::deque<chain::PowCheckRecord>& q) { q[0].hash = planted; });
  });
  auto stored = node.accept_block_at(b, b.header.time);
  ASSERT_TRUE(stored) << stored.error().text();
  node.chain.with_lock([&](chain::Chain& c) {
    EXPECT_EQ(c.tip(), b.id());
    EXPECT_EQ(c.index_entry(b.id())->work_hash, consensus::merged::block_seed(b.header, planted));
  });
  EXPECT_TRUE(kept(node).empty());
}

}  // namespace
}  // namespace tallwick::node
