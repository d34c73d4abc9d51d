/*
 * Derives BIP-32 key trees from a seed and converts extended keys to and from their Base58Check
 * text. master_from_seed makes the root, and derive_path applies derive_child once per step that
 * parse_path produced. A key with a secret can derive both hardened and normal children; a
 * public-only key is limited to normal ones. Curve arithmetic goes through libsecp256k1 and
 * hashing through OpenSSL, and failures come back as nullopt.
 */
#include "platform/bitcoin/bip32.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>

namespace tallwick::platform::bitcoin::bip32 {
namespace {

// One context serves all calls. It is created on first use, which C++ makes thread-safe for a
// local static, and is kept until the process ends.
const secp256k1_context* ctx() {
  static const secp256k1_context* const c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// Wipes a stack buffer on every way out.
template <std::size_t N>
struct Wiped {
  uint8_t b[N];
  // OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised away.
  ~Wiped() { OPENSSL_cleanse(b, N); }
};

void hmac_sha512(ByteView key, ByteView data, uint8_t out[64]) {
  unsigned int len = 64;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
}

// out must have room for the whole digest: 32 bytes for SHA-256, 20 for RIPEMD-160.
void digest(const EVP_MD* md, ByteView data, uint8_t* out) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
}

// Gives the compressed public key, or nullopt when the secret is zero or not below the group
// order. Callers rely on this as their validity check for secrets.
std::optional<Key33> public_of(const ByteArray<32>& secret) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx(), &pk, secret.data())) return std::nullopt;
  Key33 out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint8_t kXprv[4] = {0x04, 0x88, 0xAD, 0xE4};
constexpr uint8_t kXpub[4] = {0x04, 0x88, 0xB2, 0x1E};

// The first four bytes of a double SHA-256, as Base58Check defines it.
ByteArray<4> checksum(ByteView data) {
  uint8_t h1[32], h2[32];
  digest(EVP_sha256(), data, h1);
  digest(EVP_sha256(), ByteView(h1, 32), h2);
  ByteArray<4> out;
  std::copy(h2, h2 + 4, out.begin());
  return out;
}

std::string base58check_encode(ByteView payload) {
  Bytes data(payload.begin(), payload.end());
  auto sum = checksum(payload);
  data.insert(data.end(), sum.begin(), sum.end());
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base 58, little-endian
  // Each byte multiplies the number so far by 256 and adds itself. For the bytes 1, 0 the digits
  // go from {1} to {24, 4}, since 4 * 58 + 24 = 256, and read from the top they give "5R".
  for (std::size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number, so each is written as a '1' to keep the length
  // recoverable.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

std::optional<Bytes> base58check_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // base 256, little-endian
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const char* p = std::strchr(kAlphabet, text[i]);
    // strchr also finds the terminating NUL of the alphabet, so a NUL in the text has to be
    // refused by its own test.
    if (text[i] == '\0' || p == nullptr) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(p - kAlphabet);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  if (out.size() < 4) return std::nullopt;
  // The last four bytes are the checksum, and the size check above makes sure they exist.
  Bytes payload(out.begin(), out.end() - 4);
  auto sum = checksum(payload);
  if (!std::equal(sum.begin(), sum.end(), out.end() - 4)) return std::nullopt;
  return payload;
}

}  // namespace

ExtendedKey::~ExtendedKey() {
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(chain_code.data(), chain_code.size());
}

// Keeps the chain code and public key, so the result can still derive the same normal children, as
// public keys.
ExtendedKey ExtendedKey::neutered() const {
  ExtendedKey k = *this;
  k.has_secret = false;
  OPENSSL_cleanse(k.secret.data(), k.secret.size());
  return k;
}

std::optional<ExtendedKey> master_from_seed(ByteView seed) {
  if (seed.size() < 16 || seed.size() > 64) return std::nullopt;
  Wiped<64> i;
  // The first 32 bytes of the HMAC become the secret and the last 32 the chain code.
  hmac_sha512(as_bytes("Bitcoin seed"), seed, i.b);
  ExtendedKey k;
  std::copy(i.b, i.b + 32, k.secret.begin());
  std::copy(i.b + 32, i.b + 64, k.chain_code.begin());
  auto pub = public_of(k.secret);
  if (!pub) return std::nullopt;
  k.public_key = *pub;
  k.has_secret = true;
  return k;
}

