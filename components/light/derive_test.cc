#include <gtest/gtest.h>

#include <functional>

#include "components/light/derive.h"
#include "components/light/headers_testing.h"
#include "components/light/period_chain_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

using testing::PeriodChain;
using testing::regtest;
using testing::ServedChain;
using testing::ServedFaults;
using testing::TempDir;

// One chain for the whole suite: built once, it carries every kind of stake change.
const PeriodChain& period_chain() {
  static const PeriodChain* c = [] {
    auto* made = new PeriodChain;
    made->grow_to(270);
    return made;
  }();
  return *c;
}

struct Derive : ::testing::Test {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  SteadyTime clock = std::chrono::steady_clock::now();

  PeriodChain& chain() { return const_cast<PeriodChain&>(period_chain()); }

  std::unique_ptr<ServedChain> node(ServedFaults f = {}) {
    auto n = std::make_unique<ServedChain>(regtest(), chain().blocks(), f);
    n->serve_periods(regtest().stake_period, chain().finality_roots());
    return n;
  }
  std::unique_ptr<LightSource> client(const std::vector<wire::SocketAddr>& nodes) {
    auto s = HeaderStore::open(dir->db(), regtest());
    EXPECT_TRUE(s) << s.error().text();
    auto c = std::make_unique<LightSource>(std::move(*s), nodes, [this] { return clock; });
    auto r = c->sync_headers();
    EXPECT_TRUE(r) << r.error().text();
    return c;
  }
  // Follow steps until the active chain stops moving; a bounded number.
  uint64_t follow(LightSource& c) {
    uint64_t last = UINT64_MAX;
    for (int i = 0; i < 8; ++i) {
      auto r = c.follow_step();
      EXPECT_TRUE(r) << r.error().text();
      if (!r) break;
      const uint64_t h = c.active_tip()->first;
      if (h == last) break;
      last = h;
      clock += std::chrono::seconds(11);  // past the rest a failed period takes
    }
    return c.active_tip()->first;
  }
};

// Over 27 periods holding stakes, a block cancelled with the stake it made,
// a registered node with a delegation, an unstake and a burned stake.
TEST_F(Derive, EveryPeriodIsDerivedWithTheStakeRootOfItsHeader) {
  ASSERT_EQ(chain().failures(), std::vector<std::string>{});
  EXPECT_EQ(chain().chain().at(PeriodChain::kCancelling).outcome, consensus::VoteOutcome::CancelsParent);
  EXPECT_EQ(chain().chain().at(PeriodChain::kBurnAt).undo.burns.size(), 1u);
  auto n = node();
  auto c = client({n->addr()});
  EXPECT_EQ(follow(*c), chain().chain().height());
  const uint64_t P = regtest().stake_period;
  // The active chain moves only through derived periods; the states kept
  // (older ones are pruned) are the chain's own.
  int kept = 0;
  for (uint64_t h = chain().chain().height() / P * P; h > 0; h -= P) {
    const auto& at = chain().chain().at(h);
    auto state = *c->with_store([&](HeaderStore& s) { return s.period(at.id); });
    EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(at.id); })) << h;
    if (!state) break;
    ++kept;
    EXPECT_EQ(consensus::stake_root::stake_root(state->summary), at.block.header.stake_root) << h;
    EXPECT_EQ(state->summary, *at.summary) << h;
  }
  EXPECT_GE(kept, 2);
  const auto last = *c->with_store(
      [&](HeaderStore& s) { return s.period(chain().chain().at(chain().chain().height() / P * P).id); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->stakes, chain().chain().at(chain().chain().height() / P * P - 1).state.stakes.entries);
  EXPECT_FALSE(last->delegation.nodes.empty());
  EXPECT_FALSE(last->delegation.pending.empty());
  ASSERT_TRUE(last->ffg);
  EXPECT_TRUE(last->ffg->banned.contains(consensus::ffg_testing::bls_key(23).pub));
}

