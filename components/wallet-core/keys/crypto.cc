/*
 * Wraps OpenSSL and libsodium calls behind the project's own byte and secret types. The three HKDF
 * functions share one helper and differ only in mode and in how they report failure: the extract
 * step aborts the program, the others return nothing. Sealing appends a tag that opening verifies
 * before any plaintext is handed back, while the bare ChaCha20 stream has no such check.
 */
#include "components/wallet-core/keys/crypto.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "base/fatal.h"

namespace tallwick::wallet_core::crypto {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One EVP_KDF HKDF call in the given mode.
bool hkdf_call(int mode, ByteView key, ByteView salt, ByteView info, uint8_t* out, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can be dropped at once, also
  // when creating the context failed.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  static const uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  // Extract-and-expand fills all six slots: digest, mode, key, salt, info and the end mark. The
  // single-step modes use five.
  OSSL_PARAM params[6];
  int p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  // The parameter keeps a pointer to `mode`, not its value, so the variable must live until the
  // derive call.
  params[p++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[p++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  params[p] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, n, params) == 1;
}

}  // namespace

// The output limit is 255 blocks of 32 bytes: 8160 bytes can be derived, 8161 give nothing.
std::optional<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  SecretBytes out(length);
  if (!hkdf_call(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out.data(), length))
    return std::nullopt;
  return out;
}

Secret<32> hkdf_extract(ByteView ikm, ByteView salt) {
  Secret<32> prk;
  // Extract with SHA-256 and a 32-byte output cannot fail short of the
  // library being unusable.
  if (!hkdf_call(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.data(), 32))
    TW_FATAL("HKDF could not extract");
  return prk;
}

std::optional<SecretBytes> hkdf_expand(const Secret<32>& prk, ByteView info, std::size_t length) {
  SecretBytes out(length);
  if (!hkdf_call(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.view(), {}, info, out.data(), length))
    return std::nullopt;
  return out;
}

Hash32 hmac_sha256(ByteView key, ByteView data) {
  Hash32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// A nonce must not be used twice with the same key. `ad` is authenticated but not stored in the
// output, so the caller must supply the same bytes to open it.
Bytes xchacha_seal(const Secret<32>& key, const ByteArray<kXNonce>& nonce, ByteView plain, ByteView ad) {
  Bytes out(plain.size() + kTag);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

std::optional<SecretBytes> xchacha_open(const Secret<32>& key, ByteView nonce, ByteView sealed, ByteView ad) {
  // The length check must come before the subtraction below, where 15 - 16 would wrap to a huge
  // size. Exactly 16 bytes is valid: an empty plaintext and its tag.
  if (nonce.size() != kXNonce || sealed.size() < kTag) return std::nullopt;
  SecretBytes out(sealed.size() - kTag);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                 ad.data(), ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

// Works in place, and a second call with the same arguments restores the data. The counter is in
// 64-byte blocks, so starting at 1 skips the first 64 bytes of the stream.
void chacha20_xor(const Secret<32>& key, const ByteArray<12>& nonce, uint32_t counter, uint8_t* data,
                  std::size_t n) {
  crypto_stream_chacha20_ietf_xor_ic(data, data, n, nonce.data(), counter, key.data());
}

bool random_bytes(uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // May return fewer bytes than asked, hence the loop; a signal before any byte arrives gives
    // EINTR and is retried.
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The buffer may be partly filled here, so its content must not be used after false.
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace tallwick::wallet_core::crypto
