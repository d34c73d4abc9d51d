/*
 * Assembles an unground block on the chain's tip, or says why none can be offered. Time and votes
 * are settled together, because the number of voters drawn depends on the block's time. They
 * decide whether transactions are carried; the fees left then feed the reward, and the reward the
 * coinbase. Header roots come last, since they are computed from the filled block.
 */
#include "components/node/templates/template.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/stake.h"
#include "components/node/pools/tip_checks.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/miner.h"

namespace tallwick::node::chain {

using consensus::Block;
using consensus::Transaction;
using consensus::TxOutput;
using Kind = TemplateError::Kind;

namespace {

// An algorithm without a name is shown by its number, so 9 gives "unsupported proof-of-work
// algorithm 9".
std::string algo_text(uint8_t algo) {
  const std::string_view name = consensus::algo_name(static_cast<consensus::Algo>(algo));
  return name.empty() ? std::to_string(algo) : std::string(name);
}

// False means the sum overflowed and out holds the wrapped value, which must not be used.
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::string TemplateError::text() const {
  switch (kind) {
    case Kind::HeightTooLarge:
      return "block height no longer fits the coinbase height tag";
    case Kind::RewardOverflow:
      return "reward total overflows";
    case Kind::WaitingForVotes:
      return "waiting for stake votes on the latest block (" + std::to_string(found) + " of " +
             std::to_string(needed) + " so far)";
    case Kind::ChainFailure:
      return chain_text;
    case Kind::AlgorithmCapped:
      return "algorithm " + algo_text(algo) +
             " has 40 of the last 100 blocks while the cap is in force; wait, or mine another";
    case Kind::UnsupportedAlgorithm:
      return "unsupported proof-of-work algorithm " + algo_text(algo);
  }
  // Reached only if kind holds a value outside the enumerators; without a default label, compilers
  // can warn about an unhandled kind.
  return {};
}

// Gives the zero hash when the tip has no index entry.
Hash32 tip_filter_header(const Chain& chain) {
  const IndexEntry* e = chain.index_entry(chain.tip());
  return e ? e->header.filter_root : Hash32{};
}

Result<Block, TemplateError> build_block_template(Chain& chain, const Mempool& mempool,
                                                  const Hash32& payout_lock, uint64_t now,
                                                  std::span<const consensus::Vote> candidates, uint8_t algo,
                                                  const TemplateBundle& bundle) {
  const consensus::Params& p = chain.params();
  const uint64_t h = chain.active().size();
  auto tip_r = tip_view(chain);
  if (!tip_r) return fail(TemplateError::chain(tip_r.error()));
  const TipView& tip = *tip_r;

  auto bits = consensus::pow::required_bits(algo, *tip.context.history, p);
  if (!bits) return fail(TemplateError::with_algo(Kind::UnsupportedAlgorithm, algo));

  // Stays zero for the other algorithms; the store refuses a RandomX block whose extra is not the
  // chain's seed.
  Hash32 extra{};
  if (algo == static_cast<uint8_t>(consensus::Algo::RandomX)) extra = tip.context.chain_seed;

  // The block's time must be past the median, so a clock at or behind it is raised to the median
  // plus one.
  const uint64_t mtp = consensus::validate::median_time_past(tip.context.times).value_or(0);
  const uint64_t t0 = std::max(now, saturating::add<uint64_t>(mtp, 1));

  auto voters = next_block_voters(chain);
  if (!voters) return fail(TemplateError::chain(voters.error()));
  const bool voting = voters->snapshot;  // the flag of the set that votes on the tip
  const uint64_t tip_time = tip.header.time;
  const auto& banned = tip.ffg->state.banned;

  const bool capped = consensus::merged::algo_cap_exceeded(algo, *tip.context.history);
  // lift is the first second at which a capped algorithm may be used again, and last_early the
  // second before it. With a 600 s window these are tip + 600 and tip + 599. A saturated lift is
  // kept as it is.
  const uint64_t lift = saturating::add<uint64_t>(tip_time, p.cap_window_secs);
  const uint64_t last_early = lift == std::numeric_limits<uint64_t>::max() ? lift : lift - 1;
  // Dating the block back is possible only if last_early is still past the median; a capped
  // algorithm needs a time at or after lift instead.
  const bool early = !capped && saturating::add<uint64_t>(mtp, 1) <= last_early;
  // The tip's time can be ahead of t0, where the unsigned subtraction would wrap.
  const uint64_t elapsed = t0 > tip_time ? t0 - tip_time : 0;

  uint64_t time = t0;
  miner::PickedVotes picked;
  if (!voting) {
    if (early && elapsed <= p.vote_wait_cap_secs) time = std::min(t0, last_early);
  } else {
    // Votes must be picked again for each time tried, as the draw size follows from it.
    auto pick = [&](uint64_t at) {
      return miner::pick_template_votes(tip_time, *voters, p, tip.draw_seed, banned, candidates, tip.id, at);
    };
    const miner::PickedVotes a = pick(t0);
    std::optional<miner::PickedVotes> b;
    // The earlier time is preferred if it still carries enough votes: with a clock 700 s after the
    // tip, a 600 s window and three votes drawn there, the block is dated tip + 599. With fewer
    // votes b is dropped and the pick at t0 decides.
    if (early && last_early < t0) {
      b = pick(last_early);
      if (b->votes.size() < kTemplateVotesNeeded) b.reset();
    }
    if (b) {
      picked = std::move(*b);
      time = last_early;
    } else if (a.votes.size() >= kTemplateVotesNeeded || elapsed >= p.vote_wait_cap_secs) {
      picked = a;
    } else {
      return fail(TemplateError::waiting(a.votes.size(), kTemplateVotesNeeded));
    }
  }
  // A cancelling block takes no mempool transactions and no evidence, so chosen stays empty and
  // its fees zero.
  const bool cancels = picked.rejecting >= consensus::kVotesToCancel;

  BlockSelection chosen;
  if (!cancels) {
    uint64_t bundle_bytes = 0;
    for (const auto& a : bundle.attestations)
      bundle_bytes = saturating::add<uint64_t>(bundle_bytes, common::codec::to_bytes(a).size());
    for (const auto& e : bundle.evidence)
      bundle_bytes = saturating::add<uint64_t>(bundle_bytes, common::codec::to_bytes(e).size());
    // Each attestation counts as one signature and each piece of evidence as its proofs plus two,
    // so three proofs cost five.
    uint64_t signatures = bundle.attestations.size();
    for (const auto& e : bundle.evidence)
      signatures = saturating::add<uint64_t>(signatures, e.proofs.size() + 2);
    // A bundle larger than the limit leaves a budget of zero instead of wrapping; one of 6,000
    // bytes leaves 990,000.
    const uint64_t byte_budget = kTemplateTxBytes > bundle_bytes ? kTemplateTxBytes - bundle_bytes : 0;
    const uint64_t sig_budget = p.max_block_signatures > signatures ? p.max_block_signatures - signatures : 0;
    chosen = mempool.select_for_block(byte_budget, sig_budget);
  }

  // Needs the final votes and time, and must come before the reward, because the fees of dropped
  // transactions come off the total: 16,000 less a dropped 5,000 leaves 11,000.
  auto rejected = check_delegation_records(chain, NextBlock{picked.votes, time}, chosen.transactions);
  if (!rejected) return fail(TemplateError::chain(rejected.error()));
  if (!rejected->empty()) {
    std::erase_if(chosen.transactions,
                  [&](const Transaction& t) { return rejected->contains(consensus::tx::txid(t)); });
    for (const consensus::Txid& id : *rejected) {
      const uint64_t fee = mempool.fee_of(id).value_or(0);
      // Keeps the unsigned subtraction below from wrapping.
      if (fee > chosen.fees) return fail(TemplateError::of(Kind::RewardOverflow));
      chosen.fees -= fee;
    }
  }

  auto reward = reward_on_tip(chain, picked.votes, chosen.fees,
                              chosen.transactions.empty() ? std::optional<uint64_t>(time) : std::nullopt);
  if (!reward) {
    // An overflow found by the block rules gets its own kind; other errors are passed on as the
    // chain's text.
    const auto* rule = reward.error().source();
    if (rule && rule->kind == consensus::BlockRuleError::Kind::RewardOverflow)
      return fail(TemplateError::of(Kind::RewardOverflow));
    return fail(TemplateError::chain(reward.error()));
  }
  const consensus::subsidy::FundSplit split = consensus::subsidy::split_funds(reward->total);
  uint64_t cut = 0, dev = 0, lp = 0;
  // The cut is per voter and is added to both funds: a cut of 10 with five voters adds 50 to each.
  if (__builtin_mul_overflow(reward->voters.slot_fund_cut,
                             static_cast<uint64_t>(reward->voters.voters.size()), &cut) ||
      !add(split.dev_fund, cut, dev) || !add(cut, split.lp_fund, lp))
    return fail(TemplateError::of(Kind::RewardOverflow));

  // lock_time has 32 bits, so a larger height would be truncated by the cast.
  if (h > std::numeric_limits<uint32_t>::max()) return fail(TemplateError::of(Kind::HeightTooLarge));
  Transaction coinbase;
  coinbase.version = 2;
  coinbase.lock_time = static_cast<uint32_t>(h);
  // Output order is dev fund, liquidity pool, voters, finder. The fund outputs are written even
  // when zero, the finder's only when something is left.
  coinbase.outputs.push_back(TxOutput{dev, p.dev_fund_lock_id, {}});
  coinbase.outputs.push_back(TxOutput{lp, p.lp_fund_lock_id, {}});
  for (const consensus::StakingPayout& w : consensus::reward::split_by_commission(reward->voters))
    coinbase.outputs.push_back(TxOutput{w.amount, w.lock_id, {}});
  if (split.rest > 0) coinbase.outputs.push_back(TxOutput{split.rest, payout_lock, {}});

  // Checked once the time is settled: with a 600 s window, tip + 599 is refused and tip + 600
  // passes.
  if (capped && time < lift) return fail(TemplateError::with_algo(Kind::AlgorithmCapped, algo));

  Block b;
  b.header.version = chain.template_version(h);
  b.header.prev_id = tip.id;
  b.header.time = time;
  b.header.bits = *bits;
  b.header.algo = static_cast<consensus::Algo>(algo);
  b.header.extra = extra;
  b.proof = consensus::PowProof::native();
  b.transactions.reserve(chosen.transactions.size() + 1);
  b.transactions.push_back(std::move(coinbase));
  for (Transaction& t : chosen.transactions) b.transactions.push_back(std::move(t));
  // Moved only now, since the record check and the reward read the votes above.
  b.votes = std::move(picked.votes);
  b.attestations = bundle.attestations;
  // Attestations stay in a cancelling block, evidence does not.
  if (!cancels) b.evidence = bundle.evidence;
  b.header.merkle_root = consensus::block::merkle_root(b);
  b.header.filter_root = consensus::filter::filter_header(b, tip.header.filter_root);
  // Tries the block on the tip before offering it, so a refusal reaches the caller as
  // ChainFailure. The stake root is not filled in yet at this point.
  if (auto fx = try_on_tip(chain, b, now); !fx) return fail(TemplateError::chain(fx.error()));
  auto root = stake_root_for_block(chain, b);
  if (!root) return fail(TemplateError::chain(root.error()));
  b.header.stake_root = *root;
  return b;
}

}  // namespace tallwick::node::chain
