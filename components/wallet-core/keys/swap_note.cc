/*
 * Packs a swap lock's terms into a fixed 80-byte buffer, masks it with a keystream keyed from
 * seed, network name and counter, and undoes both steps when opening. seal_note and open_note
 * share one byte layout, so an offset changed in one must change in the other. The note holds no
 * random part, so the same inputs give the same bytes.
 */
#include "components/wallet-core/keys/swap_note.h"

#include <fmt/format.h>
#include <secp256k1.h>
#include <sodium.h>

#include <cstring>

#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/hd.h"

namespace tallwick::wallet_core::swap_note {

namespace {

void put_be(uint8_t* p, uint64_t v, int bytes) {
  // Fills from the last byte backwards: 700 in 4 bytes becomes 00 00 02 bc.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

bool valid_key(const uint8_t* p) {
  if (p[0] != 2 && p[0] != 3) return false;
  secp256k1_pubkey pk;
  return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, p, 33) == 1;
}

}  // namespace

Secret<32> note_key(const Secret<64>& seed, common::Network network, uint32_t counter) {
  return hd::purpose_key<32>(
      seed, fmt::format("tallwick/swap-note/v1/{}/{}", common::network::name(network), counter));
}

void apply_keystream(const Secret<32>& key, uint8_t (&data)[kNoteSize]) {
  crypto::chacha20_xor(key, ByteArray<12>{}, 0, data, kNoteSize);
}

std::optional<ByteArray<kNoteSize>> seal_note(const SwapLockTerms& t, const Secret<64>& seed,
                                              common::Network network, uint32_t n) {
  if (t.amount >= kAmountLimit) return std::nullopt;
  uint8_t buf[kNoteSize];
  // Bit 1 is the kind and bit 0 is secret_is_theirs: kind 1 with true gives 0x10 + 2 + 1 = 0x13.
  buf[0] = static_cast<uint8_t>(0x10 + (t.kind & 1) * 2 + (t.secret_is_theirs ? 1 : 0));
  std::memcpy(buf + 1, t.their_key.data(), 33);
  std::memcpy(buf + 34, t.hash.data(), 32);
  put_be(buf + 66, t.timeout, 4);
  put_be(buf + 70, t.their_timeout, 4);
  // Six bytes hold exactly the amounts below 2^48, and 1 + 33 + 32 + 4 + 4 + 6 fills the 80 bytes.
  put_be(buf + 74, t.amount, 6);
  apply_keystream(note_key(seed, network, n), buf);
  ByteArray<kNoteSize> out;
  std::memcpy(out.data(), buf, kNoteSize);
  return out;
}

std::optional<SwapLockTerms> open_note(ByteView note, const Secret<64>& seed, common::Network network,
                                       uint32_t counter) {
  if (note.size() != kNoteSize) return std::nullopt;
  uint8_t buf[kNoteSize];
  std::memcpy(buf, note.data(), kNoteSize);
  apply_keystream(note_key(seed, network, counter), buf);
  std::optional<SwapLockTerms> out;
  // Exactly 0x10 to 0x13: the flag bits the seal can write.
  if (buf[0] >= 0x10 && buf[0] <= 0x13 && valid_key(buf + 1)) {
    SwapLockTerms t;
    t.kind = (buf[0] >> 1) & 1;
    t.secret_is_theirs = buf[0] & 1;
    std::memcpy(t.their_key.data(), buf + 1, 33);
    std::memcpy(t.hash.data(), buf + 34, 32);
    t.timeout = static_cast<uint32_t>(get_be(buf + 66, 4));
    t.their_timeout = static_cast<uint32_t>(get_be(buf + 70, 4));
    t.amount = get_be(buf + 74, 6);
    out = t;
  }
  // Here the buffer holds opened terms, so it is wiped whether or not the checks passed.
  sodium_memzero(buf, sizeof buf);
  return out;
}

}  // namespace tallwick::wallet_core::swap_note
