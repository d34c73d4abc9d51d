/*
 * Implements the Noise primitives as thin layers over OpenSSL's EVP calls. Key agreement,
 * randomness and the cipher report failures as NoiseError values, while the hash functions return
 * plain values and treat a library failure as fatal. HKDF is built from HMAC, and HMAC from two
 * BLAKE2s passes. The cipher object creates its encrypting and decrypting contexts on first use,
 * then gives them only a new nonce for each message.
 */
#include "platform/noise/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "base/fatal.h"

namespace tallwick::platform::noise {

std::string NoiseError::text() const {
  switch (kind) {
    case Kind::UnknownPattern:
      return "unknown pattern";
    case Kind::WrongTurn:
      return "not this side's turn";
    case Kind::Finished:
      return "handshake already finished";
    case Kind::NotFinished:
      return "handshake not finished";
    case Kind::Failed:
      return "handshake failed before";
    case Kind::MessageTooShort:
      return "handshake message too short";
    case Kind::MessageTooLong:
      return "message too long";
    case Kind::Decrypt:
      return "decryption failed";
    case Kind::Dh:
      return "key agreement failed";
    case Kind::Randomness:
      return "randomness failed";
    case Kind::Crypto:
      return "cipher failed";
    case Kind::NonceExhausted:
      return "nonce exhausted";
  }
  // Reached only if kind holds a value outside the enumerators, since each listed case returns.
  return "noise error";
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Secret32::Secret32(ByteView b) {
  bytes_.fill(0);
  // Copies only when the length is exactly 32, so a shorter view is not read past its end.
  if (b.size() == bytes_.size()) std::memcpy(bytes_.data(), b.data(), b.size());
}

Secret32::~Secret32() { wipe(bytes_.data(), bytes_.size()); }

NoiseResult<Secret32> random_secret() {
  Secret32 s;
  // RAND_priv_bytes returns 1 on success only; on any other result the buffer is dropped and not
  // handed out.
  if (RAND_priv_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    return fail(NoiseError{NoiseError::Kind::Randomness});
  }
  return s;
}

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Gives a null pointer when OpenSSL cannot build the key, so callers must test the result before
// using it.
Pkey private_key(const Secret32& secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

// Initialisation of the function-local static is thread-safe, so concurrent first calls fetch
// once. A failed fetch is kept as null, which the hash functions test for.
const EVP_MD* blake2s_md() {
  // Fetched once; OpenSSL keeps it for the life of the process.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// BLAKE2s takes its input in 64-byte blocks, and HMAC pads its key to that length.
constexpr std::size_t kBlockLen = 64;

}  // namespace

NoiseResult<PublicKey> x25519_public(const Secret32& secret) {
  Pkey key = private_key(secret);
  PublicKey pub;
  // OpenSSL reads len as the buffer size and overwrites it with the number of bytes written, hence
  // the check afterwards.
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail(NoiseError{NoiseError::Kind::Dh});
  }
  return pub;
}

// Both sides reach the same secret by each combining its own private key with the other's public
// key. The result is raw key agreement output; mix_dh feeds it into the handshake's key
// derivation.
NoiseResult<Secret32> x25519(const Secret32& secret, const PublicKey& peer) {
  Pkey mine = private_key(secret);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return fail(NoiseError{NoiseError::Kind::Dh});
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Secret32 out;
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result, which is what a small-order key gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail(NoiseError{NoiseError::Kind::Dh});
  }
  return out;
}

// The parts are fed in order with no separators, so {"ab", "c"} and {"a", "bc"} give the same
// hash. Callers that need the boundaries to matter must use parts of fixed length.
Hash32 blake2s(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Hash32 out{};
  unsigned int len = 0;
  // BLAKE2s is part of OpenSSL's default provider; a failure here means the
  // library itself is broken, which no caller could recover from.
  if (!ctx || !blake2s_md() || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1)
    TW_FATAL("BLAKE2s could not start");
  for (ByteView p : parts) {
    // An empty view may carry a null pointer, so it is skipped; it would add nothing to the hash.
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1)
      TW_FATAL("BLAKE2s could not hash");
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    TW_FATAL("BLAKE2s could not finish");
  return out;
}

// Computes H((K ^ 0x5c..) || H((K ^ 0x36..) || parts)), where K is the key brought to 64 bytes. A
// 32-byte key fills block[0..31] and leaves zeros in block[32..63], so the inner pad is plain 0x36
// there.
Secret32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  uint8_t block[kBlockLen] = {};
  if (key.size() > kBlockLen) {
    // A key longer than a block is replaced by its 32-byte hash, as HMAC prescribes; exactly 64
    // bytes are used as they are.
    Hash32 k = blake2s({key});
    std::memcpy(block, k.data(), k.size());
    wipe(k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlockLen];
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x36;

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || !blake2s_md() || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1)
    TW_FATAL("BLAKE2s could not start");
  EVP_DigestUpdate(ctx.get(), pad, kBlockLen);
  for (ByteView p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  }
  uint8_t inner[kHashLen];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), inner, &len) != 1) TW_FATAL("BLAKE2s could not finish");

  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
  Secret32 out;
  // The same context is started afresh for the outer pass, as finalising ended the inner one.
  if (EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1) TW_FATAL("BLAKE2s could not start");
  EVP_DigestUpdate(ctx.get(), pad, kBlockLen);
  EVP_DigestUpdate(ctx.get(), inner, kHashLen);
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) TW_FATAL("BLAKE2s could not finish");
  // These buffers hold the key or values derived from it, and arrays on the stack are not cleared
  // on return.
  wipe(block, sizeof block);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  return out;
}

