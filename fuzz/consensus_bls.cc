// Finality keys and signatures as they arrive from peers: 48 key bytes and
// 96 signature bytes, then a 32-byte message. Validation must agree with
// verification, and aggregation must refuse exactly the invalid encodings
// that are not the point at infinity.
#include <cstdlib>
#include <cstring>

#include "components/consensus/model/bls.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 48 + 96 + 32) return 0;
  BlsKey48 key;
  BlsSig96 sig;
  Hash32 msg;
  std::memcpy(key.data(), data, 48);
  std::memcpy(sig.data(), data + 48, 96);
  std::memcpy(msg.data(), data + 144, 32);

  const bool key_ok = ffg::valid_bls_key(key);
  const bool sig_ok = ffg::valid_bls_signature(sig);
  const bool verified = ffg::verify_bls(key, msg, sig);
  if (verified) check(key_ok && sig_ok);

  const BlsKey48 keys[] = {key};
  check(ffg::verify_aggregate(keys, msg, sig) == verified);
  if (ffg::verify_pop(key, sig)) check(key_ok && sig_ok);

  const BlsSig96 sigs[] = {sig};
  const auto agg = ffg::bls_aggregate(sigs);
  if (sig_ok) check(agg == sig);
  return 0;
}
