// The merged-mining proof readers on arbitrary bytes: the pool form, the
// stored form and the parent coinbase reader; every proof that reads is
// then checked, which must end in a result or an error, never a crash.
#include <cstdlib>
#include <limits>

#include "components/consensus/model/auxpow.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;
using tallwick::fuzz::check;

namespace {

const Hash32 kHeader = [] {
  Hash32 h;
  h.fill(0x5a);
  return h;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto layout = auxpow::parse_coinbase(in);
  if (layout) {
    check(layout->script_begin <= layout->script_end);
    check(layout->script_end <= layout->size && layout->size <= size);
  }

  codec::Reader sub(in);
  auto submitted = auxpow::parse_submitted(sub);
  if (submitted) {
    Bytes enc;
    submitted->encode(enc);
    check(enc.size() + 1 <= 101'000);
    auto back = codec::decode_all(enc, AuxPowProof::decode);
    check(back.has_value() && *back == *submitted);
    (void)auxpow::check(*submitted, kHeader, auxpow::kChainId, 0, std::numeric_limits<uint256_t>::max());
  }

  codec::Reader r(in);
  auto stored = AuxPowProof::decode(r);
  if (stored) {
    Bytes enc;
    stored->encode(enc);
    check(enc.size() == size - r.remaining());
    (void)auxpow::check(*stored, kHeader, auxpow::kChainId, 0, std::numeric_limits<uint256_t>::max());
  }
  return 0;
}
