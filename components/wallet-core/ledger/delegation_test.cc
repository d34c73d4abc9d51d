/*
 * Prepares records with a real Ledger over a temporary wallet and runs them through the consensus
 * checks, so the wallet and the chain's rules have to agree on encoding, fee and signatures. The
 * Records fixture keeps two pictures in step: the coins the wallet knows, and the coin view,
 * stakes and weights the checks read. The remaining tests cover refusals and their texts, the
 * expiry arithmetic and the opening height.
 */
#include "components/wallet-core/ledger/delegation.h"

#include <gtest/gtest.h>

#include <map>

#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/wallet-core/ledger/ledger_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using consensus::CoinView;
using consensus::NodeAction;
using consensus::OutputKind;
namespace tx = consensus::tx;
namespace validate = consensus::validate;

constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kTip = 300;

// Answers the consensus stake lookup from a plain map, which own_stake fills. An outpoint that was
// never added is reported as no stake.
struct MapStakes final : consensus::StakeLookup {
  std::map<OutPoint, consensus::StakeInfo> stakes;
  std::optional<consensus::StakeInfo> find_stake(const OutPoint& o) const override {
    auto it = stakes.find(o);
    if (it == stakes.end()) return std::nullopt;
    return it->second;
  }
};

// The members are built in the order they are declared, and it matters: the wallet opens inside
// `dir`, the ledger is made from `w` and `safety`, and the helper key comes from `w`.
struct Records : ::testing::Test {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db");
  FakeSafety safety;
  Ledger ledger{w, safety};
  CoinView view;
  uint32_t next_tx = 1;
  store::HelperNodeKey helper = *w.helper_node_key_or_new();
  consensus::DelegationState state;
  MapStakes stakes;
  consensus::DelegationWeights weights;

  void SetUp() override {
    put_tip(w, kTip);
    // The coin that pays the fees; without it, funding would have nothing to draw on.
    put_coin(w, view, 2 * kCoin, address_lock(w, 0), next_tx++, 10);
  }

