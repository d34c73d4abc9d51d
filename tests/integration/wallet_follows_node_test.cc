// A wallet following a regtest node in one process: the node mines blocks
// from its own templates, its chain store keeps them, the wallets read them
// through the node's ChainSource and pay through its mempool, and at every
// tip what a wallet holds is what the node's coin set gives its addresses.
#include <gtest/gtest.h>

#include <set>

#include "components/common/address.h"
#include "components/node/services/balances.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"

namespace tallwick::node {
namespace {

namespace wl = wallet_core::ledger;

constexpr uint64_t kCoin = 100'000'000;

struct Holder {
  wl::testing::TempDir dir;
  wallet_core::store::Wallet w;
  wl::testing::FakeSafety safety;
  wl::Ledger ledger{w, safety};
  wl::ChainFollower follower{w};

  explicit Holder(const char* phrase) : w(wl::testing::open_wallet(dir.path / "wallet.db", phrase)) {}

  std::vector<Hash32> locks() {
    std::vector<Hash32> out;
    const auto rows =
        w.db().collect_rows<Bytes>("SELECT lock FROM addresses", {}, wallet_core::store::read_bytes).value();
    for (const Bytes& b : rows) {
      Hash32 l{};
      std::copy_n(b.begin(), 32, l.begin());
      out.push_back(l);
    }
    return out;
  }
  std::string address() {
    return *common::address::encode(w.params().address_prefix, ledger.receive_address().value());
  }
};

// A regtest node that mines from its own templates with a synthetic clock.
struct MiningNode {
  std::shared_ptr<Node> node;
  explicit MiningNode(const std::filesystem::path& folder)
      : node(std::make_shared<Node>(
            chain::Chain::open_at(folder, chain::testing::regtest(), chain::block_acceptance()).value())) {}

  // A minute after the tip, or the vote wait once voting applies without enough stakes.
  static uint64_t next_now(const chain::Chain& c) {
    const uint64_t tip_time = c.index_entry(c.tip())->header.time;
    const bool voting = consensus::stake::voting_active_at(c.active().size(), c.params());
    return tip_time + (voting ? c.params().vote_wait_cap_secs : 60);
  }

  // The node's template paying `finder`, ground and accepted by the node itself.
  ::testing::AssertionResult mine(const Hash32& finder) {
    uint64_t now = 0;
    Result<consensus::Block, chain::TemplateError> b = node->chain.with_lock([&](chain::Chain& c) {
      now = next_now(c);
      return node->mempool.with_lock(
          [&](Mempool& pool) { return chain::build_block_template(c, pool, finder, now, {}, 0, {}); });
    });
    if (!b) return ::testing::AssertionFailure() << b.error().text();
    if (!consensus::pow::grind_nonce(b->header, node->params()))
      return ::testing::AssertionFailure() << "no nonce";
    return accept(*b, now);
  }

  ::testing::AssertionResult accept(const consensus::Block& b, uint64_t now) {
    auto r = node->accept_block_at(b, now);
    if (!r) return ::testing::AssertionFailure() << r.error().text();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult accept(const consensus::Block& b) { return accept(b, b.header.time); }
  uint64_t tip_height() {
    return node->chain.with_lock([](const chain::Chain& c) { return c.tip_height(); });
  }
  BlockId tip() {
    return node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  }
};

struct WalletFollowsNode : ::testing::Test {
  chain::testing::TempDir dir;
  MiningNode miner{dir / "chain"};
  std::shared_ptr<Node> node = miner.node;
  NodeChainSource source{*node};
  Holder a{wl::testing::kPhrase};
  Holder b{wl::testing::kOtherPhrase};
  Hash32 elsewhere{};

  WalletFollowsNode() { elsewhere.fill(0x99); }

  void mine(const Hash32& finder) { ASSERT_TRUE(miner.mine(finder)); }

  // Both wallets follow; each holds exactly what the node's coin set gives its addresses.
  void follow_and_compare(const std::string& when) {
    for (Holder* h : {&a, &b}) {
      auto synced = h->follower.apply_blocks(source);
      ASSERT_TRUE(synced) << when << ": " << synced.error().text();
      EXPECT_EQ(synced->height, miner.tip_height()) << when;
      compare(*h, when);
    }
  }

