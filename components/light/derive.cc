/*
 * Replays one voter period block by block from a stored state to the summary of the next period's
 * first block, h. derive_period builds a Period, hands it the tails in height order through
 * block(), then calls finish() once, which checks the stake root and moves the working state out.
 * The first and last blocks are split between derivations: finish() enters h into the chain and
 * works out its mint, and the next derivation's block() with i = 0 does the rest of h. The stakes,
 * registry, weights and finality state are changed in place and carried from block to block, so a
 * skipped or repeated call gives a different root.
 */
#include "components/light/derive.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "components/consensus/model/block_body.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/ffg_block.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/registry_steps.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/stake_root.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::light {

namespace {

using consensus::Block;
using consensus::DelegationState;
using consensus::DelegationWeights;
using consensus::FfgBurn;
using consensus::FfgDiff;
using consensus::FfgState;
using consensus::OutPoint;
using consensus::OutputKind;
using consensus::StakeEntry;
using consensus::StakeSet;
using consensus::Transaction;

// The branch as the finality rules see it while a block at `last` + 1 is
// entered: nothing above its parent.
class Through final : public consensus::FfgChainView {
 public:
  Through(const consensus::FfgChainView& view, uint64_t last) : view_(view), last_(last) {}
  std::optional<BlockId> ancestor_at(uint64_t height) const override {
    // The view spans the whole branch, later blocks included, so the cut is made here. While block
    // 105 is entered last_ is 104: asking for 104 goes through, asking for 105 gives nothing, as
    // it would for a node that has just reached 105.
    return height > last_ ? std::nullopt : view_.ancestor_at(height);
  }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override {
    return height > last_ ? std::nullopt : view_.draw_seed_at(height);
  }

 private:
  // Held by reference, so a Through must not outlive the view it wraps.
  const consensus::FfgChainView& view_;
  uint64_t last_;
};

// The parent position's stakes, as the record rules look them up.
class StakesAt final : public consensus::StakeLookup {
 public:
  explicit StakesAt(const StakeSet& set) : set_(set) {}
  std::optional<consensus::StakeInfo> find_stake(const OutPoint& stake) const override {
    const StakeEntry* e = consensus::vote::find_stake(set_, stake);
    if (!e) return std::nullopt;
    return consensus::StakeInfo{e->amount, e->voting_key};
  }

 private:
  const StakeSet& set_;
};

// The early exit of the steps below. They return an optional of it, so an empty result means
// success and a set one means stop, the reverse of the consensus calls, whose results are false on
// failure.
struct Broken {
  Derivation::Kind kind;
  std::string text;
};

std::string at_block(std::string_view before, uint64_t h, std::string_view after) {
  return std::string(before) + std::to_string(h) + std::string(after);
}

// One Unbonding output is enough to make the whole transaction an unstake, and against_rules then
// requires each of its inputs to be a known stake.
bool unstakes(const Transaction& t) {
  return std::any_of(t.outputs.begin(), t.outputs.end(),
                     [](const consensus::TxOutput& o) { return o.kind.is<OutputKind::Unbonding>(); });
}

// One derivation's working state: the chain position after the last block
// taken, as the full node keeps it.
class Period {
 public:
  // voters, view and params are kept by reference and must outlive the Period, while the previous
  // state is copied. created_ starts without the mint of the period's first block, which waits in
  // carried_.
  Period(const PeriodState& prev, const StakeSet& voters, const consensus::FfgChainView& view,
         const Params& params)
      : p_(params), voters_(voters), view_(view), registry_(prev.delegation), created_(prev.minted) {
    stakes_.entries = prev.stakes;
    // A previous state without finality data starts from a new finality state.
    ffg_ = prev.ffg.value_or(FfgState::new_());
    carried_ = prev.carried;
    // The per-key weights the record rules read, from the stakes and their
    // pending delegations.
    for (const StakeEntry& s : stakes_.entries)
      weights_.apply_pending({s.amount, s.voting_key},
                             registry_.find_pending(s.outpoint).value_or(consensus::PendingDelegation{}),
                             DelegationWeights::Direction::Add);
  }

