/*
 * Gathers what the chain must answer in one locked scope, checks the proof without that lock, then
 * keeps the results only when the proof passes. Seeds are admitted before the check runs, so an
 * allowance is asked before any hashing.
 */
#include "components/node/services/peer_block_proof.h"

#include "components/consensus/pow/merged.h"
#include "components/node/switch/seed_check.h"

namespace tallwick::node {

Result<void, consensus::BlockRuleError> check_peer_block_proof(Node& node, const consensus::Block& block,
                                                               chain::SeedAllowance& allowance,
                                                               chain::SeedAllowance::Clock::time_point now) {
  std::optional<chain::PreparedRandomxCheck> prepared;
  bool new_seed = false;
  chain::SharedPow* pow = nullptr;
  {
    Guarded<chain::Chain>::Lock c(node.chain);
    prepared = chain::prepare_randomx_check(*c, block);
    if (!prepared) return {};
    new_seed = chain::check_new_seed_header(*c, block, node.now()).has_value();
    // Used after the chain lock is released; its engines and records have locks of their own.
    pow = &c->pow_engines();
  }
  chain::NodePowCheck check(*pow, [now] { return now; });
  // The chain's own seed is built for storing the block anyway; no allowance pays for it.
  if (prepared->native) check.admit(prepared->chain_seed);
  if (new_seed) {
    // A refusal returns here, before a cache is built.
    if (!allowance.take(now)) return fail(chain::seed_allowance_used_up());
    check.admit(block.header.extra);
  }
  auto r = consensus::merged::check_proof(block.header, block.proof, prepared->height, prepared->chain_seed,
                                          prepared->merged_seeds, check, node.params());
  // Leaves before the records are kept, so a failed proof adds none.
  if (!r) return fail(std::move(r).error());
  pow->recorded.with_lock(
      [&](std::deque<chain::PowCheckRecord>& kept) { chain::keep_records(kept, check.take_records()); });
  return {};
}

}  // namespace tallwick::node
