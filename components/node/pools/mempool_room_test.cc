// The mempool at its byte cap on a chain on disk: what fits without
// eviction, whom a newcomer evicts and when it is refused with nothing
// lost; and the refresh after blocks connect or a reorganisation undoes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "components/node/pools/mempool.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

using chain::testing::TemplateMiner;
using consensus::OutPoint;
using consensus::Transaction;
using consensus::Txid;
using Coin = std::pair<OutPoint, consensus::Coin>;

constexpr uint64_t kCap = Mempool::kDefaultCapBytes;
constexpr uint64_t kBig = 50'000;  // 400 of them fill the pool exactly

// Aborts the whole test binary. The fatal gtest assertions return from the current function
// without a value, so they can't serve in the fixture's constructor or in helpers that return
// something. Being noreturn also lets such a helper end on a call to this one.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fixture: %s\n", why.c_str());
  std::abort();
}

// A miner on a RocksDB chain with many small coins of its own.
class RoomFixture {
 public:
  // The pool takes only spends of coins that are on the chain, so the fan-out is admitted and
  // mined first and its outputs are then read back from the chain as coins_.
  RoomFixture() : miner_(open(dir_), kCap) {
    if (auto r = miner_.mine(105); !r) die(r.message());
    const auto coinbase = miner_.spendable().front();
    // Each coin pays the largest fee of the cases many times over.
    const uint64_t unit = coinbase.second.output.amount / 500;
    // The dearest case pays 50,000 * 16 / 4 = 200,000, so a coin of 250,000 still has 50,000 for
    // the one-unit bulk outputs. With much less, the unsigned subtraction in padded() could wrap.
    if (unit < 250'000)
      die("a coinbase of " + std::to_string(coinbase.second.output.amount) + " is too small");
    Transaction fan;
    // The longest cases use 401 fillers and a newcomer, which is coins 0 to 401. The refresh tests
    // take theirs from 410 up, so a coin mined there is not one the cap cases need.
    for (int i = 0; i < 420; ++i)
      fan.outputs.push_back(consensus::testing::pay_output(unit, miner_.payout()));
    // The outputs take 420/500 of the coinbase and 100,000 is the fee. The rest comes back as
    // output 420, which coins_ leaves out.
    const uint64_t spent = 420 * unit + 100'000;
    fan.outputs.push_back(
        consensus::testing::pay_output(coinbase.second.output.amount - spent, miner_.payout()));
    fan = miner_.wallet().sign(fan, {coinbase});
    if (auto r = miner_.mempool().admit(fan, miner_.chain()); !r) die(r.error().text());
    if (auto r = miner_.mine(1); !r) die(r.message());
    const Txid id = consensus::tx::txid(fan);
    for (uint32_t i = 0; i < 420; ++i) {
      auto c = miner_.chain().coin({id, i});
      if (!c || !*c) die("the fan-out was not mined");
      coins_.emplace_back(OutPoint{id, i}, (*c)->coin());
    }
  }

  TemplateMiner& miner() { return miner_; }
  const Coin& coin(std::size_t i) const { return coins_.at(i); }

  // A payment of exactly `size` encoded bytes paying `fee`: one-unit
  // outputs for bulk, then a data output of the length that lands on it.
  const Transaction& padded(std::size_t coin_index, uint64_t size, uint64_t fee) {
    // Cases share many of their fillers, so each is built and signed once. Adding to a std::map
    // moves no element, so references returned earlier stay valid.
    auto key = std::make_tuple(coin_index, size, fee);
    auto it = made_.find(key);
    if (it == made_.end()) it = made_.emplace(key, padded(coin(coin_index), size, fee)).first;
    return it->second;
  }
  Transaction padded(const Coin& coin, uint64_t size, uint64_t fee) const {
    // The first output gives up the fee and one unit for each bulk output, so the fee stays exact
    // however many outputs there are: (amount - fee - n) + n * 1 + 0 for the data output is amount
    // - fee.
    auto build = [&](std::size_t outputs, std::size_t data) {
      Transaction t;
      t.outputs.push_back(
          consensus::testing::pay_output(coin.second.output.amount - fee - outputs, miner_.payout()));
      for (std::size_t i = 0; i < outputs; ++i)
        t.outputs.push_back(consensus::testing::pay_output(1, miner_.payout()));
      t.outputs.push_back({0, Hash32{}, *consensus::OutputKind::data(Bytes(data, 0x5a))});
      return t;
    };
    // build() sets no inputs, so this difference is all that signing adds, the input as well as
    // its witness. Adding it to unsigned sizes below spares a signature for each length tried.
    const uint64_t witness = consensus::tx::encoded_size(miner_.wallet().sign(build(0, 0), {coin})) -
                             consensus::tx::encoded_size(build(0, 0));
    const uint64_t base = consensus::tx::encoded_size(build(0, 0)) + witness;
    const uint64_t per_output = consensus::tx::encoded_size(build(1, 0)) + witness - base;
    // As many one-unit outputs as fit, the remainder being left to the data. Were base 200 and
    // per_output 45, a size of 50,000 would give 1,106 outputs and 30 bytes over. A size at or
    // below base gives none, as the subtraction would wrap.
    const std::size_t outputs = size > base ? (size - base) / per_output : 0;
    for (std::size_t data = 0; data <= consensus::kMaxDataPayload; ++data)
      if (consensus::tx::encoded_size(build(outputs, data)) + witness == size)
        return miner_.wallet().sign(build(outputs, data), {coin});
    // One output fewer leaves its bytes for the data to take up.
    for (std::size_t data = 0; outputs > 0 && data <= consensus::kMaxDataPayload; ++data)
      if (consensus::tx::encoded_size(build(outputs - 1, data)) + witness == size)
        return miner_.wallet().sign(build(outputs - 1, data), {coin});
    die("no exact size " + std::to_string(size));
  }

 private:
  static chain::Chain open(const chain::testing::TempDir& dir) {
    auto c =
        chain::Chain::open_at(dir / "chain", chain::testing::regtest_params(), chain::block_acceptance());
    if (!c) die(c.error().text());
    return std::move(*c);
  }

  // Declared before miner_ so that it is built first and destroyed last: the chain that miner_
  // holds has its files in this folder.
  chain::testing::TempDir dir_;
  TemplateMiner miner_;
  std::vector<Coin> coins_;
  std::map<std::tuple<std::size_t, uint64_t, uint64_t>, Transaction> made_;
};

// Destroyed at exit, so that its folder goes with it.
RoomFixture& fixture() {
  // Built on the first call and shared by the tests here, so the mining is paid for once. The
  // chain and the miner's own pool carry over from test to test: one that mines needs coins no
  // other test uses, and one that leaves payments in that pool must remove them.
  static RoomFixture f;
  return f;
}

// Rates in quarter units per byte, so that 2.5 per byte is 10.
struct Filler {
  // The fee is size * quarter_rate / 4, so 50,000 bytes at 9 pay 112,500, which is 2.25 a byte.
  uint64_t count, size, quarter_rate;
};

struct RoomCase {
  const char* name;
  std::vector<Filler> fill;
  uint64_t size, quarter_rate;       // the newcomer
  const char* refusal;               // nullptr: admitted
  std::vector<std::size_t> evicted;  // indexes into the fill, in fill order
};

TEST(MempoolRoom, TheCapEvictsOnlyCheaperEntriesAndOnlyWhenTheNewcomerThenFits) {
  RoomFixture& f = fixture();
  // In the fourth case 398 * 50,000 + 2 * 25,000 + 50,000 is the full 20,000,000. Evicting the two
  // halves at 2 a byte frees the 50,000 needed, so the filler at 2.25 stays although it is cheaper
  // than the newcomer at 4. In the fifth only 25,000 bytes are cheaper than 2.5, so nothing is
  // evicted.
  const std::vector<RoomCase> cases = {
      {"the last byte of the cap is taken without eviction", {{399, kBig, 8}}, kBig, 8, nullptr, {}},
      {"full of the newcomer's own rate", {{400, kBig, 8}}, kBig, 8, "mempool is full", {}},
      {"a better rate evicts the cheapest", {{399, kBig, 12}, {1, kBig, 8}}, kBig, 16, nullptr, {399}},
      {"the walk stops once the newcomer fits",
       {{398, kBig, 12}, {2, kBig / 2, 8}, {1, kBig, 9}},
       kBig,
       16,
       nullptr,
       {398, 399}},
      {"evicting every cheaper one still does not fit",
       {{399, kBig, 12}, {1, kBig / 2, 8}, {1, kBig / 2, 12}},
       kBig,
       10,
       "mempool is full",
       {}},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mempool pool(kCap);
    std::vector<Txid> filled;
    // Runs on across the fillers and then to the newcomer, so no two transactions of a case spend
    // one coin and a conflict can't be what refuses them. Nothing is mined here, so each case
    // starts again at coin 0.
    std::size_t next = 0;
    for (const Filler& fl : c.fill)
      for (uint64_t i = 0; i < fl.count; ++i) {
        const Transaction t = f.padded(next++, fl.size, fl.size * fl.quarter_rate / 4);
        auto r = pool.admit(t, f.miner().chain());
        ASSERT_TRUE(r) << "filler " << filled.size() << ": " << r.error().text();
        filled.push_back(*r);
      }
    const uint64_t bytes_before = pool.bytes();
    const Transaction t = f.padded(next, c.size, c.size * c.quarter_rate / 4);
    auto r = pool.admit(t, f.miner().chain());
    std::vector<std::size_t> gone;
    // Refusals expect an empty list: a pool that evicted first and only then found the newcomer
    // too large would fail here.
    for (std::size_t i = 0; i < filled.size(); ++i)
      if (!pool.contains(filled[i])) gone.push_back(i);
    EXPECT_EQ(gone, c.evicted);
    EXPECT_LE(pool.bytes(), kCap);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.refusal);
      EXPECT_EQ(pool.bytes(), bytes_before);
      EXPECT_EQ(pool.size(), filled.size());
    } else {
      ASSERT_TRUE(r) << r.error().text();
      uint64_t sum = 0;
      // bytes() is a running counter, so an eviction that didn't subtract its size would part it
      // from this sum.
      for (const auto& [id, e] : pool.entries()) sum += e.size;
      EXPECT_EQ(pool.bytes(), sum);
    }
  }
}

