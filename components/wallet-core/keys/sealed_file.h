// Small state files kept sealed: version byte 0x01, a fresh 24-byte nonce,
// then XChaCha20-Poly1305 of the content under a key bound to the file's
// role, name and network. Older plain JSON files are sealed in place or set
// aside, never deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/wallet-core/keys/at_rest_error.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

struct AtRestKey;

struct FileKey {
  std::filesystem::path path;
  std::string context;  // "<label>|v1|<network>", the associated data
  Secret<32> key;
  std::size_t limit = 0;  // the largest content
};

struct ReadOutcome {
  enum class Kind : uint8_t { Missing, Content, SetAside };
  Kind kind = Kind::Missing;
  SecretBytes content;
  std::filesystem::path aside;  // SetAside: the new name
};

namespace at_rest {

inline constexpr uint8_t kSealVersion = 0x01;
inline constexpr std::size_t kSealOverhead = 1 + 24 + 16;
inline constexpr std::size_t kSideFileLimit = 4194304;
inline constexpr std::size_t kHistoryFileLimit = 67108864;

// HKDF-SHA-256 with no salt; the only failure is "key derivation failed".
Result<Secret<32>, SealError> derive_key32(ByteView ikm, std::string_view info);
Bytes seal_blob(const Secret<32>& key, const ByteArray<24>& nonce, ByteView content, std::string_view ad);
// Nothing for a blob under 41 bytes, over `max_len` + 41, of another version,
// or that fails authentication.
std::optional<SecretBytes> open_blob(const Secret<32>& key, ByteView blob, std::string_view ad,
                                     std::size_t max_len);

Result<FileKey, SealError> make_file_key(const std::filesystem::path& folder, std::string_view file_name,
                                         ByteView key_material, std::string_view label,
                                         std::string_view network);
// The history kind: label "history|<name>" under the at-rest key.
Result<FileKey, SealError> file_key(const AtRestKey& key, const std::filesystem::path& folder,
                                    std::string_view file_name);

Result<void, SealError> seal_to_file(const FileKey& key, ByteView content);
// The content, or nothing when the file does not exist.
Result<std::optional<SecretBytes>, SealError> open_sealed_file(const FileKey& key);
Result<bool, AtRestError> is_plain_file(const std::filesystem::path& path);
Result<bool, AtRestError> seal_plain_files(const FileKey& key);
Result<ReadOutcome, AtRestError> read_file(const FileKey& key, bool set_aside_plain);
Result<void, AtRestError> write_file(const FileKey& key, ByteView content);
// Renames to "<path>.<tag>-<unix seconds>"; returns the new name.
Result<std::filesystem::path, AtRestError> set_aside(const std::filesystem::path& path, std::string_view tag);
Result<std::filesystem::path, AtRestError> set_aside_damaged(const FileKey& key);

// The last path component as text (invalid UTF-8 replaced).
std::string file_name_of(const std::filesystem::path& p);

}  // namespace at_rest
}  // namespace tallwick::wallet_core