  // The block at the tail's height; `own` the votes it carries about its parent.
  std::optional<Broken> block(std::span<const PeriodTail> tails, std::size_t i,
                              std::span<const Transaction> txs) {
    // Works on what the calls for the earlier tails left behind, so i must run from 0 upwards
    // without gaps.
    const PeriodTail& t = tails[i];
    const uint64_t m = t.height;
    Block b;
    b.transactions.assign(txs.begin(), txs.end());
    b.attestations = t.attestations;
    b.evidence = t.evidence;
    // A tail keeps the votes about its own block, and those are carried by the block after it.
    // With tails for 260 to 269, block 266 gets the votes stored at index 5, those about 265. At i
    // = 0 there are none to add: the previous derivation's finish() already used them.
    if (i > 0) b.votes = tails[i - 1].votes;

    // The tail names exactly the stake changes these transactions make.
    const auto named = consensus::StakeChanges::of_block(b);
    // Compared before any state changes. A difference means the transactions supplied and the
    // proven tail contradict each other, which says nothing about the chain's rules, hence
    // Mismatch and not RuleBroken. An omitted transaction at 103 ends here.
    if (named.unstaked != t.stake_changes.unstaked || named.staked != t.stake_changes.staked ||
        named.registry_txids != t.stake_changes.registry_txids)
      return Broken{Derivation::Kind::Mismatch,
                    at_block("the stake transactions of block ", m, " don't match its stake changes")};

    std::vector<FfgBurn> burns;
    // Copied before enter() moves ffg_ on, because the reward below is worked out from the
    // finality state at the parent.
    FfgState before = ffg_;
    if (i == 0) {
      // The period's first block was entered by the previous derivation;
      // only its attestations are left.
      if (!b.attestations.empty()) {
        const Through view(view_, m - 1);
        const auto source = consensus::MemoryCommitteeSource::for_height(ffg_, p_, m, view);
        for (const auto& a : b.attestations)
          if (auto r = consensus::ffg_state::apply_attestation(ffg_, p_, m, a, view, source, true); !r)
            return finality(m, r.error());
      }
    } else {
      if (auto r = enter(m, b, tails[i - 1], nullptr); r) return r;
      if (voters_.snapshot) {
        consensus::StateRegistry reg(registry_);
        consensus::deleg::count_duties(reg, voters_, tails[i - 1].draw_seed, b.votes);
      }
    }
    burns = std::move(entered_burns_);

    // The tail already tells whether the child's votes cancel this block. If so its transactions
    // and mint are left out from the start, so created_ after it equals created_ before it. Its
    // finality step still runs, and the next enter() takes that back using last_diff_ and
    // last_burns_.
    if (!t.cancelled) {
      if (auto r = transactions(m, b.transactions); r) return r;
      // The first block's reward needs its parent's seed, votes and finality state, which belong
      // to the previous period. That derivation worked it out and passed it on as carried.
      uint64_t mint = carried_;
      if (i > 0) {
        auto reward = consensus::validate::reward_at(m, tails[i - 1].draw_seed, created_, voters_, b.votes, 0,
                                                     before, p_);
        if (!reward) return Broken{Derivation::Kind::RuleBroken, "the minted total overflows"};
        mint = reward->creates;
      }
      if (__builtin_add_overflow(created_, mint, &created_))
        return Broken{Derivation::Kind::RuleBroken, "the minted total overflows"};
    }

    // burns already holds those found on entry, and enter() has removed their stakes. finish_block
    // adds its own behind them, so only the new ones go to burn(). With one from entry and two
    // added, indices 1 and 2 are burned here.
    const std::size_t entered = burns.size();
    auto diff = consensus::ffg_state::finish_block(ffg_, p_, m, b, burns, true);
    if (!diff) return finality(m, diff.error());
    for (std::size_t k = entered; k < burns.size(); ++k) burn(burns[k]);
    // A stake whose finality key is burned votes no more.
    if (!ffg_.banned.empty())
      for (const auto& v : t.votes)
        if (const StakeEntry* e = consensus::vote::find_stake(voters_, v.voter);
            e && ffg_.banned.contains(e->finality_key))
          return Broken{Derivation::Kind::RuleBroken,
                        at_block("block ", m + 1, " carries a vote by a burned stake")};
    // Kept for the next enter(), which needs both if this block turns out to be cancelled.
    last_diff_ = std::move(*diff);
    last_burns_ = std::move(burns);
    return std::nullopt;
  }

