#include <gtest/gtest.h>

#include "components/light/headers.h"
#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

using testing::chain;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;
using testing::test_now;

using Headers = std::vector<HeaderWithProof>;

Headers slice(const Headers& all, std::size_t from, std::size_t to) {
  return Headers(all.begin() + from, all.begin() + to);
}

class AddHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HeaderStore::open(dir_.db(), regtest());
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
  }
  HeaderStore& store() { return *store_; }
  int64_t rows() {
    sql::Stmt st = *store().db().prepare("SELECT COUNT(*) FROM headers");
    EXPECT_TRUE(*st.step());
    return st.integer(0);
  }
  LightResult<HeaderAddOutcome> add(const Headers& run) { return store().add_headers(run, test_now()); }

  TempDir dir_;
  std::optional<HeaderStore> store_;
};

TEST_F(AddHeaders, ARunOnTheBestIsStoredWithItsWorkAndBackPointers) {
  const Headers all = chain(30);
  auto out = add(slice(all, 1, 31));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 30u);
  EXPECT_TRUE(out->best_changed);
  EXPECT_FALSE(out->reorganised);
  EXPECT_EQ(*store().best(), id_of(all[30]));
  auto top = *store().header_row(id_of(all[30]));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->height, 30u);
  EXPECT_EQ(top->last_of_algo[0], std::optional<BlockId>(id_of(all[30])));
  EXPECT_FALSE(top->last_of_algo[2]);
  const uint512_t genesis_work = store().header_row(id_of(all[0])).value().value().work;
  EXPECT_GT(top->work, genesis_work);
  EXPECT_EQ(*store().best_tips(64), std::vector<BlockId>(1, id_of(all[30])));
}

TEST_F(AddHeaders, ContextWindowsComeFromTheStoredChain) {
  const Headers all = chain(5);
  ASSERT_TRUE(add(slice(all, 1, 6)));
  EXPECT_EQ(store().recent_headers(id_of(all[0]))->size(), 1u);
  EXPECT_EQ(store().recent_headers(id_of(all[5]))->size(), 6u);
  auto gw = *store().pow_windows(id_of(all[0]));
  EXPECT_TRUE(gw.history.recent_algos.empty());
  EXPECT_EQ(gw.history.next_height, 1u);
  auto w = *store().pow_windows(id_of(all[5]));
  EXPECT_EQ(w.history.recent_algos.size(), 5u);
  EXPECT_EQ(w.history.algos[0].entries.size(), 5u);
  EXPECT_EQ(w.history.algos[0].last_height, 5u);
  EXPECT_EQ(w.history.next_height, 6u);
}

// The next run starts from the context the last one kept: it must be what
// the stored chain gives, across every window's edge.
TEST_F(AddHeaders, TheContextKeptForTheNextRunIsTheStoredChains) {
  const Headers all = chain(301);
  std::size_t at = 1;
  for (std::size_t n : {1, 10, 1, 100, 101, 88}) {
    ASSERT_TRUE(add(slice(all, at, at + n)));
    at += n;
    const BlockId tip = id_of(all[at - 1]);
    const auto& kept = store().run_end();
    ASSERT_TRUE(kept);
    const auto row = store().header_row(tip).value().value();
    EXPECT_EQ(kept->tip.id, tip);
    EXPECT_EQ(kept->tip.height, row.height);
    EXPECT_EQ(kept->tip.work, row.work);
    EXPECT_EQ(kept->tip.last_of_algo, row.last_of_algo);
    EXPECT_EQ(kept->tip.last_merged, row.last_merged);
    EXPECT_EQ(kept->recent, *store().recent_headers(tip));
    EXPECT_EQ(kept->history, store().pow_windows(tip)->history) << "after " << at - 1;
  }
  EXPECT_EQ(at, all.size());
}

// A run that fails keeps nothing, so the run after it is an orphan, not a
// child of headers that were rolled back.
TEST_F(AddHeaders, AFailedRunKeepsNoContext) {
  const Headers all = chain(30);
  ASSERT_TRUE(add(slice(all, 1, 11)));
  Headers bad = slice(all, 11, 21);
  bad.back().header.prev_id = Hash32{1};
  ASSERT_FALSE(add(bad));
  EXPECT_FALSE(store().run_end());
  auto out = add(slice(all, 21, 31));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LightError::Kind::Orphan);
  EXPECT_EQ(rows(), 11);
  ASSERT_TRUE(add(slice(all, 11, 31)));
  EXPECT_EQ(*store().best(), id_of(all[30]));
}

