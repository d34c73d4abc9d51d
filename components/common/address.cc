/*
 * Converts between a 32-byte payload and its Bech32m address text. Encoding puts a zero version
 * group before the payload regrouped into 5-bit values; decoding undoes this by hand with a bit
 * accumulator. Decoding stops at the first fault, testing the caller's prefix, the encoding, the
 * network, the version and then the length, so that order decides which error a text with several
 * faults gets.
 */
#include "components/common/address.h"

#include <fmt/format.h>

#include "platform/bitcoin/bech32.h"

namespace tallwick::common::address {

namespace bech32 = platform::bitcoin::bech32;

std::string AddressError::text() const {
  switch (kind) {
    case Kind::BadEncoding:
      return "not a valid Tallwick address (bad characters or checksum)";
    case Kind::WrongNetwork:
      return fmt::format("address is for a different network (expected prefix `{}`)", expected_prefix);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported address version {}", version);
    case Kind::WrongLength:
      return "address payload has the wrong length";
    case Kind::BadPrefix:
      return "invalid network prefix";
  }
  // Reached just when kind holds a value outside the enum, since each named kind returns above.
  return {};
}

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

}  // namespace

Result<Hash32, AddressError> decode(std::string_view text, std::string_view expected_prefix) {
  if (!bech32::valid_hrp(expected_prefix)) return fail(AddressError::bad_prefix());
  auto d = bech32::decode(text, kMaxAddressLength);
  // Text with the older Bech32 checksum can decode too, so the encoding found needs its own test.
  if (!d || d.value->encoding != bech32::Encoding::Bech32m) return fail(AddressError::bad_encoding());
  if (!same_ignoring_case(d.value->hrp, expected_prefix))
    return fail(AddressError::wrong_network(expected_prefix));
  const auto& data = d.value->data;
  // Has to come before data[0] is read: a text that holds nothing but a checksum leaves no groups.
  if (data.empty()) return fail(AddressError::wrong_length());
  if (data[0] != 0) return fail(AddressError::unsupported_version(data[0]));
  // Whole bytes only; bits of a partial last group are dropped.
  if ((data.size() - 1) * 5 / 8 != 32) return fail(AddressError::wrong_length());
  // Just 52 payload groups get this far: 52 * 5 = 260 bits, which is 32 bytes and 4 bits over,
  // while 51 groups give 31 bytes and 53 give 33.
  Hash32 out{};
  uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 1; i < data.size() && n < out.size(); ++i) {
    // Groups 1 and 2 make acc 34 with 10 bits; the top 8 go out as byte 8 and the low 2 bits,
    // value 2, wait for the next group.
    acc = (acc << 5) | data[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

Result<std::string, AddressError> encode(std::string_view prefix, const Hash32& payload) {
  if (!bech32::valid_hrp(prefix)) return fail(AddressError::bad_prefix());
  std::vector<uint8_t> values{0};
  // The 256 bits do not divide by 5, so padding is on and the 52nd group ends in 4 zero bits.
  auto groups = bech32::convert_bits(payload, 8, 5, true);
  values.insert(values.end(), groups->begin(), groups->end());
  auto s = bech32::encode(bech32::Encoding::Bech32m, prefix, values);
  if (!s) return fail(AddressError::bad_prefix());
  return *s;
}

}  // namespace tallwick::common::address
