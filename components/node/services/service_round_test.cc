// The service node's round on a chain with drawn stakes: it votes on a fresh
// tip for the stakes of its key only, counts a vote once, stops at a stale
// tip, and counts the recent votes that later blocks carried.
#include "components/node/services/service_round.h"

#include <gtest/gtest.h>

#include <set>

#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/vote.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/services/node_testing.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::node {
namespace {

using testing::feed;
using testing::made_chain;

struct Fixture {
  std::shared_ptr<Node> node;
  // A copy of the clock's reading for the test's own sums. The node reads the shared value inside
  // its clock function, so changing this field does not move the node's time.
  uint64_t now = 0;
};

// A node fed to `height` whose clock reads the tip's time + `age`.
Fixture node_at(uint64_t height, uint64_t age) {
  auto f = std::make_shared<uint64_t>(0);
  // The clock reads 0 while the blocks are fed and is set to the tip's time + age only afterwards;
  // the node sees the change because its function shares the pointer.
  auto n = Node::create(chain::testing::memory_chain(chain::testing::regtest_params()),
                        testing::fixed_key(0x51), [f] { return *f; });
  EXPECT_TRUE(n);
  feed(**n, 1, height);
  *f = made_chain().at(height).block.header.time + age;
  return Fixture{*n, *f};
}

// The staker among the test keys whose stake the tip drew, and its count.
std::optional<consensus::testing::TestKey> drawn_staker(Node& node, std::size_t* stakes) {
  Guarded<chain::Chain>::Lock c(node.chain);
  auto voters = chain::tip_voters(node, *c);
  if (!voters || !voters->voters || voters->voters->empty()) return std::nullopt;
  // The first drawn stake picks the staker. One key may own several drawn stakes, and each gets
  // its own vote, so the count covers all entries with that key.
  const Key33 key = voters->voters->front().vote_key;
  *stakes = 0;
  for (const auto& s : *voters->voters) *stakes += s.vote_key == key ? 1 : 0;
  // Tries the test keys 11 to 15; a drawn key outside them gives none, as an empty draw does.
  for (uint32_t i = 0; i < 5; ++i) {
    auto k = consensus::testing::test_key(11 + i);
    if (k.pub == key) return k;
  }
  return std::nullopt;
}

ServiceRound round_of(const consensus::testing::TestKey& k, PeerPresence peers = {}) {
  // The key is captured by value, so the signer does not depend on the caller's object. With the
  // default of no peers the round still votes, because the network is regtest.
  return ServiceRound(
      k.pub, [k](const Hash32& h) -> std::optional<Sig64> { return consensus::testing::sign(k, h); },
      [peers] { return peers; });
}

TEST(ServiceRound, VotesOnAFreshTipForItsOwnStakesOnceEach) {
  // Both ends of the fresh range: a tip exactly 1800 seconds old is still voted on.
  for (uint64_t age : {0u, 1800u}) {
    Fixture f = node_at(150, age);
    std::size_t stakes = 0;
    auto k = drawn_staker(*f.node, &stakes);
    ASSERT_TRUE(k) << "no drawn staker at the tip";
    ServiceNodeStatus start;
    // With the current tip as the start, the first round finds no new tip and reads back no
    // blocks.
    start.start_tip = f.node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
    ServiceNode record(ServiceNodeSettings{}, start);
    ServiceRound r = round_of(*k);
    r.run_round(*f.node, record);
    ServiceNodeStatus s = record.status();
    // Holds at age 0 too, as long as this staker's drawn stakes are all due at once; the branch
    // below covers the case where some must wait.
    EXPECT_EQ(s.signed_votes, stakes) << "age " << age;
    EXPECT_EQ(s.recent.size(), stakes);
    EXPECT_EQ(s.rounds, 1u);
    EXPECT_EQ(s.connected_rounds, 0u) << "no peer at all";
    EXPECT_EQ(f.node->vote_pool.with_lock([](const Node::VotePool& p) { return p.size(); }), stakes);
    // The pool holds them now: nothing new, nothing counted again.
    r.run_round(*f.node, record);
    s = record.status();
    EXPECT_EQ(s.signed_votes, stakes);
    EXPECT_EQ(s.recent.size(), stakes);
    EXPECT_EQ(s.rounds, 2u);
  }
}

// Only the due voters are signed for: as many of the drawn as the time since
// the tip lets vote. Right after the tip a key's later-drawn stakes wait;
// ten minutes on every drawn stake is due.
// A branch whose first staker adds four more stakes at 141 to 144, so that
// its tip draws more stakes than are due at once.
const std::vector<consensus::Block>& many_stakes() {
  // Built on the first call and kept for the life of the process; later calls return the same
  // blocks.
  static const std::vector<consensus::Block>* blocks = [] {
    chain::testing::BranchMaker m;
    m.grow_to(140);
    // Four blocks, each with one more stake of the same staker and its own BLS key, 41 to 44.
    for (uint32_t i = 0; i < 4; ++i)
      m.grow_with_evidence({}, {m.stake_tx(m.staker(0), consensus::ffg_testing::bls_key(41 + i),
                                           chain::testing::kStakeAmount)});
    m.grow_to(175);
    // Reported without ending the build, since the lambda has to return a value.
    if (!m.failures().empty()) ADD_FAILURE() << m.failures().front();
    return new std::vector<consensus::Block>(m.active_blocks());
  }();
  return *blocks;
}

TEST(ServiceRound, VotesOnlyForTheStakesDueByNow) {
  const std::vector<consensus::Block>& blocks = many_stakes();
  bool some_wait = false;
  for (uint64_t age : {0u, 60u, 600u}) {
    auto clock = std::make_shared<uint64_t>(blocks.back().header.time + age);
    auto n = Node::create(chain::testing::memory_chain(chain::testing::regtest_params()),
                          testing::fixed_key(0x51), [clock] { return *clock; });
    ASSERT_TRUE(n);
    Fixture f{*n, *clock};
    f.node->chain.with_lock([&](chain::Chain& c) {
      for (const consensus::Block& b : blocks) ASSERT_TRUE(chain::store_block(c, b, b.header.time));
    });
    std::vector<consensus::StakeEntry> drawn;
    uint64_t tip_time = 0;
    {
      // The lock covers only this scope: the voters are copied out, and the rounds below lock the
      // chain themselves.
      Guarded<chain::Chain>::Lock c(f.node->chain);
      auto voters = chain::tip_voters(*f.node, *c);
      ASSERT_TRUE(voters && voters->voters);
      drawn = *voters->voters;
      tip_time = c->index_entry(c->tip())->header.time;
    }
    // The due stakes are the first `due` entries in drawn order. With 3 due out of 5, positions 0
    // to 2 are voted for and 3 and 4 wait. The count may exceed the number drawn, so loops over it
    // are also bounded by the list.
    const uint64_t due = consensus::vote::voter_count(tip_time, f.now, drawn.size(), f.node->params());
    ServiceNodeStatus start;
    start.start_tip = f.node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
    std::set<Key33> keys;
    for (const consensus::StakeEntry& e : drawn) keys.insert(e.vote_key);
    // One round per key, all on the same node, so the pool gathers the votes of every drawn key by
    // the end.
    for (const Key33& key : keys) {
      std::optional<consensus::testing::TestKey> k;
      for (uint32_t i : {11u, 12u, 13u, 14u, 15u, 30u})
        if (consensus::testing::test_key(i).pub == key) k = consensus::testing::test_key(i);
      ASSERT_TRUE(k) << "a drawn stake of no test key";
      std::set<consensus::OutPoint> expected, all;
      for (std::size_t j = 0; j < drawn.size(); ++j) {
        if (drawn[j].vote_key != k->pub) continue;
        all.insert(drawn[j].outpoint);
        if (j < due) expected.insert(drawn[j].outpoint);
      }
      // Gathered over all keys and ages. If it stayed false, the comparisons would pass without a
      // stake ever having had to wait.
      some_wait |= expected.size() < all.size();
      ServiceNode record(ServiceNodeSettings{}, start);
      round_of(*k).run_round(*f.node, record);
      std::set<consensus::OutPoint> signed_for;
      for (const RecentVote& v : record.status().recent) signed_for.insert(v.stake);
      EXPECT_EQ(signed_for, expected) << "age " << age;
      // The set above would hide a second vote for the same stake; the counter would not.
      EXPECT_EQ(record.status().signed_votes, expected.size());
    }
    // Each drawn stake belongs to exactly one of the keys, so together their rounds must leave the
    // whole due prefix in the pool and nothing else.
    std::set<consensus::OutPoint> due_stakes;
    for (std::size_t j = 0; j < drawn.size() && j < due; ++j) due_stakes.insert(drawn[j].outpoint);
    EXPECT_EQ(f.node->vote_pool.with_lock([](const Node::VotePool& p) { return p.size(); }),
              due_stakes.size())
        << "age " << age;
    if (age == 600) {
      EXPECT_GE(due, drawn.size());
    }
  }
  EXPECT_TRUE(some_wait) << "no drawn stake waited: the chain does not reach the rule";
}

TEST(ServiceRound, AStaleTipOrAForeignKeyCastsNothingButTheRoundsAreCounted) {
  // One second past the 1800 second limit.
  Fixture f = node_at(150, 1801);
  std::size_t stakes = 0;
  auto k = drawn_staker(*f.node, &stakes);
  ASSERT_TRUE(k);
  ServiceNodeStatus start;
  start.start_tip = f.node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  ServiceNode stale(ServiceNodeSettings{}, start);
  // A peer is present but not an outbound node. The round counts as connected, and since regtest
  // needs no outbound peer to vote, only the tip's age holds the votes back.
  ServiceRound r = round_of(*k, PeerPresence{true, false});
  r.run_round(*f.node, stale);
  EXPECT_EQ(stale.status().signed_votes, 0u);
  EXPECT_EQ(stale.status().connected_rounds, 1u);

  Fixture g = node_at(150, 10);
  // The start tip taken from the first node fits here too, as both were fed the same blocks up to
  // 150. This tip is fresh, so the key without a drawn stake is the only reason for no vote.
  ServiceNode other(ServiceNodeSettings{}, start);
  ServiceRound foreign = round_of(consensus::testing::test_key(99));
  foreign.run_round(*g.node, other);
  EXPECT_EQ(other.status().signed_votes, 0u);
  EXPECT_EQ(g.node->vote_pool.with_lock([](const Node::VotePool& p) { return p.size(); }), 0u);
}

TEST(ServiceRound, VotesLaterCarriedInBlocksLeaveTheRecentQueue) {
  Fixture f = node_at(150, 10);
  std::size_t stakes = 0;
  auto k = drawn_staker(*f.node, &stakes);
  ASSERT_TRUE(k);
  ServiceNodeStatus start;
  start.start_tip = f.node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  ServiceNode record(ServiceNodeSettings{}, start);
  ServiceRound r = round_of(*k);
  r.run_round(*f.node, record);
  ASSERT_EQ(record.status().recent.size(), stakes);
  // The made chain's next block carries the drawn stakers' votes on 150.
  const auto& carried = made_chain().at(151).block.votes;
  // Matches on stake and block id together, as the round does when it looks for carried votes.
  std::size_t ours = 0;
  for (const auto& v : carried)
    for (const auto& rv : record.status().recent)
      ours += (rv.stake == v.voter && rv.block == v.block_id) ? 1 : 0;
  ASSERT_GT(ours, 0u) << "the next block carries none of our votes";
  // The clock stays at block 150's time + 10. Should block 151 be dated later than that, its age
  // counts as 0 and the tip is still fresh.
  feed(*f.node, 151, 151);
  // The first round saw no new tip, so this one walks back from 151 to the start tip 150 and reads
  // one block. It removes the carried votes first and may then vote on 151 in the same pass.
  r.run_round(*f.node, record);
  const ServiceNodeStatus s = record.status();
  EXPECT_EQ(s.carried_votes, ours);
  EXPECT_EQ(s.last_tip, made_chain().at(151).block.id());
  // What was left of the first votes plus those cast on 151. With 3 cast, 2 carried and 1 new
  // vote, signed_votes is 4 and the queue holds 3 - 2 + (4 - 3) = 2.
  EXPECT_EQ(s.recent.size(), stakes - ours + (s.signed_votes - stakes));
}

}  // namespace
}  // namespace tallwick::node
