// Registry records as they arrive in transactions and from peers: the first
// byte picks the decoder, and whatever decodes must re-encode to exactly the
// bytes it was read from.
#include <algorithm>
#include <cstdlib>

#include "components/consensus/delegation.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;

namespace {

void check(bool c) {
  if (!c) std::abort();
}

template <class T, class Decode, class Encode>
void round_trip(ByteView in, Decode&& decode, Encode&& encode) {
  codec::Reader r(in);
  auto v = decode(r);
  if (!v) return;
  Bytes again;
  encode(again, static_cast<const T&>(*v));
  const std::size_t used = in.size() - r.remaining();
  check(again.size() == used && std::equal(again.begin(), again.end(), in.begin()));
}

template <class T>
void members(ByteView in) {
  round_trip<T>(in, T::decode, [](Bytes& out, const T& v) { v.encode(out); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      members<NodeRecord>(in);
      break;
    case 1:
      members<DelegationRecord>(in);
      break;
    case 2:
      round_trip<std::vector<DelegationRecord>>(in, delegation::decode_delegation_list,
                                                delegation::encode_delegation_list);
      break;
    case 3:
      members<ServiceNodeEntry>(in);
      break;
    case 4:
      members<PendingDelegation>(in);
      break;
    case 5:
      members<RegistrySummary>(in);
      break;
    case 6:
      round_trip<DelegationState>(in, delegation::decode_registry_snapshot,
                                  delegation::encode_registry_snapshot);
      break;
  }
  return 0;
}
