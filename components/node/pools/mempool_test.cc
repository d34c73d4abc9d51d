// Admission to the mempool at the tip: every refusal with its text, the
// boundaries of the fee and stake-count rules, and the choice for a block.
#include "components/node/pools/mempool.h"

#include <gtest/gtest.h>

#include <functional>

#include "components/consensus/model/signature_memo.h"
#include "components/consensus/model/tx_error.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/node/pools/tip_checks.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

using chain::testing::TemplateMiner;
using consensus::Transaction;
using consensus::TxRuleError;

// One miner with 105 blocks serves the tests of this file. They admit into pools of their own and
// mine nothing further, so the tip and the spendable coins stay the same from test to test. The
// object is never deleted, so no destructor runs at exit.
TemplateMiner& mined() {
  static TemplateMiner* m = [] {
    auto* t = new TemplateMiner;
    if (!t->mine(105)) std::abort();
    return t;
  }();
  return *m;
}

// Puts the pool's prefix before the rule's own text, so the cases follow the wording of
// TxRuleError and fix only which rule breaks and at which input.
std::string invalid(TxRuleError::Kind k, uint64_t input = 0) {
  return "invalid transaction: " + TxRuleError::at(k, input).text();
}

// Eight decimals always, as the fee refusal prints its amounts.
std::string in_coins(uint64_t units) {
  // The largest uint64_t gives 12 digits, the point and 8 decimals, which with the terminator is
  // 22 characters. An amount of 249 prints as 0.00000249.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%08llu", static_cast<unsigned long long>(units / 100'000'000),
                static_cast<unsigned long long>(units % 100'000'000));
  return buf;
}

struct RefusalCase {
  const char* name;
  // Fills the pool as the case needs and gives the transaction to admit.
  std::function<Transaction(TemplateMiner&, Mempool&)> make;
  std::string text;
};