// The weights the node's record checks read at a block: rebuilt from its
// parent's stakes and their pending delegations.
consensus::DelegationWeights node_weights(const consensus::chain_testing::ChainState& parent) {
  consensus::DelegationWeights w;
  for (const auto& s : parent.stakes.entries)
    w.apply_pending({s.amount, s.voting_key},
                    parent.registry.find_pending(s.outpoint).value_or(consensus::PendingDelegation{}),
                    consensus::DelegationWeights::Direction::Add);
  return w;
}

// The double vote burns the delegated stake: its pending delegation is
// cleared, and the weights the client carries through every period are the
// node's, before and after the burn.
TEST(DeriveWeights, ABurnThatClearsAPendingDelegationTakesItsWeightAway) {
  PeriodChain chain(0);
  chain.grow_to(270);
  ASSERT_EQ(chain.failures(), std::vector<std::string>{});
  const auto& c = chain.chain_const();
  const auto& delegated = c.at(PeriodChain::kBurnAt - 1).state;
  const auto stake = std::find_if(delegated.stakes.entries.begin(), delegated.stakes.entries.end(),
                                  [&](const consensus::StakeEntry& e) {
                                    return e.finality_key == consensus::ffg_testing::bls_key(21).pub;
                                  });
  ASSERT_NE(stake, delegated.stakes.entries.end());
  ASSERT_TRUE(delegated.registry.find_pending(stake->outpoint));
  ASSERT_EQ(c.at(PeriodChain::kBurnAt).undo.burns.size(), 1u);
  EXPECT_FALSE(c.at(PeriodChain::kBurnAt).state.registry.find_pending(stake->outpoint));

  const uint64_t P = regtest().stake_period;
  PeriodState s = PeriodState::genesis();
  for (uint64_t h = P; h <= c.height(); h += P) {
    Derivation d = chain.derive(h, s);
    ASSERT_EQ(d.kind, Derivation::Kind::Derived) << h << " " << d.text;
    EXPECT_EQ(d.weights, node_weights(c.at(h - 1).state)) << h;
    s = std::move(d.state);
  }
}

// Finality lags from block 195, and a heavier branch forks at 215, below the
// floor the active chain's tip prunes to: the period state the branch grows
// from is still kept, so once the user approves the deep branch it is
// derived period by period and followed.
TEST_F(Derive, ABranchForkingBelowThePruneFloorIsDerivedAgain) {
  PeriodChain pc;
  pc.stop_attesting_after(195);
  pc.grow_to(270);
  ASSERT_EQ(pc.failures(), std::vector<std::string>{});
  const auto main = pc.blocks();
  auto roots = pc.finality_roots();
  constexpr uint64_t kFork = 215;
  pc.fork_from(kFork);
  pc.grow_to(272);
  ASSERT_EQ(pc.failures(), std::vector<std::string>{});
  const auto branch = pc.blocks();
  roots.merge(pc.finality_roots());
  const uint64_t P = regtest().stake_period;

  ServedChain n(regtest(), main);
  n.serve_periods(P, roots);
  auto c = client({n.addr()});
  ASSERT_EQ(follow(*c), 270u);
  const auto final = c->final_height().value();
  ASSERT_TRUE(final);
  EXPECT_LT(*final, kFork);
  // The state the branch grows from, below the active chain's prune floor.
  const consensus::BlockId from = main[kFork / P * P].id();
  EXPECT_TRUE(*c->with_store([&](HeaderStore& s) { return s.period(from); }));

  n.set_blocks(branch);
  ASSERT_TRUE(c->sync_headers());
  EXPECT_EQ(follow(*c), 270u);
  const FollowStatus st = c->status();
  ASSERT_EQ(st.state, FollowStatus::State::NeedsApproval);
  EXPECT_EQ(st.reason, ApprovalReason::TooDeep);
  EXPECT_EQ(st.fork, main[kFork].id());
  c->approve_branch(st.fork, st.tip);
  EXPECT_EQ(follow(*c), 272u);
  EXPECT_EQ(c->active_hash_at(272).value(), std::optional<consensus::BlockId>(branch[272].id()));
  for (uint64_t h = kFork / P * P + P; h <= 270; h += P) {
    const auto state = *c->with_store([&](HeaderStore& s) { return s.period(branch[h].id()); });
    ASSERT_TRUE(state) << h;
    EXPECT_EQ(state->summary, *pc.chain().at(h).summary) << h;
  }
}

