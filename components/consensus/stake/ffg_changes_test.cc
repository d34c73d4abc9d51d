/*
 * Exercises the derivation, application, undo, cancellation and evidence burning of stake changes,
 * through the public functions and on states built by hand. Refusals are mostly checked by reason
 * text and by encoding the state before and after, so a partial change shows up as a byte
 * difference. Undo is checked by a hand-made case and by a seeded random property test. The
 * evidence tests share a fixture whose keys are proven and whose finality is switched on; they
 * sign with real BLS test keys, whereas the other tests use filled byte patterns as keys.
 */
#include "components/consensus/stake/ffg_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

using namespace ffg_testing;
using Change = FfgStakeChange;

Change new_stake(const OutPoint& o, uint64_t amount, const BlsKey48& k) {
  return {Change::NewStake{o, amount, k}};
}
Change unstake(const Txid& t, std::vector<OutPoint> in, std::vector<std::pair<OutPoint, uint64_t>> out = {}) {
  return {Change::Unstake{t, std::move(in), std::move(out)}};
}
Change spend(const OutPoint& o) { return {Change::UnbondingSpend{o}}; }

// Comparing two encodings covers the fields the encoder writes and does not go through cached
// roots.
Bytes encoded(const FfgState& s) {
  Bytes b;
  ffg_state::encode_state(b, s);
  return b;
}

// Checks the error kind on the way, since each refusal in these tests is a finality one; callers
// compare the text with EXPECT_STREQ, not the pointer.
const char* reason_of(const BlockRuleError& e) {
  EXPECT_EQ(e.kind, BlockRuleError::Kind::BadFinalityData);
  return e.reason;
}

// The default txid is just a pattern; pass `t` when comparing against an entry that
// apply_block_stakes produced, which carries the unstake's txid.
FfgUnbonding unbonding_entry(const OutPoint& o, const BlsKey48& k, uint64_t amount, uint64_t withdrawable,
                             const Txid& t = fill32(0x77)) {
  return FfgUnbonding{o, t, k, amount, withdrawable};
}

// ---- Deriving the changes from transactions ----

Transaction tx_with(std::vector<OutPoint> inputs, std::vector<TxOutput> outputs) {
  Transaction t;
  for (const OutPoint& o : inputs) t.inputs.push_back(TxInput{o, {}});
  t.outputs = std::move(outputs);
  return t;
}

TxOutput stake_output(uint64_t amount, const BlsKey48& k) {
  OutputKind::Stake st;
  st.finality_key = k;
  return TxOutput{amount, fill32(0x33), OutputKind{st}};
}
TxOutput unbonding_output(uint64_t amount) {
  return TxOutput{amount, fill32(0x44), OutputKind{OutputKind::Unbonding{}}};
}
TxOutput pay_output(uint64_t amount) { return TxOutput{amount, fill32(0x55), OutputKind{}}; }

// Outputs of `mixed` sit at 0 stake, 1 Unbonding, 2 payment, 3 Unbonding, 4 stake, so the expected
// outpoints prove that output indices count every output and not just those of one kind. The
// coinbase has a stake output but no inputs, so it adds nothing; `plain` adds just its spend.
TEST(FfgStakeChanges, DerivedInBlockOrder) {
  const Transaction coinbase = tx_with({}, {pay_output(50), stake_output(9, fill48(1))});
  const Transaction mixed = tx_with({outpoint(1, 0), outpoint(1, 1)},
                                    {stake_output(5, fill48(2)), unbonding_output(7), pay_output(1),
                                     unbonding_output(8), stake_output(6, fill48(3))});
  const Transaction plain = tx_with({outpoint(2)}, {pay_output(3)});
  const Txid m = tx::txid(mixed);

  const std::vector<Change> want = {
      spend(outpoint(1, 0)),
      spend(outpoint(1, 1)),
      unstake(m, {outpoint(1, 0), outpoint(1, 1)}, {{OutPoint{m, 1}, 7}, {OutPoint{m, 3}, 8}}),
      new_stake(OutPoint{m, 0}, 5, fill48(2)),
      new_stake(OutPoint{m, 4}, 6, fill48(3)),
      spend(outpoint(2)),
  };
  EXPECT_EQ(chain::ffg_stake_changes(std::vector<Transaction>{coinbase, mixed, plain}), want);

  Block block;
  block.transactions = {coinbase, mixed, plain};
  EXPECT_EQ(chain::ffg_stake_changes(block), want);
}

