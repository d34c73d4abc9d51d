// The address views against the coin set the consensus rules replay from
// the same blocks, and each maturity rule on a hand-made coin set.
#include "components/node/services/balances.h"

#include <gtest/gtest.h>

#include "components/node/services/node_testing.h"

namespace tallwick::node::rpc {
namespace {

using consensus::CoinEntry;
using consensus::OutPoint;
using consensus::OutputKind;
namespace json = common::json;

const consensus::Params& params() { return chain::testing::regtest_params(); }

// The balance and rows the replayed coin set gives a lock at the state after height `h`.
struct Expected {
  Balance balance;
  // Starts as an array, so a lock without coins compares as an empty list and not as a null value.
  json::Value rows = json::Value::array();
};

// The sums are worked out here apart from balance_of, so a slip in its rules shows up. The rows
// come from unspent_row itself, so for them the comparison checks which coins are listed and in
// what order.
Expected replayed(const consensus::chain_testing::ChainState& state, const Hash32& lock, uint64_t next) {
  Expected e;
  for (const auto& [op, coin] : state.coins) {
    if (coin.output.lock != lock || coin.output.kind.tag() > 2) continue;
    // A plain subtraction is enough, because `next` is one above the last replayed block and no
    // coin can be newer than that.
    const uint64_t age = next - coin.height;
    const bool stake = coin.output.kind.is<OutputKind::Stake>();
    const bool unbonding = coin.output.kind.is<OutputKind::Unbonding>();
    const bool free = stake       ? false
                      : unbonding ? age >= params().unlock_delay_blocks
                                  : !coin.coinbase || age >= params().coinbase_maturity;
    e.balance.total_units += coin.output.amount;
    if (free) e.balance.spendable_units += coin.output.amount;
    if (stake) e.balance.staked_units += coin.output.amount;
    if (unbonding && !free) e.balance.unlocking_units += coin.output.amount;
    ++e.balance.coins;
    e.rows.push(unspent_row(op, CoinEntry::of(coin), next, params()));
  }
  return e;
}

std::vector<Hash32> locks_of_interest() {
  std::vector<Hash32> out;
  // The order matters: the end of the replay test takes entry 0 as the miner and entry 2 as the
  // staker.
  for (uint32_t k : {1u, 2u, 11u, 12u, 13u, 14u, 30u})
    out.push_back(chain::testing::lock_of(consensus::testing::test_key(k).pub));
  return out;
}

TEST(AddressViews, MatchTheReplayedCoinSetAtEveryTip) {
  const auto& made = testing::made_chain();
  ASSERT_TRUE(testing::made().failures().empty()) << testing::made().failures().front();
  auto node = testing::empty_node();
  for (uint64_t h = 1; h <= testing::kMadeHeight; ++h) {
    // One block at a time, so the node's tip stands exactly at `h` when the views are read.
    testing::feed(*node, h, h);
    // Each comparison walks the whole coin set, so below height 98 only 20, 40, 60 and 80 are
    // compared; from 98 on, every height is.
    if (h < 98 && h % 20 != 0) continue;
    for (const Hash32& lock : locks_of_interest()) {
      // Blocks 0 to h make h + 1 entries, which is the next height the node's own views use.
      const Expected want = replayed(made.at(h).state, lock, h + 1);
      const auto got = balance_json(*node, lock);
      ASSERT_TRUE(got) << got.error().text();
      // Comparing the dumped text also holds the fields to their order.
      EXPECT_EQ(json::dump(*got), json::dump(want.balance.json())) << "height " << h;
      const auto rows = unspent_rows(*node, lock);
      ASSERT_TRUE(rows) << rows.error().text();
      EXPECT_EQ(json::dump(*rows), json::dump(want.rows)) << "height " << h;
    }
  }
  // The replay saw coinbases both maturing and mature, stakes and payments.
  const auto& last = made.at(testing::kMadeHeight).state;
  // Guards against an empty success: if the made chain lost its stakes or its immature coinbases,
  // the comparisons above would still agree but prove less.
  const Expected miner = replayed(last, locks_of_interest()[0], testing::kMadeHeight + 1);
  const Expected staker = replayed(last, locks_of_interest()[2], testing::kMadeHeight + 1);
  EXPECT_GT(staker.balance.staked_units, 0u);
  EXPECT_GT(miner.balance.spendable_units, 0u);
  EXPECT_LT(miner.balance.spendable_units, miner.balance.total_units);
}

// A chain of 200 blocks (next height 200) with hand-made coins.
struct HandMade {
  std::shared_ptr<Node> node = testing::empty_node();
  Hash32 lock{};
  uint32_t next_tx = 1;