TEST(RandomxSeed, HeightFollowsTheSeedSchedule) {
  struct Case {
    uint64_t height, seed_height;
  };
  for (Case c : {Case{2'112, 0}, Case{2'113, 2'048}, Case{4'160, 2'048}, Case{4'161, 4'096}})
    EXPECT_EQ(randomx_seed_height(c.height - 1), c.seed_height) << c.height;
}

TEST_F(AddHeaders, KnownHeadersBelowTheBestAreWeighedNotWritten) {
  const Headers all = chain(20);
  ASSERT_TRUE(add(slice(all, 1, 21)));
  auto out = add(slice(all, 5, 12));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 0u);
  EXPECT_EQ(out->pending, 7u);
  EXPECT_EQ(rows(), 21);
}

TEST_F(AddHeaders, AZeroWorkHeaderOnTheBestStillBecomesTheBest) {
  const Headers all = chain(3);
  ASSERT_TRUE(add(slice(all, 1, 4)));
  const Headers late = mine(all[3], 3, 1, 600);
  auto out = add(late);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->best_changed);
  EXPECT_EQ(store().header_row(id_of(late[0])).value()->work,
            store().header_row(id_of(all[3])).value()->work);
}

TEST_F(AddHeaders, ASideBranchIsStoredOnceItOutweighsTheBest) {
  const Headers all = chain(20);
  ASSERT_TRUE(add(slice(all, 1, 21)));
  const Headers side = mine(all[10], 10, 12, 61, 1);
  auto first = add(slice(side, 0, 5));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->stored, 0u);
  EXPECT_EQ(first->pending, 5u);
  EXPECT_EQ(rows(), 21);
  // The locator leads with the branch being weighed.
  EXPECT_EQ(store().locator()->front(), id_of(side[4]));
  auto second = add(slice(side, 5, 12));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->stored, 12u);
  EXPECT_TRUE(second->best_changed);
  EXPECT_TRUE(second->reorganised);
  EXPECT_EQ(second->fork_height, 10u);
  EXPECT_EQ(*store().best(), id_of(side.back()));
  EXPECT_FALSE(store().pending_branch());
  EXPECT_EQ(store().best_tips(64)->size(), 2u);
}

TEST_F(AddHeaders, EqualWorkAndHeightNeverReplaceTheBest) {
  const Headers all = chain(5);
  ASSERT_TRUE(add(slice(all, 1, 6)));
  const Headers twin = mine(all[4], 4, 1, 61, 2);
  auto out = add(twin);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pending, 1u);
  EXPECT_EQ(*store().best(), id_of(all[5]));
}

TEST_F(AddHeaders, ABrokenLinkStoresNothingOfTheRun) {
  const Headers all = chain(5);
  Headers run = slice(all, 1, 6);
  run[2].header.prev_id = Hash32{1};
  auto out = add(run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "a node sent invalid data: headers do not follow one another");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(*store().best(), id_of(all[0]));
}

// Each header rule broken by a run on the best header, and what it reads as.
TEST_F(AddHeaders, BrokenRulesReadAsTheirErrors) {
  const Headers all = chain(12);
  ASSERT_TRUE(add(slice(all, 1, 10)));  // best at 9
  struct Case {
    const char* name;
    std::function<Headers()> run;
    LightError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"orphan", [&] { return mine(HeaderWithProof{}, 40, 2); }, LightError::Kind::Orphan,
       "a header does not connect to any known header"},
      {"stake root inside a period",
       [&] {
         Headers r = mine(all[9], 9, 2);  // 10 starts a period, 11 does not
         r[1].header.stake_root = Hash32{5};
         if (!consensus::pow::grind_nonce(r[1].header, regtest())) std::abort();
         return r;
       },
       LightError::Kind::Invalid,
       "a node sent invalid data: a header's stake root differs from its period's"},
      {"clock",
       [&] {
         Headers r = mine(all[9], 9, 1, 200'000'000);
         return r;
       },
       LightError::Kind::Network, "a new block is ahead of this computer's clock; check the time"},
      {"bad proof of work",
       [&] {
         // A nonce that grinding would step past does not meet the target.
         Headers r = mine(all[9], 9, 1);
         for (;;) {
           r[0].header.nonce += 1;
           BlockHeader probe = r[0].header;
           if (consensus::pow::grind_nonce(probe, regtest()) && probe.nonce != r[0].header.nonce) return r;
         }
       },
       LightError::Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    auto out = add(c.run());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name << ": " << out.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().text(), c.text) << c.name;
    }
    EXPECT_EQ(rows(), 10) << c.name;
  }
}

TEST_F(AddHeaders, TheStakeRootMayChangeAtAPeriodStart) {
  const Headers all = chain(9);
  ASSERT_TRUE(add(slice(all, 1, 10)));  // best at 9; 10 starts a period on regtest
  Headers r = mine(all[9], 9, 2);
  r[0].header.stake_root = Hash32{5};
  if (!consensus::pow::grind_nonce(r[0].header, regtest())) std::abort();
  r = Headers{r[0]};
  Headers next = mine(r[0], 10, 1);
  r.push_back(next[0]);
  auto out = add(r);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 2u);
}

TEST_F(AddHeaders, ASideBranchTooLongToWeighIsDiscarded) {
  const Headers all = chain(2);
  ASSERT_TRUE(add(slice(all, 1, 3)));
  const Headers side = mine(all[0], 0, 50'001, 59, 3);
  auto out = add(side);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "a fork too long to weigh; trying other nodes");
  EXPECT_FALSE(store().pending_branch());
}

TEST_F(AddHeaders, ForkHeightMeetsWhereTwoBranchesPart) {
  const Headers all = chain(8);
  ASSERT_TRUE(add(slice(all, 1, 9)));
  const Headers side = mine(all[3], 3, 7, 61, 4);
  ASSERT_TRUE(add(side));
  EXPECT_EQ(*store().fork_height(id_of(all[8]), id_of(side.back())), 3u);
  EXPECT_EQ(*store().fork_height(id_of(all[8]), id_of(all[5])), 5u);
}

}  // namespace
}  // namespace tallwick::light
