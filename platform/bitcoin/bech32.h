// Bech32 and Bech32m text (BIP-173, BIP-350) and segwit addresses on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::bitcoin::bech32 {

enum class Encoding : uint8_t { Bech32, Bech32m };

// Why a text is not Bech32; the first fault found in reading order.
enum class DecodeError : uint8_t {
  TooLong,        // longer than the caller's maximum
  InvalidChar,    // a character outside 33..126
  MixedCase,      // both upper- and lower-case letters
  NoSeparator,    // no "1"
  BadHrp,         // human-readable part empty or longer than 83
  TooShort,       // fewer than six symbols after the separator
  InvalidSymbol,  // a data character outside the Bech32 alphabet
  BadChecksum,    // neither checksum matches
};

struct Decoded {
  Encoding encoding;
  std::string hrp;            // lower case
  std::vector<uint8_t> data;  // 5-bit values, checksum removed
};

// The length limit of BIP-173; callers with longer formats pass their own.
inline constexpr std::size_t kMaxLength = 90;
inline constexpr std::size_t kMaxHrpLength = 83;

// 1 to 83 characters in 33..126, not mixed case.
bool valid_hrp(std::string_view hrp);

// Decodes either checksum kind and reports which one matched.
struct DecodeResult {
  std::optional<Decoded> value;
  DecodeError error = DecodeError::BadChecksum;
  explicit operator bool() const { return value.has_value(); }
};
DecodeResult decode(std::string_view text, std::size_t max_length = kMaxLength);

// Lower-case text of hrp + "1" + data + checksum; nullopt when the hrp is not
// valid or a value exceeds 31. No length limit is applied.
std::optional<std::string> encode(Encoding enc, std::string_view hrp, std::span<const uint8_t> values);

// Regroups bits (8 to 5 or 5 to 8). With pad, a partial last group is padded
// with zero bits; without, leftover bits must be fewer than `from` and zero.
std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad);

struct SegwitAddress {
  uint8_t version = 0;
  std::vector<uint8_t> program;
};

// A segwit address for `hrp` (either case of text, not mixed): version 0 with
// Bech32 and a 20- or 32-byte program, versions 1 to 16 with Bech32m and 2 to
// 40 bytes.
std::optional<SegwitAddress> decode_segwit(std::string_view hrp, std::string_view addr);
std::optional<std::string> encode_segwit(std::string_view hrp, uint8_t version,
                                         std::span<const uint8_t> program);

}  // namespace tallwick::platform::bitcoin::bech32
