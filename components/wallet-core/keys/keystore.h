// wallet.json: the recovery phrase's entropy sealed with XChaCha20-Poly1305
// under a key stretched from the password with Argon2id. Opening it is what
// unlocking the wallet means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/network.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

struct KdfParams {
  uint32_t memory_kib = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 1;
  bool operator==(const KdfParams&) const = default;
};

// The settings new files are written with; the app core holds its own copy
// and passes it to create and change_password.
inline constexpr KdfParams DEFAULT_KDF_PARAMS{};

inline constexpr uint32_t kKeystoreVersion = 3;
inline constexpr std::size_t kMinPasswordChars = 8;

struct KeystoreError {
  enum class Kind : uint8_t {
    PasswordTooShort,
    WrongPassword,
    AlreadyExists,
    WrongNetwork,
    UnsupportedVersion,
    Malformed,
    RandomFailed,
    Io,
  };
  Kind kind;
  std::string file_network;  // WrongNetwork: the file's, then this run's
  std::string run_network;
  uint32_t version = 0;  // UnsupportedVersion
  std::string detail;    // Malformed, Io
  std::string text() const;
};

struct OpenedKeystore {
  SecretBytes entropy;  // the BIP-39 entropy of the recovery phrase (16 to 32 bytes)
  uint32_t version = 0;
  bool expects_safety_file = false;  // version 2 or later
  bool history_encrypted = false;    // version 3
};

// wallet.json as read: every member, before any check of its values.
struct KeystoreFile {
  uint32_t version = 0;
  std::string network, kdf, salt, cipher, nonce, ciphertext;
  KdfParams params;
};

namespace keystore {

// Step by step, as open does: the JSON read, then the checks and decryption.
Result<KeystoreFile, KeystoreError> parse_file(std::string_view text);
Result<OpenedKeystore, KeystoreError> open_file(const KeystoreFile& file, std::string_view password,
                                                common::Network network);

Result<Secret<32>, KeystoreError> derive_key(std::string_view password, ByteView salt,
                                             const KdfParams& settings);
std::string associated_data(uint32_t version, common::Network network, const KdfParams& settings);

// The JSON bytes of a new file; writes nothing. `entropy` is the phrase's
// BIP-39 entropy.
Result<Bytes, KeystoreError> seal(ByteView entropy, std::string_view password, common::Network network,
                                  const KdfParams& settings, uint32_t version);
Result<OpenedKeystore, KeystoreError> open(const std::filesystem::path& path, std::string_view password,
                                           common::Network network);
// Never replaces anything at `path`.
Result<void, KeystoreError> create(const std::filesystem::path& path, ByteView entropy,
                                   std::string_view password, common::Network network,
                                   const KdfParams& settings, uint32_t version);
Result<void, KeystoreError> change_password(const std::filesystem::path& path, std::string_view current,
                                            std::string_view new_password, common::Network network,
                                            const KdfParams& new_settings);
// Brings a version 1 or 2 file to version 3; true when it re-sealed it.
Result<bool, KeystoreError> upgrade_if_old(const std::filesystem::path& path, std::string_view password,
                                           common::Network network);
// The crash-safe overwrite (fresh temporary, fsync, rename, folder fsync).
Result<void, KeystoreError> replace_file(const std::filesystem::path& path, ByteView bytes);
std::string describe_error(const KeystoreError& e);

}  // namespace keystore
}  // namespace tallwick::wallet_core