TEST(MempoolAdmission, RefusalsCarryTheirTexts) {
  TemplateMiner& m = mined();
  const auto coins = m.spendable();
  ASSERT_GE(coins.size(), 2u);
  const auto& coin = coins[0];
  // Measured with no fee. The cases count on the size staying the same when only the amounts
  // change, so that this number is also the minimum fee at one unit a byte.
  const uint64_t size = consensus::tx::encoded_size(m.pay(coin, 10'000, 0));
  // Leaves 10,000 units for the fee and for the outputs that edit adds; 257 stakes of one unit
  // still leave 9,743. The edit comes before signing, so the signature covers it and the refusal
  // is for the edit itself.
  auto with_outputs = [&](auto&& edit) {
    Transaction t;
    t.outputs.push_back(consensus::testing::pay_output(coin.second.output.amount - 10'000, m.payout()));
    edit(t);
    return m.wallet().sign(t, {coin});
  };
  const std::vector<RefusalCase> cases = {
      {"already pending",
       [&](TemplateMiner& m, Mempool& pool) {
         // The same transaction is admitted here and again by the loop, so the duplicate check has
         // to answer before the conflict check, which would find its coin pending as well.
         Transaction t = m.pay(coin, 10'000, 5'000);
         EXPECT_TRUE(pool.admit(t, m.chain()));
         return t;
       },
       "transaction is already in the mempool"},
      {"a second spend of a pending coin, even at a higher fee",
       [&](TemplateMiner& m, Mempool& pool) {
         // Ten times the fee changes nothing: a pending spend is not replaced by a better paying
         // one.
         EXPECT_TRUE(pool.admit(m.pay(coin, 10'000, 5'000), m.chain()));
         return m.pay(coin, 10'000, 50'000);
       },
       "transaction spends a coin another pending transaction already spends"},
      {"one unit below the minimum fee",
       [&](TemplateMiner& m, Mempool&) { return m.pay(coin, 10'000, size - 1); },
       "fee " + in_coins(size - 1) + " is below the minimum of " + in_coins(size)},
      {"no inputs",
       [&](TemplateMiner& m, Mempool&) {
         Transaction t;
         t.outputs.push_back(consensus::testing::pay_output(1, m.payout()));
         return t;
       },
       invalid(TxRuleError::Kind::UnexpectedCoinbase)},
      {"an extension kind without rules",
       [&](TemplateMiner&, Mempool&) {
         return with_outputs([](Transaction& t) {
           t.version = 3;
           t.extensions.push_back({7, {1, 2, 3}});
         });
       },
       "not relayed: an extension no upgrade has given rules"},
      {"an output kind without rules",
       [&](TemplateMiner&, Mempool&) {
         return with_outputs([](Transaction& t) {
           t.outputs.push_back({1'000, Hash32{}, *consensus::OutputKind::extension(9, Bytes{1})});
         });
       },
       "not relayed: an output kind no upgrade has given rules"},
      {"257 new stakes",
       [&](TemplateMiner&, Mempool&) {
         // One more than the 256 that the boundary test lets through. The count is looked at
         // before the stakes' own rules, so their empty contents don't matter.
         return with_outputs([](Transaction& t) {
           for (int i = 0; i < 257; ++i) t.outputs.push_back({1, Hash32{}, consensus::OutputKind::Stake{}});
         });
       },
       "not relayed: more new stakes than half a block's signature checks"},
      {"a coin that does not exist",
       [&](TemplateMiner& m, Mempool&) {
         // Changed after signing, so the signature is wrong too, but the coin is looked up first
         // and the missing input is what gets reported.
         Transaction t = m.pay(coin, 10'000, 5'000);
         t.inputs[0].prev.index = 999;
         return t;
       },
       invalid(TxRuleError::Kind::MissingInput)},
      {"a spend condition of another lock",
       [&](TemplateMiner& m, Mempool&) {
         // The key no longer fits the lock of the coin. That is found before the signature is
         // tried against the key, so the error is WrongCondition and not BadSignature.
         Transaction t = m.pay(coin, 10'000, 5'000);
         std::get<consensus::Witness::Plain>(t.inputs[0].witness.form).keys = {m.other_key().pub};
         return t;
       },
       invalid(TxRuleError::Kind::WrongCondition)},
      {"a typed witness of an unknown version",
       [&](TemplateMiner& m, Mempool&) {
         Transaction t = m.pay(coin, 10'000, 5'000);
         t.inputs[0].witness = consensus::Witness::Program{3, {1}, {}};
         return t;
       },
       "not relayed: a witness version no upgrade has given rules"},
      {"a delegation of a coin that is not a stake",
       [&](TemplateMiner& m, Mempool&) {
         return with_outputs([&](Transaction& t) {
           t.version = 3;
           consensus::DelegationRecord d;
           d.stake = coins[1].first;
           d.node_key = m.other_key().pub;
           d.sequence = 1;
           // active().size() is the height of the next block, so the record is not past its
           // expiry. What it names, coins[1], is an ordinary spendable coin and no stake.
           d.expiry = static_cast<uint32_t>(m.chain().active().size() + 1);
           consensus::TxExtension e{consensus::delegation::kDelegationExtension, {}};
           consensus::delegation::encode_delegation_list(e.data, {d});
           t.extensions.push_back(std::move(e));
         });
       },
       "not relayed: a delegation or service-node record that doesn't hold on the tip"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mempool pool;
    const Transaction t = c.make(m, pool);
    // Taken after make has run, as two of the cases admit a transaction of their own. A refusal
    // must leave the count where it was.
    const std::size_t before = pool.size();
    auto r = pool.admit(t, m.chain());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(pool.size(), before);
  }
}

TEST(MempoolAdmission, BoundariesOfTheFeeTheStakeCountAndTheRoom) {
  TemplateMiner& m = mined();
  const auto coins = m.spendable();
  const uint64_t size = consensus::tx::encoded_size(m.pay(coins[0], 10'000, 0));
  {
    Mempool pool;
    // A fee equal to the size is just enough; the refusal case at size - 1 is the other side of
    // this boundary.
    auto r = pool.admit(m.pay(coins[0], 10'000, size), m.chain());
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    // 256 stakes pass the count and fail later, on their deposits.
    Transaction t;
    // Pays out only 1,000 and leaves nearly the whole coin as the fee, so a transaction with 256
    // more outputs can't fail on the minimum. The kind Invalid then shows that it got past the
    // policy, which would have said NotRelayed.
    t.outputs.push_back(consensus::testing::pay_output(1'000, m.payout()));
    for (int i = 0; i < 256; ++i) t.outputs.push_back({1, Hash32{}, consensus::OutputKind::Stake{}});
    Mempool pool;
    auto r = pool.admit(m.wallet().sign(t, {coins[0]}), m.chain());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MempoolError::Kind::Invalid);
  }
  {
    // A full pool takes a better fee rate only.
    Mempool pool(size + size / 2);
    // The cap holds one such transaction but not two: at 200 bytes each it would be 300. An equal
    // rate of 2 a byte evicts nothing, so the second is refused, while 3 a byte could push the
    // first one out.
    ASSERT_TRUE(pool.admit(m.pay(coins[0], 10'000, 2 * size), m.chain()));
    auto low = pool.admit(m.pay(coins[1], 10'000, 2 * size), m.chain());
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().text(), "mempool is full");
    EXPECT_TRUE(pool.has_room(size, 3 * size));
  }
}

// The digest under which a block's check finds input 0's signature.
Hash32 signature_digest_of(const Transaction& t, const consensus::TxOutput& spent,
                           const consensus::Params& p) {
  // Reads the first key and the first signature only, so the input must have a plain witness with
  // at least one of each; std::get throws on another form. The signature is part of the digest, so
  // a changed signature gives another digest.
  const auto& w = std::get<consensus::Witness::Plain>(t.inputs[0].witness.form);
  const Hash32 h =
      consensus::tx::sighash_v1(consensus::tx::magic_u32(p.magic), consensus::tx::txid(t), 0, spent);
  return consensus::signature_digest(h, w.keys[0], w.signatures[0].signature);
}

// Admission remembers the signatures it verified, so that the block or the
// template carrying the transaction does not verify them again; a forged
// one is refused and not remembered.
TEST(MempoolAdmission, SignaturesVerifiedOnEntryAreRemembered) {
  TemplateMiner& m = mined();
  const auto coins = m.spendable();
  const consensus::Params& p = m.chain().params();
  Mempool pool;
  const Transaction good = m.pay(coins[0], 10'000, 5'000);
  ASSERT_TRUE(pool.admit(good, m.chain()));
  EXPECT_TRUE(
      consensus::SignatureMemo::shared().contains(signature_digest_of(good, coins[0].second.output, p)));
  // Spends another coin than good, which is still pending; on the same coin the pool would report
  // a conflict and never reach the signature.
  Transaction forged = m.pay(coins[1], 10'000, 5'000);
  // Flips a single bit and leaves the key alone, so the coin's lock is still met and only the
  // signature check can fail.
  std::get<consensus::Witness::Plain>(forged.inputs[0].witness.form).signatures[0].signature[40] ^= 1;
  auto r = pool.admit(forged, m.chain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), invalid(TxRuleError::Kind::BadSignature));
  EXPECT_FALSE(
      consensus::SignatureMemo::shared().contains(signature_digest_of(forged, coins[1].second.output, p)));
  // The whole transaction is remembered by its every byte, the forged one not at all.
  const Hash32 context = consensus::validate::spends_context(p);
  // Keyed by the wtxid together with a context made from the chain parameters, unlike the memo
  // above, which is keyed by single signatures.
  EXPECT_TRUE(consensus::SignatureMemo::transactions().contains(
      consensus::validate::spends_key(context, consensus::tx::wtxid(good))));
  EXPECT_FALSE(consensus::SignatureMemo::transactions().contains(
      consensus::validate::spends_key(context, consensus::tx::wtxid(forged))));
}

TEST(MempoolSelection, BestRateFirstWithinBothBudgets) {
  TemplateMiner& m = mined();
  const auto coins = m.spendable();
  ASSERT_GE(coins.size(), 4u);
  Mempool pool;
  const uint64_t size = consensus::tx::encoded_size(m.pay(coins[0], 10'000, 0));
  // Rates of 3, 5, 5 and 4 a byte, with a tie at the top. Which of the two has the smaller txid
  // isn't known beforehand, so the expected order is worked out with min and max.
  const uint64_t fees[] = {3 * size, 5 * size, 5 * size, 4 * size};
  std::vector<consensus::Txid> ids;
  for (std::size_t i = 0; i < 4; ++i) ids.push_back(*pool.admit(m.pay(coins[i], 10'000, fees[i]), m.chain()));
  const auto first_tie = std::min(ids[1], ids[2]), second_tie = std::max(ids[1], ids[2]);

  // Both budgets are wide enough for all four, so only the order is tested. The fees add up to 3 +
  // 5 + 5 + 4 = 17 times the size.
  const auto all = pool.select_for_block(1'000'000, 512);
  ASSERT_EQ(all.transactions.size(), 4u);
  EXPECT_EQ(consensus::tx::txid(all.transactions[0]), first_tie);
  EXPECT_EQ(consensus::tx::txid(all.transactions[1]), second_tie);
  EXPECT_EQ(consensus::tx::txid(all.transactions[2]), ids[3]);
  EXPECT_EQ(consensus::tx::txid(all.transactions[3]), ids[0]);
  EXPECT_EQ(all.fees, 17 * size);

  // Room for two transactions and a single byte, so the pair at 5 a byte goes in and the other two
  // are passed over.
  const auto two = pool.select_for_block(2 * size + 1, 512);
  EXPECT_EQ(two.transactions.size(), 2u);
  EXPECT_EQ(two.fees, 10 * size);
  EXPECT_EQ(pool.fee_of(ids[3]), 4 * size);
  // Selecting takes nothing out of the pool; the entries stay until a refresh or a removal.
  EXPECT_EQ(pool.size(), 4u);
}

TEST(RecordChecks, ARejectedTransactionTakesItsDependantsAlong) {
  TemplateMiner& m = mined();
  const auto coins = m.spendable();
  Transaction bad;
  bad.version = 3;
  bad.outputs.push_back(consensus::testing::pay_output(coins[0].second.output.amount - 10'000, m.payout()));
  bad.extensions.push_back({consensus::delegation::kDelegationExtension, {0xff}});
  bad = m.wallet().sign(bad, {coins[0]});
  // bad is on no chain, so the coin that its first output would make is put together by hand for
  // the wallet to sign.
  const consensus::Coin change{bad.outputs[0], m.chain().active().size(), false};
  Transaction dependant;
  dependant.outputs.push_back(consensus::testing::pay_output(change.output.amount - 10'000, m.payout()));
  dependant = m.wallet().sign(dependant, {{{consensus::tx::txid(bad), 0}, change}});
  const Transaction plain = m.pay(coins[1], 10'000, 5'000);

  const std::vector<Transaction> list = {bad, dependant, plain};
  // The dependant has no record and falls only because it spends an output of bad. The check looks
  // back at what it has already rejected, so a parent must stand before its dependants in the
  // list.
  auto r = chain::check_delegation_records(m.chain(), std::nullopt, list);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::set<consensus::Txid>{consensus::tx::txid(bad), consensus::tx::txid(dependant)}));

  // Without any record the store is not even read.
  const std::vector<Transaction> plain_only = {plain};
  EXPECT_TRUE(chain::check_delegation_records(m.chain(), std::nullopt, plain_only)->empty());
}

}  // namespace
}  // namespace tallwick::node
