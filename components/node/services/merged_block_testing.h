// Blocks proved under RandomX, for the tests of the proof checks that run
// before a block is stored: natively under the chain's seed, or by Monero
// merge mining, a Monero block of one miner transaction whose tag commits to
// the header alone.
#pragma once

#include <optional>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::node::testing {

namespace mt = consensus::testing;

using mt::monero_chain_tag;
using mt::monero_proof_for;

// Block 1 on the network's genesis under RandomX with `seed` in its header,
// merge-mined; with `vm`, tried at successive times until its hash meets the
// target (or, with `meets` false, misses it).
inline std::optional<consensus::Block> merged_block_one(const consensus::Params& p, const Hash32& seed,
                                                        pow_algos::RandomxLightVm* vm = nullptr,
                                                        bool meets = true, uint64_t first_step = 60) {
  const uint256_t target = consensus::pow::target_for(p.pow_limit_bits[2], 2, p).value();
  consensus::chain_testing::Chain ours(p);
  for (uint64_t k = 0; k < 64; ++k) {
    consensus::chain_testing::BlockPlan plan;
    plan.time_step = first_step + k;
    consensus::Block b = ours.make_block(plan);
    consensus::BlockHeader& h = b.header;
    h.algo = consensus::Algo::RandomX;
    h.bits = p.pow_limit_bits[2];
    h.nonce = 0;
    h.extra = seed;
    consensus::MoneroProof proof = monero_proof_for(h.hash(), p);
    auto blob = consensus::monero_mm::check(proof, h.hash(), monero_chain_tag(p));
    if (!blob) return std::nullopt;
    if (vm && consensus::pow::hash_meets_target(vm->hash(*blob), true, target) != meets) continue;
    b.proof = consensus::PowProof::monero(std::move(proof));
    return b;
  }
  return std::nullopt;
}

// Block 1 on the network's genesis under RandomX with a native proof under
// the chain's seed (the genesis id), its nonce ground with `vm` (built for
// that seed) until the hash meets the target or, with `meets` false, misses it.
inline std::optional<consensus::Block> native_randomx_block_one(const consensus::Params& p,
                                                                const Hash32& chain_seed,
                                                                pow_algos::RandomxLightVm& vm,
                                                                bool meets = true) {
  const uint256_t target = consensus::pow::target_for(p.pow_limit_bits[2], 2, p).value();
  consensus::chain_testing::Chain ours(p);
  consensus::chain_testing::BlockPlan plan;
  plan.time_step = 60;
  consensus::Block b = ours.make_block(plan);
  consensus::BlockHeader& h = b.header;
  h.algo = consensus::Algo::RandomX;
  h.bits = p.pow_limit_bits[2];
  h.extra = chain_seed;
  b.proof = consensus::PowProof::native();
  for (uint32_t nonce = 0; nonce < 256; ++nonce) {
    h.nonce = nonce;
    if (consensus::pow::hash_meets_target(vm.hash(common::codec::to_bytes(h)), true, target) == meets)
      return b;
  }
  return std::nullopt;
}

}  // namespace tallwick::node::testing