TEST(FfgStakeChanges, UnstakeIsAppliedBeforeTheNewStakeOfTheSameTransaction) {
  // The transaction spends a stake of key 1 into Unbonding and restakes to the same key.
  FfgState s;
  put_stake(s, make_stake(outpoint(1), fill48(1), 100));
  // The derived list is a spend of outpoint(1), an unstake and a new stake. The spend finds no
  // Unbonding entry and does nothing; the unstake then marks the old stake before the new one of
  // 40 is set at output 1.
  const Transaction t = tx_with({outpoint(1)}, {unbonding_output(60), stake_output(40, fill48(1))});
  const Txid id = tx::txid(t);
  auto diff = ffg_state::apply_block_stakes(s, regtest(), 20, chain::ffg_stake_changes(std::vector{t}));
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_EQ(s.stakes.find(outpoint(1))->status, StakeStatus::Unstaking);
  EXPECT_EQ(s.stakes.find(OutPoint{id, 1})->status, StakeStatus::Pending);
  EXPECT_EQ(s.unbonding.find(OutPoint{id, 0})->key, fill48(1));
  EXPECT_EQ(diff->added_stakes, (std::vector<OutPoint>{OutPoint{id, 1}}));
}

// ---- Applying ----

TEST(FfgApplyStakes, NewStakeFieldsAndProvenCounts) {
  FfgState s;
  const std::vector<Change> changes = {
      new_stake(outpoint(1, 0), 10, fill48(7)),
      new_stake(outpoint(1, 1), 11, fill48(7)),  // same transaction, same key: one raise
      new_stake(outpoint(2, 0), 12, fill48(7)),  // another transaction: a second raise
      new_stake(outpoint(2, 1), 13, fill48(8)),
  };
  // 5,000,000,000 does not fit in 32 bits, so created_height must come out as 4,294,967,295
  // instead of the wrapped 705,032,704.
  auto diff = ffg_state::apply_block_stakes(s, regtest(), 5'000'000'000ull, changes);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*s.proven.find(fill48(7)), 2u);
  EXPECT_EQ(*s.proven.find(fill48(8)), 1u);
  EXPECT_EQ(diff->proven_keys, (std::vector<BlsKey48>{fill48(7), fill48(7), fill48(8)}));
  EXPECT_EQ(diff->added_stakes,
            (std::vector<OutPoint>{outpoint(1, 0), outpoint(1, 1), outpoint(2, 0), outpoint(2, 1)}));

  const FfgStake& st = *s.stakes.find(outpoint(1, 1));
  EXPECT_EQ(st.key, fill48(7));
  EXPECT_EQ(st.amount, 11u);
  EXPECT_EQ(st.status, StakeStatus::Pending);
  EXPECT_EQ(st.created_height, 0xffffffffu);  // the height is clamped to u32
  EXPECT_EQ(st.unstake_height, 0xffffffffu);
  EXPECT_EQ(st.unstake_txid, Txid{});
  EXPECT_EQ(st.activation_epoch, kFfgUnset);
  EXPECT_EQ(st.exit_epoch, kFfgUnset);
  EXPECT_EQ(st.withdrawable_epoch, kFfgUnset);
}

TEST(FfgApplyStakes, ProvenCountSaturates) {
  FfgState s;
  // The count starts at its 32-bit limit; an unchecked raise would wrap to 0.
  s.proven.set(fill48(7), 0xffffffffu);
  ASSERT_TRUE(
      ffg_state::apply_block_stakes(s, regtest(), 1, std::vector{new_stake(outpoint(1), 1, fill48(7))}));
  EXPECT_EQ(*s.proven.find(fill48(7)), 0xffffffffu);
}

TEST(FfgApplyStakes, UnstakeMarksEveryInputAndCreatesUnbonding) {
  FfgState s;
  put_stake(s, make_stake(outpoint(1), fill48(1), 100));
  // A stake that has already exited can be unstaked too: its status is overwritten while
  // exit_epoch 3 stays.
  FfgStake exited = make_stake(outpoint(2), fill48(1), 50, StakeStatus::Exited);
  exited.exit_epoch = 3;
  put_stake(s, exited);
  const Txid t = fill32(0x99);
  // Outputs of 120 and 30 match the stakes of 100 and 50 in sum alone; they need not pair up one
  // to one, and apply_block_stakes takes the amounts as given.
  auto diff = ffg_state::apply_block_stakes(
      s, regtest(), 77,
      std::vector{unstake(t, {outpoint(1), outpoint(2)}, {{outpoint(9, 0), 120}, {outpoint(9, 1), 30}})});
  ASSERT_TRUE(diff);
  for (const OutPoint& o : {outpoint(1), outpoint(2)}) {
    const FfgStake& st = *s.stakes.find(o);
    EXPECT_EQ(st.status, StakeStatus::Unstaking);
    EXPECT_EQ(st.unstake_height, 77u);
    EXPECT_EQ(st.unstake_txid, t);
  }
  EXPECT_EQ(s.stakes.find(outpoint(2))->exit_epoch, 3u);  // nothing else changes
  EXPECT_EQ(*s.unbonding.find(outpoint(9, 1)), unbonding_entry(outpoint(9, 1), fill48(1), 30, kFfgUnset, t));
  EXPECT_EQ(diff->replaced_stakes, (std::vector<FfgStake>{make_stake(outpoint(1), fill48(1), 100), exited}));
  EXPECT_EQ(diff->added_unbonding, (std::vector<OutPoint>{outpoint(9, 0), outpoint(9, 1)}));
}

TEST(FfgApplyStakes, UnbondingSpendAtItsWithdrawableEpoch) {
  // Regtest epochs are 5 blocks: height 30 is epoch 6.
  struct Case {
    uint64_t withdrawable;
    // An output is spendable from its withdrawable epoch on: 6 and 5 pass at epoch 6, 7 and unset
    // do not.
    bool ok;
  } cases[] = {{6, true}, {5, true}, {7, false}, {kFfgUnset, false}};
  for (const Case& c : cases) {
    FfgState s;
    s.unbonding.set(outpoint(4), unbonding_entry(outpoint(4), fill48(1), 10, c.withdrawable));
    const FfgState before = s;
    // The spend of outpoint(5), which has no entry, must be ignored, leaving a single record in
    // removed_unbonding.
    auto diff =
        ffg_state::apply_block_stakes(s, regtest(), 30, std::vector{spend(outpoint(4)), spend(outpoint(5))});
    ASSERT_EQ(diff.has_value(), c.ok) << c.withdrawable;
    if (c.ok) {
      EXPECT_FALSE(s.unbonding.contains(outpoint(4)));
      EXPECT_EQ(diff->removed_unbonding,
                std::vector{unbonding_entry(outpoint(4), fill48(1), 10, c.withdrawable)});
    } else {
      EXPECT_STREQ(reason_of(diff.error()), "an Unbonding output spent before its withdrawable epoch");
      EXPECT_EQ(encoded(s), encoded(before));
    }
  }
}

TEST(FfgApplyStakes, RefusalsLeaveTheStateUnchanged) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    const char* text;
  };
  // Several lists put a good change or a good input ahead of the bad one, so work has already been
  // done when the refusal comes: "no inputs" has set the stake at outpoint(8), and "several keys"
  // has marked outpoint(1) Unstaking. The comparison with `base` below would catch either leaking
  // out of the working copy.
  const std::vector<Case> cases = {
      {"banned key",
       {new_stake(outpoint(8), 1, fill48(2)), new_stake(outpoint(9), 1, fill48(6))},
       "a stake with a burned key"},
      {"no inputs", {new_stake(outpoint(8), 1, fill48(2)), unstake(fill32(5), {})}, "an unstake of nothing"},
      {"unknown", {unstake(fill32(5), {outpoint(1), outpoint(3)})}, "an unknown stake spent"},
      {"several keys",
       {unstake(fill32(5), {outpoint(1), outpoint(2)})},
       "an unstake spends stakes of several keys"},
      {"early spend", {spend(outpoint(4))}, "an Unbonding output spent before its withdrawable epoch"},
  };
  FfgState base;
  put_stake(base, make_stake(outpoint(1), fill48(1), 100));
  put_stake(base, make_stake(outpoint(2), fill48(2), 100));
  base.banned.insert(fill48(6));
  // Withdrawable at epoch 100, while the height 10 used below is epoch 2.
  base.unbonding.set(outpoint(4), unbonding_entry(outpoint(4), fill48(1), 10, 100));
  for (const Case& c : cases) {
    FfgState s = base;
    auto r = ffg_state::apply_block_stakes(s, regtest(), 10, c.changes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(reason_of(r.error()), c.text) << c.name;
    EXPECT_EQ(r.error().text(),
              BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, c.text).text());
    EXPECT_EQ(encoded(s), encoded(base)) << c.name;
  }
}

