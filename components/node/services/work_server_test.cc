// The work server: solved blocks answered by their outcome, the merged-mining
// store's limits and its eviction order, a real parent chain's proof taken
// through acceptance, and RandomX templates on the chain's seed.
#include "components/node/services/work_server.h"

#include <gtest/gtest.h>

#include "components/node/services/node.h"
#include "components/node/services/node_testing.h"
#include "components/node/services/work_testing.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

const consensus::Params& regtest() { return chain::testing::regtest_params(); }

Hash32 lock_of(uint8_t n) { return chain::testing::lock_of(consensus::testing::test_key(n).pub); }

uint64_t tip_height(Node& node) {
  return node.chain.with_lock([](const chain::Chain& c) { return c.tip_height(); });
}

// Builds a template on the present tip and grinds its header until it passes. Without a template
// the failure is recorded and an empty block comes back.
consensus::Block solved(Node& node, const Hash32& payout, uint8_t algo = 0) {
  auto b = work::block_template(node, payout, algo);
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
  if (!b) return {};
  EXPECT_TRUE(testing::grind_any(b->header, regtest()));
  return *b;
}

// --- The store's limits ----------------------------------------------------

MergedWork item(const Hash32& parent, uint8_t payout, uint64_t time) {
  // Sets just what these tests vary: the parent, the time that decides age, and the payout the
  // limits are counted by.
  MergedWork w;
  w.block.header.prev_id = parent;
  w.block.header.time = time;
  w.payout = Hash32{};
  w.payout[0] = payout;
  return w;
}

// The number is cut to one byte, so ids of one payout differ only while it stays below 256.
Hash32 id_of(uint8_t payout, uint64_t n) {
  Hash32 id{};
  id[0] = payout;
  id[1] = static_cast<uint8_t>(n);
  return id;
}

// The same payout value that an item made with this number carries, for looking up its count.
Hash32 payout_id(uint8_t p) {
  Hash32 h{};
  h[0] = p;
  return h;
}

// Sixteen items carry times 1000 down to 985. The seventeenth pushes out id 15, the one with time
// 985, although it was put last of the sixteen; age goes by block time and not by order of
// arrival.
TEST(WorkStore, OnePayoutKeepsSixteenAndLosesItsEarliest) {
  const Hash32 tip = id_of(0xee, 0);
  WorkStore s;
  // Times fall as ids rise, so the earliest item is the last one put.
  for (uint64_t n = 0; n < 16; ++n) s.put(id_of(1, n), item(tip, 1, 1000 - n), tip);
  s.put(id_of(1, 16), item(tip, 1, 2000), tip);
  EXPECT_EQ(s.count_of(payout_id(1)), 16u);
  EXPECT_FALSE(s.contains(id_of(1, 15)));
  EXPECT_TRUE(s.contains(id_of(1, 0)));
  EXPECT_TRUE(s.contains(id_of(1, 16)));
}

TEST(WorkStore, FullStoreEvictsFromTheFullestPayoutWithTheSmallestLockId) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::size_t>> filled;  // payout, items
    uint8_t expect_shrunk;
  };
  // Each case fills 48 places. In the first, three payouts tie at 16 and the smallest, 2, loses an
  // item although 3 was filled first. In the second, 6 and 7 tie at 16; 5 is smaller but holds
  // only 15, so it is spared.
  const std::vector<Case> cases = {
      {"three full payouts", {{3, 16}, {2, 16}, {4, 16}}, 2},
      {"two full, one short, one single", {{5, 15}, {7, 16}, {6, 16}, {9, 1}}, 6},
  };
  const Hash32 tip = id_of(0xee, 0);
  for (const Case& c : cases) {
    WorkStore s;
    for (const auto& [payout, n] : c.filled)
      for (std::size_t i = 0; i < n; ++i) s.put(id_of(payout, i), item(tip, payout, 100 + i), tip);
    // The cases must fill the store exactly, or the next put would evict nothing.
    ASSERT_EQ(s.size(), kWorkInAll) << c.name;
    s.put(id_of(9, 100), item(tip, 9, 500), tip);
    EXPECT_EQ(s.size(), kWorkInAll) << c.name;
    for (const auto& [payout, n] : c.filled) {
      // The shrunk payout loses one, payout 9 gains the new item, and the others keep their count.
      // In the first case payout 9 is not listed, so its gain shows only in the unchanged total.
      const std::size_t want = payout == c.expect_shrunk ? n - 1 : payout == 9 ? n + 1 : n;
      EXPECT_EQ(s.count_of(payout_id(payout)), want) << c.name << " payout " << int(payout);
    }
    // The oldest, time 100, of the shrunk payout went.
    EXPECT_FALSE(s.contains(id_of(c.expect_shrunk, 0))) << c.name;
  }
}

