/*
 * Judges a RandomX block against the state at its parent and copies out what a later proof check
 * needs: the merged seeds in force, the block's height and the chain's seed. Both entry points
 * look up the parent, load its context and take the parent's height plus one. One answers for
 * seeds the rules accept, the other only for a merged-mined block whose seed is new to the chain
 * and to the engines.
 */
#include "components/node/switch/seed_check.h"

#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/validate_block.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

namespace {

bool merged_randomx(const consensus::Block& block) {
  return block.header.algo == consensus::Algo::RandomX &&
         block.proof.tag() == consensus::PowProof::Tag::Monero;
}

}  // namespace

std::optional<PreparedRandomxCheck> prepare_randomx_check(Chain& chain, const consensus::Block& block) {
  const bool native =
      block.header.algo == consensus::Algo::RandomX && block.proof.tag() == consensus::PowProof::Tag::Native;
  if (!native && !merged_randomx(block)) return std::nullopt;
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return std::nullopt;
  auto context = parent_context(chain, block.header.prev_id);
  if (!context) return std::nullopt;
  const uint64_t height = parent->height + 1;
  const consensus::MergedSeedState& seeds = context->history->merged_seeds;
  // A native proof hashes under the chain's seed alone; any other is the store's to refuse.
  if (native && block.header.extra != context->chain_seed) return std::nullopt;
  // The chain's own seed passes without the merged-seed rules; any other must be accepted by them
  // at this height.
  if (block.header.extra != context->chain_seed &&
      !consensus::merged::check_merged_seed(seeds, block.header.extra, height))
    return std::nullopt;
  // The seeds are copied, since the context they are read from ends with this call.
  return PreparedRandomxCheck{seeds, height, context->chain_seed, block.id(), native};
}

std::optional<SeedCheck> check_new_seed_header(Chain& chain, const consensus::Block& block, uint64_t now) {
  if (!merged_randomx(block) || chain.knows_block(block.id())) return std::nullopt;
  const IndexEntry* parent = chain.index_entry(block.header.prev_id);
  if (!parent) return std::nullopt;
  auto context = parent_context(chain, block.header.prev_id);
  if (!context) return std::nullopt;
  const Hash32& seed = block.header.extra;
  if (seed == context->chain_seed) return std::nullopt;
  const uint64_t height = parent->height + 1;
  const consensus::MergedSeedState& seeds = context->history->merged_seeds;
  auto verdict = consensus::merged::check_merged_seed(seeds, seed, height);
  // A refused seed and one already known both end here: neither calls for a new cache.
  if (!verdict || verdict->kind == consensus::SeedVerdict::Kind::Known) return std::nullopt;
  // The engines stay locked for this look-up alone; the header check below runs after the lock is
  // released.
  if (chain.pow_engines().engines.with_lock(
          [&](const consensus::PowEngines& e) { return e.has_randomx(seed); }))
    return std::nullopt;
  if (!consensus::validate::check_header_context(block.header, block.header.prev_id,
                                                 context->header_context(), now, chain.params()))
    return std::nullopt;
  return SeedCheck{seeds, height, context->chain_seed};
}

}  // namespace tallwick::node::chain