std::optional<ExtendedKey> derive_child(const ExtendedKey& parent, uint32_t index) {
  // Depth is stored in one byte, so a child of depth 255 would wrap round to 0 and look like a
  // master key.
  if (parent.depth == 255) return std::nullopt;
  const bool hardened = (index & kHardened) != 0;
  if (hardened && !parent.has_secret) return std::nullopt;
  // 33 key bytes plus a 4-byte index. Hardened steps hash a zero byte and the secret, which a
  // public-only parent does not have; normal steps hash the public key, which both sides know.
  Wiped<37> data;
  if (hardened) {
    data.b[0] = 0;
    std::copy(parent.secret.begin(), parent.secret.end(), data.b + 1);
  } else {
    std::copy(parent.public_key.begin(), parent.public_key.end(), data.b);
  }
  // The index goes in big-endian: 0x80000001 becomes 80 00 00 01.
  for (int s = 0; s < 4; ++s) data.b[33 + s] = static_cast<uint8_t>(index >> (24 - 8 * s));
  Wiped<64> i;
  hmac_sha512(parent.chain_code, ByteView(data.b, 37), i.b);
  // IL must be below the group order; the tweak calls check it.
  if (!secp256k1_ec_seckey_verify(ctx(), i.b)) return std::nullopt;

  ExtendedKey child;
  child.depth = static_cast<uint8_t>(parent.depth + 1);
  child.parent_fingerprint = fingerprint(parent);
  child.child_number = index;
  std::copy(i.b + 32, i.b + 64, child.chain_code.begin());
  // Both branches add the same tweak, one to the secret and one to the public point, so for a
  // normal index they end at the same public key. Either addition fails if the sum is zero or the
  // point at infinity.
  if (parent.has_secret) {
    child.secret = parent.secret;
    if (!secp256k1_ec_seckey_tweak_add(ctx(), child.secret.data(), i.b)) return std::nullopt;
    auto pub = public_of(child.secret);
    if (!pub) return std::nullopt;
    child.public_key = *pub;
    child.has_secret = true;
  } else {
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_parse(ctx(), &pk, parent.public_key.data(), parent.public_key.size()))
      return std::nullopt;
    if (!secp256k1_ec_pubkey_tweak_add(ctx(), &pk, i.b)) return std::nullopt;
    size_t len = child.public_key.size();
    secp256k1_ec_pubkey_serialize(ctx(), child.public_key.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  }
  return child;
}

// Accepts "m" followed by steps such as "/44'/0", which gives 0x8000002c and 0. "m" alone gives an
// empty list, and a trailing slash is refused because its step has no digits.
std::optional<std::vector<uint32_t>> parse_path(std::string_view path) {
  if (path.empty() || path[0] != 'm') return std::nullopt;
  std::vector<uint32_t> out;
  std::size_t pos = 1;
  while (pos < path.size()) {
    if (path[pos] != '/') return std::nullopt;
    ++pos;
    std::size_t start = pos;
    uint64_t n = 0;
    while (pos < path.size() && path[pos] >= '0' && path[pos] <= '9') {
      n = n * 10 + static_cast<uint64_t>(path[pos] - '0');
      // Testing after each digit keeps n from overflowing and leaves the top bit free for the
      // hardened mark.
      if (n >= kHardened) return std::nullopt;
      ++pos;
    }
    const std::size_t len = pos - start;
    // Refusing leading zeros leaves one spelling for each number: "0" passes, "00" and "01" do
    // not.
    if (len == 0 || (len > 1 && path[start] == '0')) return std::nullopt;
    uint32_t step = static_cast<uint32_t>(n);
    if (pos < path.size() && (path[pos] == '\'' || path[pos] == 'H' || path[pos] == 'h')) {
      step |= kHardened;
      ++pos;
    }
    out.push_back(step);
  }
  return out;
}