// The period 100 .. 109 (stakes made at 103 and 107) with its blocks
// changed: each broken rule ends the derivation with its text.
TEST_F(Derive, ABrokenRuleOrContradictedTailEndsTheDerivation) {
  const PeriodChain& pc = period_chain();
  const uint64_t h = 110;
  const PeriodState previous = pc.state_at(100);
  using Kind = Derivation::Kind;
  using Inputs = PeriodChain::Inputs;
  // The block at m carries `txs`, its tail naming what they change.
  auto carry = [](Inputs& in, uint64_t m, std::vector<consensus::Transaction> txs) {
    consensus::Block b;
    b.transactions = txs;
    in.tails.at(m - 100).stake_changes = consensus::StakeChanges::of_block(b);
    in.txs[m] = std::move(txs);
  };
  auto stake_kind = [](consensus::Transaction& t) -> consensus::TxOutput& {
    for (auto& o : t.outputs)
      if (o.kind.is<consensus::OutputKind::Stake>()) return o;
    std::abort();
  };
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    Kind kind;
    std::string text;  // its start
  };
  const std::vector<Case> cases = {
      {"a stake transaction left out", [](Inputs& in) { in.txs.erase(103); }, Kind::Mismatch,
       "the stake transactions of block 103 don't match its stake changes"},
      {"a deposit that doesn't verify",
       [&](Inputs& in) {
         auto t = in.txs.at(103).at(0);
         auto& o = stake_kind(t);
         auto k = *o.kind.get<consensus::OutputKind::Stake>();
         k.deposit_signature[5] ^= 1;
         o.kind = consensus::OutputKind{k};
         carry(in, 103, {t});
       },
       Kind::RuleBroken, "block 103 creates a stake that breaks the rules"},
      {"a stake below the minimum",
       [&](Inputs& in) {
         auto t = in.txs.at(103).at(0);
         stake_kind(t).amount = regtest().min_stake - 1;
         carry(in, 103, {t});
       },
       Kind::RuleBroken, "block 103 creates a stake that breaks the rules"},
      {"a stake made twice", [&](Inputs& in) { carry(in, 107, {in.txs.at(103).at(0)}); }, Kind::RuleBroken,
       "block 107 creates a stake that already exists"},
      {"an unstake of no stake",
       [&](Inputs& in) {
         consensus::Transaction t;
         t.inputs.push_back(consensus::TxInput{{Hash32{9}, 0}, consensus::Witness{}});
         t.outputs.push_back(consensus::TxOutput{5'000, Hash32{1},
                                                 consensus::OutputKind{consensus::OutputKind::Unbonding{}}});
         carry(in, 105, {t});
       },
       Kind::RuleBroken, "block 105 spends a stake that doesn't exist"},
      {"an unstake its owner didn't sign",
       [&](Inputs& in) {
         const auto& made = in.txs.at(103).at(0);
         consensus::Transaction t;
         t.inputs.push_back(consensus::TxInput{{consensus::tx::txid(made), 0}, consensus::Witness{}});
         t.outputs.push_back(consensus::TxOutput{
             stake_kind(const_cast<consensus::Transaction&>(made)).amount - 1'000, made.outputs[0].lock,
             consensus::OutputKind{consensus::OutputKind::Unbonding{}}});
         carry(in, 108, {t});
       },
       Kind::RuleBroken, "block 108 spends stakes against the rules: "},
  };
  const auto view = pc.view();
  const Hash32 root = pc.chain_const().at(h).block.header.stake_root;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Inputs in = pc.inputs_of(h);
    k.change(in);
    const Derivation d = derive_period(previous, in.tails, in.txs, in.voters, h, root, view, regtest());
    EXPECT_EQ(d.kind, k.kind);
    EXPECT_EQ(d.text.substr(0, k.text.size()), k.text) << d.text;
  }
  // Every rule held, another root: the summary reached comes back.
  const Inputs in = pc.inputs_of(h);
  const Derivation d = derive_period(previous, in.tails, in.txs, in.voters, h, Hash32{}, view, regtest());
  EXPECT_EQ(d.kind, Kind::RootDiffers);
  EXPECT_EQ(d.summary, *pc.chain_const().at(h).summary);
  EXPECT_EQ(pc.derive(h, previous).kind, Kind::Derived);

  // After the burn at 262, a vote by the burned stake about block 265.
  const BlsKey48 burned = consensus::ffg_testing::bls_key(23).pub;
  consensus::OutPoint op;
  for (const auto& e : pc.chain_const().at(PeriodChain::kBurnAt - 1).state.stakes.entries)
    if (e.finality_key == burned) op = e.outpoint;
  Inputs late = pc.inputs_of(270);
  consensus::Vote v;
  v.voter = op;
  v.block_id = late.tails.at(5).id;
  v.vote = 1;
  late.tails.at(5).votes.push_back(v);
  const Derivation b = derive_period(pc.state_at(260), late.tails, late.txs, late.voters, 270,
                                     pc.chain_const().at(270).block.header.stake_root, view, regtest());
  EXPECT_EQ(b.kind, Kind::RuleBroken);
  EXPECT_EQ(b.text, "block 266 carries a vote by a burned stake");
}

