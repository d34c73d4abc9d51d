// What the node asks a peer for next, over a hand-made regtest chain whose
// finality records are written by the test.
#include "components/node/sync/sync_plan.h"

#include <gtest/gtest.h>

#include "components/consensus/pow/pow.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {
namespace {

using consensus::BlockId;

const consensus::Params& regtest() { return testing::regtest(); }

// Regtest with the margin share of the other networks.
const consensus::Params& with_margin() {
  // Static, so that the returned reference stays valid after the call.
  static const consensus::Params p = [] {
    consensus::Params q = regtest();
    q.work_share_bps = 5'000;
    return q;
  }();
  return p;
}

// Writes n into the first eight bytes, lowest first, and the tag into the last. Different tags
// keep ids with equal numbers apart, such as branch tips (0xb0) and confirmed blocks (0xc1).
BlockId fake_id(uint64_t n, uint8_t tag = 0xb0) {
  BlockId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  id[31] = tag;
  return id;
}

// An in-memory chain plus made-up sessions against it. A branch's work is given in multiples of
// `unit`, separately from its length, so a case can pair 11 headers with 10 blocks' work and reach
// a tie.
struct Planner {
  Chain chain;
  uint512_t unit = 0;

  // An empty final_epoch writes no finality record, which is how a case gets an unknown final
  // height; 0 still writes one.
  explicit Planner(uint64_t height, std::optional<uint64_t> final_epoch = 0,
                   const consensus::Params& p = regtest())
      : chain(Chain::load_from_store(std::make_unique<testing::MemoryDb>(), p).value()) {
    testing::grow(chain, height);
    unit = consensus::pow::work_from_bits(chain.index_entry(chain.tip())->header.bits);
    if (final_epoch) {
      // The record is stored under the tip's id, so the chain must have been grown first.
      FfgRecord rec;
      rec.state.finalized.epoch = *final_epoch;
      EXPECT_TRUE(chain.store().write(
          {BatchOp::put(cf::kMeta, meta::key(meta::kFfgPrefix, chain.tip()), rec.encoded())}));
    }
  }

