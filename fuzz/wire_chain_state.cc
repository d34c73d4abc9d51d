// Decodes arbitrary bytes as a chain-state record; the first byte picks the
// record (finality lists, registry lists, chain state, rewarded voter). A
// record that decodes from all the bytes must re-encode to the same bytes.
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/stake/reward.h"
#include "components/wire/chain_state.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wire;
using tallwick::fuzz::check;

namespace {

template <class T>
void round_trip(ByteView in) {
  auto v = common::codec::decode_all(in, T::decode);
  if (!v) return;
  Bytes again;
  v->encode(again);
  check(fuzz::same_bytes(again, in));
  check(*v == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<FfgSets>(in);
      break;
    case 1:
      round_trip<DelegationState>(in);
      break;
    case 2:
      round_trip<ChainState>(in);
      break;
    default:
      round_trip<consensus::RewardedVoter>(in);
      break;
  }
  return 0;
}
