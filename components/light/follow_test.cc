#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/light/headers_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

using testing::chain;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;
using testing::test_now;
using Headers = std::vector<consensus::HeaderWithProof>;
using Kind = BranchClass::Kind;

const Params& mainnet() { return Params::for_network(consensus::Network::Mainnet); }

TEST(ClassifyBranch, DeepForksAndLongBranchesNeedApproval) {
  struct Case {
    const Params* p;
    uint64_t active, fork, tip;
    BranchClass want;
  };
  const Case cases[] = {
      {&mainnet(), 5'000, 5'000, 5'300, {Kind::Acceptable, 0}},
      {&mainnet(), 5'000, 3'849, 5'001, {Kind::Acceptable, 1'152}},
      {&mainnet(), 5'000, 3'848, 5'001, {Kind::TooDeep, 1'152}},
      {&mainnet(), 5'000, 4'000, 5'296, {Kind::Acceptable, 1'296}},
      {&mainnet(), 5'000, 4'000, 5'297, {Kind::TooFarPastFork, 1'297}},
      {&regtest(), 30, 20, 30, {Kind::Acceptable, 10}},
      {&regtest(), 30, 19, 31, {Kind::TooDeep, 11}},
      {&regtest(), 30, 25, 36, {Kind::TooFarPastFork, 11}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_branch(c.active, c.fork, c.tip, *c.p), c.want)
        << c.active << " " << c.fork << " " << c.tip;
}

// A client with no node: the tests record the checks a node's data would
// have led to, and the follow step judges the branches from them.
struct Follow : ::testing::Test {
  TempDir dir;
  std::unique_ptr<LightSource> src;
  Headers main = chain(30);