// Stops at the first step that fails. An empty path returns a copy of root.
std::optional<ExtendedKey> derive_path(const ExtendedKey& root, std::span<const uint32_t> path) {
  ExtendedKey k = root;
  for (uint32_t step : path) {
    auto next = derive_child(k, step);
    if (!next) return std::nullopt;
    k = *next;
  }
  return k;
}

// Built from the public key alone, so a key and its neutered form have the same fingerprint.
ByteArray<4> fingerprint(const ExtendedKey& key) {
  uint8_t sha[32], rip[20];
  digest(EVP_sha256(), key.public_key, sha);
  digest(EVP_ripemd160(), ByteView(sha, 32), rip);
  ByteArray<4> out;
  std::copy(rip, rip + 4, out.begin());
  return out;
}

std::string encode(const ExtendedKey& key) {
  // Layout by offset: version 0, depth 4, parent fingerprint 5, child number 9, chain code 13, key
  // 45. decode reads the same offsets.
  Wiped<78> b;
  std::copy(key.has_secret ? kXprv : kXpub, (key.has_secret ? kXprv : kXpub) + 4, b.b);
  b.b[4] = key.depth;
  std::copy(key.parent_fingerprint.begin(), key.parent_fingerprint.end(), b.b + 5);
  for (int s = 0; s < 4; ++s) b.b[9 + s] = static_cast<uint8_t>(key.child_number >> (24 - 8 * s));
  std::copy(key.chain_code.begin(), key.chain_code.end(), b.b + 13);
  if (key.has_secret) {
    // A secret has 32 bytes and the key field 33, so a zero byte fills the front.
    b.b[45] = 0;
    std::copy(key.secret.begin(), key.secret.end(), b.b + 46);
  } else {
    std::copy(key.public_key.begin(), key.public_key.end(), b.b + 45);
  }
  return base58check_encode(ByteView(b.b, 78));
}

std::optional<ExtendedKey> decode(std::string_view text) {
  auto raw = base58check_decode(text);
  if (!raw || raw->size() != 78) return std::nullopt;
  const Bytes& b = *raw;
  const bool prv = std::equal(kXprv, kXprv + 4, b.begin());
  const bool pub = std::equal(kXpub, kXpub + 4, b.begin());
  ExtendedKey k;
  k.depth = b[4];
  std::copy(b.begin() + 5, b.begin() + 9, k.parent_fingerprint.begin());
  k.child_number = (uint32_t{b[9]} << 24) | (uint32_t{b[10]} << 16) | (uint32_t{b[11]} << 8) | b[12];
  std::copy(b.begin() + 13, b.begin() + 45, k.chain_code.begin());
  const bool zero_parent =
      std::all_of(k.parent_fingerprint.begin(), k.parent_fingerprint.end(), [](uint8_t x) { return x == 0; });
  // A master key has no parent, so depth 0 must come with a zero fingerprint and child number 0.
  if (k.depth == 0 && (!zero_parent || k.child_number != 0)) return std::nullopt;
  // Stays empty when the version bytes match neither prefix, so such a text is refused.
  std::optional<ExtendedKey> result;
  if (prv) {
    if (b[45] != 0) return std::nullopt;
    std::copy(b.begin() + 46, b.end(), k.secret.begin());
    // The text holds no public key for a secret one, so it is computed again, which also refuses
    // an out-of-range secret.
    auto p = public_of(k.secret);
    if (!p) return std::nullopt;
    k.public_key = *p;
    k.has_secret = true;
    result = k;
  } else if (pub) {
    std::copy(b.begin() + 45, b.end(), k.public_key.begin());
    secp256k1_pubkey pk;
    if (b[45] != 2 && b[45] != 3) return std::nullopt;
    // Parsing proves that the 33 bytes name a point on the curve; pk itself is not kept.
    if (!secp256k1_ec_pubkey_parse(ctx(), &pk, k.public_key.data(), 33)) return std::nullopt;
    result = k;
  }
  OPENSSL_cleanse(raw->data(), raw->size());
  return result;
}

}  // namespace tallwick::platform::bitcoin::bip32