// ---- Undo ----

TEST(FfgUndoStakes, ProvenCountsFallWithTheirBlocks) {
  // Two blocks raise the same key, so the count must go 1, 2, 1 and then disappear.
  FfgState s;
  auto first =
      ffg_state::apply_block_stakes(s, regtest(), 1, std::vector{new_stake(outpoint(1), 1, fill48(7))});
  ASSERT_TRUE(first);
  const FfgState after_first = s;
  auto second =
      ffg_state::apply_block_stakes(s, regtest(), 2, std::vector{new_stake(outpoint(2), 1, fill48(7))});
  ASSERT_TRUE(second);
  EXPECT_EQ(*s.proven.find(fill48(7)), 2u);
  ffg_state::undo_block_stakes(s, std::move(*second));
  EXPECT_EQ(*s.proven.find(fill48(7)), 1u);
  EXPECT_EQ(s.root(), after_first.root());
  ffg_state::undo_block_stakes(s, std::move(*first));
  EXPECT_FALSE(s.proven.contains(fill48(7)));
  // Equal to a new state's root because the last undo erases the key; a stored count of 0 would
  // remain in the map as an entry.
  EXPECT_EQ(s.root(), FfgState::new_().root());
}

// Random blocks of changes over a random state: a successful apply followed
// by its undo gives back the state, root for root; a refused one changes
// nothing.
TEST(FfgUndoStakes, ApplyThenUndoRestoresTheStateProperty) {
  std::mt19937_64 rng(20260521);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  uint8_t fresh_txid = 0x80;
  int applied = 0, refused = 0;
  for (int round = 0; round < 1000; ++round) {
    FfgState s;
    s.burned_total = pick(1000);
    const int nkeys = 4;
    for (int i = 0; i < 12; ++i) {
      // Covers six statuses, so unstakes also hit stakes that are already unstaking or exited, and
      // undo has to restore those exactly.
      const StakeStatus st = static_cast<StakeStatus>(pick(6));
      put_stake(s, make_stake(outpoint(static_cast<uint8_t>(i + 1), static_cast<uint32_t>(pick(3))),
                              fill48(static_cast<uint8_t>(pick(nkeys) + 1)), pick(1000) + 1, st));
    }
    for (int i = 0; i < 6; ++i) {
      // About a third are unset; the rest fall in epochs 0 to 11, the same range that heights 0 to
      // 59 give at 5 blocks an epoch, so spends land on both sides of the limit.
      const uint64_t w = pick(3) == 0 ? kFfgUnset : pick(12);
      const OutPoint o = outpoint(static_cast<uint8_t>(0x40 + i));
      s.unbonding.set(o, unbonding_entry(o, fill48(static_cast<uint8_t>(pick(nkeys) + 1)), pick(500), w));
    }
    for (int k = 1; k <= nkeys; ++k)
      if (pick(2)) s.proven.set(fill48(static_cast<uint8_t>(k)), static_cast<uint32_t>(pick(5) + 1));
    // Key 4 is banned in about half the rounds, which makes new stakes under it a source of
    // refusals.
    if (pick(2)) s.banned.insert(fill48(static_cast<uint8_t>(nkeys)));
    (void)s.root();  // warm the root cache, so the undo is checked against cached roots too

    // These lists grow as changes are generated, so a later change can unstake a stake created
    // earlier in the same block. That is the case where undo must restore replaced stakes before
    // erasing added ones.
    std::vector<OutPoint> stake_ops, unbonding_ops;
    for (const auto& [o, st] : s.stakes) stake_ops.push_back(o);
    for (const auto& [o, u] : s.unbonding) unbonding_ops.push_back(o);
    std::vector<Change> changes;
    const uint64_t n = pick(6) + 1;
    for (uint64_t i = 0; i < n; ++i) {
      const Txid t = fill32(fresh_txid);
      switch (pick(3)) {
        case 0:
          changes.push_back(new_stake(OutPoint{t, static_cast<uint32_t>(pick(4))}, pick(900) + 1,
                                      fill48(static_cast<uint8_t>(pick(nkeys) + 1))));
          stake_ops.push_back(std::get<Change::NewStake>(changes.back().value).outpoint);
          break;
        case 1: {
          std::vector<OutPoint> in;
          // Zero, one or two inputs, drawn with repetition: zero is refused as an unstake of
          // nothing, and the same stake twice is accepted and recorded twice in replaced_stakes.
          for (uint64_t j = pick(3); j-- > 0;) in.push_back(stake_ops[pick(stake_ops.size())]);
          std::vector<std::pair<OutPoint, uint64_t>> out;
          const uint64_t outputs = pick(3);
          for (uint32_t j = 0; j < outputs; ++j) out.emplace_back(OutPoint{t, 10 + j}, pick(100));
          for (const auto& o : out) unbonding_ops.push_back(o.first);
          changes.push_back(unstake(t, in, out));
          break;
        }
        default:
          changes.push_back(spend(pick(4) == 0 ? outpoint(0xee) : unbonding_ops[pick(unbonding_ops.size())]));
      }
      fresh_txid = fresh_txid == 0xff
                       ? 0x80
                       : static_cast<uint8_t>(fresh_txid + 1);  // clear of the base state's txids
    }

    const FfgState before = s;
    const Hash32 root_before = before.root();
    auto diff = ffg_state::apply_block_stakes(s, regtest(), pick(60), changes);
    if (!diff) {
      ++refused;
      EXPECT_EQ(encoded(s), encoded(before));
      continue;
    }
    ++applied;
    // The undo record survives its stored form.
    Bytes rec;
    ffg_state::encode_undo(rec, *diff);
    auto stored = common::codec::decode_all(rec, FfgDiff::decode);
    ASSERT_TRUE(stored);
    ASSERT_EQ(*stored, *diff);
    // Undo runs on the decoded record, so a field lost in encoding would also show as a state
    // difference.
    ffg_state::undo_block_stakes(s, std::move(*stored));
    EXPECT_EQ(s.root(), root_before) << "round " << round;
    EXPECT_EQ(ffg_state::full_component_roots(s), ffg_state::full_component_roots(before));
    EXPECT_EQ(encoded(s), encoded(before));
  }
  // The generator reaches both outcomes often.
  EXPECT_GT(applied, 200);
  EXPECT_GT(refused, 200);
}