  // A branch leaving our chain at `fork`, `length` headers long, adding `units` blocks' work.
  PresyncSession branch(uint64_t fork, uint64_t length, uint64_t units, bool more = false) {
    // Only the totals are filled in: no headers exist behind the session, and its tip id is not in
    // the index.
    PresyncSession s;
    s.fork_id = chain.active()[fork];
    s.fork_height = fork;
    s.fork_work = chain.index_entry(s.fork_id)->chain_work;
    s.branch.base_height = fork;
    s.branch.tip_height = fork + length;
    s.branch.tip_id = fake_id(fork + length);
    s.branch.work = unit * units;
    s.branch.count = length;
    s.more_headers = more;
    return s;
  }
};

enum class Want { Idle, Headers, ProofHeaders, Blocks };

Want kind_of(const PresyncPlan& p) {
  if (std::holds_alternative<plan::GetHeaders>(p)) return Want::Headers;
  if (std::holds_alternative<plan::GetProofHeaders>(p)) return Want::ProofHeaders;
  if (std::holds_alternative<plan::GetBlocks>(p)) return Want::Blocks;
  return Want::Idle;
}

// Each row makes a fresh chain and session and looks at the first plan only, so it covers the
// entry into the proof phase and not what follows.
TEST(SyncPlan, WhenABranchIsFollowed) {
  struct Case {
    const char* what;
    uint64_t height, fork, length, units;
    bool more;
    std::optional<uint64_t> final_epoch;
    std::optional<uint64_t> announced;  // justified epoch the peer claims for the branch tip
    bool pending_checkpoint;
    bool margin;
    Want want;
    bool forced;
  };
  // With our tip at 30 and the fork at 20, our side adds 10 units. Eleven headers worth 10 units
  // tie on work and win by height, 31 over 30, while ten headers lose the tie. Rows with 9 units
  // or fewer can start only as forced, so they isolate the announced epoch, the depth limit and
  // the margin share.
  const std::vector<Case> cases = {
      {"our work and a greater height: ahead",
       30,
       20,
       11,
       10,
       false,
       0,
       {},
       false,
       false,
       Want::ProofHeaders,
       false},
      {"our work and our height, more to come",
       30,
       20,
       10,
       10,
       true,
       0,
       {},
       false,
       false,
       Want::Headers,
       false},
      {"our work and our height, nothing more",
       30,
       20,
       10,
       10,
       false,
       0,
       {},
       false,
       false,
       Want::Idle,
       false},
      {"more work below the final checkpoint: not ahead, margin test",
       30,
       20,
       10,
       20,
       false,
       5,
       {},
       false,
       false,
       Want::ProofHeaders,
       true},
      {"below the final checkpoint while headers are still coming",
       30,
       20,
       10,
       20,
       true,
       5,
       {},
       false,
       false,
       Want::Headers,
       false},
      {"below the final checkpoint beyond the depth limit",
       80,
       10,
       80,
       5,
       false,
       3,
       {},
       false,
       false,
       Want::Idle,
       false},
      {"no finality record: no bound for a better branch",
       30,
       20,
       11,
       11,
       false,
       {},
       {},
       false,
       false,
       Want::ProofHeaders,
       false},
      {"a later justified epoch announced, recent fork", 30, 20, 10, 9, false, 0, 1, false, false,
       Want::ProofHeaders, true},
      {"an announced epoch no later than ours", 30, 20, 10, 9, false, 0, 0, false, false, Want::Idle, false},
      {"a later justified epoch beyond the depth limit", 80, 10, 61, 60, false, 0, 1, false, false,
       Want::Idle, false},
      {"ahead, but the release checkpoint is still to come",
       30,
       20,
       12,
       12,
       true,
       0,
       {},
       true,
       false,
       Want::Headers,
       false},
      {"ahead, checkpoint to come, no more headers",
       30,
       20,
       12,
       12,
       false,
       0,
       {},
       true,
       false,
       Want::Idle,
       false},
      {"margin share: half our work over the same heights", 30, 20, 10, 5, false, 0, 1, false, true,
       Want::ProofHeaders, true},
      {"margin share: less than half", 30, 20, 10, 4, false, 0, 1, false, true, Want::Idle, false},
  };
  for (const Case& c : cases) {
    Planner p(c.height, c.final_epoch, c.margin ? with_margin() : regtest());
    PresyncSession s = p.branch(c.fork, c.length, c.units, c.more);
    // The announcement names the branch's own tip, since any other id would make the planner
    // disregard the epoch.
    if (c.announced) s.peer_tip = AnnouncedTip{s.branch.tip_id, *c.announced};
    s.checkpoint_pending = c.pending_checkpoint;
    const PresyncPlan got = plan_sync_from_peer(s, p.chain);
    EXPECT_EQ(kind_of(got), c.want) << c.what;
    // A plan for more headers or for nothing must leave the session in its first pass.
    EXPECT_EQ(s.proof.has_value(), c.want == Want::ProofHeaders) << c.what;
    if (s.proof) {
      EXPECT_EQ(s.forced, c.forced) << c.what;
      // A new proof phase has followed nothing yet, so both its tip and the head of its locator
      // are the fork point.
      EXPECT_EQ(s.proof->branch.tip_id, s.fork_id) << c.what;
      EXPECT_EQ(std::get<plan::GetProofHeaders>(got).locator.front(), s.fork_id) << c.what;
    }
    if (auto* h = std::get_if<plan::GetHeaders>(&got)) {
      EXPECT_EQ(h->locator.front(), s.branch.tip_id) << c.what;
      // Our whole locator follows the branch tip. This equality holds only while it has at most 63
      // ids, beyond which the planner cuts it.
      EXPECT_EQ(std::vector<BlockId>(h->locator.begin() + 1, h->locator.end()), p.chain.locator()) << c.what;
    }
  }
}

// Marks ids as arrived.
void arrive(Chain& chain, std::span<const BlockId> ids) {
  // The entries are blank, which is enough for knows_block but not for anything that reads heights
  // or parents. Ids already in the index keep their entry.
  for (const BlockId& id : ids) chain.index().emplace(id, IndexEntry{});
}

// Follows 1,200 confirmed blocks through batches of 500, 500 and 200, with a probing call inside
// each round while one block is missing.
TEST(SyncPlan, ConfirmedBlocksAreAskedForFiveHundredAtATime) {
  Planner p(30);
  PresyncSession s = p.branch(20, 1'300, 1'300);
  // This first call creates s.proof, which the lines below fill by hand.
  ASSERT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::ProofHeaders);
  // The proof headers came in up to the branch tip; 1,200 were confirmed.
  s.proof->branch.tip_height = s.branch.tip_height;
  for (uint64_t i = 0; i < 1'200; ++i) s.proof->confirmed.push_back(fake_id(i, 0xc1));

  std::vector<std::size_t> sizes;
  // The fourth round finds the queue empty. Since the proof pass already stands at the branch
  // tip's height, the plan is then idle rather than another request for proof headers.
  for (int round = 0; round < 4; ++round) {
    const auto got = plan_sync_from_peer(s, p.chain);
    if (kind_of(got) != Want::Blocks) {
      EXPECT_EQ(kind_of(got), Want::Idle);
      break;
    }
    const auto& ids = std::get<plan::GetBlocks>(got).ids;
    sizes.push_back(ids.size());
    // Batches leave the queue from the front, so the rounds start at ids 0, 500 and 1,000.
    EXPECT_EQ(ids.front(), fake_id(500 * round, 0xc1));
    EXPECT_FALSE(s.waiting);
    // Nothing more while one asked-for block is still missing.
    arrive(p.chain, std::span(ids).first(ids.size() - 1));
    // The missing block is noticed before the queue is touched, so this extra call loses none of
    // the ids meant for the next round.
    EXPECT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::Idle);
    EXPECT_TRUE(s.waiting);
    arrive(p.chain, std::span(ids).last(1));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  // The last planning call found every requested block present, which cleared the flag set by the
  // probe.
  EXPECT_FALSE(s.waiting);
}

TEST(SyncPlan, KnownBlocksAreNotAskedForAgain) {
  Planner p(30);
  PresyncSession s = p.branch(20, 12, 12);
  ASSERT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::ProofHeaders);
  // The middle id is on our own chain. It must drop out of the request without disturbing the
  // order of the other two.
  s.proof->confirmed = {fake_id(1), p.chain.active()[3], fake_id(2)};
  const auto got = plan_sync_from_peer(s, p.chain);
  ASSERT_EQ(kind_of(got), Want::Blocks);
  EXPECT_EQ(std::get<plan::GetBlocks>(got).ids, (std::vector<BlockId>{fake_id(1), fake_id(2)}));
}