// Extracts a temporary key from the input with the chaining key as HMAC key, then expands it. The
// first output is HMAC(temp, 0x01) and the second HMAC(temp, first || 0x02), so the first must be
// ready before the second. The temporary key is wiped by its destructor.
HkdfOut hkdf2(ByteView chaining_key, ByteView input_key_material) {
  Secret32 temp = hmac_blake2s(chaining_key, {input_key_material});
  const uint8_t one = 0x01, two = 0x02;
  HkdfOut out;
  out.first = hmac_blake2s(temp.view(), {ByteView(&one, 1)});
  out.second = hmac_blake2s(temp.view(), {out.first.view(), ByteView(&two, 1)});
  return out;
}

namespace {

void make_nonce(uint64_t n, uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  // Lowest byte first: n = 0x0102 gives iv[4] = 0x02, iv[5] = 0x01 and zeros elsewhere.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// Binds cipher, key and direction (enc is 1 to encrypt, 0 to decrypt) and leaves the nonce for
// each message to set. The caller owns the returned context; null means failure.
EVP_CIPHER_CTX* new_context(const Secret32& key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

ChaChaPoly::ChaChaPoly(const Secret32& key) : key_(key) {}

ChaChaPoly::ChaChaPoly(ChaChaPoly&& o) noexcept : key_(o.key_), enc_(o.enc_), dec_(o.dec_) {
  // The contexts now belong to this object; without clearing the source's pointers both
  // destructors would free them.
  o.enc_ = o.dec_ = nullptr;
  o.key_ = Secret32();
}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& o) noexcept {
  if (this != &o) {
    // Frees this object's own contexts before their pointers are overwritten, or they would leak.
    release();
    key_ = o.key_;
    enc_ = o.enc_;
    dec_ = o.dec_;
    o.enc_ = o.dec_ = nullptr;
    o.key_ = Secret32();
  }
  return *this;
}

ChaChaPoly::~ChaChaPoly() { release(); }

// Freeing null does nothing, so this works whether or not a context was made. The pointers must
// end up null, because encrypt and decrypt build a context for the current key only when they find
// null.
void ChaChaPoly::release() {
  // EVP_CIPHER_CTX_free wipes the key schedule it holds.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
  enc_ = dec_ = nullptr;
}

NoiseResult<void> ChaChaPoly::encrypt(uint64_t nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
  if (plaintext.size() > kMaxMessageLen) return fail(NoiseError{NoiseError::Kind::MessageTooLong});
  // If creation fails enc_ stays null, so a later call tries again.
  if (!enc_) enc_ = new_context(key_, 1);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
  if (!ctx) return fail(NoiseError{NoiseError::Kind::Crypto});
  uint8_t iv[12];
  make_nonce(nonce, iv);
  int len = 0;
  // Null cipher and key keep those already set; only the nonce changes, which also begins a new
  // message.
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1) == 1;
  // A null output pointer marks the input as associated data: authenticated but not encrypted. It
  // has to precede the plaintext.
  if (ok && !ad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  int fin = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + plaintext.size(), &fin) == 1;
  // The tag exists only after finalising, and it goes right behind the ciphertext.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plaintext.size()) == 1;
  if (!ok) return fail(NoiseError{NoiseError::Kind::Crypto});
  return {};
}

NoiseResult<void> ChaChaPoly::decrypt(uint64_t nonce, ByteView ad, ByteView ciphertext, uint8_t* out) {
  if (ciphertext.size() < kTagLen) return fail(NoiseError{NoiseError::Kind::Decrypt});
  if (ciphertext.size() > kMaxMessageLen) return fail(NoiseError{NoiseError::Kind::MessageTooLong});
  if (!dec_) dec_ = new_context(key_, 0);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
  if (!ctx) return fail(NoiseError{NoiseError::Kind::Crypto});
  const std::size_t n = ciphertext.size() - kTagLen;
  uint8_t tag[kTagLen];
  // The control call below takes a non-const pointer, so the tag is copied out of the read-only
  // view.
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  uint8_t iv[12];
  make_nonce(nonce, iv);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) == 1;
  if (ok && !ad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) == 1;
  if (!ok) return fail(NoiseError{NoiseError::Kind::Crypto});
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) {
    return fail(NoiseError{NoiseError::Kind::Crypto});
  }
  int fin = 0;
  // The tag is checked here, after the plaintext has already been written to out.
  if (EVP_CipherFinal_ex(ctx, out + n, &fin) != 1) {
    // The plaintext of a forged record must not be used; clear what was written.
    if (n > 0) wipe(out, n);
    return fail(NoiseError{NoiseError::Kind::Decrypt});
  }
  return {};
}

}  // namespace tallwick::platform::noise