// ---- Cancelling the parent ----

TEST(FfgCancelParent, SameBlockBurnsLeaveTheBurnedTotal) {
  FfgState s;
  s.burned_total = 500;
  auto diff =
      ffg_state::apply_block_stakes(s, regtest(), 10, std::vector{new_stake(outpoint(1), 300, fill48(1))});
  ASSERT_TRUE(diff);
  // The parent's burns: 300 flagged as same-block, which leaves the total, and 150 unflagged,
  // which stays. 500 - 300 = 200.
  const std::vector<FfgBurn> parent_burns = {{300, outpoint(1), 1}, {150, outpoint(2), 0}};
  auto burns = ffg_state::cancel_parent_stakes(s, regtest(), 11, std::move(*diff), parent_burns);
  ASSERT_TRUE(burns);
  EXPECT_TRUE(burns->empty());
  EXPECT_EQ(s.burned_total, 200u);
  EXPECT_FALSE(s.stakes.contains(outpoint(1)));
}

TEST(FfgCancelParent, UnstakedStakeOfABannedKeyIsBurned) {
  // Epoch of height 23 is 4, so burned stakes exit by epoch 6.
  struct Case {
    StakeStatus before;
    uint64_t exit_epoch;
    bool burned;
    uint64_t exit_after;
  } cases[] = {
      {StakeStatus::Pending, kFfgUnset, true, 6},
      {StakeStatus::ActivationQueued, kFfgUnset, true, 6},
      {StakeStatus::Active, 5, true, 5},
      {StakeStatus::Unstaking, kFfgUnset, false, 6},
      {StakeStatus::ExitQueued, kFfgUnset, false, 6},
      {StakeStatus::Exited, 2, false, 2},
  };
  // In each row the undo first brings the stake back with its `before` status. The first three are
  // live and are burned; the others were not live, so they add nothing, yet they too end as
  // Exited. The exit is the smaller of the old epoch and 6, hence 5 and 2 where those were set.
  for (const Case& c : cases) {
    FfgState s;
    FfgStake st = make_stake(outpoint(1), fill48(1), 400, c.before);
    st.exit_epoch = c.exit_epoch;
    put_stake(s, st);
    put_stake(s, make_stake(outpoint(2), fill48(2), 50));
    // outpoint(2) is the control: its key is not banned, so it must come back just as it was.
    auto diff = ffg_state::apply_block_stakes(
        s, regtest(), 22, std::vector{unstake(fill32(9), {outpoint(1)}), unstake(fill32(8), {outpoint(2)})});
    ASSERT_TRUE(diff);
    s.banned.insert(fill48(1));  // banned by the parent's evidence
    auto burns = ffg_state::cancel_parent_stakes(s, regtest(), 23, std::move(*diff), {});
    ASSERT_TRUE(burns);
    const FfgStake& back = *s.stakes.find(outpoint(1));
    EXPECT_EQ(back.status, StakeStatus::Exited);
    EXPECT_EQ(back.exit_epoch, c.exit_after);
    EXPECT_EQ(back.unstake_txid, Txid{});
    EXPECT_EQ(*s.stakes.find(outpoint(2)), make_stake(outpoint(2), fill48(2), 50));
    if (c.burned) {
      EXPECT_EQ(*burns, (std::vector<FfgBurn>{{400, outpoint(1), 0}}));
      EXPECT_EQ(s.burned_total, 400u);
    } else {
      EXPECT_TRUE(burns->empty());
      EXPECT_EQ(s.burned_total, 0u);
    }
  }
}

