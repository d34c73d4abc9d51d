/*
 * Signs, aggregates and checks BLS signatures through blst, with 48-byte public keys in G1 and
 * 96-byte signatures in G2, and builds the bytes for some signed messages. Verification first
 * decodes the key and the signature with full point checks and then runs one shared pairing check.
 * Secret keys are stored as bytes and become a blst scalar only for the moment of use. Aggregate
 * verification adds up the keys, which resists forged keys only if each owner has proved
 * possession; it does not check this itself, so callers must have run verify_pop.
 */
#include "components/consensus/model/bls.h"

#include <blst.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

namespace {

// A blst scalar that is wiped when it goes out of scope.
struct Scalar {
  blst_scalar s;
  explicit Scalar(const BlsSecretKey& sk) { blst_scalar_from_bendian(&s, sk.big_endian().data()); }
  // A plain memset on a dying object may be optimised away, while sodium_memzero is not.
  ~Scalar() { sodium_memzero(&s, sizeof s); }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
};

// The tag is not necessarily null-terminated, so its size must be passed along with this pointer.
const byte* dst(std::string_view tag) { return reinterpret_cast<const byte*>(tag.data()); }

// Uncompressing proves only that the point is on the curve, so membership of G1 is tested
// separately. Infinity is refused because, as a key, it would match an infinity signature on any
// message.
std::optional<blst_p1_affine> decode_key(const BlsKey48& key) {
  blst_p1_affine p;
  if (blst_p1_uncompress(&p, key.data()) != BLST_SUCCESS) return std::nullopt;
  if (blst_p1_affine_is_inf(&p) || !blst_p1_affine_in_g1(&p)) return std::nullopt;
  return p;
}

std::optional<blst_p2_affine> decode_signature(const BlsSig96& sig) {
  blst_p2_affine p;
  if (blst_p2_uncompress(&p, sig.data()) != BLST_SUCCESS) return std::nullopt;
  if (blst_p2_affine_is_inf(&p) || !blst_p2_affine_in_g2(&p)) return std::nullopt;
  return p;
}

// The flag selects hash-to-curve, matching blst_hash_to_g2 in sign_with. Both sides also pass no
// augmentation; changing one alone would make valid signatures fail.
bool core_verify(const blst_p1_affine& key, const blst_p2_affine& sig, ByteView message,
                 std::string_view tag) {
  return blst_core_verify_pk_in_g1(&key, &sig, true, message.data(), message.size(), dst(tag), tag.size(),
                                   nullptr, 0) == BLST_SUCCESS;
}

BlsSig96 sign_with(const BlsSecretKey& sk, ByteView message, std::string_view tag) {
  blst_p2 h, sig;
  blst_hash_to_g2(&h, message.data(), message.size(), dst(tag), tag.size(), nullptr, 0);
  {
    // The inner scope wipes the scalar straight after signing.
    const Scalar s(sk);
    blst_sign_pk_in_g1(&sig, &h, &s.s);
  }
  BlsSig96 out;
  blst_p2_compress(out.data(), &sig);
  return out;
}

}  // namespace

// Refuses zero and values not below the group order. The local scalar is wiped on both outcomes,
// but the caller's input bytes are left for the caller to wipe.
std::optional<BlsSecretKey> BlsSecretKey::from_bytes(const ByteArray<32>& big_endian) {
  blst_scalar s;
  blst_scalar_from_bendian(&s, big_endian.data());
  const bool ok = blst_sk_check(&s);
  sodium_memzero(&s, sizeof s);
  if (!ok) return std::nullopt;
  BlsSecretKey k;
  k.bytes_ = big_endian;
  return k;
}

// Wiping the source keeps a single copy of the secret. A moved-from key must not be used to sign.
BlsSecretKey::BlsSecretKey(BlsSecretKey&& o) noexcept : bytes_(o.bytes_) {
  sodium_memzero(o.bytes_.data(), o.bytes_.size());
}

BlsSecretKey& BlsSecretKey::operator=(BlsSecretKey&& o) noexcept {
  // Without this test, moving a key onto itself would erase it.
  if (this != &o) {
    bytes_ = o.bytes_;
    sodium_memzero(o.bytes_.data(), o.bytes_.size());
  }
  return *this;
}

BlsSecretKey::~BlsSecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

