// Vote counts in the history: a block reward's row carries the stake votes
// of the block after its own, over a regtest chain whose stakers vote; the
// newest reward, with no block after it yet, carries none.
#include <gtest/gtest.h>

#include <map>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "components/common/address.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
namespace ct = consensus::chain_testing;

TEST(HistoryVotes, ARewardRowCarriesTheVotesOfTheNextBlock) {
  // Three stakes counting from height 130: every block after it is voted on.
  node::chain::testing::BranchMaker maker;
  maker.grow_to(130);
  ASSERT_TRUE(maker.failures().empty()) << maker.failures().front();

  CoreFolder f("history-votes");
  AppCore& core = *f.core;
  confirmed_wallet(core);
  auto receive = core.receive();
  ASSERT_TRUE(receive) << receive.error();
  const Hash32 ours = common::address::decode(receive->address, f.node->params().address_prefix).value();
  const Hash32 theirs = ct::lock_of(maker.payee().pub);

  // 131, 133 and 135 pay this wallet; 132 approves 131 with every vote, 134
  // approves 133 with all but one.
  ct::Chain& c = maker.chain();
  const auto sign = [&](const Key33& k, const Hash32& m) { return maker.wallet().sign_vote(k, m); };
  for (uint64_t h = 131; h <= 135; ++h) {
    ct::BlockPlan plan;
    plan.votes = c.make_votes(plan.time_step, sign);
    ASSERT_GE(plan.votes.size(), 3u) << "height " << h;
    if (h == 134) plan.votes.back() = c.make_votes(plan.time_step, sign, 0).back();
    plan.finder_lock = h % 2 == 1 ? ours : theirs;
    const consensus::Block b = c.make_block(plan);
    auto stored = c.store_and_connect(b);
    ASSERT_TRUE(stored) << "height " << h << ": " << stored.error().text();
  }
  f.node->chain.with_lock([&](node::chain::Chain& chain) {
    for (uint64_t h = 1; h <= c.height(); ++h) {
      const consensus::Block& b = c.at(h).block;
      auto r = node::chain::store_block(chain, b, b.header.time);
      ASSERT_TRUE(r) << "height " << h << ": " << r.error().text();
    }
  });
  auto synced = core.sync_round(false);
  ASSERT_TRUE(synced) << synced.error();

  const auto tally = [&](uint64_t h) {
    VoteTally t;
    for (const consensus::Vote& v : c.at(h).block.votes) t.approve += v.vote;
    t.of = static_cast<uint32_t>(c.at(h).block.votes.size());
    return t;
  };
  ASSERT_EQ(tally(134).approve + 1, tally(134).of);
  auto rows = core.history(100);
  ASSERT_TRUE(rows) << rows.error();
  std::map<uint64_t, std::optional<VoteTally>> rewards;
  for (const HistoryRow& r : *rows)
    if (r.mined) rewards[135 + 1 - r.confirmations] = r.votes;
  ASSERT_EQ(rewards.size(), 3u);
  for (const auto& [h, next] :
       std::map<uint64_t, std::optional<uint64_t>>{{131, 132}, {133, 134}, {135, {}}}) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(rewards.contains(h));
    const std::optional<VoteTally>& got = rewards[h];
    ASSERT_EQ(got.has_value(), next.has_value());
    if (!next) continue;
    EXPECT_EQ(got->approve, tally(*next).approve);
    EXPECT_EQ(got->of, tally(*next).of);
  }
}

}  // namespace
}  // namespace tallwick::app_core