  // The new period's first block at h: its entry into the chain, the
  // registry's step and the lists its summary commits to.
  std::optional<Broken> finish(std::span<const PeriodTail> tails, uint64_t h, const Hash32& expected,
                               Derivation& out) {
    const PeriodTail& last = tails.back();
    // Block h takes part here with its votes alone. Its transactions, attestations and evidence
    // wait for block() in the next derivation.
    Block b;
    b.votes = last.votes;
    const FfgState before = ffg_;
    std::optional<FfgState> period_copy;
    if (auto r = enter(h, b, last, &period_copy); r) return r;
    // enter() may leave period_copy unset; the state after entry then stands in. The summary's
    // finality root and the stored ffg both come from this one copy, so they agree.
    if (!period_copy) period_copy = ffg_;
    consensus::StateRegistry reg(registry_);
    if (voters_.snapshot) consensus::deleg::count_duties(reg, voters_, last.draw_seed, b.votes);
    // Runs after the duties of the last block are counted, and before the stakes are annotated and
    // the registry root is taken, since both read the registry it changes.
    if (h % p_.voting_start_floor == 0)
      if (auto r = consensus::deleg::epoch_step(reg, stakes_.entries, h, created_, p_); !r)
        return Broken{Derivation::Kind::RuleBroken,
                      at_block("the epoch boundary at ", h, " fails: ") + r.error().text()};

    // Annotated copies go into the lists; stakes_ stays as it is, because the new state stores the
    // entries without annotations.
    std::vector<StakeEntry> annotated;
    annotated.reserve(stakes_.entries.size());
    for (const StakeEntry& e : stakes_.entries) annotated.push_back(consensus::deleg::annotate_stake(reg, e));
    // Built for the period after this one: with periods of 10 blocks and h = 110, the height
    // passed is 120.
    const StakeSet voting = consensus::stake::build_voting_set(annotated, h + p_.stake_period, p_);
    // Unset means no voter snapshot is taken at h, and period_lists then gets a null pointer. An
    // empty set means one is taken with nobody marked absent, so the two must not be merged.
    std::optional<std::set<OutPoint>> absent;
    if (consensus::stake_root::takes_voter_snapshot(h, p_)) {
      absent.emplace();
      if (voting.snapshot && voters_.snapshot) {
        consensus::VoteCounters counters;
        // Votes are tallied with the draw seed of the tail that holds them, the block they are
        // about, not the block that carries them.
        for (auto it = tails.rbegin(); it != tails.rend(); ++it)
          consensus::vote::tally_votes(counters, voters_, it->draw_seed, it->votes);
        *absent = consensus::vote::absent_voters(counters, voting, p_);
      }
    }
    auto lists =
        consensus::stake_root::period_lists(std::move(annotated), voting, absent ? &*absent : nullptr);
    const auto [registry_root, registry_count] =
        consensus::delegation::registry_root(consensus::delegation::registry_summary(registry_));
    // created_ covers the blocks up to h - 1 here; the mint of h is not part of the summary.
    const consensus::RegistryPart part{registry_root, period_copy->root(), created_, registry_count};
    const auto summary =
        consensus::stake_root::summary_after_block(lists.top, lists.rest, lists.active ? 1 : 0, part);
    if (!summary) return Broken{Derivation::Kind::RuleBroken, "stake amounts overflow"};
    // Set before the root is compared, so a caller told RootDiffers still gets the summary that
    // was reached.
    out.summary = *summary;
    if (consensus::stake_root::stake_root(*summary) != expected) {
      // Not a Broken: the outcome is written straight into out and the empty return leaves it
      // alone.
      out.kind = Derivation::Kind::RootDiffers;
      return std::nullopt;
    }
    // What the block at h mints, for the next derivation: its votes are
    // known now, its parent's finality state only here.
    auto reward =
        consensus::validate::reward_at(h, last.draw_seed, created_, voters_, b.votes, 0, before, p_);
    if (!reward) return Broken{Derivation::Kind::RuleBroken, "the minted total overflows"};

    // The moves below empty the Period, so nothing may be called on it afterwards.
    PeriodState& s = out.state;
    s.summary = *summary;
    s.stakes = std::move(stakes_.entries);
    s.voters = lists.top;
    if (absent)
      for (const StakeEntry& e : voting.entries)
        if (absent->contains(e.outpoint)) s.sit_out.push_back(e.outpoint);
    s.delegation = std::move(registry_);
    // At h = 110, minted holds the total up to 109 and carried the mint of 110. The next
    // derivation adds the second to the first at i = 0, unless 110 is cancelled.
    s.minted = created_;
    s.carried = reward->creates;
    s.ffg = std::move(*period_copy);
    out.weights = weights_;
    out.kind = Derivation::Kind::Derived;
    return std::nullopt;
  }

