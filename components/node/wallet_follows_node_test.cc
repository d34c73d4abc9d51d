// A wallet following a regtest node in one process: blocks made under every
// consensus rule are stored by the node's chain store, the wallet reads them
// through the node's ChainSource, and at every tip what the wallet holds is
// what the node's coin set says its addresses hold.
#include <gtest/gtest.h>

#include <set>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/address.h"
#include "components/node/balances.h"
#include "components/node/chain_switch.h"
#include "components/node/chain_testing.h"
#include "components/node/node_chain_source.h"
#include "components/node/service_node.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"

namespace tallwick::node {
namespace {

namespace wl = wallet_core::ledger;
namespace ct = consensus::chain_testing;
using chain_source::SourceResult;

// Base units in one coin, the scale of the amounts the test sends and stakes.
constexpr uint64_t kCoin = 100'000'000;

// The node's source, with submitted transactions kept for the next block.
struct Relay final : chain_source::ChainSource {
  // Held by reference, so the node's source must outlive the relay.
  NodeChainSource& inner;
  std::vector<consensus::Transaction> submitted;
  explicit Relay(NodeChainSource& s) : inner(s) {}

  SourceResult<chain_source::Tip> tip() override { return inner.tip(); }
  SourceResult<std::optional<consensus::BlockId>> id_at(uint64_t h) override { return inner.id_at(h); }
  SourceResult<std::optional<chain_source::HeaderInfo>> header_info(const consensus::BlockId& id) override {
    return inner.header_info(id);
  }
  SourceResult<std::optional<consensus::BlockFilter>> block_filter(const consensus::BlockId& id) override {
    return inner.block_filter(id);
  }
  SourceResult<std::optional<consensus::Block>> block(const consensus::BlockId& id) override {
    return inner.block(id);
  }
  SourceResult<bool> block_votes(const consensus::BlockId& id) override { return inner.block_votes(id); }
  // The wallet sees its own queued transactions as pending until mine_pending() empties the list.
  SourceResult<std::vector<consensus::Transaction>> pending() override { return submitted; }
  // Nothing is checked here; a bad transaction shows up only when a block carrying it is made or
  // stored.
  SourceResult<consensus::Txid> submit_tx(const consensus::Transaction& t) override {
    submitted.push_back(t);
    return consensus::tx::txid(t);
  }
  SourceResult<chain_source::CoinState> coin(const consensus::OutPoint& o) override { return inner.coin(o); }
  SourceResult<std::vector<consensus::Evidence>> block_part(const consensus::BlockId& id) override {
    return inner.block_part(id);
  }
  SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const consensus::BlockId& id) override {
    return inner.period_state(id);
  }
};

// One wallet with its database, ledger and follower. Member order matters: the directory must
// exist before the wallet opens its file there, and the ledger and follower are built on that
// wallet. Destruction runs the other way round.
struct Holder {
  wl::testing::TempDir dir;
  wallet_core::store::Wallet w;
  wl::testing::FakeSafety safety;
  wl::Ledger ledger{w, safety};
  wl::ChainFollower follower{w};

  explicit Holder(const char* phrase) : w(wl::testing::open_wallet(dir.path / "wallet.db", phrase)) {}

  // Reads the locks from the wallet's own address table, so the node is asked about exactly the
  // addresses the wallet has recorded at that moment.
  std::vector<Hash32> locks() {
    std::vector<Hash32> out;
    const auto rows =
        w.db().collect_rows<Bytes>("SELECT lock FROM addresses", {}, wallet_core::store::read_bytes).value();
    for (const Bytes& b : rows) {
      Hash32 l{};
      // Each row must hold at least 32 bytes, the size of a lock.
      std::copy_n(b.begin(), 32, l.begin());
      out.push_back(l);
    }
    return out;
  }
  std::string address() {
    return *common::address::encode(w.params().address_prefix, ledger.receive_address().value());
  }
};

// Two chains run side by side: made produces blocks, and node stores them and chooses its own tip.
// The wallets read the node alone, through source and node_source, so those are declared after it
// in that order.
struct WalletFollowsNode : ::testing::Test {
  chain::testing::TempDir dir;
  std::shared_ptr<Node> node = std::make_shared<Node>(
      chain::Chain::open_at(dir / "chain", chain::testing::regtest(), chain::block_acceptance()).value());
  NodeChainSource node_source{*node};
  Relay source{node_source};
  ct::Chain made{chain::testing::regtest()};
  Holder a{wl::testing::kPhrase};
  Holder b{wl::testing::kOtherPhrase};
  Hash32 elsewhere{};

