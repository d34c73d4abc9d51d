// Stake deposits built by the wallet pass the chain's own rules and carry
// this wallet's vote key; the wallet finds its stakes and signs their votes.
#include <gtest/gtest.h>

#include <filesystem>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/tx_spend.h"
#include "components/consensus/validate_tx.h"
#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::store {
namespace {

namespace fs = std::filesystem;
namespace tx = consensus::tx;
using consensus::chain_testing::Chain;

using testing::TempDir;

struct Stakes : ::testing::Test {
  TempDir dir;
  Chain chain{Params::for_network(Network::Regtest)};
  Wallet w = std::move(Wallet::open_database_at(dir.path / "wallet.db", Network::Regtest,
                                                *platform::bitcoin::bip39::phrase_to_seed(
                                                    "legal winner thank year wave sausage worth "
                                                    "useful legal winner thank yellow"),
                                                true, true)
                           .value());

  // Mines n blocks paying the finder's share to the wallet's first receive
  // address and records those coins as the scan would.
  void mine_to_wallet(int n) {
    const Hash32 lock = w.receive_address().value();
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(chain_source::testing::mine_block(chain, lock), std::nullopt);
      record(chain.tip());
    }
  }

  void record(const consensus::chain_testing::Stored& s) {
    ASSERT_TRUE(w.db().run("INSERT OR REPLACE INTO blocks VALUES (?1, ?2, ?3)",
                           {s.height, s.id, s.block.header.filter_root}));
    for (const auto& t : s.block.transactions) {
      const auto id = tx::txid(t);
      for (uint32_t v = 0; v < t.outputs.size(); ++v) {
        const auto& o = t.outputs[v];
        if (!w.is_own_address(o.lock).value()) continue;
        Bytes enc;
        tx::encode_output(enc, o);
        ASSERT_TRUE(
            w.db().run("INSERT OR IGNORE INTO coins VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, 0)",
                       {id, v, o.amount, o.lock, s.height, uint8_t{&t == &s.block.transactions[0]},
                        uint8_t{o.kind.get<consensus::OutputKind::Stake>() ? uint8_t{1} : uint8_t{0}}, enc}));
      }
    }
  }
};

TEST_F(Stakes, DepositPassesTheChainsRulesAndIsFoundAgain) {
  mine_to_wallet(103);  // three mature rewards cover the least stake
  const uint64_t min = w.params().min_stake;
  EXPECT_EQ(w.prepare_stake(min - 1).error().text(), "the smallest amount you can stake is 10.00000000 TLWK");
  auto prepared = w.prepare_stake(min);
  ASSERT_TRUE(prepared) << prepared.error().text();
  const PreparedStake p = std::move(*prepared);
  EXPECT_TRUE(p.new_vote_key);
  EXPECT_EQ(p.vote_index, 0u);
  // Not written: a second one uses the same vote key index.
  EXPECT_EQ(w.prepare_stake(min).value().vote_index, 0u);

  auto fee =
      consensus::validate::check_tx_inputs(p.tx, chain.tip().state.coins, chain.height() + 1, chain.params());
  ASSERT_TRUE(fee) << fee.error().text();
  EXPECT_EQ(*fee, p.fee);
  ASSERT_TRUE(p.change > 0);
  // The change never pays the stake's own lock.
  EXPECT_NE(p.tx.outputs[1].lock, p.tx.outputs[0].lock);
  EXPECT_EQ(p.tx.outputs[1].lock, w.second_unused_address(1).value());

  ASSERT_EQ(chain_source::testing::mine_block(chain, Hash32{}, {p.tx}), std::nullopt);
  const auto* st = p.tx.outputs[0].kind.get<consensus::OutputKind::Stake>();
  ASSERT_TRUE(w.note_own_stakes({p.tx}));
  EXPECT_EQ(w.next_vote_index().value(), 1u);
  EXPECT_EQ(
      w.db()
          .query_row<int64_t>("SELECT used FROM addresses WHERE lock = ?1", {st->reward_lock}, read_integer)
          .value(),
      1);

  // The wallet signs block votes for its stake, and only for its keys.
  const consensus::OutPoint op{tx::txid(p.tx), 0};
  auto vote = w.sign_stake_vote(op, st->voting_key, chain.tip().id, 1).value();
  ASSERT_TRUE(vote);
  EXPECT_TRUE(
      consensus::vote::verify_vote_signature(*vote, st->voting_key, consensus::vote::magic_u32(w.params())));
  EXPECT_EQ(w.sign_stake_vote(op, Key33{0x02, 0x79}, chain.tip().id, 1).value(), std::nullopt);
}

TEST_F(Stakes, TheVoteKeyWindowFollowsNextVoteIndex) {
  auto vote_key = [&](uint32_t i) {
    return *wallet::public_key_of(*wallet::derive_chain_key(w.keys(), KeyChain::Vote, i));
  };
  EXPECT_EQ(w.find_vote_key(vote_key(19)).value(), 19u);
  EXPECT_EQ(w.find_vote_key(vote_key(25)).value(), std::nullopt);
  auto stake_with = [&](uint32_t i, const Hash32& lock) {
    consensus::Transaction t;
    consensus::OutputKind::Stake s;
    s.voting_key = vote_key(i);
    t.outputs.push_back(consensus::TxOutput{1, lock, consensus::OutputKind{s}});
    return t;
  };
  const Hash32 own = w.change_address().value();
  ASSERT_TRUE(w.put_meta("next_vote_index", Bytes{3, 0, 0, 0}));
  ASSERT_TRUE(w.note_own_stakes({stake_with(2, own)}));
  EXPECT_EQ(w.next_vote_index().value(), 3u);
  ASSERT_TRUE(w.note_own_stakes({stake_with(7, Hash32{})}));  // not this wallet's lock
  EXPECT_EQ(w.next_vote_index().value(), 3u);
  ASSERT_TRUE(w.note_own_stakes({stake_with(7, own)}));
  EXPECT_EQ(w.next_vote_index().value(), 8u);
  EXPECT_EQ(w.find_vote_key(vote_key(25)).value(), 25u);
}

}  // namespace
}  // namespace tallwick::wallet_core::store