  // Adds a stake on both sides at once: put_coin gets the wallet and the coin view, then the stake
  // map and the weights follow. The voting key is derived from the wallet's own keys, so
  // prepare_delegation can find its index and sign.
  OwnCoin own_stake(uint32_t vote_index) {
    OutputKind::Stake s;
    s.voting_key = *store::wallet::public_key_of(
        *store::wallet::derive_chain_key(w.keys(), store::KeyChain::Vote, vote_index));
    s.reward_lock = address_lock(w, 0);
    // Gives stakes with different vote indexes different finality keys: index 0 is filled with 1,
    // index 1 with 2.
    s.finality_key.fill(static_cast<uint8_t>(vote_index + 1));
    const OwnCoin c = put_coin(w, view, 1'000 * kCoin, address_lock(w, 0), next_tx++, 10, OutputKind(s));
    stakes.stakes[c.outpoint()] = {c.amount(), s.voting_key};
    weights.add_new_stake(stakes.stakes[c.outpoint()]);
    return c;
  }

  // Writes the helper straight into the registry state, so a delegation test needs no registration
  // transaction first. The count is set by hand alongside the entry.
  void register_helper() {
    consensus::ServiceNodeEntry e;
    e.sequence = 1;
    state.set_entry(helper.public_key, e);
    state.node_count = 1;
  }

  // The chain's view: sanity, inputs with the promised fee, and the records.
  void expect_accepted(const PreparedRecords& p) {
    const auto& t = p.transaction;
    auto sane = validate::check_tx_sanity(t);
    EXPECT_TRUE(sane) << (sane ? "" : sane.error().text());
    // Checked at kTip + 1, the first block that could hold the transaction.
    auto fee = validate::check_tx_inputs(t, view, kTip + 1, w.params());
    ASSERT_TRUE(fee) << fee.error().text();
    EXPECT_EQ(*fee, p.fee);
    auto records = consensus::delegation::decode_record(t);
    ASSERT_TRUE(records) << records.error().text();
    consensus::StateRegistry registry(state);
    const consensus::RecordCheckContext ctx{w.params(), kTip + 1, 1'000'000 * kCoin};
    // The first input's outpoint goes in because the records were signed over it. Reordered inputs
    // would make the signatures fail here.
    auto checked =
        consensus::delegation::check_tx_records(registry, *records, t.inputs[0].prev, stakes, weights, ctx);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
  }
};

TEST_F(Records, HelperRecordsPassTheRegistryRules) {
  // Puts weight behind the helper's own key before it registers.
  consensus::StakeInfo self{1'000'000 * kCoin, helper.public_key};
  weights.add_new_stake(self);
  // The outer spaces must be gone from the record while the inner one stays, which leaves 7 bytes.
  // A commission of 1,000 basis points is 10%, the highest still allowed.
  auto reg = prepare_helper_record(ledger, helper, NodeAction::Register,
                                   HelperRecordTerms{"  my node  ", 1'000, address_lock(w, 1)}, 1, kTip);
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(reg->node_record->name, Bytes({'m', 'y', ' ', 'n', 'o', 'd', 'e'}));
  EXPECT_EQ(reg->transaction.version, 3u);
  ASSERT_EQ(reg->transaction.outputs.size(), 1u);
  EXPECT_EQ(reg->valid_until, kTip + 10);
  expect_accepted(*reg);

  auto retire = prepare_helper_record(ledger, helper, NodeAction::Retire, std::nullopt, 2, kTip);
  ASSERT_TRUE(retire) << retire.error().text();
  EXPECT_TRUE(retire->node_record->name.empty());
  expect_accepted(*retire);
}

TEST_F(Records, DelegationsAndTakeBacksPassTheRegistryRules) {
  register_helper();
  const OwnCoin a = own_stake(0), b = own_stake(1);
  // Two stakes with different voting keys share one transaction, so each record must be signed by
  // its own key.
  auto d = prepare_delegation(ledger, {{a.txid, a.vout, 1}, {b.txid, b.vout, 1}}, helper.public_key, kTip);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->delegations.size(), 2u);
  expect_accepted(*d);
  // No helper key means a take-back, and the stake's number moves on from 1 to 2.
  auto back = prepare_delegation(ledger, {{a.txid, a.vout, 2}}, std::nullopt, kTip);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->delegations[0].node_key, Key33{});
  expect_accepted(*back);
}

TEST_F(Records, Refusals) {
  const OwnCoin a = own_stake(0);
  const HelperRecordTerms ok{"n", 0, address_lock(w, 1)};
  // Turns success into the word "accepted", so both outcomes can be compared as text.
  auto helper_text = [&](std::optional<HelperRecordTerms> terms, uint32_t number) {
    auto r = prepare_helper_record(ledger, helper, NodeAction::Register, terms, number, kTip);
    return r ? std::string("accepted") : r.error().text();
  };
  EXPECT_EQ(helper_text(ok, 0), "A record's number starts at 1.");
  EXPECT_EQ(helper_text(std::nullopt, 1), "A register or update needs its terms.");
  // One byte over the limit of 64.
  EXPECT_EQ(helper_text(HelperRecordTerms{std::string(65, 'a'), 0, ok.payout}, 1),
            "The name is at most 64 bytes.");
  EXPECT_EQ(helper_text(HelperRecordTerms{"a\u200Fb", 0, ok.payout}, 1),
            "The name can't hold control or text-direction characters.");
  // The name trims down to nothing, and an empty name is allowed.
  EXPECT_EQ(helper_text(HelperRecordTerms{"   ", 1'000, ok.payout}, 1), "accepted");
  EXPECT_EQ(helper_text(HelperRecordTerms{"n", 1'001, ok.payout}, 1), "The commission is at most 10%.");
  EXPECT_EQ(helper_text(HelperRecordTerms{"n", 0, store::wallet::public_key_lock(helper.public_key)}, 1),
            "Commission can't be paid to the helper's own key: choose one of your wallet's addresses.");

  auto deleg_text = [&](std::vector<StakeChoice> s, std::optional<Key33> to) {
    auto r = prepare_delegation(ledger, s, to, kTip);
    return r ? std::string("accepted") : r.error().text();
  };
  // The same stake eight times breaks two rules. The count is checked before duplicates, so the
  // answer expected below is the one about 7 stakes.
  std::vector<StakeChoice> eight(8, StakeChoice{a.txid, a.vout, 1});
  EXPECT_EQ(deleg_text({}, helper.public_key), "Choose at least one stake.");
  EXPECT_EQ(deleg_text(eight, helper.public_key), "Choose at most 7 stakes at a time.");
  // The differing numbers, 1 and 2, don't make these two separate stakes.
  EXPECT_EQ(deleg_text({{a.txid, a.vout, 1}, {a.txid, a.vout, 2}}, helper.public_key),
            "The same stake was chosen twice.");
  EXPECT_EQ(deleg_text({{txid_of(999), 0, 1}}, helper.public_key),
            "that stake was not found, or is already being unlocked");
  const Key33 own_vote = stakes.stakes[a.outpoint()].voting_key;
  EXPECT_EQ(deleg_text({{a.txid, a.vout, 1}}, own_vote), "A stake can't be handed to its own voting key.");
}

TEST_F(Records, WithoutChangeTheRecordIsRefused) {
  // Clears the coin from SetUp, which would otherwise pay the fee and leave plenty of change.
  ASSERT_TRUE(w.db().run("DELETE FROM coins"));
  // Enough for the fee, but less than 1,000 units over it.
  put_coin(w, view, 1'200, address_lock(w, 0), next_tx++, 10);
  auto r = prepare_helper_record(ledger, helper, NodeAction::Retire, std::nullopt, 2, kTip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WalletError::Kind::InsufficientFunds);
}

TEST(RecordWindow, AWalletConstantWithinTheChainsBoundOnEveryNetwork) {
  for (auto n : {common::Network::Mainnet, common::Network::Testnet, common::Network::Regtest}) {
    const auto& p = consensus::Params::for_network(n);
    // The highest tip leaves room for the longest window: UINT32_MAX - 200 + 144 still fits in 32
    // bits.
    for (uint64_t tip : {uint64_t{0}, uint64_t{1'000}, uint64_t{UINT32_MAX - 200}}) {
      const auto until = record_valid_until(tip, p);
      ASSERT_TRUE(until);
      // Equality shows that the wallet's window, not the chain's bound, decides on each network.
      EXPECT_EQ(*until, tip + record_window(n));
      EXPECT_GE(*until, tip + 1);
      EXPECT_LE(*until, tip + 1 + p.voting_start_floor);
    }
    // Even the shortest window passes 32 bits from this tip, so there is no expiry to give.
    EXPECT_FALSE(record_valid_until(UINT32_MAX, p));
  }
  EXPECT_EQ(record_window(common::Network::Mainnet), 144u);
  EXPECT_EQ(record_window(common::Network::Regtest), 10u);
}

// The opening check runs before the stakes are looked up or funding is tried. That is why an empty
// wallet and a made-up stake still get the answer about the network.
TEST(RecordOpening, MainnetRefusesEveryRecord) {
  TempDir dir;
  store::Wallet w = open_wallet(dir.path / "wallet.db", kPhrase, common::Network::Mainnet);
  FakeSafety safety;
  Ledger ledger{w, safety};
  auto helper = *w.helper_node_key_or_new();
  EXPECT_EQ(prepare_helper_record(ledger, helper, NodeAction::Retire, std::nullopt, 1, 5).error().text(),
            "Helper nodes aren't open on this network yet.");
  EXPECT_EQ(prepare_delegation(ledger, {{txid_of(1), 0, 1}}, std::nullopt, 5).error().text(),
            "Helper nodes aren't open on this network yet.");
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