// Two bounds: taking 11 from a total of 10 is refused and leaves the state as it was, and burning
// a returned stake of 2 on top of a total of kFfgUnset - 1 passes the 64-bit limit.
TEST(FfgCancelParent, BurnedTotalBounds) {
  {
    FfgState s;
    s.burned_total = 10;
    const FfgState before = s;
    auto r = ffg_state::cancel_parent_stakes(s, regtest(), 11, FfgDiff{},
                                             std::vector<FfgBurn>{{11, outpoint(1), 1}});
    ASSERT_FALSE(r);
    EXPECT_STREQ(reason_of(r.error()), "burned total underflows");
    EXPECT_EQ(encoded(s), encoded(before));
  }
  {
    FfgState s;
    put_stake(s, make_stake(outpoint(1), fill48(1), 2));
    auto diff =
        ffg_state::apply_block_stakes(s, regtest(), 10, std::vector{unstake(fill32(9), {outpoint(1)})});
    ASSERT_TRUE(diff);
    s.banned.insert(fill48(1));
    s.burned_total = kFfgUnset - 1;
    auto r = ffg_state::cancel_parent_stakes(s, regtest(), 11, std::move(*diff), {});
    ASSERT_FALSE(r);
    EXPECT_STREQ(reason_of(r.error()), "burned total overflows");
  }
}