 private:
  static Broken finality(uint64_t h, const consensus::BlockRuleError& e) {
    return Broken{Derivation::Kind::RuleBroken,
                  at_block("block ", h, " breaks finality's rules: ") + e.text()};
  }

  // The first half of the finality step at m, taking back the parent when
  // its child's votes cancel it; the stakes that burns leave.
  std::optional<Broken> enter(uint64_t m, const Block& b, const PeriodTail& parent,
                              std::optional<FfgState>* period_copy) {
    const Through view(view_, m - 1);
    const consensus::ffg_state::CancelledParent cp{last_diff_, last_burns_};
    auto burns = consensus::ffg_state::enter_block(ffg_, p_, m, b, view, parent.cancelled ? &cp : nullptr,
                                                   true, {}, period_copy);
    if (!burns) return finality(m, burns.error());
    // Burned stakes go at once, so the transactions of m already run against the stakes and
    // weights that remain.
    for (const FfgBurn& x : *burns) burn(x);
    entered_burns_ = std::move(*burns);
    return std::nullopt;
  }

  // A burned stake leaves with its weight: the node reads the weights of
  // the stakes and pending delegations left at each block.
  void burn(const FfgBurn& x) {
    // Read before anything is removed, because the weight to take away depends on the delegation
    // it was added with. If the stake is already gone, erase() returns nothing and the weights
    // stay untouched, so no weight is subtracted twice.
    const auto pending = registry_.find_pending(x.outpoint);
    if (const auto e = erase(x.outpoint))
      weights_.apply_pending({e->amount, e->voting_key}, pending.value_or(consensus::PendingDelegation{}),
                             DelegationWeights::Direction::Remove);
    if (pending) registry_.set_pending(x.outpoint, std::nullopt);
  }

