// TLWK addresses: Bech32m text under the network's prefix carrying version 0
// and a 32-byte lock id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::common::address {

struct AddressError {
  enum class Kind : uint8_t { BadEncoding, WrongNetwork, UnsupportedVersion, WrongLength, BadPrefix };
  Kind kind = Kind::BadEncoding;
  std::string expected_prefix;  // WrongNetwork
  uint8_t version = 0;          // UnsupportedVersion

  static AddressError bad_encoding() { return {Kind::BadEncoding, {}, 0}; }
  static AddressError wrong_network(std::string_view prefix) {
    return {Kind::WrongNetwork, std::string(prefix), 0};
  }
  static AddressError unsupported_version(uint8_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  static AddressError wrong_length() { return {Kind::WrongLength, {}, 0}; }
  static AddressError bad_prefix() { return {Kind::BadPrefix, {}, 0}; }

  std::string text() const;
  bool operator==(const AddressError&) const = default;
};

// Longest address text accepted.
inline constexpr std::size_t kMaxAddressLength = 1023;

// The 32-byte payload of an address for `expected_prefix` (matched without
// regard to ASCII case).
Result<Hash32, AddressError> decode(std::string_view text, std::string_view expected_prefix);

// Lower-case address of the payload; BadPrefix when the prefix is not a
// valid Bech32 human-readable part.
Result<std::string, AddressError> encode(std::string_view prefix, const Hash32& payload);

}  // namespace tallwick::common::address