// With all times at 7 the id breaks the tie. Putting id 5 again must not count as a seventeenth
// item, or id 0 would already be gone.
TEST(WorkStore, EqualTimesLoseTheSmallestIdAndAReplacementNeedsNoRoom) {
  const Hash32 tip = id_of(0xee, 0);
  WorkStore s;
  for (uint64_t n = 0; n < 16; ++n) s.put(id_of(1, n), item(tip, 1, 7), tip);
  s.put(id_of(1, 5), item(tip, 1, 9), tip);  // replaces, evicts nothing
  EXPECT_EQ(s.count_of(payout_id(1)), 16u);
  EXPECT_TRUE(s.contains(id_of(1, 0)));
  // This one does need room: id 5 now has time 9, the rest still have 7, and id 0 is the smallest
  // among them.
  s.put(id_of(1, 99), item(tip, 1, 8), tip);
  EXPECT_FALSE(s.contains(id_of(1, 0)));
  EXPECT_TRUE(s.contains(id_of(1, 1)));
}

// The put itself does the clearing: the first one that names the new tip drops all five old items
// before the count is taken.
TEST(WorkStore, AMovedTipDropsEveryItemOnTheOldOne) {
  const Hash32 old_tip = id_of(0xee, 0), new_tip = id_of(0xef, 0);
  WorkStore s;
  for (uint64_t n = 0; n < 5; ++n) s.put(id_of(1, n), item(old_tip, 1, n), old_tip);
  s.put(id_of(2, 0), item(new_tip, 2, 1), new_tip);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_TRUE(s.contains(id_of(2, 0)));
}

// --- Solved blocks and their outcomes --------------------------------------

TEST(WorkServer, SubmittedBlocksAnswerConnectedKnownSideBranchOrTheirError) {
  auto node = testing::empty_node();
  // Both blocks are built before either is submitted, so they share a parent and only one can
  // become the tip.
  consensus::Block a = solved(*node, lock_of(1));
  consensus::Block b = solved(*node, lock_of(2));  // a rival on the same tip
  ASSERT_NE(a.id(), b.id());
  EXPECT_TRUE(work::submit_block(*node, a));
  EXPECT_EQ(work::tip_id(*node), a.id());
  EXPECT_EQ(work::submit_block(*node, a).error(), work::kAlreadySubmitted);
  // The rival is sound in itself; it is refused only because the tip had already moved to the
  // first block.
  EXPECT_EQ(work::submit_block(*node, b).error(), work::kSideBranch);
  EXPECT_EQ(work::tip_id(*node), a.id());

  consensus::Block bad = solved(*node, lock_of(1));
  bad.header.bits = 0x1d00ffff;  // harder than its algorithm needs here, its nonce no longer passes
  auto r = work::submit_block(*node, bad);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Neither the rival nor the damaged block added to the height.
  EXPECT_EQ(tip_height(*node), 1u);
}

TEST(WorkServer, UnsupportedAlgorithmIsATextAndMergedWorkRefusesRandomXAndKawPow) {
  auto node = testing::empty_node();
  // An algorithm number the builder does not support comes back as plain text, not as a capped
  // algorithm.
  auto t = work::block_template(*node, lock_of(1), 9);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, WorkError::Kind::Text);
  for (uint8_t algo : {2, 3}) {
    auto w = work::serve_work(*node, lock_of(1), algo);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), work::kMergedOnly);
  }
  // The refusals left nothing behind in the store.
  EXPECT_EQ(node->work.with_lock([](const WorkStore& s) { return s.size(); }), 0u);
}

TEST(WorkServer, CappedAlgorithmIsToldApartFromOtherRefusals) {
  chain::TemplateError capped =
      chain::TemplateError::with_algo(chain::TemplateError::Kind::AlgorithmCapped, 1);
  EXPECT_EQ(WorkError::from_template(capped), (WorkError{WorkError::Kind::AlgorithmCapped, 1, {}}));
  // This error is made with algorithm 1 as well, yet the result must hold 0, since only the capped
  // kind keeps the number.
  chain::TemplateError waiting = chain::TemplateError::waiting(1, 3);
  EXPECT_EQ(WorkError::from_template(waiting), (WorkError{WorkError::Kind::Text, 0, waiting.text()}));
}