TEST(MempoolRoom, TheFeeRefusalPrintsBothAmountsWithEightDecimals) {
  RoomFixture& f = fixture();
  Mempool pool(kCap);
  // The minimum is one unit a byte. The refused transaction must leave no mark on coin 0, or the
  // second admission, which spends the same coin, would fail as a conflict.
  auto r = pool.admit(f.padded(f.coin(0), 250, 249), f.miner().chain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fee 0.00000249 is below the minimum of 0.00000250");
  EXPECT_TRUE(pool.admit(f.padded(f.coin(0), 250, 250), f.miner().chain()));
}

TEST(MempoolRefresh, AConnectedBlockTakesOutWhatItMinedAndWhatSpendsTheSameCoins) {
  RoomFixture& f = fixture();
  TemplateMiner& m = f.miner();
  const Transaction mined = m.pay(f.coin(410), 10'000, 5'000);
  const Transaction rival = m.pay(f.coin(410), 20'000, 6'000);  // never mined itself
  const Transaction both = m.pay(f.coin(411), 10'000, 5'000);
  const Transaction other = m.pay(f.coin(412), 10'000, 5'000);
  Mempool pool(kCap);
  // rival and mined spend the same coin and can't wait in one pool. The miner's pool therefore
  // feeds the block, and this one learns of it only through the refresh.
  for (const Transaction* t : {&rival, &both, &other}) ASSERT_TRUE(pool.admit(*t, m.chain()));
  ASSERT_TRUE(m.mempool().admit(mined, m.chain()));
  ASSERT_TRUE(m.mempool().admit(both, m.chain()));
  const uint64_t before = m.chain().tip_height();
  ASSERT_TRUE(m.mine(1));
  auto block = m.chain().load_block(m.chain().tip());
  ASSERT_TRUE(block && *block);
  // The refresh below is given a single block, so that block has to be the whole move of the tip.
  ASSERT_EQ(m.chain().tip_height(), before + 1);
  pool.refresh_after_block(std::span(&**block, 1), {}, m.chain());
  EXPECT_FALSE(pool.contains(consensus::tx::txid(rival)));
  EXPECT_FALSE(pool.contains(consensus::tx::txid(both)));
  EXPECT_TRUE(pool.contains(consensus::tx::txid(other)));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.bytes(), consensus::tx::encoded_size(other));
  // The chain has spent this coin by now, but the index holds pending spends only, so it must lose
  // its entry together with the rival.
  EXPECT_FALSE(pool.spends(f.coin(410).first));
}

