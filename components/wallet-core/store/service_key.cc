/*
 * Builds and opens the encrypted file of a node's secret key, reads key files from disk, takes the
 * file password from the environment and turns a typed commission into basis points. Sealing
 * writes a readable header, stretches the password with Argon2id and HKDF into a file key, and
 * encrypts the 32 secret bytes with XChaCha20-Poly1305, using the header as associated data.
 * Opening walks the same layout, so a change on one side needs the same change on the other. For
 * the bytes read_file returns, is_sealed tells whether open_sealed or parse_plain fits.
 */
#include "components/wallet-core/store/service_key.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/texts/unicode.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <secp256k1.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "components/common/fs.h"
#include "components/common/utf8.h"

namespace tallwick::wallet_core::store {
namespace service_key {
namespace {

constexpr char kMagic[] = "TLWK-SK";
// Goes into both the key derivation and the associated data, so changing it makes existing files
// impossible to open.
constexpr char kInfo[] = "TLWK/service-key/v1";
constexpr uint8_t kVersion = 1;
constexpr std::size_t kNonceLen = 24, kSaltLen = 16, kTagLen = 16;
// Blob version byte, nonce, the 32 secret bytes and the tag: 1 + 24 + 32 + 16.
constexpr std::size_t kBlobLen = 1 + kNonceLen + 32 + kTagLen;  // 73

NodeKeyError err(NodeKeyError::Kind k, std::string d = {}) { return NodeKeyError(k, std::move(d)); }

void put_u32le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened before its shift, because a uint8_t would be promoted to a signed int. The
// bytes 00 00 01 00 give 65,536.
uint32_t get_u32le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The key function's own bounds, and no more than this writer asks for, so a
// crafted file cannot make the reader take gigabytes or minutes.
bool params_allowed(const Argon2Params& p) {
  // The defaults are the ceiling: 65,536 KiB passes and 65,537 doesn't. Lowering a default would
  // also refuse files written with the old value, and seal is held to the same limit.
  const Argon2Params writer;
  if (p.memory_kib < 8 || p.memory_kib > 4'194'304 || p.iterations < 1 || p.iterations > 64 ||
      p.parallelism < 1 || p.parallelism > 16 || p.memory_kib < 8 * uint64_t{p.parallelism})
    return false;
  return p.memory_kib <= writer.memory_kib && p.iterations <= writer.iterations &&
         p.parallelism <= writer.parallelism;
}

// Wipes the key when it goes out of scope, so early returns in seal and open_sealed are covered
// too.
struct FileKey {
  ByteArray<32> key{};
  ~FileKey() { sodium_memzero(key.data(), key.size()); }
};

// Argon2id stretches the password into 32 bytes, then HKDF-SHA256 ties them to kInfo. False means
// refused parameters or a library failure, and the caller must not use the key then.
bool derive_file_key(std::string_view password, ByteView salt, const Argon2Params& p, FileKey& out) {
  if (!params_allowed(p)) return false;
  ByteArray<32> stretched{};
  const int rc =
      argon2id_hash_raw(p.iterations, p.memory_kib, p.parallelism, password.data(), password.size(),
                        salt.data(), salt.size(), stretched.data(), stretched.size());
  bool ok = rc == ARGON2_OK;
  if (ok) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t len = out.key.size();
    // These OpenSSL calls report success with a value above zero. The chain stops at the first
    // failure, and a null context is fine for the free below.
    ok = pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(pctx, stretched.data(), static_cast<int>(stretched.size())) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo),
                                     static_cast<int>(sizeof kInfo - 1)) > 0 &&
         EVP_PKEY_derive(pctx, out.key.data(), &len) > 0;
    EVP_PKEY_CTX_free(pctx);
  }
  sodium_memzero(stretched.data(), stretched.size());
  return ok;
}

Bytes associated_data(ByteView header) {
  Bytes ad(kInfo, kInfo + sizeof kInfo - 1);
  ad.push_back('|');
  ad.insert(ad.end(), header.begin(), header.end());
  return ad;
}

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts as one
// character, not two.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool is_sealed(ByteView bytes) { return bytes.size() >= 7 && std::memcmp(bytes.data(), kMagic, 7) == 0; }