  void compare(Holder& h, const std::string& when) {
    rpc::Balance chain_view;
    std::set<std::pair<consensus::Txid, uint32_t>> chain_coins;
    {
      Guarded<chain::Chain>::Lock c(node->chain);
      for (const Hash32& lock_id : h.locks()) {
        const auto part = rpc::balance_of(*c, lock_id).value();
        chain_view.total_units += part.total_units;
        chain_view.spendable_units += part.spendable_units;
        chain_view.staked_units += part.staked_units;
        ASSERT_TRUE(rpc::coins_of_lock(
            *c, lock_id, [&](const auto& op, const auto&) { chain_coins.emplace(op.txid, op.index); }));
      }
    }
    const auto bal = h.ledger.balances().value();
    EXPECT_EQ(bal.spendable, chain_view.spendable_units) << when;
    EXPECT_EQ(bal.staked, chain_view.staked_units) << when;
    EXPECT_EQ(bal.spendable + bal.maturing + bal.staked + bal.unbonding, chain_view.total_units) << when;
    std::set<std::pair<consensus::Txid, uint32_t>> own;
    const auto coins = h.ledger.unspent_coins().value();
    for (const auto& c : coins) own.emplace(c.txid, c.vout);
    EXPECT_EQ(own, chain_coins) << when;

    // Every confirmed history entry is in the node's block at its height, and
    // every coin of the wallet's comes from a transaction in its history.
    std::set<consensus::Txid> confirmed;
    const auto history = h.ledger.history(10'000).value();
    for (const auto& e : history) {
      if (!e.height) continue;
      confirmed.insert(e.txid);
      const auto block = source.block(source.id_at(*e.height).value().value()).value().value();
      const bool found = std::any_of(block.transactions.begin(), block.transactions.end(),
                                     [&](const auto& t) { return consensus::tx::txid(t) == e.txid; });
      EXPECT_TRUE(found) << when << ": history names a transaction at height " << *e.height
                         << " that the node's block there does not hold";
    }
    for (const auto& [txid, vout] : chain_coins) EXPECT_TRUE(confirmed.contains(txid)) << when;
  }
};

TEST_F(WalletFollowsNode, PaymentsMaturityStakingAndAReorganisation) {
  const Hash32 a_lock = a.ledger.receive_address().value();
  for (int i = 0; i < 8; ++i) mine(a_lock);
  follow_and_compare("after the payments to A");
  const uint64_t received = a.ledger.balances()->maturing;
  ASSERT_GT(received, 0u);
  EXPECT_EQ(a.ledger.balances()->spendable, 0u);

  // The coinbases mature one by one, 100 blocks after each.
  while (miner.tip_height() < 108) {
    mine(elsewhere);
    follow_and_compare("maturing, tip " + std::to_string(miner.tip_height()));
  }
  EXPECT_EQ(a.ledger.balances()->spendable, received);

  // A pays B through the node's mempool.
  auto pay = a.ledger.prepare_send(b.address(), kCoin, {});
  ASSERT_TRUE(pay) << pay.error().text();
  ASSERT_TRUE(a.ledger.note_broadcast_transaction(*pay, source));
  EXPECT_EQ(source.pending().value().size(), 1u);
  mine(elsewhere);
  EXPECT_TRUE(source.pending().value().empty());
  follow_and_compare("after paying B");
  EXPECT_EQ(b.ledger.balances()->spendable, kCoin);
  EXPECT_EQ(a.ledger.balances()->spendable, received - kCoin - pay->fee);

  // A stakes.
  auto stake = a.ledger.prepare_stake(10 * kCoin);
  ASSERT_TRUE(stake) << stake.error().text();
  ASSERT_TRUE(source.submit_tx(stake->transaction));
  mine(elsewhere);
  follow_and_compare("after staking");
  EXPECT_EQ(a.ledger.balances()->staked, 10 * kCoin);
  mine(elsewhere);
  mine(elsewhere);
  follow_and_compare("two blocks on the stake");

  // Another node that shares the chain up to three below the tip mines a
  // longer branch without the stake; the first node switches to it and the
  // wallets follow it back.
  const uint64_t fork = miner.tip_height() - 3;
  MiningNode other(dir / "other");
  for (uint64_t h = 1; h <= fork; ++h)
    ASSERT_TRUE(other.accept(source.block(source.id_at(h).value().value()).value().value()));
  Hash32 other_finder{};
  other_finder.fill(0x98);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(other.mine(other_finder));
    const consensus::Block mined =
        other.node->chain.with_lock([](chain::Chain& c) { return c.load_block(c.tip()).value().value(); });
    ASSERT_TRUE(miner.accept(mined));
    if (i < 3) {
      EXPECT_NE(miner.tip(), other.tip());  // not better yet
    }
  }
  ASSERT_EQ(miner.tip(), other.tip());
  // The node takes the disconnected stake back into its pool by itself; the
  // wallets, which count its coins as spent while it is pending, compare
  // once it is mined again.
  ASSERT_EQ(source.pending().value().size(), 1u);
  EXPECT_EQ(consensus::tx::txid(source.pending().value()[0]), consensus::tx::txid(stake->transaction));
  mine(elsewhere);
  EXPECT_TRUE(source.pending().value().empty());
  follow_and_compare("the stake again, after the reorganisation");
  EXPECT_EQ(a.ledger.balances()->staked, 10 * kCoin);
  EXPECT_EQ(b.ledger.balances()->spendable, kCoin);  // the payment was below the fork

  // A unstakes; the unbonding coin's withdrawal row is the node's coin answer.
  consensus::OutPoint staked;
  const auto a_coins = a.ledger.unspent_coins().value();
  for (const auto& c : a_coins)
    if (c.output.kind.is<consensus::OutputKind::Stake>()) staked = c.outpoint();
  auto unstake = a.ledger.prepare_unstake(staked);
  ASSERT_TRUE(unstake) << unstake.error().text();
  ASSERT_TRUE(source.submit_tx(unstake->transaction));
  mine(elsewhere);
  follow_and_compare("after unstaking");
  const consensus::OutPoint unbonding{consensus::tx::txid(unstake->transaction), 0};
  const auto state = source.coin(unbonding).value();
  EXPECT_NE(state, chain_source::CoinState::gone());
  const auto rows = a.w.db().collect_rows<std::pair<Bytes, int64_t>>(
      "SELECT txid, epoch FROM withdrawable WHERE vout = 0", {},
      [](const wallet_core::store::Row& r) -> wallet_core::store::DbResult<std::pair<Bytes, int64_t>> {
        return std::pair(TW_TRY(r.bytes(0)), TW_TRY(r.integer(1)));
      });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().first, Bytes(unbonding.txid.begin(), unbonding.txid.end()));
  const int64_t want = state.code == chain_source::CoinState::Code::Free ? 0
                       : state.code == chain_source::CoinState::Code::Epoch
                           ? static_cast<int64_t>(state.epoch)
                           : -1;
  EXPECT_EQ(rows->front().second, want);

  // Eight coinbases, the payment, the stake and the unstake.
  EXPECT_EQ(a.ledger.history(100)->size(), 11u);
  EXPECT_EQ(b.ledger.history(100)->size(), 1u);
}

}  // namespace
}  // namespace tallwick::node
