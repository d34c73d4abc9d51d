/*
 * Packs a plan note into 51 plain bytes and seals them with ChaCha20-Poly1305 into 79, and does
 * the reverse. Sealing goes through plaintext() and then seal_with_nonce(), with seal() drawing
 * the nonce; opening checks length, authentication, version and kind before it fills a note. Both
 * directions must agree on the byte offsets and on kNoteAd.
 */
#include "components/wallet-core/keys/plan_note.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core {

namespace {

constexpr std::string_view kNoteAd = "tallwick/plan-note/v1";

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened before its shift, since p[3] << 24 could overflow a plain int.
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace plan_note {

// Offsets: 0 version, 1 kind, 2 number, 6 heir key (33 bytes), 39 key index, 43 wait, 47 height,
// which ends at 51. open() reads these same offsets.
Bytes plaintext(const PlanNote& note) {
  Bytes out;
  out.reserve(kPlainBytes);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(note.kind));
  put_u32(out, note.terms.number);
  out.insert(out.end(), note.terms.heir_key.begin(), note.terms.heir_key.end());
  put_u32(out, note.terms.heir_key_index);
  put_u32(out, note.terms.wait_blocks);
  put_u32(out, note.terms.made_at_height);
  return out;
}

// The output is nonce (12), ciphertext (51) and tag (16), 79 bytes in all. One nonce must not
// serve two different notes under one key.
Bytes seal_with_nonce(const PlanNote& note, const Secret<32>& key, const ByteArray<12>& nonce) {
  Bytes plain = plaintext(note);
  Bytes out(kSealedBytes);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 12, &len, plain.data(), plain.size(),
                                            reinterpret_cast<const uint8_t*>(kNoteAd.data()), kNoteAd.size(),
                                            nullptr, nonce.data(), key.data());
  sodium_memzero(plain.data(), plain.size());
  return out;
}

std::optional<Bytes> seal(const PlanNote& note, const Secret<32>& key) {
  ByteArray<12> nonce{};
  if (!crypto::random_bytes(nonce.data(), nonce.size())) return std::nullopt;
  return seal_with_nonce(note, key, nonce);
}

std::optional<PlanNote> open(ByteView sealed, const Secret<32>& key) {
  if (sealed.size() != kSealedBytes) return std::nullopt;
  uint8_t plain[kSealedBytes];
  unsigned long long len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      plain, &len, nullptr, sealed.data() + 12, kSealedBytes - 12,
      reinterpret_cast<const uint8_t*>(kNoteAd.data()), kNoteAd.size(), sealed.data(), key.data());
  std::optional<PlanNote> out;
  // The plain bytes count only once authentication has succeeded, so rc is tested first.
  if (rc == 0 && len == kPlainBytes && plain[0] == 1 && plain[1] <= 1) {
    PlanNote n;
    n.kind = static_cast<NoteKind>(plain[1]);
    n.terms.number = get_u32(plain + 2);
    std::memcpy(n.terms.heir_key.data(), plain + 6, 33);
    n.terms.heir_key_index = get_u32(plain + 39);
    n.terms.wait_blocks = get_u32(plain + 43);
    n.terms.made_at_height = get_u32(plain + 47);
    out = n;
  }
  sodium_memzero(plain, sizeof plain);
  return out;
}

}  // namespace plan_note

}  // namespace tallwick::wallet_core
