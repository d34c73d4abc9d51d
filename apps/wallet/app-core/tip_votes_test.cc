// The wallet's stake votes on the tip: a stake delegated to a service node
// votes with the node's key, so a wallet that holds that key signs its vote
// with it, and the node takes the vote.
#include <gtest/gtest.h>

#include <string>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/wallet-core/store/key_chain.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
namespace ws = wallet_core::store;

// The wallet's vote key at `index`, derived from its words.
consensus::testing::TestKey vote_key(const std::vector<std::string>& words, uint32_t index) {
  std::string phrase;
  for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;
  const ws::KeySet keys(*platform::bitcoin::bip39::phrase_to_seed(phrase), common::Network::Regtest);
  const ws::SecretKey secret = *ws::wallet::derive_chain_key(keys, ws::KeyChain::Vote, index);
  consensus::testing::TestKey k;
  k.secret = secret.bytes;
  k.pub = *ws::wallet::public_key_of(secret);
  return k;
}

// The wallet's first vote key stakes and delegates its stake (at 252) to a
// service node whose key is the wallet's second vote key. The node is active
// from the registry day at 280, so the voters drawn from 290 on vote the
// delegated stake with the node key: the wallet's vote for it is signed with
// that key, and the node keeps it.
TEST(TipVotes, ADelegatedStakeVotesWithItsServiceNodesKey) {
  CoreFolder f("tip-votes");
  AppCore& core = *f.core;
  const std::vector<std::string> words = confirmed_wallet(core);
  ASSERT_FALSE(words.empty());
  const auto staker = vote_key(words, 0), node_key = vote_key(words, 1);
  node::chain::testing::BranchMaker maker(staker, node_key);
  maker.grow_to(292);
  ASSERT_TRUE(maker.failures().empty()) << maker.failures().front();
  f.node->chain.with_lock([&](node::chain::Chain& chain) {
    for (const consensus::Block& b : maker.active_blocks()) {
      auto r = node::chain::store_block(chain, b, b.header.time);
      ASSERT_TRUE(r) << r.error().text();
    }
  });

  std::optional<consensus::StakeEntry> delegated;
  node::chain::BlockId tip{};
  f.node->chain.with_lock([&](node::chain::Chain& chain) {
    auto voters = node::chain::tip_voters(*f.node, chain);
    ASSERT_TRUE(voters && voters->voters) << "no drawn voters at the tip";
    tip = voters->tip;
    for (const consensus::StakeEntry& e : *voters->voters)
      if (e.voting_key == staker.pub) delegated = e;
  });
  ASSERT_TRUE(delegated) << "the delegated stake was not drawn";
  ASSERT_EQ(delegated->vote_key, node_key.pub) << "the stake is not delegated at the tip";

  auto synced = core.sync_round(false);
  ASSERT_TRUE(synced) << synced.error();
  const bool pooled = f.node->vote_pool.with_lock([&](const node::Node::VotePool& p) {
    return p.contains({tip, delegated->outpoint});
  });
  EXPECT_TRUE(pooled) << "the node holds no vote for the delegated stake";
}

}  // namespace
}  // namespace tallwick::app_core