// A node whose answers fail a check: alone it carries the client nowhere
// past the fault, and is dropped where its answer is a lie rather than a
// gap; beside an honest node the client derives every period all the same.
TEST_F(Derive, AFaultyNodeIsDroppedOrPassedOverAndAnotherServes) {
  struct Case {
    const char* name;
    void (*set)(ServedFaults&);
    bool dropped;
  };
  const Case cases[] = {
      {"a stake diff with a coinbase", [](ServedFaults& f) { f.diff_extra_tx = true; }, true},
      {"a stake diff missing a transaction", [](ServedFaults& f) { f.diff_missing_tx = true; }, false},
      {"stake diff pages naming two finality roots", [](ServedFaults& f) { f.diff_roots_disagree = true; },
       true},
      {"a stake diff entry outside the period", [](ServedFaults& f) { f.diff_out_of_window = true; }, true},
      {"finality data the block doesn't commit to", [](ServedFaults& f) { f.finality_off_block = true; },
       true},
      {"tails that aren't in their blocks", [](ServedFaults& f) { f.tail_off_block = true; }, true},
  };
  const uint64_t tip = chain().chain().height();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServedFaults f;
    k.set(f);
    auto bad = node(f);
    {
      dir = std::make_unique<TempDir>();
      auto c = client({bad->addr()});
      for (int i = 0; i < 4; ++i) {
        (void)c->follow_step();  // fails once no node is left
        clock += std::chrono::seconds(11);
      }
      EXPECT_LT(c->active_tip()->first, tip);
      const auto banned = c->banned_nodes();
      EXPECT_EQ(std::count(banned.begin(), banned.end(), bad->addr()), k.dropped ? 1 : 0);
      for (uint64_t h = regtest().stake_period; h <= tip; h += regtest().stake_period)
        EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(chain().chain().at(h).id); }));
    }
    dir = std::make_unique<TempDir>();
    auto good = node();
    auto c = client({bad->addr(), good->addr()});
    EXPECT_EQ(follow(*c), tip);
  }
}

}  // namespace
}  // namespace tallwick::light