  // The entries are kept sorted by outpoint, which this binary search and insert() both depend on.
  // An outpoint that isn't a stake gives an empty result and changes nothing.
  std::optional<StakeEntry> erase(const OutPoint& op) {
    auto& v = stakes_.entries;
    auto it = std::lower_bound(v.begin(), v.end(), op,
                               [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
    if (it == v.end() || it->outpoint != op) return std::nullopt;
    StakeEntry e = std::move(*it);
    v.erase(it);
    return e;
  }

  bool insert(StakeEntry e) {
    auto& v = stakes_.entries;
    auto it = std::lower_bound(v.begin(), v.end(), e.outpoint,
                               [](const StakeEntry& a, const OutPoint& o) { return a.outpoint < o; });
    // False for an outpoint already present, which the caller reports as a broken rule. Repeating
    // block 103's stake transaction in block 107 gives the same txid and index, and fails here.
    if (it != v.end() && it->outpoint == e.outpoint) return false;
    v.insert(it, std::move(e));
    return true;
  }

  // The rules a stake transaction answers to that need no coin but its
  // stakes: an unstake against the stakes it spends (signatures, waits,
  // its outputs and fee), a new stake's amount and deposit signature.
  std::optional<Broken> against_rules(uint64_t m, const Transaction& t) const {
    const bool out = unstakes(t);
    const std::string spends = at_block("block ", m, " spends stakes against the rules: ");
    const std::string creates = at_block("block ", m, " creates a stake that breaks the rules");
    // The input check expects coins, so each spent stake is turned back into the coin it came
    // from, with its amount, lock and creation height.
    consensus::CoinView coins;
    if (out)
      for (const auto& in : t.inputs) {
        const StakeEntry* e = consensus::vote::find_stake(stakes_, in.prev);
        if (!e)
          return Broken{Derivation::Kind::RuleBroken,
                        at_block("block ", m, " spends a stake that doesn't exist")};
        const consensus::OutputKind::Stake kind{e->voting_key, e->reward_lock, e->finality_key,
                                                e->deposit_signature};
        coins.insert_or_assign(
            in.prev,
            consensus::Coin{{e->amount, e->lock_id, consensus::OutputKind{kind}}, e->created_height, false});
      }
    if (auto r = consensus::validate::check_tx_sanity(t); !r)
      return Broken{Derivation::Kind::RuleBroken, out ? spends + r.error().text() : creates};
    if (out) {
      if (auto r = consensus::validate::check_tx_inputs(t, coins, m, p_); !r)
        return Broken{Derivation::Kind::RuleBroken, spends + r.error().text()};
      return std::nullopt;
    }
    for (const auto& o : t.outputs) {
      const auto* s = o.kind.get<OutputKind::Stake>();
      if (!s) continue;
      // The signed message covers the finality key, the lock, the reward lock and the amount, so a
      // deposit signature can't be reused with any of them changed.
      const Hash32 hash = consensus::ffg_signing_hash(
          p_, "deposit", consensus::tx::deposit_message(s->finality_key, o.lock, s->reward_lock, o.amount));
      // The amount is compared first, which spares the costly signature check for a stake that is
      // too small.
      if (o.amount < p_.min_stake || !consensus::ffg::verify_bls(s->finality_key, hash, s->deposit_signature))
        return Broken{Derivation::Kind::RuleBroken, creates};
    }
    return std::nullopt;
  }

  // The block's stake transactions in order, as block connection applies
  // them: an unstake frees its stakes' weight and pending delegations, a new
  // stake weighs for its own key, records go through the registry's rules.
  std::optional<Broken> transactions(uint64_t m, std::span<const Transaction> txs) {
    // The record rules look stakes up at the parent position.
    std::optional<StakeSet> at_parent;
    // The copy is made before any transaction of this block is applied: a record doesn't find a
    // stake created earlier in the same block, yet still finds one unstaked there. The registry
    // and weights it is checked against do move with each transaction. Copying is skipped when no
    // transaction has extensions, so the use of at_parent below relies on records coming only from
    // those.
    if (std::any_of(txs.begin(), txs.end(), [](const Transaction& t) { return !t.extensions.empty(); }))
      at_parent = stakes_;
    consensus::StateRegistry reg(registry_);
    const consensus::RecordCheckContext ctx = consensus::record_context(p_, m, voters_);
    for (const Transaction& t : txs) {
      const consensus::Txid id = consensus::tx::txid(t);
      // Checked before this transaction changes anything but after the earlier ones have, so it is
      // judged against the stakes they left.
      if (auto broken = against_rules(m, t)) return broken;
      if (unstakes(t))
        for (const auto& in : t.inputs) {
          const StakeEntry* e = consensus::vote::find_stake(stakes_, in.prev);
          if (!e)
            return Broken{Derivation::Kind::RuleBroken,
                          at_block("block ", m, " spends a stake that doesn't exist")};
          // The pending delegation has to be read before it is cleared, or the weight would be
          // taken from the wrong key.
          const auto pending = reg.pending_entry(in.prev);
          weights_.apply_pending({e->amount, e->voting_key}, pending.value_or(consensus::PendingDelegation{}),
                                 DelegationWeights::Direction::Remove);
          if (pending) reg.set_pending(in.prev, std::nullopt);
        }
      for (const auto& o : t.outputs)
        if (const auto* s = o.kind.get<OutputKind::Stake>())
          weights_.add_new_stake({o.amount, s->voting_key});
      auto records = consensus::delegation::decode_record(t);
      if (!records)
        return Broken{Derivation::Kind::RuleBroken,
                      at_block("block ", m, " carries a malformed record: ") + records.error().text()};
      if (!records->empty()) {
        const StakesAt lookup(*at_parent);
        if (auto r = consensus::delegation::check_tx_records(reg, *records, t.inputs.at(0).prev, lookup,
                                                             weights_, ctx);
            !r)
          return Broken{Derivation::Kind::RuleBroken,
                        at_block("block ", m, " carries a record against the rules: ") + r.error().text()};
      }
      // Runs for every input, also those of transactions that aren't unstakes; an input that is no
      // stake is passed over by erase().
      for (const auto& in : t.inputs) erase(in.prev);
      for (uint32_t k = 0; k < t.outputs.size(); ++k)
        if (const auto* s = t.outputs[k].kind.get<OutputKind::Stake>())
          if (!insert(consensus::stake::entry_of({id, k}, t.outputs[k], *s, m)))
            return Broken{Derivation::Kind::RuleBroken,
                          at_block("block ", m, " creates a stake that already exists")};
    }
    return std::nullopt;
  }

  const Params& p_;
  const StakeSet& voters_;
  const consensus::FfgChainView& view_;
  StakeSet stakes_;
  FfgState ffg_;
  DelegationState registry_;
  // Kept equal to the weights of stakes_ with their pending delegations, so each change to either
  // needs the matching change here.
  DelegationWeights weights_;
  // The total minted before the block being worked on.
  uint64_t created_ = 0;
  uint64_t carried_ = 0;
  FfgDiff last_diff_;
  std::vector<FfgBurn> last_burns_;
  // Handed from enter() to block(), and empty for the period's first block, which isn't entered
  // here.
  std::vector<FfgBurn> entered_burns_;
};

}  // namespace

Derivation derive_period(const PeriodState& previous, std::span<const PeriodTail> tails, const StakeTxs& txs,
                         const consensus::StakeSet& voters, uint64_t h, const Hash32& expected_root,
                         const consensus::FfgChainView& view, const Params& params) {
  // The kind starts as RuleBroken, so an empty list of tails is reported as that with its own
  // text.
  Derivation out;
  if (tails.empty()) {
    out.text = "a period without blocks";
    return out;
  }
  Period period(previous, voters, view, params);
  // A named empty list lets the conditional below bind a reference instead of copying each block's
  // transactions.
  static const std::vector<Transaction> kNone;
  for (std::size_t i = 0; i < tails.size(); ++i) {
    // A height without an entry counts as a block with no stake transactions. If its tail names
    // changes, block() reports the mismatch.
    const auto it = txs.find(tails[i].height);
    const auto& list = it == txs.end() ? kNone : it->second;
    if (auto broken = period.block(tails, i, list)) {
      out.kind = broken->kind;
      out.text = std::move(broken->text);
      return out;
    }
  }
  if (auto broken = period.finish(tails, h, expected_root, out)) {
    out.kind = broken->kind;
    out.text = std::move(broken->text);
  }
  return out;
}

}  // namespace tallwick::light
