/*
 * Converts entropy to a word phrase and back, and stretches a phrase into a seed. Entropy is
 * followed by the first bits of its SHA-256 and cut into 11-bit word positions; the way back
 * rebuilds those bits and compares the checksum. The seed path stands apart: it normalises and
 * hashes whatever text it gets, without looking at the word list or checksum, so callers that care
 * must validate the phrase first.
 */
#include "platform/bitcoin/bip39.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tallwick::platform::bitcoin::bip39 {
namespace {

// The order matters twice: a word's position is its 11-bit value, and find_word's binary search
// needs the list sorted.
constexpr std::array<std::string_view, 2048> kWords = {
#include "platform/bitcoin/bip39_english.inc"
};

void sha256(ByteView data, uint8_t out[32]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

// NFKD of UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::string> nfkd(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);  // ASCII is its own NFKD
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  // u_strFromUTF8 refuses ill-formed input, where fromUTF8 would substitute.
  std::vector<UChar> units(text.size() + 1);
  int32_t len = 0;
  // UTF-8 never needs more UTF-16 units than it has bytes, so one unit per byte plus a terminator
  // is enough room.
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString in(units.data(), len);
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace

// The mask wraps the index, so 2048 gives word 0 instead of reading past the table.
std::string_view word(uint16_t index) { return kWords[index & 2047]; }

std::optional<uint16_t> find_word(std::string_view w) {
  auto it = std::lower_bound(kWords.begin(), kWords.end(), w);
  if (it == kWords.end() || *it != w) return std::nullopt;
  return static_cast<uint16_t>(it - kWords.begin());
}

std::optional<std::string> entropy_to_phrase(ByteView entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return std::nullopt;
  uint8_t hash[32];
  sha256(entropy, hash);
  Bytes bits(entropy.begin(), entropy.end());
  // One hash byte is enough: the checksum is one bit per 32 bits of entropy, so 4 bits for 16
  // bytes and 8 bits for 32.
  bits.push_back(hash[0]);
  // 16 bytes give 128 + 4 = 132 bits, or 12 words; 32 bytes give 264 bits, or 24 words.
  const std::size_t words = n * 3 / 4;
  // Room for the longest words up front: a string that grows leaves the
  // phrase's first words behind in the memory it gives back.
  std::string out;
  out.reserve(words * 9);
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t idx = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // Bits are taken from the high end. Word 1 starts at bit 11, which is byte 1 shifted right
      // by 4.
      idx = (idx << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
    }
    if (w) out.push_back(' ');
    out.append(kWords[idx]);
    idx = 0;
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

std::optional<Bytes> phrase_to_entropy(std::string_view phrase) {
  std::vector<uint16_t> idx;
  std::size_t pos = 0;
  while (true) {
    std::size_t sp = phrase.find(' ', pos);
    // A double, leading or trailing space yields an empty piece, which is not in the list and so
    // refuses the phrase.
    auto w = find_word(phrase.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (!w) return std::nullopt;
    idx.push_back(*w);
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  const std::size_t words = idx.size();
  if (words < 12 || words > 24 || words % 3 != 0) return std::nullopt;
  // For 12 words: 132 bits, 4 of them checksum, leaving 16 bytes.
  const std::size_t total_bits = words * 11, cs_bits = total_bits / 33,
                    ent_bytes = (total_bits - cs_bits) / 8;
  Bytes bits((total_bits + 7) / 8, 0);
  for (std::size_t w = 0; w < words; ++w)
    for (std::size_t b = 0; b < 11; ++b)
      if ((idx[w] >> (10 - b)) & 1) {
        const std::size_t bit = w * 11 + b;
        bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
  Bytes entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(ent_bytes));
  uint8_t hash[32];
  sha256(entropy, hash);
  // Keeps just the checksum bits at the top of the byte after the entropy: 4 bits give 0xf0, 8
  // give 0xff.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - cs_bits));
  const bool ok = (bits[ent_bytes] & mask) == (hash[0] & mask);
  OPENSSL_cleanse(bits.data(), bits.size());
  OPENSSL_cleanse(hash, sizeof hash);
  std::fill(idx.begin(), idx.end(), 0);
  if (!ok) {
    OPENSSL_cleanse(entropy.data(), entropy.size());
    return std::nullopt;
  }
  return entropy;
}

std::optional<ByteArray<64>> phrase_to_seed(std::string_view phrase, std::string_view passphrase) {
  auto p = nfkd(phrase);
  auto s = nfkd(passphrase);
  if (!p || !s) return std::nullopt;
  std::string salt = "mnemonic" + *s;
  // Made in place in the result: a local copied out would be left unwiped.
  std::optional<ByteArray<64>> seed(std::in_place);
  // The passphrase goes into the salt, so a mistyped one gives a different seed and no error.
  PKCS5_PBKDF2_HMAC(p->data(), static_cast<int>(p->size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                    EVP_sha512(), 64, seed->data());
  OPENSSL_cleanse(p->data(), p->size());
  OPENSSL_cleanse(salt.data(), salt.size());
  OPENSSL_cleanse(s->data(), s->size());
  return seed;
}

}  // namespace tallwick::platform::bitcoin::bip39
