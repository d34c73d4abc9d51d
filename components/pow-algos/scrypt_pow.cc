#include "components/pow-algos/scrypt_pow.h"

#include <openssl/evp.h>

#include "base/fatal.h"

namespace tallwick::pow_algos::scrypt_pow {

Hash32 hash(ByteView data) {
  // 128 x r x N bytes of work memory, plus OpenSSL's own margin.
  constexpr uint64_t kMaxMem = 1 << 20;
  Hash32 out;
  const char* pass = reinterpret_cast<const char*>(data.data());
  // The parameters are fixed and valid, so only an allocation can fail; a
  // fault there is safer than a made-up hash that could pass a target.
  if (EVP_PBE_scrypt(pass, data.size(), data.data(), data.size(), 1024, 1, 1, kMaxMem, out.data(),
                     out.size()) != 1)
    TW_FATAL("scrypt could not allocate its work memory");
  return out;
}

}  // namespace tallwick::pow_algos::scrypt_pow
