// Header ids and the two merged-mining checks at their worst sizes: a
// 100 kB parent coinbase with full branches, and a Monero proof in a tree of
// 256 chains over a block of a million transactions.
#include <benchmark/benchmark.h>

#include <limits>

#include "components/common/hash.h"
#include "components/consensus/model/auxpow.h"
#include "components/consensus/model/auxpow_testing.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;

namespace {

// Builds merged-mining proofs that pass their checks, then times checking them, decoding them and
// computing a block id. Both builders start from kHeader as a leaf in a tree of chains and write
// that tree's root into the parent's coinbase or miner transaction. The header and the chain id or
// tag given to check must therefore be the ones used in building. Each check benchmark tries its
// proof once before the loop and stops with an error if it is refused, since a refusal would time
// a different path.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

using consensus::testing::sha_pair;

const Hash32 kHeader = filled(0x5a);

void put_u32(Bytes& out, uint32_t v) { codec::write_u32(out, v); }

AuxPowProof big_aux_proof() {
  AuxPowProof p;
  p.chain_branch.assign(30, filled(0x80));
  uint32_t nonce = 3;
  p.chain_index = auxpow::slot(nonce, auxpow::kChainId, 30);
  Hash32 y = kHeader;
  // Bit i of chain_index tells on which side the running hash stands at level i; when it is set,
  // the branch hash goes on the left. An index of 5 (binary 101) puts the branch on the left at
  // levels 0 and 2 and on the right elsewhere.
  for (std::size_t i = 0; i < 30; ++i)
    y = (p.chain_index >> i) & 1 ? sha_pair(p.chain_branch[i], y) : sha_pair(y, p.chain_branch[i]);
  // The commitment sits at the end of a long script, so both searches run its length.
  Bytes script(98'000, 0x01);
  script.insert(script.end(), {0xfa, 0xbe, 0x6d, 0x6d});
  script.insert(script.end(), y.rbegin(), y.rend());
  put_u32(script, 1u << 30);
  put_u32(script, nonce);
  Bytes& tx = p.coinbase;
  put_u32(tx, 1);
  tx.push_back(1);
  tx.insert(tx.end(), 32, 0);
  put_u32(tx, 0xffffffff);
  // 0xfe announces a four-byte length. The script is 98,000 + 4 + 32 + 4 + 4 = 98,044 bytes,
  // beyond the 65,535 that a two-byte length can hold.
  tx.push_back(0xfe);
  put_u32(tx, static_cast<uint32_t>(script.size()));
  tx.insert(tx.end(), script.begin(), script.end());
  put_u32(tx, 0xffffffff);
  tx.push_back(0);
  put_u32(tx, 0);
  p.coinbase_branch.assign(32, filled(0x71));
  // The coinbase must be complete here, as its hash starts the climb to the parent's merkle root.
  // The branch hash is on the right at each level, which places the coinbase leftmost. The root
  // lands at offset 36, after the 4-byte version and the 32-byte previous hash.
  Hash32 x = common::hash::sha256d(p.coinbase);
  for (const auto& b : p.coinbase_branch) x = sha_pair(x, b);
  std::copy(x.begin(), x.end(), p.parent_header.begin() + 36);
  return p;
}

void BM_AuxPowCheck(benchmark::State& state) {
  AuxPowProof p = big_aux_proof();
  if (!auxpow::check(p, kHeader, auxpow::kChainId, 0, std::numeric_limits<uint256_t>::max())) {
    state.SkipWithError("proof does not check");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        auxpow::check(p, kHeader, auxpow::kChainId, 0, std::numeric_limits<uint256_t>::max()));
}
BENCHMARK(BM_AuxPowCheck);

void BM_AuxPowDecode(benchmark::State& state) {
  Bytes enc = codec::to_bytes(PowProof::aux_pow(big_aux_proof()));
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode_all(enc, PowProof::decode));
}
BENCHMARK(BM_AuxPowDecode);

MoneroProof big_monero_proof() {
  using namespace consensus::testing;
  const Hash32 tag = filled(0x11);
  const uint32_t chains = 256, nonce = 5;
  // The slot follows from tag, nonce and chain count, so BM_MoneroCheck has to pass the same 0x11
  // tag.
  uint32_t slot = monero_mm::aux_slot(tag, nonce, chains);
  std::vector<Hash32> leaves(chains, filled(0x60));
  leaves[slot] = kHeader;
  MoneroProof p;
  p.monero_header.assign(76, 0x10);
  Bytes extra = pubkey_field();
  // The root is taken after kHeader has replaced its filler leaf; aux_branch below comes from the
  // same leaves and would not lead to this root if they changed in between.
  append(extra, tag_field(reference_root(leaves), pack_tag(chains, nonce, minimal_bits(chains))));
  p.miner_tx = miner_tx_with_extra(extra);
  // 1,048,576 is 2^20, hence the 20 hashes in tx_branch.
  p.tx_count = 1'048'576;
  p.tx_branch.assign(20, filled(0x99));
  p.aux_slot = slot;
  p.aux_count = chains;
  p.aux_branch = reference_branch(leaves, slot);
  return p;
}

void BM_MoneroCheck(benchmark::State& state) {
  MoneroProof p = big_monero_proof();
  const Hash32 tag = filled(0x11);
  if (!monero_mm::check(p, kHeader, tag)) {
    state.SkipWithError("proof does not check");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(monero_mm::check(p, kHeader, tag));
}
BENCHMARK(BM_MoneroCheck);

void BM_BlockIdFormat5(benchmark::State& state) {
  HeaderWithProof e;
  e.header.version = 0x105;
  e.proof = PowProof::monero(big_monero_proof());
  Bytes enc;
  e.encode(enc);
  for (auto _ : state) {
    // Decoding is inside the loop, so the time covers decode and id together.
    auto d = codec::decode_all(enc, HeaderWithProof::decode);
    benchmark::DoNotOptimize(block::block_id_of_entry(*d));
  }
}
BENCHMARK(BM_BlockIdFormat5);

}  // namespace
