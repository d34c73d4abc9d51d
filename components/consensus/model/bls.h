// Finality keys and BLS signatures: BLS12-381 with public keys in G1 and
// signatures in G2 (proof-of-possession scheme), through blst.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace tallwick::consensus {

// The hash-to-curve domain separation tags (43 bytes each).
inline constexpr std::string_view kBlsSigCiphersuite = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";
inline constexpr std::string_view kBlsPopCiphersuite = "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

// A BLS12-381 secret scalar; the bytes are wiped when the key goes away.
class BlsSecretKey {
 public:
  // From its 32-byte big-endian form; nothing for zero or a value not
  // below the group order.
  static std::optional<BlsSecretKey> from_bytes(const ByteArray<32>& big_endian);

  BlsSecretKey(const BlsSecretKey&) = delete;
  BlsSecretKey& operator=(const BlsSecretKey&) = delete;
  BlsSecretKey(BlsSecretKey&& o) noexcept;
  BlsSecretKey& operator=(BlsSecretKey&& o) noexcept;
  ~BlsSecretKey();

  const ByteArray<32>& big_endian() const { return bytes_; }

 private:
  BlsSecretKey() = default;
  ByteArray<32> bytes_{};
};

namespace ffg {

BlsKey48 bls_public_key(const BlsSecretKey& sk);
BlsSig96 bls_sign(const BlsSecretKey& sk, const Hash32& message);
// The compressed sum; nothing for an empty list or a signature that does
// not decode or lies outside G2.
std::optional<BlsSig96> bls_aggregate(std::span<const BlsSig96> signatures);

// A key decodes, is not the point at infinity and lies in G1.
bool valid_bls_key(const BlsKey48& key);
// A signature decodes, is not the point at infinity and lies in G2.
bool valid_bls_signature(const BlsSig96& signature);

bool verify_bls(const BlsKey48& key, const Hash32& message, const BlsSig96& signature);
// Every key signed the same message; false for an empty key list.
bool verify_aggregate(std::span<const BlsKey48> keys, const Hash32& message, const BlsSig96& signature);

// Proof of possession: the key's signature over its own 48 bytes under the
// companion tag.
BlsSig96 bls_pop_prove(const BlsSecretKey& sk);
bool verify_pop(const BlsKey48& key, const BlsSig96& proof);

// tagged_hash("TLWK/ffg/" + name, u32 a || b || u32 c || payload).
Hash32 message_hash(std::string_view name, uint32_t a, const Hash32& b, uint32_t c, ByteView payload);

}  // namespace ffg

namespace tx {

inline constexpr std::size_t kDepositMessageSize = 120;

// Finality key, lock id, reward lock, then the amount as u64 little-endian.
ByteArray<kDepositMessageSize> deposit_message(const BlsKey48& finality_key, const Hash32& lock_id,
                                               const Hash32& reward_lock, uint64_t amount);

}  // namespace tx
}  // namespace tallwick::consensus
