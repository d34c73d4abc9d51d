// Builders shared by the tests of merged mining with a Bitcoin-style
// parent: the parent's CompactSize, its tree hashing and a legacy coinbase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/common/hash.h"

namespace tallwick::consensus::testing {

// Bitcoin's CompactSize, written here from its definition (up to 32 bits).
inline void put_compact(Bytes& out, uint64_t n) {
  if (n < 0xfd) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else {
    out.push_back(0xfe);
    common::codec::write_u32(out, static_cast<uint32_t>(n));
  }
}

// One node of a parent Merkle tree: SHA-256d of the two children.
inline Hash32 sha_pair(const Hash32& a, const Hash32& b) {
  Bytes buf(a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  return common::hash::sha256d(buf);
}

// A legacy coinbase: one input carrying `script`, one output whose script
// is `out_script_len` bytes.
inline Bytes legacy_coinbase(const Bytes& script, std::size_t out_script_len = 1) {
  namespace codec = common::codec;
  Bytes tx;
  codec::write_u32(tx, 1);
  put_compact(tx, 1);
  tx.insert(tx.end(), 32, 0);
  codec::write_u32(tx, 0xffffffff);
  put_compact(tx, script.size());
  tx.insert(tx.end(), script.begin(), script.end());
  codec::write_u32(tx, 0xffffffff);
  put_compact(tx, 1);
  codec::write_u64(tx, 50'0000'0000);
  put_compact(tx, out_script_len);
  tx.insert(tx.end(), out_script_len, 0x51);
  codec::write_u32(tx, 0);
  return tx;
}

}  // namespace tallwick::consensus::testing
