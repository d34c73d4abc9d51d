// Node key files of helper nodes: plain (64 hex digits) or the 117-byte
// encrypted "TLWK-SK" form, and the commission text of a helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/network.h"
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

namespace service_key {

struct Argon2Params {
  uint32_t memory_kib = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 1;
};

inline constexpr std::size_t kMaxFileSize = 256;
inline constexpr std::size_t kMinPasswordChars = 8;

// A new random key written to a new encrypted file at the path.
Result<SecretKey, NodeKeyError> create_file(const std::filesystem::path& path, std::string_view password,
                                            Network network);
Result<void, NodeKeyError> write_file(const std::filesystem::path& path, const SecretKey& secret,
                                      std::string_view password, Network network,
                                      const Argon2Params& params = {});
// The file's bytes, at most 256.
Result<Bytes, NodeKeyError> read_file(const std::filesystem::path& path);
bool is_sealed(ByteView bytes);
// The encrypted form built in memory (header then sealed blob).
Result<Bytes, NodeKeyError> seal(const SecretKey& secret, std::string_view password, Network network,
                                 const Argon2Params& params = {});
Result<SecretKey, NodeKeyError> open_sealed(ByteView bytes, Network network, std::string_view password);
Result<SecretKey, NodeKeyError> parse_plain(ByteView bytes);

// The password from TLWK_SERVICE_KEY_PASSWORD, removed from the environment
// once read so that child processes do not inherit it; none when unset.
Result<std::optional<std::string>, NodeKeyError> password_from_environment();

}  // namespace service_key

namespace helper {
// A percent from 0 to 10 with at most two decimals, in basis points.
WalletResult<uint16_t> parse_commission(std::string_view text);
// The one refusal of a commission text.
WalletError commission_error();
}  // namespace helper

}  // namespace tallwick::wallet_core::store