  // A reward lock meant for neither wallet, so blocks can be added without changing what A or B
  // receives.
  WalletFollowsNode() { elsewhere.fill(0x99); }

  // Makes the next block on the rules' chain and hands it to the node.
  void mine(const Hash32& finder, std::vector<consensus::Transaction> txs = {}) {
    // The maker returns an error or nothing, so nullopt means the block was made and is now the
    // tip of made.
    ASSERT_EQ(chain_source::testing::mine_block(made, finder, std::move(txs)), std::nullopt);
    give_node(made.tip().block);
  }
  void give_node(const consensus::Block& block) {
    std::lock_guard lock(node->chain_mutex());
    // The block's own time is passed as the clock, which keeps the test apart from the machine's
    // time.
    auto r = chain::store_block(node->chain(), block, block.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The queue is copied into the block and then emptied; left in place, the same transactions
  // would go into the following block too and try to spend their inputs twice.
  void mine_pending(const Hash32& finder) {
    mine(finder, source.submitted);
    source.submitted.clear();
  }

  // Both wallets follow; each holds exactly what the node's coin set gives its addresses.
  void follow_and_compare(const std::string& when) {
    for (Holder* h : {&a, &b}) {
      auto synced = h->follower.apply_blocks(source);
      ASSERT_TRUE(synced) << when << ": " << synced.error().text();
      // Checked before the balances, since a wallet that stopped short of the tip would be
      // compared with a later state of the chain.
      EXPECT_EQ(synced->height, node->chain().tip_height()) << when;
      compare(*h, when);
    }
  }

  // Takes the node's coin set as the reference and checks the wallet against it three ways: by
  // sums, by single coins and by history.
  void compare(Holder& h, const std::string& when) {
    rpc::Balance chain_view;
    std::set<std::pair<consensus::Txid, uint32_t>> chain_coins;
    {
      std::lock_guard lock(node->chain_mutex());
      // The node answers per lock, so the wallet's totals come from adding up the answers for all
      // its addresses.
      for (const Hash32& lock_id : h.locks()) {
        const auto part = rpc::balance_of(node->chain(), lock_id).value();
        chain_view.total_units += part.total_units;
        chain_view.spendable_units += part.spendable_units;
        chain_view.staked_units += part.staked_units;
        ASSERT_TRUE(rpc::coins_of_lock(node->chain(), lock_id, [&](const auto& op, const auto&) {
          chain_coins.emplace(op.txid, op.index);
        }));
      }
    }
    const auto bal = h.ledger.balances().value();
    EXPECT_EQ(bal.spendable, chain_view.spendable_units) << when;
    EXPECT_EQ(bal.staked, chain_view.staked_units) << when;
    // The node's total also covers coins that are maturing or unbonding, so the wallet's four
    // parts together must equal it.
    EXPECT_EQ(bal.spendable + bal.maturing + bal.staked + bal.unbonding, chain_view.total_units) << when;
    std::set<std::pair<consensus::Txid, uint32_t>> own;
    const auto coins = h.ledger.unspent_coins().value();
    for (const auto& c : coins) own.emplace(c.txid, c.vout);
    // Equal sums could still hide a wrong coin, so the sets of outpoints must match as well.
    EXPECT_EQ(own, chain_coins) << when;

    // Every confirmed history entry is in the node's block at its height, and
    // every coin of the wallet's comes from a transaction in its history.
    std::set<consensus::Txid> confirmed;
    // The limit has to exceed the number of entries, or the check at the end would miss older
    // transactions.
    const auto history = h.ledger.history(10'000).value();
    for (const auto& e : history) {
      // An entry without a height is not in a block yet, so there is none to look it up in.
      if (!e.height) continue;
      confirmed.insert(e.txid);
      const auto block = node_source.block(node_source.id_at(*e.height).value().value()).value().value();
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
  // Eight coinbases to A, at heights 1 to 8, all still immature when the balances are read below.
  for (int i = 0; i < 8; ++i) mine(a_lock);
  follow_and_compare("after the payments to A");
  const uint64_t received = a.ledger.balances()->maturing;
  ASSERT_GT(received, 0u);
  EXPECT_EQ(a.ledger.balances()->spendable, 0u);

  // The coinbases mature one by one, 100 blocks after each.
  while (node->chain().tip_height() < 108) {
    // The tip goes from 8 to 108, where the coinbase from height 8 has 100 blocks on top.
    // Comparing at every tip catches a wallet that matures a coin one block early or late.
    mine(elsewhere);
    follow_and_compare("maturing, tip " + std::to_string(node->chain().tip_height()));
  }
  EXPECT_EQ(a.ledger.balances()->spendable, received);

  // A pays B.
  auto pay = a.ledger.prepare_send(b.address(), kCoin, {});
  ASSERT_TRUE(pay) << pay.error().text();
  // Noting the broadcast comes before mining: mine_pending() takes its transactions from the
  // relay's queue.
  ASSERT_TRUE(a.ledger.note_broadcast_transaction(*pay, source));
  mine_pending(elsewhere);
  follow_and_compare("after paying B");
  EXPECT_EQ(b.ledger.balances()->spendable, kCoin);
  const uint64_t a_before_stake = a.ledger.balances()->spendable;
  // The change came back to A, so one coin and the fee are all that is missing.
  EXPECT_EQ(a_before_stake, received - kCoin - pay->fee);

  // A stakes.
  auto stake = a.ledger.prepare_stake(10 * kCoin);
  ASSERT_TRUE(stake) << stake.error().text();
  // Put straight into the relay's queue, without telling the ledger; A learns of its stake from
  // the block.
  ASSERT_TRUE(source.submit_tx(stake->transaction));
  mine_pending(elsewhere);
  follow_and_compare("after staking");
  EXPECT_EQ(a.ledger.balances()->staked, 10 * kCoin);
  mine(elsewhere);
  mine(elsewhere);
  follow_and_compare("two blocks on the stake");

  // A branch from three below the tip, one block longer, without the stake:
  // the wallet follows it back.
  const uint64_t fork = made.height() - 3;
  ASSERT_TRUE(made.reorganise_to(made.at(fork).id));
  Hash32 other{};
  // A finder other than elsewhere makes the new blocks differ from the ones they replace at the
  // same heights.
  other.fill(0x98);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(chain_source::testing::mine_block(made, other), std::nullopt);
    give_node(made.tip().block);
    // The branch blocks are 110 to 113. The third only draws level with the old tip at 112, and
    // equal work does not move the node; the fourth does.
    if (i < 3) {
      EXPECT_NE(node->chain().tip(), made.tip().id);  // not more work yet
    }
  }
  ASSERT_EQ(node->chain().tip(), made.tip().id);
  follow_and_compare("after the reorganisation");
  EXPECT_EQ(a.ledger.balances()->staked, 0u);
  EXPECT_EQ(b.ledger.balances()->spendable, kCoin);  // the payment was below the fork

  // The stake goes in again on the new branch.
  mine(elsewhere, {stake->transaction});
  follow_and_compare("the stake again");
  EXPECT_EQ(a.ledger.balances()->staked, 10 * kCoin);

  // A unstakes; the unbonding coin's withdrawal row is the node's coin answer.
  consensus::OutPoint staked;
  const auto a_coins = a.ledger.unspent_coins().value();
  for (const auto& c : a_coins)
    if (c.output.kind.is<consensus::OutputKind::Stake>()) staked = c.outpoint();
  auto unstake = a.ledger.prepare_unstake(staked);
  ASSERT_TRUE(unstake) << unstake.error().text();
  ASSERT_TRUE(source.submit_tx(unstake->transaction));
  mine_pending(elsewhere);
  follow_and_compare("after unstaking");
  // The unbonding coin is output 0 of the unstake transaction, which is also why the query below
  // asks for vout 0.
  const consensus::OutPoint unbonding{consensus::tx::txid(unstake->transaction), 0};
  const auto state = node_source.coin(unbonding).value();
  EXPECT_NE(state, chain_source::CoinState::gone());
  const auto rows = a.w.db().collect_rows<std::pair<Bytes, int64_t>>(
      "SELECT txid, epoch FROM withdrawable WHERE vout = 0", {},
      [](const wallet_core::store::Row& r) -> wallet_core::store::DbResult<std::pair<Bytes, int64_t>> {
        return std::pair(TW_TRY(r.bytes(0)), TW_TRY(r.integer(1)));
      });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().first, Bytes(unbonding.txid.begin(), unbonding.txid.end()));
  // The table packs the node's answer into one number: 0 for a free coin, the epoch itself for a
  // coin that waits for one, and -1 for any other state.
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