namespace ffg {

BlsKey48 bls_public_key(const BlsSecretKey& sk) {
  blst_p1 pk;
  {
    const Scalar s(sk);
    blst_sk_to_pk_in_g1(&pk, &s.s);
  }
  BlsKey48 out;
  blst_p1_compress(out.data(), &pk);
  return out;
}

BlsSig96 bls_sign(const BlsSecretKey& sk, const Hash32& message) {
  return sign_with(sk, message, kBlsSigCiphersuite);
}

// Returns nothing for an empty list or if one signature fails to decode. The sum may be infinity,
// for instance for a signature and its negation, and verification then refuses it.
std::optional<BlsSig96> bls_aggregate(std::span<const BlsSig96> signatures) {
  if (signatures.empty()) return std::nullopt;
  blst_p2 sum;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    // Only the 96-byte compressed form: blst's wire aggregator would read an
    // uncompressed 192-byte point past the end of a signature whose
    // compression bit is clear. The point at infinity is in G2 and adds
    // nothing.
    blst_p2_affine p;
    if (blst_p2_uncompress(&p, signatures[i].data()) != BLST_SUCCESS) return std::nullopt;
    if (!blst_p2_affine_in_g2(&p)) return std::nullopt;
    // The first point initialises the sum. Later ones use the variant that also handles doubling,
    // since two equal signatures may be added.
    if (i == 0)
      blst_p2_from_affine(&sum, &p);
    else
      blst_p2_add_or_double_affine(&sum, &sum, &p);
  }
  BlsSig96 out;
  blst_p2_compress(out.data(), &sum);
  return out;
}

bool valid_bls_key(const BlsKey48& key) { return decode_key(key).has_value(); }

bool valid_bls_signature(const BlsSig96& signature) { return decode_signature(signature).has_value(); }

bool verify_bls(const BlsKey48& key, const Hash32& message, const BlsSig96& signature) {
  const auto pk = decode_key(key);
  if (!pk) return false;
  const auto sig = decode_signature(signature);
  if (!sig) return false;
  return core_verify(*pk, *sig, message, kBlsSigCiphersuite);
}

// The keys must all have signed the same message. A key listed twice is added twice, so its
// signature must be in the aggregate twice as well.
bool verify_aggregate(std::span<const BlsKey48> keys, const Hash32& message, const BlsSig96& signature) {
  if (keys.empty()) return false;
  const auto sig = decode_signature(signature);
  if (!sig) return false;
  blst_p1 sum;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto pk = decode_key(keys[i]);
    if (!pk) return false;
    if (i == 0)
      blst_p1_from_affine(&sum, &*pk);
    else
      blst_p1_add_or_double_affine(&sum, &sum, &*pk);
  }
  blst_p1_affine agg;
  blst_p1_to_affine(&agg, &sum);
  return core_verify(agg, *sig, message, kBlsSigCiphersuite);
}

// The signed message is the compressed public key itself, under the proof-of-possession tag that
// verify_pop also uses.
BlsSig96 bls_pop_prove(const BlsSecretKey& sk) {
  return sign_with(sk, bls_public_key(sk), kBlsPopCiphersuite);
}

bool verify_pop(const BlsKey48& key, const BlsSig96& proof) {
  const auto pk = decode_key(key);
  if (!pk) return false;
  const auto sig = decode_signature(proof);
  if (!sig) return false;
  return core_verify(*pk, *sig, key, kBlsPopCiphersuite);
}

Hash32 message_hash(std::string_view name, uint32_t a, const Hash32& b, uint32_t c, ByteView payload) {
  std::string tag(common::tags::kFfgPrefix);
  tag += name;
  Bytes data;
  // 40 is 4 + 32 + 4 for the fixed fields. The variable-length payload comes last, so it cannot be
  // confused with them.
  data.reserve(40 + payload.size());
  common::codec::write_u32(data, a);
  common::codec::write_array(data, b);
  common::codec::write_u32(data, c);
  common::codec::write_raw(data, payload);
  return common::hash::tagged_hash(tag, data);
}

}  // namespace ffg

namespace tx {

// The layout is the key at 0, lock_id at 48, reward_lock at 80 and the amount at 112, 120 bytes in
// all.
ByteArray<kDepositMessageSize> deposit_message(const BlsKey48& finality_key, const Hash32& lock_id,
                                               const Hash32& reward_lock, uint64_t amount) {
  ByteArray<kDepositMessageSize> out;
  std::memcpy(out.data(), finality_key.data(), 48);
  std::memcpy(out.data() + 48, lock_id.data(), 32);
  std::memcpy(out.data() + 80, reward_lock.data(), 32);
  // Little-endian on every platform: an amount of 258 is stored as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out[112 + i] = static_cast<uint8_t>(amount >> (8 * i));
  return out;
}

}  // namespace tx
}  // namespace tallwick::consensus