// The branch starts out ahead only by the tie-break: equal work, height 31 against 30.
TEST(SyncPlan, AnUnforcedBranchThatStopsBeatingTheTipEnds) {
  Planner p(30);
  PresyncSession s = p.branch(20, 11, 10);
  ASSERT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::ProofHeaders);
  // A forced session would skip the check that this test is about.
  ASSERT_FALSE(s.forced);
  // Two more blocks give our side 12 units above the fork against the branch's 10. The confirmed
  // block added next must then stay unrequested, because the comparison comes before the queue.
  testing::grow(p.chain, 2);
  s.proof->confirmed.push_back(fake_id(1));
  EXPECT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::Idle);
}

TEST(SyncPlan, AVanishedForkPointStartsNothing) {
  Planner p(30);
  PresyncSession s = p.branch(20, 11, 11);
  // The stored fork height and work stay valid, so the branch still beats the tip with 11 units
  // against 10. The plan therefore fails only when the branch state is built from the unknown id.
  s.fork_id = fake_id(99);
  EXPECT_EQ(kind_of(plan_sync_from_peer(s, p.chain)), Want::Idle);
  EXPECT_FALSE(s.proof);
  EXPECT_EQ(branch_work_check(p.chain, s.fork_id).error().text(), "the fork point went missing");
}

// With the tip at 30 the lowest height allowed is 24, and it applies to each block on the walk
// down to our chain.
TEST(SyncPlan, RecentChainReachesSixBlocksBelowTheTip) {
  Planner p(30);
  Chain& c = p.chain;
  // A child of height 22 stands at 23 and fails at once, as 23 + 6 is below 30. The child of 24
  // passes at 25, and its parent passes exactly at the limit.
  const consensus::Block deep = testing::child_block(c.index_entry(c.active()[22])->header, 5);
  const consensus::Block shallow = testing::child_block(c.index_entry(c.active()[24])->header, 5);
  ASSERT_TRUE(testing::store_side(c, deep));
  ASSERT_TRUE(testing::store_side(c, shallow));
  EXPECT_FALSE(joins_recent_chain(c, deep.id()));    // height 23, 7 below
  EXPECT_TRUE(joins_recent_chain(c, shallow.id()));  // height 25, joins at 24
  EXPECT_TRUE(joins_recent_chain(c, c.active()[24]));
  // Being on the active chain does not help a block that is too deep.
  EXPECT_FALSE(joins_recent_chain(c, c.active()[23]));
  EXPECT_FALSE(joins_recent_chain(c, fake_id(3)));
}

}  // namespace
}  // namespace tallwick::node::chain
