// The tip's finality key sets and epoch weight on the regtest main branch:
// stakes at 103, 107 and 110 count from epochs 27 and 28, finality first
// switches on in epoch 29 (height 145), the stake made at 150 is taken back
// by block 151 cancelling its parent.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "components/common/clock.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/node/pools/evidence_pool.h"
#include "components/node/services/node.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node::chain {
namespace {

namespace ft = consensus::ffg_testing;

BlsKey48 staker(uint32_t i) { return ft::bls_key(21 + i).pub; }
// The service node's stake, made at 250.
const BlsKey48& node_key() {
  static const BlsKey48 k = ft::bls_key(40).pub;
  return k;
}

std::set<BlsKey48> stakers(std::initializer_list<uint32_t> ids) {
  std::set<BlsKey48> out;
  for (uint32_t i : ids) out.insert(staker(i));
  return out;
}

struct TipExpect {
  std::set<BlsKey48> validators;
  std::set<BlsKey48> duties;
  uint64_t weight;
};

TEST(TipKeySets, EachTipAnswersForItsOwnStateAndKeepsItsSets) {
  const uint64_t unit = testing::kStakeAmount;
  const std::set<BlsKey48> three = stakers({0, 1, 2}), four = stakers({0, 1, 2, 3});
  // The larger stake made at 200 (staker 4) joins the three.
  std::set<BlsKey48> four_late = three;
  four_late.insert(staker(4));
  std::set<BlsKey48> with_node = four_late;
  with_node.insert(node_key());
  const std::map<uint64_t, TipExpect> expect = {
      {0, {{}, {}, 0}},
      {103, {stakers({0}), {}, 0}},  // a new stake's key before it counts
      {134, {three, {}, 0}},         // the first stake counts from 135
      {135, {three, {}, unit}},
      {139, {three, {}, unit}},  // the weight is the tip's epoch's, not the next block's
      {140, {three, {}, 3 * unit}},
      {143, {three, {}, 3 * unit}},
      {144, {three, three, 3 * unit}},  // block 145 switches finality on
      {149, {three, three, 3 * unit}},
      {150, {four, four, 3 * unit}},
      {151, {three, three, 3 * unit}},  // 151 cancels 150 and its stake
      {249, {four_late, four_late, 3 * unit + testing::kLastStakeAmount}},
      {testing::kMainTip, {with_node, with_node, 3 * unit + testing::kLastStakeAmount}},
  };
  Chain c = testing::memory_chain(testing::regtest_params());
  const auto& blocks = testing::main_blocks();
  ASSERT_EQ(blocks.size(), testing::kMainTip);
  KeySetPtr previous;
  for (uint64_t h = 0; h <= blocks.size(); ++h) {
    if (h > 0) {
      const auto r = store_block(c, blocks[h - 1], blocks[h - 1].header.time);
      ASSERT_TRUE(r) << h << ": " << r.error().text();
    }
    auto it = expect.find(h);
    if (it == expect.end()) continue;
    const auto validators = tip_epoch_validators(c);
    ASSERT_TRUE(validators) << validators.error().text();
    EXPECT_TRUE(**validators == it->second.validators) << h << ": " << (*validators)->size() << " keys";
    EXPECT_NE(*validators, previous) << h << ": a new tip computes its own set";
    EXPECT_EQ(*tip_epoch_validators(c), *validators) << h << ": kept for the tip";
    previous = *validators;
    for (const BlsKey48& k : {staker(0), staker(1), staker(2), staker(3), staker(4), node_key()}) {
      const auto duty = epoch_duty_of(c, k);
      ASSERT_TRUE(duty) << duty.error().text();
      EXPECT_EQ(*duty, it->second.duties.contains(k)) << h << " key " << hex::encode(k).substr(0, 8);
    }
    const auto weight = tip_epoch_weight(c);
    ASSERT_TRUE(weight) << weight.error().text();
    EXPECT_EQ(*weight, it->second.weight) << h;
  }
}

// A double vote of one staker's key in epoch 29.
consensus::Evidence double_vote_of(uint32_t i) {
  return ft::double_vote({ft::bls_key(21 + i)}, {ft::bls_key(21 + i)}, 29, 29);
}

// The template's evidence follows the state the next block applies it to:
// at tip 144 finality is on for block 145 although the tip's own state has
// not switched it on, and a key is chosen while its stakes can be burned,
// even before it has a validator.
TEST(TipKeySets, TemplateEvidenceFollowsTheNextBlocksKeys) {
  struct Case {
    uint64_t tip;
    uint32_t staker;
    bool carried;
  };
  const Case cases[] = {
      {143, 0, false},  // block 144 is still before finality
      {144, 0, true},
      {150, 3, true},  // a stake made at the tip, no validator yet
  };
  for (const Case& c : cases) {
    Node node(testing::chain_through(c.tip));
    ASSERT_EQ(node.chain.with_lock([](const chain::Chain& ch) { return ch.tip_height(); }), c.tip);
    ASSERT_TRUE(node.evidence_pool.with_lock([&](EvidencePool& pool) {
      const consensus::Evidence e = double_vote_of(c.staker);
      EvidenceVerdict burns{EvidenceVerdict::Kind::Burns, {}};
      for (const BlsKey48& k : double_signing_keys(e)) burns.burns[k] = 1;
      return pool.check_evidence(e, burns, true, 0, {});
    }));
    auto b = node.block_template(testing::lock_of(consensus::testing::test_key(1).pub));
    ASSERT_TRUE(b) << b.error().text();
    ASSERT_EQ(b->evidence.size(), c.carried ? 1u : 0u) << c.tip;
    if (!c.carried) continue;
    ASSERT_TRUE(consensus::pow::grind_nonce(b->header, testing::regtest_params()));
    Guarded<chain::Chain>::Lock locked(node.chain);
    const auto r = store_block(*locked, *b, common::unix_now());
    ASSERT_TRUE(r) << c.tip << ": " << r.error().text();
    ASSERT_EQ(locked->tip(), b->id());
    const auto banned = is_key_banned(*locked, staker(c.staker));
    ASSERT_TRUE(banned);
    EXPECT_TRUE(*banned) << c.tip;
    EXPECT_FALSE(*epoch_duty_of(*locked, staker(c.staker))) << "a burned key has no duty";
  }
}

}  // namespace
}  // namespace tallwick::node::chain
