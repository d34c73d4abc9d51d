// Registry records as they arrive in transactions and from peers: the first
// byte picks the decoder, and whatever decodes must re-encode to exactly the
// bytes it was read from.
#include <algorithm>
#include <cstdlib>

#include "components/consensus/stake/delegation.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      fuzz::prefix_round_trip<NodeRecord>(in);
      break;
    case 1:
      fuzz::prefix_round_trip<DelegationRecord>(in);
      break;
    case 2:
      fuzz::prefix_round_trip(in, delegation::decode_delegation_list, delegation::encode_delegation_list);
      break;
    case 3:
      fuzz::prefix_round_trip<ServiceNodeEntry>(in);
      break;
    case 4:
      fuzz::prefix_round_trip<PendingDelegation>(in);
      break;
    case 5:
      fuzz::prefix_round_trip<RegistrySummary>(in);
      break;
    case 6:
      fuzz::prefix_round_trip(in, delegation::decode_registry_snapshot, delegation::encode_registry_snapshot);
      break;
  }
  return 0;
}
