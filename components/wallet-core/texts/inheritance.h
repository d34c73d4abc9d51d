// Heir and claim codes: the texts an owner and an heir copy between their
// wallets, Bech32m under the network's prefix and the kind word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/params.h"

namespace tallwick::wallet_core {

struct HeirCode {
  Key33 heir_key{};
  uint32_t heir_index = 0;
  bool operator==(const HeirCode&) const = default;
};

struct ClaimCode {
  Key33 owner_key{};
  uint32_t heir_index = 0;
  uint32_t wait = 0;
  uint32_t start_height = 0;
  bool operator==(const ClaimCode&) const = default;
};

namespace inheritance {

struct CodeError {
  enum class Kind : uint8_t { Damaged, OtherNetwork, NewerVersion };
  Kind kind = Kind::Damaged;
  std::string text() const;
  bool operator==(const CodeError&) const = default;
};

inline constexpr uint8_t kCodeVersion = 1;
inline constexpr std::size_t kHeirPayload = 37;
inline constexpr std::size_t kClaimPayload = 45;
inline constexpr std::size_t kMaxCodeLength = 1023;

// The network's address prefix followed by the kind word.
std::string code_hrp(const consensus::Params& params, std::string_view kind);

std::string encode_code(const consensus::Params& params, std::string_view kind, ByteView payload);
Result<Bytes, CodeError> decode_code(const consensus::Params& params, std::string_view kind,
                                     std::string_view text, std::size_t payload_length);
// The consensus one-key check on the payload's leading key.
bool check_code_key(const Key33& key);

std::string heir_code_text(const HeirCode& code, const consensus::Params& params);
std::string claim_code_text(const ClaimCode& code, const consensus::Params& params);
Result<HeirCode, CodeError> parse_heir_code(const consensus::Params& params, std::string_view text);
Result<ClaimCode, CodeError> parse_claim_code(const consensus::Params& params, std::string_view text);

}  // namespace inheritance
}  // namespace tallwick::wallet_core