// ---- Evidence ----

struct EvidenceFixture : ::testing::Test {
  std::vector<TestBlsKey> keys = {bls_key(1), bls_key(2), bls_key(3), bls_key(4)};
  FfgState s;
  void SetUp() override {
    // Puts the lowest accepted target epoch at 9. The keys start out proven, so evidence naming
    // them needs no inline proof and must not carry one.
    s.finality_since = 10;
    for (const TestBlsKey& k : keys) s.proven.set(k.pub, 1);
  }
  // Height 60 is epoch 12 on regtest. With the default empty diff, burns come back with same_block
  // 0.
  Result<std::vector<FfgBurn>, BlockRuleError> apply(const Evidence& ev, bool verify = true,
                                                     const FfgDiff& diff = {}, uint64_t height = 60) {
    return ffg_state::apply_evidence(s, regtest(), height, ev, diff, verify);
  }
};

TEST_F(EvidenceFixture, BansOffendersAndBurnsTheirStakes) {
  // Key 0 signed only the first vote; keys 1 and 2 both. Height 60 is epoch 12.
  put_stake(s, make_stake(outpoint(1), keys[0].pub, 100));
  // Key 1 holds one live and one Unstaking stake: both end as Exited, but just the 200 is burned.
  // Key 2 has a live stake and two Unbonding outputs around the limit at epoch 12; the one
  // withdrawable at 13 is burned and removed.
  put_stake(s, make_stake(outpoint(2), keys[1].pub, 200));
  put_stake(s, make_stake(outpoint(3), keys[1].pub, 300, StakeStatus::Unstaking));
  put_stake(s, make_stake(outpoint(4), keys[2].pub, 400, StakeStatus::ActivationQueued));
  s.unbonding.set(outpoint(5), unbonding_entry(outpoint(5), keys[2].pub, 50, 13));
  s.unbonding.set(outpoint(6), unbonding_entry(outpoint(6), keys[2].pub, 60, 12));  // withdrawable now: kept
  s.burned_total = 5;
  FfgDiff diff;
  // apply_evidence consults the record for created outpoints alone, so a hand-filled one is enough
  // to flag outpoint(4) and outpoint(5).
  diff.added_stakes = {outpoint(4)};
  diff.added_unbonding = {outpoint(5)};
  const Evidence ev = double_vote({keys[0], keys[1], keys[2]}, {keys[1], keys[2]});
  auto burns = apply(ev, true, diff);
  ASSERT_TRUE(burns) << burns.error().text();

  // Offenders in the first vote's (sorted) order.
  std::vector<BlsKey48> offenders;
  // Burns follow the order of keys in the first vote, which need not be the order in `keys`, so
  // the expectation is built by walking the vote.
  for (const BlsKey48& k : ev.first.keys)
    if (k == keys[1].pub || k == keys[2].pub) offenders.push_back(k);
  std::vector<FfgBurn> want;
  for (const BlsKey48& k : offenders) {
    if (k == keys[1].pub) want.push_back({200, outpoint(2), 0});
    if (k == keys[2].pub) {
      want.push_back({400, outpoint(4), 1});
      want.push_back({50, outpoint(5), 1});
    }
  }
  EXPECT_EQ(*burns, want);
  EXPECT_EQ(s.burned_total, 5u + 200 + 400 + 50);
  EXPECT_TRUE(s.banned.contains(keys[1].pub));
  EXPECT_TRUE(s.banned.contains(keys[2].pub));
  EXPECT_FALSE(s.banned.contains(keys[0].pub));
  for (const OutPoint& o : {outpoint(2), outpoint(3), outpoint(4)}) {
    EXPECT_EQ(s.stakes.find(o)->status, StakeStatus::Exited);
    EXPECT_EQ(s.stakes.find(o)->exit_epoch, 14u);
  }
  EXPECT_EQ(s.stakes.find(outpoint(1))->status, StakeStatus::Active);
  EXPECT_FALSE(s.unbonding.contains(outpoint(5)));
  EXPECT_TRUE(s.unbonding.contains(outpoint(6)));
  // A banned key cannot stake again.
  auto again =
      ffg_state::apply_block_stakes(s, regtest(), 61, std::vector{new_stake(outpoint(9), 1, keys[1].pub)});
  ASSERT_FALSE(again);
  EXPECT_STREQ(reason_of(again.error()), "a stake with a burned key");
}

