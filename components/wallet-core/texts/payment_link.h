// Payment links: "tallwick:" + address, with an optional amount and note.
// Reading is strict so that a link never reads two ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tallwick::wallet_core {

struct PaymentLink {
  std::string address;              // canonical lower-case form
  std::optional<uint64_t> amount;   // units
  std::optional<std::string> note;  // trimmed and cleaned; absent when empty
  bool operator==(const PaymentLink&) const = default;
};

struct LinkError {
  enum class Kind : uint8_t {
    NotALink,
    TooLong,
    BadAddress,
    OtherNetwork,
    BadAmount,
    NoteTooLong,
    Malformed,
    Repeated,
    Unsupported,
  };
  Kind kind = Kind::NotALink;
  std::string text() const;
  bool operator==(const LinkError&) const = default;
};

namespace link {

inline constexpr std::size_t kMaxLinkLength = 2000;
inline constexpr std::size_t kMaxNoteLength = 80;

Result<std::string, LinkError> make_payment_link(std::string_view prefix, std::string_view address,
                                                 std::optional<uint64_t> amount,
                                                 std::optional<std::string_view> note);
Result<PaymentLink, LinkError> read_payment_link(std::string_view prefix, std::string_view text);
bool is_payment_link(std::string_view text);
Result<std::string, LinkError> percent_decode(std::string_view text);

}  // namespace link
}  // namespace tallwick::wallet_core
