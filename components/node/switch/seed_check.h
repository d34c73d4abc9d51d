// What the peer dispatcher learns of a RandomX block with the chain locked,
// so that its proof can be hashed after the lock is released:
// the parent's part of the proof check, and whether the block would make the
// node build a RandomX cache for a seed it does not hold.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "components/consensus/model/block.h"
#include "components/consensus/pow/pow_history.h"
#include "components/node/store/chain.h"

namespace tallwick::node::chain {

// The proof check of a block as its parent hands it over.
struct PreparedRandomxCheck {
  consensus::MergedSeedState merged_seeds;  // in force at the parent
  uint64_t height = 0;                      // of the block
  Hash32 chain_seed{};                      // the chain's seed at that height
  BlockId block_id{};
  bool native = false;  // a native proof, under the chain's seed
};

// For a RandomX block whose parent is indexed, proved natively under the
// chain's seed or by Monero merge mining; none for any other block, or when
// the merged-seed rules refuse its seed.
std::optional<PreparedRandomxCheck> prepare_randomx_check(Chain& chain, const consensus::Block& block);

// A block that passed its header's context checks and names a merged seed
// that is neither the chain's, nor usable already, nor held by the engines:
// checking it builds a new RandomX cache.
struct SeedCheck {
  consensus::MergedSeedState merged_seeds;  // at the parent
  uint64_t height = 0;
  Hash32 chain_seed{};
};

// The cheap check before a new seed's cache is spent on a block; none for
// anything else (an indexed block, an unknown parent, a refused header).
// Takes the proof-of-work engines' lock for the look-up of the seed.
std::optional<SeedCheck> check_new_seed_header(Chain& chain, const consensus::Block& block, uint64_t now);

}  // namespace tallwick::node::chain
