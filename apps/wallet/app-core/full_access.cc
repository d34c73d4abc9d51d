/*
 * Answers the core's chain questions from a built-in node, turning the node's results into the
 * core's own records. Direct reads of the chain and the mempool run under the lock guarding each,
 * and results are copied out before it is released. Where a method returns a Result, a node error
 * comes back as text.
 */
#include "apps/wallet/app-core/full_access.h"

#include <fmt/format.h>

#include "components/node/services/tip_services.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::app_core {

namespace {

// Gives the sentence block_template fails with. Only the vote case carries numbers: found 2 and
// needed 3 reads "waiting for votes on the tip (2 of 3)". A chain failure passes on the text it
// already holds.
std::string template_text(const node::chain::TemplateError& e) {
  using K = node::chain::TemplateError::Kind;
  switch (e.kind) {
    case K::HeightTooLarge:
      return "the next block's height is too large";
    case K::RewardOverflow:
      return "the block's rewards overflow";
    case K::WaitingForVotes:
      return fmt::format("waiting for votes on the tip ({} of {})", e.found, e.needed);
    case K::ChainFailure:
      return e.chain_text;
    case K::AlgorithmCapped:
      return "this proof-of-work algorithm made too many of the recent blocks";
    case K::UnsupportedAlgorithm:
      return "this proof-of-work algorithm is not supported here";
  }
  // Reached only for a kind outside the cases above.
  return "the block template could not be made";
}

}  // namespace

// source_ is built from node_, since the parameter has been moved from by then. This relies on
// node_ being declared before source_ and on a non-null pointer.
FullAccess::FullAccess(std::shared_ptr<node::Node> node) : node_(std::move(node)), source_(*node_) {}

void FullAccess::set_peer_snapshot(PeerSnapshot snapshot) {
  peer_snapshot_.with_lock([&](PeerSnapshot& s) { s = std::move(snapshot); });
}

Result<ChainTip, std::string> FullAccess::tip() {
  ChainTip t;
  {
    Guarded<node::chain::Chain>::Lock chain(node_->chain);
    t.id = chain->tip();
    t.height = chain->tip_height();
  }
  Guarded<node::chain::Chain>::Lock chain(node_->chain);
  // Looked up by the id read above, so the time belongs to that block even if the tip has moved
  // since; with no index entry it keeps its default.
  if (const auto* e = chain->index_entry(t.id)) t.time = e->header.time;
  return t;
}

bool FullAccess::knows_block(const consensus::BlockId& id) {
  return node_->chain.with_lock([&](node::chain::Chain& c) { return c.knows_block(id); });
}

uint64_t FullAccess::final_height() { return node::final_height(*node_); }

Result<std::optional<SupplySummary>, std::string> FullAccess::supply_summary() {
  auto s = node::tip_supply_summary(*node_);
  if (!s) return fail(s.error().text());
  SupplySummary out;
  out.issued = s->issued;
  out.staked = s->staked;
  out.voting_stake = s->voting_stake;
  out.liquidity_pool = s->liquidity_pool;
  out.dev_fund = s->dev_fund;
  out.yield_bps = s->yield_bps;
  out.from_chain = true;
  return std::optional<SupplySummary>(out);
}

bool FullAccess::finality_conflict() {
  return node_->chain.with_lock([](node::chain::Chain& c) { return c.conflict().has_value(); });
}

bool FullAccess::finality_gap() { return node::check_finality_gap(*node_); }

ClockLagView FullAccess::clock_lag() {
  const node::ClockLag lag = node_->clock_lag();
  return {lag.lagging, lag.lag};
}

std::vector<PeerLine> FullAccess::peers() {
  // Copies the function out so that it runs after the lock is released, and a slow snapshot does
  // not block set_peer_snapshot.
  auto snapshot = peer_snapshot_.with_lock([](PeerSnapshot& s) { return s; });
  return snapshot ? snapshot() : std::vector<PeerLine>{};
}

uint64_t FullAccess::waiting_transactions() {
  return node_->mempool.with_lock([](node::Mempool& m) { return uint64_t{m.size()}; });
}

std::optional<consensus::Transaction> FullAccess::pending_transaction(const consensus::Txid& txid) {
  // The return type is spelled out because the two returns differ in type; the transaction is
  // copied while the lock still protects the entry.
  return node_->mempool.with_lock([&](node::Mempool& m) -> std::optional<consensus::Transaction> {
    auto it = m.entries().find(txid);
    if (it == m.entries().end()) return std::nullopt;
    return it->second.tx;
  });
}

std::optional<std::string> FullAccess::own_key() {
  if (const auto& id = node_->identity()) return hex::encode(id->static_key.public_key());
  return std::nullopt;
}

Result<consensus::Block, std::string> FullAccess::block_template(const Hash32& payout) {
  auto block = node_->block_template(payout);
  if (!block) return fail(template_text(block.error()));
  return std::move(*block);
}

Result<void, std::string> FullAccess::accept_block(const consensus::Block& block) {
  auto accepted = node_->accept_block(block);
  if (!accepted) return fail(accepted.error().text());
  return {};
}

Result<TipVoterList, std::string> FullAccess::tip_voters() {
  Guarded<node::chain::Chain>::Lock chain(node_->chain);
  auto v = node::chain::tip_voters(*node_, *chain);
  if (!v) return fail(v.error().text());
  TipVoterList out;
  out.tip = v->tip;
  if (v->voters) out.voters = *v->voters;
  return out;
}

bool FullAccess::cast_vote(const consensus::Vote& vote) {
  auto r = node_->cast_vote(vote);
  // A failed call and a successful one yielding false both come out as false.
  return r && *r;
}

bool FullAccess::helper_running() { return node_->service_node_status().has_value(); }

void FullAccess::stop_helper() { node_->stop_service_node(); }

}  // namespace tallwick::app_core
