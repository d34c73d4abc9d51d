// A real merged-mining parent for the tests: a legacy SHA-256d or Scrypt
// coinbase that commits to a work id, the parent header over it ground to
// the target, and the proof in the form pools submit it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/uint256.h"
#include "components/consensus/model/auxpow.h"
#include "components/consensus/model/auxpow_testing.h"
#include "components/consensus/pow/pow.h"
#include "components/pow-algos/randomx.h"
#include "components/pow-algos/scrypt_pow.h"

namespace tallwick::node::testing {

// The proof of `work_id` alone in its chain tree (no chain branch), the
// coinbase at index 0 of a one-transaction parent block.
inline consensus::AuxPowProof parent_proof(const Hash32& work_id, uint8_t algo, const uint256_t& target) {
  consensus::AuxPowProof p;
  // A height push, the marker, the id last byte first, a tree of one
  // chain and its nonce 0.
  Bytes script(8 + 32 + 8, 0);
  const uint8_t head[8] = {0x03, 0x01, 0x02, 0x03, 0xfa, 0xbe, 0x6d, 0x6d};
  std::copy(head, head + 8, script.begin());
  std::reverse_copy(work_id.begin(), work_id.end(), script.begin() + 8);
  script[40] = 1;
  p.coinbase = consensus::testing::legacy_coinbase(script);
  const Hash32 root = common::hash::sha256d(p.coinbase);
  p.parent_header.fill(0);
  p.parent_header[0] = 2;
  std::copy(root.begin(), root.end(), p.parent_header.begin() + 36);
  for (uint32_t n = 0;; ++n) {
    std::copy_n(reinterpret_cast<const uint8_t*>(&n), 4, p.parent_header.begin() + 76);
    const Hash32 h =
        algo == 0 ? common::hash::sha256d(p.parent_header) : pow_algos::scrypt_pow::hash(p.parent_header);
    if (uint256_from_le(h) <= target) break;
  }
  return p;  // the stored form keeps no parent hash
}

// The proof as submitauxblock takes it: coinbase, parent hash, the two
// branches with their indexes, the parent header.
inline Bytes submitted_bytes(const consensus::AuxPowProof& p) {
  Bytes out = p.coinbase;
  const Hash32 parent = common::hash::sha256d(p.parent_header);
  out.insert(out.end(), parent.begin(), parent.end());
  auto branch = [&](const std::vector<Hash32>& b, uint32_t index) {
    consensus::testing::put_compact(out, b.size());
    for (const Hash32& h : b) out.insert(out.end(), h.begin(), h.end());
    common::codec::write_u32(out, index);
  };
  branch(p.coinbase_branch, p.coinbase_index);
  branch(p.chain_branch, p.chain_index);
  out.insert(out.end(), p.parent_header.begin(), p.parent_header.end());
  return out;
}

// Tries nonces until the header's own algorithm's hash meets its bits;
// RandomX headers need `vm`, made for the header's seed. False for KawPow
// or bits without a target.
inline bool grind_any(consensus::BlockHeader& h, const consensus::Params& params,
                      pow_algos::RandomxVm* vm = nullptr) {
  using consensus::Algo;
  if (h.algo == Algo::Sha256d) return static_cast<bool>(consensus::pow::grind_nonce(h, params));
  auto target = consensus::pow::target_for(h.bits, static_cast<uint8_t>(h.algo), params);
  if (!target || h.algo == Algo::KawPow || (h.algo == Algo::RandomX && !vm)) return false;
  for (;; ++h.nonce) {
    const Bytes blob = common::codec::to_bytes(h);
    const Hash32 hash = h.algo == Algo::Scrypt ? pow_algos::scrypt_pow::hash(blob) : vm->hash(blob);
    if (consensus::pow::hash_meets_target(hash, true, *target)) return true;
  }
}

}  // namespace tallwick::node::testing
