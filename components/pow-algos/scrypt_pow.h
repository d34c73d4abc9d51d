// scrypt as the chain and Litecoin use it for proof of work.
#pragma once

#include "base/bytes.h"

namespace tallwick::pow_algos::scrypt_pow {

// scrypt with N = 1,024, r = 1, p = 1, the bytes as both password and salt,
// 32 bytes out.
Hash32 hash(ByteView data);

}  // namespace tallwick::pow_algos::scrypt_pow
