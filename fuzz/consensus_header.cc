// Header and proof-of-work framing decoders on arbitrary bytes: whatever
// decodes must re-encode to exactly the bytes it took, and a proof is never
// longer than its cap.
#include <cstdlib>

#include "components/consensus/model/block.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  fuzz::prefix_round_trip<BlockHeader>(in);
  fuzz::prefix_round_trip<PowProof>(in);
  fuzz::prefix_round_trip<HeaderWithHash>(in);
  fuzz::prefix_round_trip<HeaderWithProof>(in);

  codec::Reader r(in);
  auto proof = PowProof::decode(r);
  if (proof) {
    check(codec::to_bytes(*proof).size() <= kMaxPowProofBytes);
    check(codec::to_bytes(*proof).size() == size - r.remaining());
  }
  codec::Reader h(in);
  auto entry = HeaderWithProof::decode(h);
  if (entry) {
    BlockId id = block::block_id_of_entry(*entry);
    check(id == block::block_id_with_proof_hash(entry->header, entry->proof.hash()));
    if (entry->header.format() < kProofCommittingFormat) check(id == entry->header.hash());
  }
  return 0;
}