Result<Bytes, NodeKeyError> seal(const SecretKey& secret, std::string_view password, Network network,
                                 const Argon2Params& params) {
  ByteArray<kSaltLen> salt{};
  ByteArray<kNonceLen> nonce{};
  if (!crypto::random_bytes(salt.data(), salt.size()) || !crypto::random_bytes(nonce.data(), nonce.size()))
    return fail(err(NodeKeyError::Kind::NoRandomness));
  if (scalar_count(password) < kMinPasswordChars) return fail(err(NodeKeyError::Kind::PasswordTooShort));
  const std::string_view name = common::network::name(network);
  Bytes out(kMagic, kMagic + 7);
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  put_u32le(out, params.memory_kib);
  put_u32le(out, params.iterations);
  put_u32le(out, params.parallelism);
  out.insert(out.end(), salt.begin(), salt.end());
  FileKey key;
  if (!derive_file_key(password, salt, params, key)) return fail(err(NodeKeyError::Kind::NoKey));
  // Taken while out holds just the header, up to and including the salt. The blob's version byte
  // and nonce come after it, and open_sealed cuts the header at the same place.
  const Bytes ad = associated_data(out);
  out.push_back(1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // Room for the ciphertext, which is as long as the secret, and the tag after it. With a
  // seven-letter network name the blob starts at 44 and the whole comes to 117 bytes.
  const std::size_t at = out.size();
  out.resize(at + 32 + kTagLen);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, &clen, secret.bytes.data(), 32, ad.data(),
                                                 ad.size(), nullptr, nonce.data(), key.key.data()) != 0)
    return fail(err(NodeKeyError::Kind::NoRandomness));
  return out;
}

Result<void, NodeKeyError> write_file(const std::filesystem::path& path, const SecretKey& secret,
                                      std::string_view password, Network network,
                                      const Argon2Params& params) {
  Bytes data = TW_TRY(seal(secret, password, network, params));
  auto r = common::fs::create_new(path, data, 0600);
  sodium_memzero(data.data(), data.size());
  if (!r) {
    // An existing file gets its own error kind, so callers can tell a refused overwrite from a
    // disk failure.
    if (r.error().kind == common::fs::FsError::Kind::Exists)
      return fail(err(NodeKeyError::Kind::Exists, path.string()));
    return fail(err(NodeKeyError::Kind::Io, std::strerror(r.error().err)));
  }
  return {};
}

Result<SecretKey, NodeKeyError> create_file(const std::filesystem::path& path, std::string_view password,
                                            Network network) {
  SecretKey s;
  // Zero and values from the curve order up are no valid secp256k1 secrets. Such a draw is
  // vanishingly rare and is simply repeated.
  do {
    if (!crypto::random_bytes(s.bytes.data(), s.bytes.size()))
      return fail(err(NodeKeyError::Kind::NoRandomness));
  } while (!secp256k1_ec_seckey_verify(internal::secp(), s.bytes.data()));
  TW_TRY(write_file(path, s, password, network));
  return s;
}

Result<Bytes, NodeKeyError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err(NodeKeyError::Kind::Io, std::strerror(errno)));
  // One byte more than the limit, so a file that is too long shows itself: 256 bytes pass, while a
  // longer file fills all 257 and is refused.
  Bytes buf(kMaxFileSize + 1);
  std::size_t got = 0;
  int read_errno = 0;
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    // Kept aside because close may overwrite errno.
    if (r < 0) read_errno = errno;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (read_errno || got > kMaxFileSize) {
    sodium_memzero(buf.data(), buf.size());
    if (read_errno) return fail(err(NodeKeyError::Kind::Io, std::strerror(read_errno)));
    return fail(err(NodeKeyError::Kind::NoKey));
  }
  Bytes out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  sodium_memzero(buf.data(), buf.size());
  return out;
}