  void SetUp() override {
    auto s = HeaderStore::open(dir.db(), regtest());
    ASSERT_TRUE(s) << s.error().text();
    src = std::make_unique<LightSource>(std::move(*s), std::vector<wire::SocketAddr>{});
    add(main);
  }
  void add(const Headers& run) {
    Headers rest(run.begin() + (id_of(run.front()) == id_of(main.front()) ? 1 : 0), run.end());
    auto r = src->with_store([&](HeaderStore& h) { return h.add_headers(rest, test_now()); });
    ASSERT_TRUE(r) << r.error().text();
  }
  // Every block checked with no voting in force, every period start derived.
  void checked(const Headers& run, uint64_t first_height) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const uint64_t h = first_height + i;
      const BlockId id = id_of(run[i]);
      ASSERT_TRUE(src->with_store([&](HeaderStore& s) -> LightResult<void> {
        if (h > 0) TW_TRY(s.put_vote_check(id, h, 0));
        if (h % regtest().stake_period == 0) TW_TRY(s.put_period(id, h, PeriodState::genesis()));
        return {};
      }));
    }
  }
  std::pair<uint64_t, BlockId> active() { return *src->active_tip(); }
  void step() {
    auto r = src->follow_step();
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(Follow, TheActiveChainMovesOnlyAsFarAsTheChecksReach) {
  // Nothing checked: the heavier tip waits.
  step();
  EXPECT_EQ(active().first, 0u);
  EXPECT_EQ(src->status().state, FollowStatus::State::HeavierPending);
  EXPECT_EQ(src->status().pending_height, 30u);

  // Votes checked up to block 17: the walk ends where the checks do.
  Headers upto(main.begin(), main.begin() + 18);
  checked(upto, 0);
  step();
  EXPECT_EQ(active().first, 17u);
  EXPECT_EQ(src->status().state, FollowStatus::State::HeavierPending);

  checked(main, 0);
  step();
  EXPECT_EQ(active(), std::make_pair(uint64_t{30}, id_of(main.back())));
  EXPECT_EQ(src->status().state, FollowStatus::State::UpToDate);
  // The heaviest tip is the active one: nothing changes.
  step();
  EXPECT_EQ(active().first, 30u);
}

TEST_F(Follow, BrokenVotesAndBrokenPeriodsMarkTheirBlocksInvalid) {
  struct Case {
    const char* name;
    uint64_t height;
    bool votes;  // else the period starting there broke a stake rule
    uint64_t reached;
  };
  const Case cases[] = {{"invalid votes", 12, true, 11}, {"broken period", 20, false, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    auto s = HeaderStore::open(own.db(), regtest());
    ASSERT_TRUE(s);
    src = std::make_unique<LightSource>(std::move(*s), std::vector<wire::SocketAddr>{});
    add(main);
    checked(main, 0);
    const BlockId bad = id_of(main[c.height]);
    ASSERT_TRUE(src->with_store([&](HeaderStore& h) -> LightResult<void> {
      if (c.votes) return h.put_vote_check(bad, c.height, 3);
      return h.put_derivation(bad, c.height, 2, "block 15 creates a stake that breaks the rules");
    }));
    step();
    EXPECT_EQ(active().first, c.reached);
    EXPECT_TRUE(*src->with_store([&](HeaderStore& h) { return h.is_invalid(bad); }));
    // The branch through the invalid block is no candidate any more.
    EXPECT_EQ(src->status().state, FollowStatus::State::UpToDate);
    src.reset();
  }
}

TEST_F(Follow, ADeepOrLongBranchWaitsForTheUsersApproval) {
  checked(main, 0);
  step();
  ASSERT_EQ(active().first, 30u);
  // From block 25, 15 blocks long and heavier: too far past its fork.
  const Headers side = mine(main[25], 25, 15, 60, 1);
  add(side);
  checked(side, 26);
  step();
  EXPECT_EQ(active().second, id_of(main.back()));
  const FollowStatus st = src->status();
  ASSERT_EQ(st.state, FollowStatus::State::NeedsApproval);
  EXPECT_EQ(st.reason, ApprovalReason::TooFarPastFork);
  EXPECT_EQ(st.fork, id_of(main[25]));
  EXPECT_EQ(st.fork_height, 25u);
  EXPECT_EQ(st.tip, id_of(side.back()));
  EXPECT_EQ(st.blocks, 15u);

  // An approval of another fork does not count; this fork's does, also for
  // a branch grown past the approved tip; the switch uses it up.
  src->approve_branch(id_of(main[24]), id_of(side.back()));
  step();
  EXPECT_EQ(active().second, id_of(main.back()));
  src->approve_branch(st.fork, id_of(side[10]));
  const Headers more = mine(side.back(), 40, 2, 60, 1);
  add(more);
  checked(more, 41);
  step();
  EXPECT_EQ(active(), std::make_pair(uint64_t{42}, id_of(more.back())));
  EXPECT_TRUE(src->approved_branches().empty());
  EXPECT_EQ(src->status().state, FollowStatus::State::UpToDate);
}

TEST_F(Follow, TheStepRecordsWhatTheAppCoreShows) {
  checked(Headers(main.begin(), main.begin() + 30), 0);
  // Period 20's derived root differed from the header's: shown, and the walk ends below it.
  ASSERT_TRUE(src->with_store([&](HeaderStore& s) -> LightResult<void> {
    TW_TRY(s.put_vote_check(id_of(main[30]), 30, 0));
    TW_TRY(s.put_derivation(id_of(main[20]), 20, 3, "derived root 00 differs from the header's"));
    PeriodState final_state = PeriodState::genesis();
    final_state.ffg->finalized.epoch = 2;
    return s.put_period(id_of(main[10]), 10, final_state);
  }));
  step();
  EXPECT_EQ(active().first, 19u);
  EXPECT_EQ(src->stake_mismatch_height(), std::optional<uint64_t>(20));
  EXPECT_EQ(src->vote_check_outcome(id_of(main[5])).value(), std::optional<uint8_t>(0));
  // Regtest epochs are 5 blocks: epoch 2 was final at block 10.
  EXPECT_EQ(src->final_height().value(), std::optional<uint64_t>(10));
  EXPECT_EQ(src->work_only_from().value(), std::make_pair(false, uint64_t{0}));
  EXPECT_EQ(src->started_from().value(), std::nullopt);
  EXPECT_TRUE(src->uncertain_cancellations().value().empty());
}

TEST_F(Follow, ATailFetchedFromANodeIsProvenAndTheVotesChecked) {
  // Whole blocks, so that a node can prove their tails.
  consensus::chain_testing::Chain harness(regtest());
  std::vector<consensus::Block> blocks{harness.tip().block};
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(chain_source::testing::mine_block(harness, Hash32{}), std::nullopt);
    blocks.push_back(harness.tip().block);
  }
  testing::ServedFaults wrong;
  wrong.tail_off_block = true;
  testing::ServedChain bad(regtest(), blocks, wrong);
  TempDir own;
  auto s = HeaderStore::open(own.db(), regtest());
  ASSERT_TRUE(s);
  LightSource c(std::move(*s), {bad.addr()});
  ASSERT_TRUE(c.sync_headers());
  // Its only node sent tails that are not in the blocks.
  auto r = c.follow_step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("every node sent votes or stake changes that are not in the block") !=
                std::string::npos,
            true)
      << r.error().text();
  EXPECT_EQ(c.active_tip()->first, 0u);

  testing::ServedChain good(regtest(), blocks);
  c.set_node_addresses({{good.addr().to_string(), good.addr()}});
  ASSERT_TRUE(c.sync_headers());
  auto ok = c.follow_step();
  ASSERT_TRUE(ok) << ok.error().text();
  // Blocks 1 to 10 have proven tails and their votes judged (no voting yet);
  // the period from block 10 has no derived state, so the walk ends below it.
  for (uint64_t h = 1; h <= 10; ++h) {
    const BlockId id = blocks[h].id();
    EXPECT_TRUE(*c.with_store([&](HeaderStore& hs) { return hs.tail(id); })) << h;
    EXPECT_EQ(*c.with_store([&](HeaderStore& hs) { return hs.vote_check(id); }), std::optional<uint8_t>(0))
        << h;
  }
  EXPECT_EQ(c.active_tip()->first, 9u);
  EXPECT_EQ(c.status().state, FollowStatus::State::HeavierPending);
}

}  // namespace
}  // namespace tallwick::light
