// Signed messages: the texts a wallet may sign, the digest under the network
// magic and lock, key-set signatures, their verification and the pool link.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::wallet_core::message {

struct TextError {
  // BadKey follows the listed kinds: a signing key libsecp256k1 refuses.
  enum class Kind : uint8_t { Empty, TooLong, Transaction, TypedData, BadKey };
  Kind kind = Kind::Empty;
  std::string text() const;
  bool operator==(const TextError&) const = default;
};

inline constexpr std::string_view kTag = "TLWK/signed-message/v1";
inline constexpr std::size_t kMaxChars = 1000;
inline constexpr std::size_t kMaxBytes = 4000;
inline constexpr std::size_t kMaxSignatureText = 8192;
inline constexpr unsigned kMaxTypedDataDepth = 9;

std::optional<TextError> check_text(std::string_view text);
Hash32 digest(const ByteArray<4>& magic, const Hash32& lock, std::string_view text);
Result<std::string, TextError> sign(const ByteArray<32>& private_key, const ByteArray<4>& magic,
                                    std::string_view text);
bool verify(const ByteArray<4>& magic, const Hash32& lock, std::string_view text, std::string_view signature);
bool looks_like_typed_data(const nlohmann::json& value, unsigned depth);
std::string pool_link_text(std::string_view network, std::string_view pool, std::string_view address,
                           std::optional<std::string_view> bitcoin, std::optional<std::string_view> litecoin,
                           uint64_t time);

}  // namespace tallwick::wallet_core::message
