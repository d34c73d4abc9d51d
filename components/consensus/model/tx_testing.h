// Test helpers for transactions and spends: deterministic keys, signing with
// libsecp256k1, and the high-S twin of a signature.
#pragma once

#include <secp256k1.h>

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"

namespace tallwick::consensus::testing {

struct TestKey {
  ByteArray<32> secret{};
  Key33 pub{};
};

inline secp256k1_context* signing_context() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Secret n (big-endian), 1 <= n.
inline TestKey test_key(uint32_t n) {
  TestKey k;
  for (int i = 0; i < 4; ++i) k.secret[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(signing_context(), &pk, k.secret.data())) std::abort();
  std::size_t len = 33;
  secp256k1_ec_pubkey_serialize(signing_context(), k.pub.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return k;
}

// Keys 1..n sorted by their compressed bytes, as key sets require.
inline std::vector<TestKey> sorted_keys(uint32_t n, uint32_t first = 1) {
  std::vector<TestKey> ks;
  for (uint32_t i = 0; i < n; ++i) ks.push_back(test_key(first + i));
  std::sort(ks.begin(), ks.end(), [](const TestKey& a, const TestKey& b) { return a.pub < b.pub; });
  return ks;
}

inline std::vector<Key33> pubs(const std::vector<TestKey>& ks) {
  std::vector<Key33> out;
  for (const auto& k : ks) out.push_back(k.pub);
  return out;
}

// A lower-S compact signature (libsecp256k1 signs in lower-S form).
inline Sig64 sign(const TestKey& k, const Hash32& hash) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(signing_context(), &sig, hash.data(), k.secret.data(), nullptr, nullptr))
    std::abort();
  Sig64 out;
  secp256k1_ecdsa_signature_serialize_compact(signing_context(), out.data(), &sig);
  return out;
}

// The same signature with s replaced by n - s: equally valid mathematically, but high-S.
inline Sig64 high_s_twin(const Sig64& sig) {
  static constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                         0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  Sig64 out = sig;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int{kOrder[i]} - int{sig[32 + i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    out[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

inline Hash32 filled32(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline TxOutput pay_output(uint64_t amount, const Hash32& lock) {
  return TxOutput{amount, lock, OutputKind{}};
}

}  // namespace tallwick::consensus::testing
