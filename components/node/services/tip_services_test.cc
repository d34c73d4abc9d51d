// The tip summaries and the tip measures of the node: hand-made regtest
// chains whose snapshots and finality records the test writes, peers whose
// reports it sets, and the consensus rules' own chain for what a block on
// the tip must pay its voters.
#include "components/node/services/tip_services.h"

#include <gtest/gtest.h>

#include "components/consensus/stake/vote.h"
#include "components/node/services/node_testing.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {
namespace {

using chain::BatchOp;
using consensus::StakeEntry;
using consensus::StakeSet;
namespace cf = chain::cf;
namespace meta = chain::meta;

const consensus::Params& regtest() { return chain::testing::regtest(); }

// A node over an in-memory store whose chain the tests grow directly. Finality records are stored
// under the id of the tip, so after each grow the new tip has none until final_epoch is called
// again.
struct HandNode {
  std::shared_ptr<Node> node;
  explicit HandNode(uint64_t height, const consensus::Params& p = regtest())
      : node(std::make_shared<Node>(
            chain::Chain::load_from_store(std::make_unique<chain::testing::MemoryDb>(), p).value())) {
    grow(height);
  }
  void grow(uint64_t blocks) {
    node->chain.with_lock([&](chain::Chain& c) { chain::testing::grow(c, blocks); });
  }
  consensus::BlockId tip() {
    return node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  }
  consensus::BlockId at(uint64_t h) {
    return node->chain.with_lock([&](const chain::Chain& c) { return c.active()[h]; });
  }
  void final_epoch(uint64_t epoch, std::vector<BlsKey48> banned = {}) {
    Guarded<chain::Chain>::Lock c(node->chain);
    chain::FfgRecord rec;
    rec.state.finalized.epoch = epoch;
    for (const auto& k : banned) rec.state.banned.insert(k);
    // ASSERT_TRUE returns only from this helper: after a failed write the failure is recorded, but
    // the calling test runs on.
    ASSERT_TRUE(
        c->store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgPrefix, c->tip()), rec.encoded())}));
  }
  void snapshot_at(uint64_t h, std::size_t stakes) {
    Guarded<chain::Chain>::Lock c(node->chain);
    StakeSet set;
    for (std::size_t i = 0; i < stakes; ++i) {
      StakeEntry e;
      // Two bytes of the index keep the txids distinct for up to 65,536 stakes; one byte would
      // repeat after 256.
      e.outpoint.txid[0] = static_cast<uint8_t>(i);
      e.outpoint.txid[1] = static_cast<uint8_t>(i >> 8);
      e.amount = 10 + i;
      set.entries.push_back(e);
    }
    std::sort(set.entries.begin(), set.entries.end(),
              [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
    // This is the flag that voting_active_of returns and that tip_voters and staking_yield test
    // before they use the entries.
    set.snapshot = true;
    set.total = consensus::vote::total_stake(set);
    // The record is stored under the id of the active block at h, so the chain must already have
    // grown to at least h.
    ASSERT_TRUE(c->store().write({BatchOp::put(cf::kMeta, meta::key(meta::kSnapshotPrefix, c->active()[h]),
                                               chain::snapshot_value(set))}));
  }
  uint64_t gets() {
    // The cast holds because the constructor gives each chain a MemoryDb. Tests compare this count
    // before and after a call to show that a cached answer read nothing from the store.
    return node->chain.with_lock(
        [](chain::Chain& c) { return static_cast<chain::testing::MemoryDb&>(c.store()).gets; });
  }
};

// With voting inactive, tip_voters leaves its voters pointer null, staking_yield returns before
// computing a pool, and the rewards come back empty without a look at the votes.
TEST(TipSummaries, BeforeVotingStartsNothingIsDrawnAndTheYieldIsZero) {
  HandNode n(10);  // voting starts at height 20 on regtest
  n.final_epoch(0);
  Guarded<chain::Chain>::Lock c(n.node->chain);
  const auto voters = chain::tip_voters(*n.node, *c).value();
  EXPECT_FALSE(voters.voters);
  EXPECT_EQ(chain::staking_yield(*c).value(), (std::pair<uint64_t, uint64_t>(0, 0)));
  EXPECT_EQ(chain::template_voter_rewards(*c, {}, false).value(), consensus::VoterRewards{});
  EXPECT_FALSE(chain::voting_active_of(*c, c->tip()).value());
}

TEST(TipSummaries, AtMostTwentyFiveVotersAreDrawnForTheTip) {
  // Ten stakes are fewer than the cap and are all drawn; a hundred are cut to 25.
  for (const auto& [stakes, drawn] : std::vector<std::pair<std::size_t, std::size_t>>{{10, 10}, {100, 25}}) {
    HandNode n(30);
    n.snapshot_at(20, stakes);  // the snapshot that height 31 votes with
    BlsKey48 banned{};
    banned.fill(3);
    n.final_epoch(0, {banned});
    Guarded<chain::Chain>::Lock c(n.node->chain);
    const auto reads_of = [&] { return static_cast<chain::testing::MemoryDb&>(c->store()).gets; };
    const auto got = chain::tip_voters(*n.node, *c).value();
    ASSERT_TRUE(got.voters);
    EXPECT_EQ(got.voters->size(), drawn);
    const auto snapshot = chain::voter_snapshot_of(*c, c->tip()).value();
    // The expected draw is made again from the same snapshot, with the tip's work hash as the
    // seed, which is what vote_draw_seed returns above height 0.
    EXPECT_EQ(*got.voters,
              consensus::vote::draw_voters(*snapshot, c->index_entry(c->tip())->work_hash, drawn));
    EXPECT_EQ(*got.banned, std::set<BlsKey48>{banned});
    // The same tip answers from the cache; a new tip draws again.
    const auto reads = reads_of();
    // This compares shared pointers, so it passes only if both calls returned the very same
    // vector; a second draw with equal contents would fail.
    EXPECT_EQ(chain::tip_voters(*n.node, *c).value().voters, got.voters);
    EXPECT_EQ(reads_of(), reads);
    chain::testing::grow(*c, 1);
    // tip_voters assigns its cache as the last step, after everything that can fail, so this error
    // leaves the entry of the previous tip in place.
    EXPECT_FALSE(chain::tip_voters(*n.node, *c));  // no finality record for the new tip
    // Nothing cached after an error.
    EXPECT_EQ(n.node->voter_cache.with_lock([](const std::optional<TipVoters>& v) { return v->tip; }),
              got.tip);
  }
}

TEST(TipSummaries, TheSupplySummaryIsReadOncePerTip) {
  HandNode n(30);
  n.snapshot_at(20, 10);
  n.final_epoch(0);
  const auto first = tip_supply_summary(*n.node).value();
  EXPECT_EQ(first.tip, n.tip());
  EXPECT_EQ(first.height, 30u);
  EXPECT_TRUE(first.voting_active);
  // The voting stake is the total of the snapshot that votes on the tip, not the live stake
  // reported in `staked`, so the expected value is taken from that snapshot.
  EXPECT_EQ(first.voting_stake, n.node->chain.with_lock([](chain::Chain& c) {
    return consensus::vote::total_stake(*chain::voter_snapshot_of(c, c.tip()).value());
  }));
  const auto reads = n.gets();
  // Equal values alone could come from computing the summary twice; the unchanged read count is
  // what shows that the cache answered.
  EXPECT_EQ(tip_supply_summary(*n.node).value(), first);
  EXPECT_EQ(n.gets(), reads);
  n.grow(1);
  n.final_epoch(0);
  const auto next = tip_supply_summary(*n.node).value();
  EXPECT_EQ(next.tip, n.tip());
  EXPECT_EQ(next.height, 31u);
}

// Each helper that takes a block id must report an id without an index entry as the same
// corrupt-data error, not crash on it or return a default value.
TEST(TipSummaries, UnknownIdsAndMissingRecordsAreCorruptData) {
  HandNode n(30);
  n.snapshot_at(20, 10);
  n.final_epoch(0);
  consensus::BlockId unknown{};
  unknown.fill(9);
  const std::string text = "chain data is corrupt: unknown block";
  Guarded<chain::Chain>::Lock c(n.node->chain);
  EXPECT_EQ(chain::voter_snapshot_of(*c, unknown).error().text(), text);
  EXPECT_EQ(chain::voting_active_of(*c, unknown).error().text(), text);
  EXPECT_EQ(chain::vote_draw_seed(*c, unknown).error().text(), text);
  EXPECT_EQ(chain::block_minted(*c, unknown).error().text(), text);
  // A cancelling block takes back what the tip minted, which needs its undo record.
  EXPECT_EQ(chain::template_voter_rewards(*c, {}, true).error().text(),
            "chain data is corrupt: active block has no undo record");
  // Without a cancelling block the tip's minted amount is not needed, so the same chain with no
  // undo record still gives a result.
  EXPECT_TRUE(chain::template_voter_rewards(*c, {}, false));
}

// At each step the tip is block h of the made chain, and the votes carried by block h + 1 are
// priced against it. The result must equal what the consensus rules' own chain pays for those
// votes.
TEST(TipSummaries, VoterRewardsAreWhatTheBlockOnTheTipMustPay) {
  const auto& made = testing::made_chain();
  auto node = testing::empty_node();
  uint64_t compared = 0;
  for (uint64_t h = 1; h < testing::kMadeHeight; ++h) {
    testing::feed(*node, h, h);
    const auto& child = made.at(h + 1).block;
    if (child.votes.empty()) continue;
    Guarded<chain::Chain>::Lock c(node->chain);
    const auto got = chain::template_voter_rewards(*c, child.votes, false);
    ASSERT_TRUE(got) << h << ": " << got.error().text();
    EXPECT_EQ(*got, made.reward_for(made.at(h), child.votes, 0).voters) << h;
    // What the undo record says was minted must be the rise in the created total across that one
    // block.
    EXPECT_EQ(chain::block_minted(*c, made.at(h).id).value(),
              made.at(h).state.created - made.at(h).undo.created_before)
        << h;
    ++compared;
  }
  // Heights whose child carries no votes are skipped, so this guards against a loop that passes
  // because it compared almost nothing.
  EXPECT_GT(compared, 10u);
}

// The last octet and the port are fixed, since neither enters the discovery group; only a and b
// decide it.
wire::SocketAddr v4(uint8_t a, uint8_t b, uint8_t c) { return wire::SocketAddr::v4({a, b, c, 1}, 1); }

TEST(TipMeasures, NetworkGroups) {
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[13] = 20;
  // The fifth byte, 0x77, is set so that a group reaching past the first four bytes would fail the
  // comparison.
  ByteArray<16> six{0x20, 0x01, 0x0d, 0xb8, 0x77};
  EXPECT_EQ(discovery_group(v4(10, 20, 30)), (Bytes{4, 10, 20}));
  EXPECT_EQ(discovery_group(wire::SocketAddr::v6(mapped, 1)), (Bytes{4, 10, 20}));
  EXPECT_EQ(discovery_group(wire::SocketAddr::v6(six, 1)), (Bytes{6, 0x20, 0x01, 0x0d, 0xb8}));
}

// A node with its tip at height 30 and peers put straight into the table. Handles only rise, so
// the order of the add calls is the order in which peer_reports visits them.
struct Peers : HandNode {
  uint64_t next = 1;
  Peers() : HandNode(30) {}
  std::shared_ptr<PeerHandle> add(wire::SocketAddr at, std::optional<consensus::BlockId> tip,
                                  uint8_t key = 0) {
    Hash32 k{};
    k[0] = key;
    auto p = std::make_shared<PeerHandle>(k, at);
    // The flag must not be 0, or peer_reports would leave the peer out. A peer added without a tip
    // sets no report at all and so counts as silent.
    if (tip) p->set_report({1, *tip});
    node->peers.with_lock([&](PeerTable& peers) { peers[next++] = p; });
    return p;
  }
  // Stores a block beside the active chain whose parent is the active block at h. The fork point
  // is therefore h, and far_from_tip reaches it in one step.
  consensus::BlockId side_from(uint64_t h) {
    Guarded<chain::Chain>::Lock c(node->chain);
    const consensus::Block b = chain::testing::child_block(c->index_entry(c->active()[h])->header, 7);
    EXPECT_TRUE(chain::testing::store_side(*c, b));
    return b.id();
  }
  void know(const Hash32& key) {
    node->known_node_keys.with_lock([&](std::vector<Hash32>& keys) { keys.push_back(key); });
  }
};

TEST(TipMeasures, AForkSevenBlocksBelowTheTipIsFar) {
  struct Case {
    const char* what;
    int fork_height;  // -1: report an active block, -2: an unknown id
    bool far;
  };
  // The tip is at 30, so a fork at 23 lies 7 below and one at 24 lies 6 below, one on each side of
  // the limit.
  for (const Case& c : std::vector<Case>{{"7 below", 23, true},
                                         {"6 below", 24, false},
                                         {"on our chain", -1, false},
                                         {"unknown to us", -2, false}}) {
    Peers p;
    // Height 27 is on our own chain and serves the -1 case; the other cases replace it below.
    consensus::BlockId tip = p.at(27);
    if (c.fork_height >= 0) tip = p.side_from(static_cast<uint64_t>(c.fork_height));
    if (c.fork_height == -2) tip.fill(0x55);
    p.add(v4(1, 1, 1), tip);
    EXPECT_EQ(peer_on_far_fork(*p.node), c.far) << c.what;
  }
}

TEST(TipMeasures, AgreementCountsDistinctGroupsOfLivePeersNearOurTip) {
  Peers p;
  p.add(v4(1, 1, 1), p.tip());
  // Heights 24 to 30 are the last seven, so 24 still counts and 23 does not. This peer shares the
  // group 1.1 with the first, and the closed peer is passed over, which leaves the groups 1.1 and
  // 4.4.
  p.add(v4(1, 1, 2), p.at(24));  // same /16, the oldest near id
  p.add(v4(2, 2, 2), p.at(23));  // not near
  p.add(v4(3, 3, 3), p.tip())->close();
  p.add(v4(4, 4, 4), p.at(29));
  EXPECT_EQ(agreeing_peer_groups(*p.node), 2u);
  // The count stops at the first live peer that has not reported yet.
  p.add(v4(5, 5, 5), std::nullopt);
  // This peer would make a third group, but it stands after the silent one in the table and is not
  // reached.
  p.add(v4(6, 6, 6), p.tip());
  EXPECT_EQ(agreeing_peer_groups(*p.node), 2u);
}

// Two peers share key 1, key 2 reports a tip too low to agree, key 3 is closed and key 9 is not
// made known. So one known key agrees, key 1, while two are connected, 1 and 2.
TEST(TipMeasures, KnownKeys) {
  Peers p;
  p.add(v4(1, 1, 1), p.tip(), 1);
  p.add(v4(2, 2, 2), p.tip(), 1);
  p.add(v4(3, 3, 3), p.at(20), 2);
  p.add(v4(4, 4, 4), p.tip(), 3)->close();
  p.add(v4(5, 5, 5), p.tip(), 9);
  // With no known keys the count is 0, even though peers near the tip are connected.
  EXPECT_EQ(agreeing_known_keys(*p.node), 0u);
  for (uint8_t k : {1, 2, 3}) {
    Hash32 key{};
    key[0] = k;
    p.know(key);
  }
  EXPECT_EQ(agreeing_known_keys(*p.node), 1u);
  EXPECT_EQ(connected_known_keys(*p.node), 2u);
}

TEST(TipMeasures, SigningDecision) {
  using Code = SigningCheck::Code;
  // One row of the decision: near_groups is the number of agreeing groups wanted in all, known-key
  // peers included, and known_agreeing says how many of the peers carry a known key.
  struct Case {
    const char* what;
    bool a, b, c, regtest_switch;
    int near_groups;
    bool far_peer;
    int known_agreeing;
    // Equality covers the two counts as well, so each row that is not Pending also expects them to
    // be zero.
    SigningCheck want;
  };
  const std::vector<Case> cases = {
      {"not eligible, signing", false, true, false, true, 0, false, 0, {Code::Unchanged}},
      {"not eligible", false, false, false, true, 0, false, 0, {Code::Settled}},
      {"regtest without the switch", true, false, false, false, 0, false, 0, {Code::Settled}},
      {"signing, long and a far fork", true, true, true, true, 1, true, 0, {Code::FarForkSigning}},
      {"signing, a far fork but not long", true, true, false, true, 1, true, 0, {Code::Unchanged}},
      {"four groups agree", true, false, false, true, 4, false, 0, {Code::Settled}},
      {"three groups and a far fork", true, false, false, true, 3, true, 0, {Code::FarForkPending}},
      {"two known keys agree", true, false, false, true, 1, false, 2, {Code::KnownKeysAgree}},
      {"three groups, one known key", true, false, false, true, 3, false, 1, {Code::Pending, 3, 1}},
  };
  for (const Case& c : cases) {
    Peers p;
    p.node->regtest_switch = c.regtest_switch;
    for (int i = 0; i < c.known_agreeing; ++i) {
      Hash32 key{};
      key[0] = static_cast<uint8_t>(100 + i);
      p.know(key);
      // The second octet differs for each known peer, so each also adds a group of its own. In the
      // last row one known peer and two plain ones make three groups and one known key.
      p.add(v4(200, static_cast<uint8_t>(i), 1), p.tip(), static_cast<uint8_t>(100 + i));
    }
    // Starts at known_agreeing because those peers already supply that many groups. In the row
    // with two known keys it adds nothing, and two groups agree.
    for (int i = c.known_agreeing; i < c.near_groups; ++i)
      p.add(v4(static_cast<uint8_t>(10 + i), 0, 1), p.tip());
    // The fork lies 10 blocks below the tip, so it is far. The peer has a report, so it does not
    // cut the agreement counts short.
    if (c.far_peer) p.add(v4(250, 0, 1), p.side_from(20));
    EXPECT_EQ(signing_check(*p.node, c.a, c.b, c.c), c.want) << c.what;
  }
}

TEST(TipMeasures, TheFinalityGapAlarmStaysOnceRaised) {
  HandNode n(100);
  n.final_epoch(8);  // final height 40: the tip is 60 blocks ahead, the reorganisation limit
  EXPECT_FALSE(check_finality_gap(*n.node));
  // A height heard from peers is enough, though our own tip has not moved: 101 - 40 = 61, one more
  // than the limit.
  n.node->highest_height_heard = 101;
  EXPECT_TRUE(check_finality_gap(*n.node));
  n.node->highest_height_heard = 0;
  // The gap is small again and the height heard is back to 0, so the second true can come only
  // from the latch.
  n.final_epoch(19);  // caught up again
  EXPECT_TRUE(check_finality_gap(*n.node));
}

// Only proven heights feed the alarm, and a lower one never undoes a higher.
TEST(TipMeasures, AProvenHeightRaisesTheAlarmAndIsNeverLowered) {
  HandNode n(100);
  n.final_epoch(8);  // final height 40, the limit 60 blocks
  // 100 - 40 is exactly the limit, and the alarm needs more than the limit, so this height does
  // not raise it.
  raise_proven_height(*n.node, 100);
  EXPECT_FALSE(check_finality_gap(*n.node));
  raise_proven_height(*n.node, 101);
  // Lower than the 101 already held, so both heights must stay as they are.
  raise_proven_height(*n.node, 50);
  EXPECT_EQ(n.node->presync_height.load(), 101u);
  EXPECT_EQ(n.node->highest_height_heard.load(), 101u);
  EXPECT_TRUE(check_finality_gap(*n.node));
}

TEST(TipMeasures, NoAlarmWithoutAFinalCheckpoint) {
  HandNode n(100);
  // A missing record and a record with final epoch 0 must both count as no final checkpoint. Taken
  // as a final height of 0, this height heard would leave a gap far above the limit.
  n.node->highest_height_heard = 10'000;
  EXPECT_FALSE(check_finality_gap(*n.node));  // no finality record
  n.final_epoch(0);
  EXPECT_FALSE(check_finality_gap(*n.node));
  // The latch itself is checked too, since setting it by mistake would make every later call
  // return true.
  EXPECT_FALSE(n.node->finality_gap_latch);
}

TEST(TipMeasures, TipVotesAreThoseOnTheTipOnly) {
  HandNode n(5);
  auto vote = [](const consensus::BlockId& on, uint8_t who) {
    consensus::Vote v;
    v.block_id = on;
    v.voter.txid.fill(who);
    return v;
  };
  const consensus::BlockId tip = n.tip();
  n.node->vote_pool.with_lock([&](Node::VotePool& pool) {
    // Voter 3 goes in before voter 2, yet the expected result lists 2 first: the pool's key order
    // decides, not the order of arrival. The vote on height 4 belongs to the tip's parent and must
    // be left out.
    for (const auto& v : {vote(n.at(4), 1), vote(tip, 3), vote(tip, 2)}) pool[{v.block_id, v.voter}] = v;
  });
  EXPECT_EQ(tip_votes(*n.node), (std::vector<consensus::Vote>{vote(tip, 2), vote(tip, 3)}));
  n.grow(1);
  EXPECT_TRUE(tip_votes(*n.node).empty());  // votes for the tip's parent only
}

TEST(TipMeasures, TipAnnouncementAndFormatHeight) {
  HandNode n(10);
  EXPECT_EQ(tip_ffg_message(*n.node), std::nullopt);
  n.final_epoch(1);
  const auto m = tip_ffg_message(*n.node);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tip, n.tip());
  EXPECT_TRUE(reached_param_height(*n.node));

  consensus::Params later = regtest();
  later.format5_height = 10;
  // Height 8 means nine active blocks, short of 10. One more brings the tip to 9 and the size to
  // 10, so the answer turns true one block before the tip itself is at the format height.
  HandNode short_chain(8, later);
  EXPECT_FALSE(reached_param_height(*short_chain.node));
  short_chain.grow(1);
  EXPECT_TRUE(reached_param_height(*short_chain.node));
}

}  // namespace
}  // namespace tallwick::node