TEST_F(EvidenceFixture, FirstOffenderWithoutStakeIsBannedAllTheSame) {
  // Key 0 holds nothing, but the stake of key 1 makes the evidence effective as a whole, and then
  // both shared keys are banned.
  put_stake(s, make_stake(outpoint(2), keys[1].pub, 200));
  auto burns = apply(double_vote({keys[0], keys[1]}, {keys[0], keys[1]}));
  ASSERT_TRUE(burns);
  EXPECT_EQ(*burns, (std::vector<FfgBurn>{{200, outpoint(2), 0}}));
  EXPECT_TRUE(s.banned.contains(keys[0].pub));
  EXPECT_TRUE(s.banned.contains(keys[1].pub));
}

TEST_F(EvidenceFixture, SameBlockBurnLeavesWithTheCancellation) {
  s.burned_total = 1000;
  auto diff =
      ffg_state::apply_block_stakes(s, regtest(), 60, std::vector{new_stake(outpoint(1), 300, keys[0].pub)});
  ASSERT_TRUE(diff);
  // The record of the block's own stake changes is passed in, so the burn is flagged and the later
  // cancellation can take it back.
  auto burns = apply(double_vote({keys[0]}, {keys[0]}), true, *diff);
  ASSERT_TRUE(burns);
  EXPECT_EQ(*burns, (std::vector<FfgBurn>{{300, outpoint(1), 1}}));
  EXPECT_EQ(s.burned_total, 1300u);
  // The next block cancels it: the stake goes with the undo, its amount leaves
  // the total, and the ban stays.
  auto cancel = ffg_state::cancel_parent_stakes(s, regtest(), 61, std::move(*diff), *burns);
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->empty());
  EXPECT_EQ(s.burned_total, 1000u);
  EXPECT_FALSE(s.stakes.contains(outpoint(1)));
  EXPECT_TRUE(s.banned.contains(keys[0].pub));
}

TEST_F(EvidenceFixture, EveryRefusal) {
  // Prepares keys with nothing to burn, each for its own reason: key 1 is just Unstaking, key 2 is
  // queued to exit and its Unbonding output is already withdrawable at epoch 12, key 3 is banned.
  // Key 0 alone has a live stake.
  put_stake(s, make_stake(outpoint(1), keys[0].pub, 100));
  put_stake(s, make_stake(outpoint(2), keys[1].pub, 100, StakeStatus::Unstaking));
  put_stake(s, make_stake(outpoint(3), keys[2].pub, 100, StakeStatus::ExitQueued));
  s.unbonding.set(outpoint(4),
                  unbonding_entry(outpoint(4), keys[2].pub, 100, 12));  // withdrawable at epoch 12
  s.banned.insert(keys[3].pub);
  put_stake(s, make_stake(outpoint(5), keys[3].pub, 100, StakeStatus::Exited));

  const TestBlsKey fresh = bls_key(9);  // not proven
  BlsKey48 invalid_key{};
  invalid_key[0] = 0xff;  // not a point

  struct Case {
    const char* name;
    std::function<void(FfgState&, Evidence&)> edit;
    bool verify;
    const char* text;
  };
  // Each edit breaks evidence that would otherwise succeed. The order of checks shows in places:
  // the invalid key is unproven as well, so its row also proves that key validity is checked
  // before proofs of possession. The target row turns `verify` off, showing that the epoch floor
  // holds without it.
  const std::vector<Case> cases = {
      {"finality off", [](FfgState& st, Evidence&) { st.finality_since.reset(); }, true,
       "evidence before finality has switched on"},
      {"target before finality", [](FfgState&, Evidence& ev) { ev.second.data.target_epoch = 8; }, false,
       "evidence for votes finality never counted"},
      {"invalid key", [&](FfgState&, Evidence& ev) { ev.second.keys.push_back(invalid_key); }, true,
       "evidence names an invalid key"},
      {"proof for proven key", [&](FfgState&, Evidence& ev) { ev.proofs.push_back(proof_of(keys[0])); }, true,
       "an inline proof for a proven key"},
      {"no proof", [&](FfgState&, Evidence& ev) { ev.second.keys.push_back(fresh.pub); }, true,
       "evidence names a key with no proof of possession"},
      {"proof of another key",
       [&](FfgState&, Evidence& ev) {
         ev.second.keys.push_back(fresh.pub);
         // The signature is well formed but made by key 10, so it gets past the format check and
         // fails verify_pop.
         ev.proofs.push_back(InlineProof{fresh.pub, proof_of(bls_key(10)).signature});
       },
       true, "evidence inline proof"},
      {"proof not a signature",
       [&](FfgState&, Evidence& ev) {
         ev.second.keys.push_back(fresh.pub);
         ev.proofs.push_back(InlineProof{fresh.pub, BlsSig96{}});
       },
       true, "evidence inline proof"},
      {"first signature", [](FfgState&, Evidence& ev) { ev.first.signature = ev.second.signature; }, true,
       "evidence signature"},
      {"second signature", [](FfgState&, Evidence& ev) { ev.second.data.target_id[0] ^= 1; }, true,
       "evidence signature"},
      {"no shared key", [&](FfgState&, Evidence& ev) { ev = double_vote({keys[0]}, {keys[1]}); }, true,
       "evidence burns nothing"},
      {"only banned shared", [&](FfgState&, Evidence& ev) { ev = double_vote({keys[3]}, {keys[3]}); }, true,
       "evidence burns nothing"},
      {"only unstaking, exiting or withdrawable",
       [&](FfgState&, Evidence& ev) {
         ev = double_vote({keys[1], keys[2]}, {keys[1], keys[2]});
       },
       true, "evidence burns nothing"},
  };
  for (const Case& c : cases) {
    FfgState st = s;
    Evidence ev = double_vote({keys[0]}, {keys[0]});
    c.edit(st, ev);
    // Encoded after the edit, since an edit may change the state itself, as "finality off" does.
    const Bytes before = encoded(st);
    auto r = ffg_state::apply_evidence(st, regtest(), 60, ev, {}, c.verify);
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(reason_of(r.error()), c.text) << c.name;
    EXPECT_EQ(encoded(st), before) << c.name;
  }
}

