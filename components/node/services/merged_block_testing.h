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

inline Hash32 monero_chain_tag(const consensus::Params& p) {
  return common::hash::tagged_hash(common::tags::kMoneroChainV1, p.magic);
}

inline consensus::MoneroProof monero_proof_for(const Hash32& header_hash, const consensus::Params& p) {
  consensus::MoneroProof proof;
  proof.aux_count = 1;
  proof.aux_slot = consensus::monero_mm::aux_slot(monero_chain_tag(p), 0, 1);
  Bytes extra = mt::pubkey_field();
  mt::append(extra, mt::tag_field(header_hash, mt::pack_tag(1, 0, mt::minimal_bits(1))));
  proof.miner_tx = mt::miner_tx_with_extra(extra, 10);
  proof.monero_header =
      hex::decode("1010dcefa2d9067d0cdc8e626d3583166bf37639181f0b0a6b797213bba4a822b72e1cd477dae900000000")
          .value();
  proof.tx_count = 1;
  return proof;
}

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