  HandMade() {
    lock.fill(0x42);
    // Growing by 199 on top of the first block gives 200 entries, heights 0 to 199.
    node->chain.with_lock([](chain::Chain& c) { chain::testing::grow(c, 199); });
  }

  // Writes the coin straight into the store, past all block rules, so any mix of kind, height and
  // amount can be set up without a transaction that makes it.
  OutPoint put(OutputKind kind, uint64_t amount, uint64_t height, bool coinbase, const Hash32& to) {
    OutPoint op;
    op.txid[0] = static_cast<uint8_t>(next_tx);
    // The counter moves on here, after both bytes have been read from the same value: 1 gives 01
    // 00 and 256 gives 00 01, so no two coins share a key.
    op.txid[1] = static_cast<uint8_t>(next_tx++ >> 8);
    op.index = 1;
    const CoinEntry c{consensus::TxOutput{amount, to, kind}, height, coinbase};
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this method has
    // to return one.
    EXPECT_TRUE(node->chain.with_lock([&](chain::Chain& chain) {
      return chain.store().write(
          {chain::BatchOp::put(chain::cf::kUtxo, chain::outpoint_key(op), c.encoded())});
    }));
    return op;
  }
};

OutputKind stake_kind() { return OutputKind{OutputKind::Stake{}}; }
OutputKind unbonding_kind() { return OutputKind{OutputKind::Unbonding{}}; }
OutputKind data_kind() {
  OutputKind::Data d;
  d.len = 2;
  return OutputKind{d};
}

TEST(AddressViews, EachKindAndMaturityCountsWhereItBelongs) {
  struct Case {
    const char* what;
    OutputKind kind;
    uint64_t height;
    bool coinbase;
    // These are factors of 0 or 1, multiplied by the coin's 1,000 units when the wanted balance is
    // built; `coins` is used as it stands.
    uint64_t total, spendable, staked, unlocking, coins;
    // Null means that the coin must not give a row at all.
    const char* kind_text;
  };
  // The next height is 200, so ages are 200 minus the height: 101 and 100 lie on either side of
  // the coinbase maturity of 100, and 170 and 169 on either side of the unlock delay of 31.
  const std::vector<Case> cases = {
      {"coinbase 99 blocks old", {}, 101, true, 1, 0, 0, 0, 1, "pay"},
      {"coinbase 100 blocks old", {}, 100, true, 1, 1, 0, 0, 1, "pay"},
      {"plain payment of the last block", {}, 199, false, 1, 1, 0, 0, 1, "pay"},
      {"stake", stake_kind(), 10, false, 1, 0, 1, 0, 1, "stake"},
      {"unbonding 30 blocks old", unbonding_kind(), 170, false, 1, 0, 0, 1, 1, "unbonding"},
      {"unbonding 31 blocks old", unbonding_kind(), 169, false, 1, 1, 0, 0, 1, "unbonding"},
      {"data output", data_kind(), 5, false, 0, 0, 0, 0, 0, nullptr},
  };
  Hash32 other{};
  other.fill(0x43);
  for (const Case& c : cases) {
    // A new node for each case, or the coins of earlier cases would add to the totals.
    HandMade fresh;
    const OutPoint op = fresh.put(c.kind, 1'000, c.height, c.coinbase, fresh.lock);
    // Its amount differs from the tested coin's, so a filter that let it through would show as
    // 6,000 in the total.
    fresh.put({}, 5'000, 1, false, other);  // another address's coin
    const Balance want{c.total * 1'000, c.spendable * 1'000, c.staked * 1'000, c.unlocking * 1'000, c.coins};
    EXPECT_EQ(fresh.node->chain.with_lock(
                  [&](chain::Chain& chain) { return balance_of(chain, fresh.lock).value(); }),
              want)
        << c.what;
    const auto rows = unspent_rows(*fresh.node, fresh.lock).value();
    if (!c.kind_text) {
      EXPECT_TRUE(rows.items().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(rows.items().size(), 1u) << c.what;
    // The row is spelled out in full, which pins the field names, their order and the unquoted
    // numbers that callers of the RPC parse.
    EXPECT_EQ(json::dump(rows.items()[0]),
              "{\"txid\":\"" + hex::encode(op.txid) + "\",\"vout\":1,\"amount_units\":1000,\"height\":" +
                  std::to_string(c.height) + ",\"coinbase\":" + (c.coinbase ? "true" : "false") +
                  ",\"kind\":\"" + c.kind_text + "\",\"spendable\":" + (c.spendable ? "true" : "false") + "}")
        << c.what;
  }
}

TEST(AddressViews, AnAddressWithoutCoinsHasZeroes) {
  HandMade f;
  auto& node = f.node;
  const Hash32& lock = f.lock;

  // The coin set is not empty, so the zeroes come from the filter on the lock and not from a walk
  // over nothing.
  f.put({}, 5, 1, false, Hash32{});
  EXPECT_EQ(json::dump(balance_json(*node, lock).value()),
            "{\"total_units\":0,\"spendable_units\":0,\"staked_units\":0,\"unlocking_units\":0,\"coins\":0}");
  EXPECT_TRUE(unspent_rows(*node, lock).value().items().empty());
}

TEST(AddressViews, SumsPastSixtyFourBitsAreRefused) {
  HandMade f;
  auto& node = f.node;
  const Hash32& lock = f.lock;

  // Two halves of 2^64: the first fits, and adding the second gives 2^64, one more than 64 bits
  // can hold.
  f.put({}, uint64_t{1} << 63, 1, false, lock);
  f.put({}, uint64_t{1} << 63, 2, false, lock);
  auto r = balance_json(*node, lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BalanceError::Kind::Overflow);
  EXPECT_EQ(r.error().text(), "balance overflow");
}

TEST(AddressViews, AnUnreadableCoinOfTheAddressIsCorruptData) {
  HandMade f;
  auto& node = f.node;
  const Hash32& lock = f.lock;

  const OutPoint op = f.put({}, 7, 1, false, lock);
  Bytes bad = CoinEntry{consensus::TxOutput{7, lock, {}}, 1, false}.encoded();
  // One byte too many at the end leaves the lock bytes in place, so the coin passes the early
  // comparison and fails in the decoder.
  bad.push_back(0);
  ASSERT_TRUE(node->chain.with_lock([&](chain::Chain& c) {
    // Same key as the good coin, so this replaces it and the address has just the broken one.
    return c.store().write({chain::BatchOp::put(chain::cf::kUtxo, chain::outpoint_key(op), bad)});
  }));
  auto r = balance_json(*node, lock);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, BalanceError::Kind::Scan);
  EXPECT_EQ(r.error().scan->kind, chain::BlockError::Kind::Corrupt);
  // rfind with position 0 can match at the very start only, which makes this a test of the prefix.
  EXPECT_EQ(r.error().text().rfind("chain data is corrupt: ", 0), 0u) << r.error().text();
  EXPECT_FALSE(unspent_rows(*node, lock));
}

TEST(AddressViews, ActiveEntriesByHeight) {
  HandMade f;
  auto& node = f.node;

  // Held to the end of the test, so the entry and the chain it is compared with belong to the same
  // tip.
  Guarded<chain::Chain>::Lock c(node->chain);
  const auto e = active_entry_at(*c, 7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, c->active()[7]);
  EXPECT_EQ(e->height, 7u);
  EXPECT_EQ(e->entry, *c->index_entry(e->id));
  // The tip is at 199, so 200 is the first height without a block.
  EXPECT_FALSE(active_entry_at(*c, 200));
}

}  // namespace
}  // namespace tallwick::node::rpc