// --- Merged mining with a real parent --------------------------------------

uint256_t target_of(const consensus::Block& b) { return *consensus::pow::target_from_bits(b.header.bits); }

TEST(WorkServer, AParentProofOfServedWorkConnectsOnceThenTheIdIsUnknown) {
  auto node = testing::empty_node();
  // The second round builds on the block the first one connected, which gives the height of 2
  // checked at the end.
  for (uint8_t algo : {0, 1}) {
    auto w = work::serve_work(*node, lock_of(3), algo);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->height, tip_height(*node) + 1);
    // The served header is not ground; the work is shown by the parent's proof.
    EXPECT_EQ(w->block.header.nonce, 0u);
    // The parent commits to the header hash, which is also the key the item is stored under.
    const Hash32 id = w->block.header.hash();
    const consensus::AuxPowProof proof = testing::parent_proof(id, algo, target_of(w->block));
    auto r = work::submit_aux(*node, id, proof);
    ASSERT_TRUE(r) << "algo " << int(algo) << ": " << r.error();
    // The served copy has no proof, so it is put in here before the id is compared with the tip.
    consensus::Block carried = w->block;
    carried.proof = consensus::PowProof::aux_pow(proof);
    EXPECT_EQ(work::tip_id(*node), carried.id());
    // Success removed the item, so the second try fails at the lookup and never reaches
    // acceptance, which would have called the block already submitted.
    EXPECT_EQ(work::submit_aux(*node, id, proof).error(), work::kUnknownWork);
  }
  EXPECT_EQ(tip_height(*node), 2u);
}

TEST(WorkServer, AFailedProofKeepsTheItemAndAMovedTipDropsItAtTheNextRequest) {
  auto node = testing::empty_node();
  auto w = work::serve_work(*node, lock_of(3), 0);
  ASSERT_TRUE(w) << w.error();
  const Hash32 id = w->block.header.hash();
  consensus::AuxPowProof wrong = testing::parent_proof(id, 0, target_of(w->block));
  // Counted from 0, the Merkle root takes bytes 36 to 67 of the parent's header, so byte 40 lies
  // within it.
  wrong.parent_header[40] ^= 1;  // the coinbase no longer sits in the parent's tree
  auto r = work::submit_aux(*node, id, wrong);
  ASSERT_FALSE(r);
  // Any other text means that the item was found and acceptance turned the proof down.
  EXPECT_NE(r.error(), work::kUnknownWork);
  EXPECT_TRUE(node->work.with_lock([&](const WorkStore& s) { return s.contains(id); }));

  // A block submitted directly moves the tip without touching the work store.
  ASSERT_TRUE(work::submit_block(*node, solved(*node, lock_of(1))));
  // Still found before the next request; acceptance decides: a rival now.
  auto late = work::submit_aux(*node, id, testing::parent_proof(id, 0, target_of(w->block)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), work::kSideBranch);
  // Serving new work names the new tip to the store, which drops the old item and leaves just this
  // one.
  ASSERT_TRUE(work::serve_work(*node, lock_of(4), 0));
  EXPECT_FALSE(node->work.with_lock([&](const WorkStore& s) { return s.contains(id); }));
  EXPECT_EQ(node->work.with_lock([](const WorkStore& s) { return s.size(); }), 1u);
}

// --- RandomX ----------------------------------------------------------------

TEST(WorkServer, RandomXTemplatesCarryTheChainSeedAndTheirBlocksConnect) {
  auto node = testing::empty_node();
  ASSERT_TRUE(work::submit_block(*node, solved(*node, lock_of(1))));
  auto t = work::block_template(*node, lock_of(2), 2);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->header.algo, consensus::Algo::RandomX);
  // The seed is read from the template's own header, as a miner would do it, and the grinding
  // below needs the machine made from it.
  auto vm = pow_algos::RandomxLightVm::with_default_flags(t->header.extra);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(testing::grind_any(t->header, regtest(), &*vm));
  auto r = work::submit_block(*node, *t);
  ASSERT_TRUE(r) << r.error();
  consensus::Block wrong_seed = *work::block_template(*node, lock_of(2), 2);
  wrong_seed.header.extra[0] ^= 1;
  EXPECT_FALSE(work::submit_block(*node, wrong_seed));
  // Only the opening block and the RandomX block count; the one with the altered seed did not
  // connect.
  EXPECT_EQ(tip_height(*node), 2u);
}

}  // namespace
}  // namespace tallwick::node
