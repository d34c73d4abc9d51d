// Finality votes that are not one committee member's are refused before any
// lock but the pool's; an unknown branch cannot be chosen as final; the
// voters due on the tip grow with the time since it, in draw order.
#include <gtest/gtest.h>

#include <atomic>

#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/vote.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node {
namespace {

using O = FinalityVoteOutcome::Kind;

// The count of allowance calls shows that these votes are turned away before the costly checks.
TEST(FinalityVoteIntake, NotASingleMemberIsIgnored) {
  Node node(chain::testing::memory_chain());
  struct Case {
    const char* name;
    Bytes bits;
  };
  // 0x03 sets two bits. The last case has a single bit and is one byte over the limit, so only its
  // length can refuse it.
  const Case cases[] = {{"no bit", Bytes(4, 0)}, {"two bits", Bytes{0x03}}, {"one bit in 8,193 bytes", [] {
                                                                               Bytes b(8'193, 0);
                                                                               b[0] = 1;
                                                                               return b;
                                                                             }()}};
  for (const Case& c : cases) {
    consensus::Attestation a;
    a.bits = c.bits;
    int asked = 0;
    const FinalityVoteOutcome o = node.accept_finality_vote(a, BlsKey48{}, 1, [&] { return ++asked > 0; });
    EXPECT_EQ(o.kind, O::Ignored) << c.name;
    EXPECT_EQ(asked, 0) << c.name;
  }
  EXPECT_EQ(node.attestation_pool.with_lock([](const AttestationPool& p) { return p.total(); }), 0u);
}

TEST(FinalityVoteIntake, AVoteTheTipCannotPlaceIsNotPooled) {
  Node node(chain::testing::memory_chain());
  consensus::Attestation a;
  // One bit passes the shape test, so the vote gets as far as the chain's own check.
  a.bits = Bytes{0x01};
  const FinalityVoteOutcome o = node.submit_finality_vote(a);
  // Which refusal comes back is left open; what matters is that nothing is accepted or pooled.
  EXPECT_NE(o.kind, O::Accepted);
  EXPECT_EQ(node.attestation_pool.with_lock([](const AttestationPool& p) { return p.total(); }), 0u);
}

TEST(ChooseFinal, AnUnknownBlockIsRefusedAndNothingMoves) {
  Node node(chain::testing::memory_chain());
  const BlockId before = node.chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  BlockId unknown{};
  // An id that no block of this chain has.
  unknown.fill(0x42);
  EXPECT_FALSE(node.choose_final(unknown));
  EXPECT_EQ(node.chain.with_lock([](const chain::Chain& c) { return c.tip(); }), before);
}

// The regtest branch with 22 more stakes of one staker made after 180, then
// 50 blocks, so that the tip draws 25 voters.
struct Drawn {
  // The chain is moved into a node by the test, while the key stays behind to sign a vote for one
  // of the drawn stakes.
  chain::Chain chain;
  consensus::testing::TestKey staker;
};

// A failed growth step only ends the loop; the check on the maker's failures then reports it.
Drawn drawn_chain() {
  chain::testing::BranchMaker m;
  m.grow_to(180);
  const consensus::testing::TestKey key = m.staker(1);
  for (int i = 0; i < 22; ++i)
    if (!m.grow_with_evidence(
            {}, {m.stake_tx(key, consensus::ffg_testing::bls_key(22), chain::testing::kStakeAmount)}))
      break;
  m.grow_to(m.chain().height() + 50);
  // The first failure is read only when the expectation fails, so an empty list is never indexed.
  EXPECT_TRUE(m.failures().empty()) << m.failures()[0];
  chain::Chain c = chain::testing::memory_chain(chain::testing::regtest_params());
  // The blocks are replayed into a fresh chain, each stored with its own header time.
  for (const consensus::Block& b : m.active_blocks()) EXPECT_TRUE(chain::store_block(c, b, b.header.time));
  return Drawn{std::move(c), key};
}

TEST(TipVoteStatus, TheDueVotersGrowWithTheTipsAgeAndSkipThoseThatVoted) {
  Drawn d = drawn_chain();
  // Read now, because the chain is moved into the node just below.
  const uint64_t tip_time = d.chain.index_entry(d.chain.tip())->header.time;
  // The node's clock keeps a share of this offset, so the test can age the tip without waiting.
  auto after = std::make_shared<std::atomic<uint64_t>>(0);
  auto made = Node::create(std::move(d.chain), testing::fixed_key(0x61),
                           [tip_time, after] { return tip_time + after->load(); });
  ASSERT_TRUE(made);
  Node& node = **made;
  std::vector<consensus::StakeEntry> voters;
  BlockId tip{};
  // The draw must be read under the chain lock; the list is copied out for use after it is
  // released. An assertion that fails in here leaves only the lambda, and the size check below
  // then stops the test on the empty list.
  node.chain.with_lock([&](chain::Chain& c) {
    auto v = chain::tip_voters(node, c);
    ASSERT_TRUE(v && v->voters);
    voters = *v->voters;
    tip = v->tip;
  });
  ASSERT_GE(voters.size(), 25u);
  voters.resize(25);  // the draw's size: no more are drawn
  // Gives the outpoints from skip up to, but not including, n.
  auto outpoints = [](const std::vector<consensus::StakeEntry>& s, std::size_t skip, std::size_t n) {
    std::vector<consensus::OutPoint> out;
    for (std::size_t i = skip; i < n; ++i) out.push_back(s[i].outpoint);
    return out;
  };
  struct Case {
    uint64_t secs;
    std::size_t considered;
  };
  // The cases fit five voters at once and one more for each 30 seconds: 29 s still gives 5, 60 s
  // gives 7, and 600 s gives 5 + 20 = 25. After that the whole draw is due and the list stops
  // growing.
  for (const Case& c : {Case{0, 5}, Case{29, 5}, Case{30, 6}, Case{60, 7}, Case{600, 25}, Case{6'000, 25}}) {
    after->store(c.secs);
    auto status = node.tip_vote_status();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->tip, tip);
    const std::vector<consensus::StakeEntry> due = status->due;
    EXPECT_EQ(outpoints(due, 0, due.size()), outpoints(voters, 0, c.considered)) << c.secs << " s";
  }

  // A voter whose vote on the tip is pooled is no longer due; the window
  // stays the first seven.
  const auto it = std::find_if(voters.begin(), voters.begin() + 7,
                               [&](const consensus::StakeEntry& s) { return s.vote_key == d.staker.pub; });
  // The rest of the test needs a voter whose key it holds inside the 60-second window.
  ASSERT_NE(it, voters.begin() + 7) << "the staker holds one of the first seven draws";
  consensus::Vote v;
  v.voter = it->outpoint;
  v.block_id = tip;
  v.signature = consensus::testing::sign(
      d.staker, consensus::vote::vote_sighash(consensus::vote::magic_u32(node.params()), v.voter, tip, 1, 0));
  // Both the call and its answer must hold, since a vote that was not taken would leave the voter
  // due.
  auto cast = node.cast_vote(v);
  ASSERT_TRUE(cast && *cast);
  after->store(60);
  auto status = node.tip_vote_status();
  ASSERT_TRUE(status);
  std::vector<consensus::OutPoint> want = outpoints(voters, 0, 7);
  // Six remain in draw order; the eighth voter does not fill the gap.
  std::erase(want, it->outpoint);
  EXPECT_EQ(outpoints(status->due, 0, status->due.size()), want);
}

// A chain without a draw is no error: the tip is still reported, with an empty list.
TEST(TipVoteStatus, WithoutDrawnVotersOnlyTheTip) {
  Node node(chain::testing::memory_chain());
  auto status = node.tip_vote_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tip, node.chain.with_lock([](const chain::Chain& c) { return c.tip(); }));
  EXPECT_TRUE(status->due.empty());
}

}  // namespace
}  // namespace tallwick::node