TEST_F(EvidenceFixture, UnprovenKeyWithItsProofIsAccepted) {
  const TestBlsKey fresh = bls_key(9);
  // The stake is put in directly and not through apply_block_stakes, which would have raised the
  // key's proven count and made the inline proof a reason for refusal.
  put_stake(s, make_stake(outpoint(1), fresh.pub, 100));
  Evidence ev = double_vote({fresh}, {fresh});
  ev.proofs.push_back(proof_of(fresh));
  EXPECT_TRUE(apply(ev));
}

TEST_F(EvidenceFixture, WithoutVerifyBadSignaturesAndMissingProofsPass) {
  const TestBlsKey fresh = bls_key(9);
  put_stake(s, make_stake(outpoint(1), fresh.pub, 100));
  Evidence ev = double_vote({fresh}, {fresh});
  ev.first.signature = BlsSig96{};
  // The same evidence is refused first and must leave the state usable, so the second call differs
  // in `verify` alone.
  ASSERT_FALSE(apply(ev, true));
  EXPECT_TRUE(apply(ev, false));
}

TEST_F(EvidenceFixture, FinalityFloorOnTargetEpochs) {
  // finality_since 10: the floor is epoch 9.
  put_stake(s, make_stake(outpoint(1), keys[0].pub, 100));
  // The lower of the two targets is held against the floor, so both orders are tried: 9 with 12
  // passes, 8 with 12 fails.
  struct Case {
    uint64_t first, second;
    bool ok;
  } cases[] = {{9, 12, true}, {12, 9, true}, {8, 12, false}, {12, 8, false}};
  for (const Case& c : cases) {
    FfgState st = s;
    auto r = ffg_state::apply_evidence(st, regtest(), 60,
                                       double_vote({keys[0]}, {keys[0]}, c.first, c.second), {}, true);
    EXPECT_EQ(r.has_value(), c.ok) << c.first << " " << c.second;
  }
  FfgState zero = s;
  // Zero has no epoch below it; the floor must stay 0, and targets of 0 pass.
  zero.finality_since = 0;
  EXPECT_TRUE(
      ffg_state::apply_evidence(zero, regtest(), 60, double_vote({keys[0]}, {keys[0]}, 0, 0), {}, true));
}

TEST_F(EvidenceFixture, BurnedTotalOverflows) {
  put_stake(s, make_stake(outpoint(1), keys[0].pub, 100));
  // Burning the stake of 100 would give kFfgUnset + 1, which no longer fits in 64 bits.
  s.burned_total = kFfgUnset - 99;
  auto r = apply(double_vote({keys[0]}, {keys[0]}));
  ASSERT_FALSE(r);
  EXPECT_STREQ(reason_of(r.error()), "burned total overflows");
}

}  // namespace
}  // namespace tallwick::consensus