// Header problems give NoKey, UnsupportedVersion or OtherNetwork; problems in the blob give
// WrongPassword, as damage there can't be told from a wrong password. The magic isn't compared
// here, but it is part of the associated data, so a changed one fails decryption.
Result<SecretKey, NodeKeyError> open_sealed(ByteView b, Network network, std::string_view password) {
  using K = NodeKeyError::Kind;
  const std::size_t len = b.size();
  if (len <= 7) return fail(err(K::NoKey));
  if (b[7] != kVersion) {
    NodeKeyError e(K::UnsupportedVersion);
    e.version = b[7];
    return fail(std::move(e));
  }
  if (len == 8) return fail(err(K::NoKey));
  const std::size_t n = b[8];
  // At least 9 bytes are present here, so the subtraction can't wrap. The name must fit in what is
  // left.
  if (n > 16 || len - 9 < n) return fail(err(K::NoKey));
  const std::string_view file_name(reinterpret_cast<const char*>(b.data() + 9), n);
  const std::string_view name = common::network::name(network);
  // Checked before the key derivation, so a file for another network is refused without the cost
  // of Argon2 and whatever the password.
  if (file_name != name) {
    NodeKeyError e(K::OtherNetwork);
    // The name is the file's own bytes: only a network we know is named.
    e.file_network = common::network::from_name(file_name) ? std::string(file_name) : "an unknown network";
    e.network = std::string(name);
    return fail(std::move(e));
  }
  // Three 4-byte parameters and the 16-byte salt.
  if (len - 9 - n < 28) return fail(err(K::NoKey));
  const uint8_t* p = b.data() + 9 + n;
  const Argon2Params params{get_u32le(p), get_u32le(p + 4), get_u32le(p + 8)};
  const ByteView salt(p + 12, kSaltLen);
  // 9 bytes up to the name, n for the name, 12 for the parameters and 16 for the salt.
  const std::size_t header_len = 37 + n;
  FileKey key;
  if (!derive_file_key(password, salt, params, key)) return fail(err(K::NoKey));
  const ByteView blob = b.subspan(header_len);
  if (blob.size() <= kNonceLen || blob.size() > kBlobLen || blob[0] != 1) return fail(err(K::WrongPassword));
  const Bytes ad = associated_data(b.first(header_len));
  const ByteView ct = blob.subspan(1 + kNonceLen);
  if (ct.size() < kTagLen) return fail(err(K::WrongPassword));
  // The blob is at most 73 bytes, so the ciphertext is at most 48 and the plaintext at most 32,
  // which fits.
  ByteArray<64> plain{};
  unsigned long long plen = 0;
  const int rc =
      crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, ct.data(), ct.size(),
                                                 ad.data(), ad.size(), blob.data() + 1, key.key.data());
  SecretKey out;
  // A good tag isn't enough: the plaintext must also be 32 bytes and a valid secp256k1 secret.
  const bool ok = rc == 0 && plen == 32 && secp256k1_ec_seckey_verify(internal::secp(), plain.data());
  if (ok) std::copy_n(plain.begin(), 32, out.bytes.begin());
  sodium_memzero(plain.data(), plain.size());
  if (!ok) return fail(err(K::WrongPassword));
  return out;
}

Result<SecretKey, NodeKeyError> parse_plain(ByteView bytes) {
  if (!common::utf8::valid(bytes)) return fail(err(NodeKeyError::Kind::NoKey));
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return fail(err(NodeKeyError::Kind::NoKey));
  // A character that isn't white space was found, so the search from the end finds one too.
  s = s.substr(a, s.find_last_not_of(ws) - a + 1);
  if (s.size() != 64) return fail(err(NodeKeyError::Kind::NoKey));
  auto raw = hex::decode_array<32>(s);
  if (!raw || !secp256k1_ec_seckey_verify(internal::secp(), raw->data())) {
    if (raw) sodium_memzero(raw->data(), raw->size());
    return fail(err(NodeKeyError::Kind::NoKey));
  }
  SecretKey out(*raw);
  sodium_memzero(raw->data(), raw->size());
  return out;
}

Result<std::optional<std::string>, NodeKeyError> password_from_environment() {
  const char* v = std::getenv(kServiceKeyPasswordVariable);
  if (!v) return std::optional<std::string>();
  std::string out(v);
  // Wiped before unsetenv, which drops the entry but doesn't clear its bytes. The copy has to be
  // made first, since v points into the environment itself.
  sodium_memzero(const_cast<char*>(v), std::strlen(v));
  ::unsetenv(kServiceKeyPasswordVariable);
  // The variable is already gone here, so after this error a second call returns none.
  if (!common::utf8::valid(as_bytes(out))) {
    sodium_memzero(out.data(), out.size());
    return fail(err(NodeKeyError::Kind::PasswordNotText));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace service_key

namespace helper {

WalletError commission_error() {
  return WalletError::with_text(WalletError::Kind::Helper,
                                "The commission is a percent from 0 to 10, like 5 or 2.5.");
}

// Works in whole numbers to avoid rounding: "2.5" gives 2, then 200, then 250 with the tenths.
// Refused texts all get the same error.
WalletResult<uint16_t> parse_commission(std::string_view typed) {
  // Invalid UTF-8 turns into U+FFFD, which is no digit, so it is refused.
  const std::string trimmed = unicode::trim(typed);
  const std::string_view text = trimmed;
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The whole part is required and the fraction isn't, so "5." passes and ".5" doesn't. The length
  // limits refuse "007" and "2.555" and keep the sum below far from overflow.
  if (whole.empty() || whole.size() > 2 || frac.size() > 2 || !digits(whole) || !digits(frac))
    return fail(commission_error());
  uint32_t value = 0;
  for (char c : whole) value = value * 10 + static_cast<uint32_t>(c - '0');
  value *= 100;
  if (frac.size() >= 1) value += static_cast<uint32_t>(frac[0] - '0') * 10;
  if (frac.size() == 2) value += static_cast<uint32_t>(frac[1] - '0');
  // Two digits allow up to 99.99, so the upper bound is checked on the sum: "10.00" gives 1000 and
  // passes, "10.01" gives 1001 and doesn't.
  if (value > 1000) return fail(commission_error());
  return static_cast<uint16_t>(value);
}

}  // namespace helper
}  // namespace tallwick::wallet_core::store
