// Decodes arbitrary bytes as a block, and as a block tail. A decoded block
// must re-encode to the same bytes, agree with its measured size, yield a
// tail that checks against its own Merkle root and transaction branches that
// lead to it, and pass the finality list checks without fault. A decoded tail
// must re-encode to the same bytes and check against any header without fault.
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/attestation_rules.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

namespace {

bool same(const Bytes& a, const uint8_t* data, size_t size) {
  return fuzz::same_bytes(a, ByteView(data, size));
}

void block_checks(Block b, const uint8_t* data, size_t size) {
  check(same(common::codec::to_bytes(b), data, size));
  check(b.size_without_proof() + common::codec::to_bytes(b.proof).size() == size);

  const StakeChanges changes = StakeChanges::of_block(b);
  check(std::is_sorted(changes.unstaked.begin(), changes.unstaked.end()));
  check(std::is_sorted(changes.staked.begin(), changes.staked.end()));
  const auto leaves = block::leaves(b, changes);
  check(leaves.size() == b.transactions.size() + (b.extensions.empty() ? 4 : 5));

  b.header.merkle_root = merkle::root(leaves);
  const BlockTail tail = b.tail();
  // A tail needs a leaf before its trailing run, so a block without
  // transactions has none that checks.
  check(tail.check(b.header, b.votes) == !b.transactions.empty());
  auto again = common::codec::decode_all(common::codec::to_bytes(tail), BlockTail::decode);
  check(again.has_value() && *again == tail);

  for (std::size_t i : {std::size_t{0}, b.transactions.size() / 2, b.transactions.size() - 1}) {
    if (b.transactions.empty()) break;
    const auto branch = b.tx_branch(i);
    check(branch.has_value());
    check(block::root_from_branch(leaves[i], i, branch->leaf_count, branch->branch) == b.header.merkle_root);
  }
  check(!b.tx_branch(b.transactions.size()));

  (void)ffg::check_evidence_list(b.attestations, b.evidence, 0, Params::for_network(Network::Regtest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto b = common::codec::decode_all(in, Block::decode)) block_checks(std::move(*b), data, size);
  if (auto t = common::codec::decode_all(in, BlockTail::decode)) {
    check(same(common::codec::to_bytes(*t), data, size));
    BlockHeader h;
    (void)t->check(h, {});
  }
  return 0;
}