TEST(MempoolRefresh, TheTransactionsOfADisconnectedBlockArePendingAgainButNotItsCoinbase) {
  RoomFixture& f = fixture();
  TemplateMiner& m = f.miner();
  const Transaction pay = m.pay(f.coin(415), 10'000, 5'000);
  const Transaction spent_elsewhere = m.pay(f.coin(416), 10'000, 5'000);
  ASSERT_TRUE(m.mempool().admit(pay, m.chain()));
  ASSERT_TRUE(m.mempool().admit(spent_elsewhere, m.chain()));
  // A block that left the active chain: the tip still holds its inputs.
  auto block = m.build(m.next_now());
  ASSERT_TRUE(block) << block.error().text();
  // The coinbase and the two payments. If the template had left one out, its absence from the pool
  // would prove nothing.
  ASSERT_EQ(block->transactions.size(), 3u);
  Mempool pool(kCap);
  // Another pending spend of one coin keeps that transaction out.
  const Transaction rival = m.pay(f.coin(416), 20'000, 9'000);
  ASSERT_TRUE(pool.admit(rival, m.chain()));
  pool.refresh_after_block({}, std::span(&*block, 1), m.chain());
  EXPECT_TRUE(pool.contains(consensus::tx::txid(pay)));
  EXPECT_FALSE(pool.contains(consensus::tx::txid(spent_elsewhere)));
  EXPECT_FALSE(pool.contains(consensus::tx::txid(block->transactions[0])));
  EXPECT_EQ(pool.size(), 2u);
  // The block was never connected, so both payments still wait in the shared miner's pool, where a
  // later test's block would pick them up.
  m.mempool().remove(consensus::tx::txid(pay));
  m.mempool().remove(consensus::tx::txid(spent_elsewhere));
}

}  // namespace
}  // namespace tallwick::node
