// Signed announcement records: the bytes the publisher signs, strict Ed25519
// verification and the field checks before anything is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/network.h"

namespace tallwick::wallet_core {

enum class Level : uint8_t { Info = 0, Important = 1, Critical = 2 };

// One record as received.
struct Wire {
  std::string network;
  uint64_t id = 0;
  Level level = Level::Info;
  std::string text;
  uint64_t issued = 0;
  uint64_t expires = 0;
  std::optional<std::string> min_version;
  std::string signature;  // 128 hexadecimal digits
  bool operator==(const Wire&) const = default;
};

// A record that passed every check: the fields without the signature.
struct Announcement {
  common::Network network = common::Network::Mainnet;
  uint64_t id = 0;
  Level level = Level::Info;
  std::string text;
  uint64_t issued = 0;
  uint64_t expires = 0;
  std::optional<std::string> min_version;
  bool operator==(const Announcement&) const = default;
};

struct AnnouncementError {
  enum class Kind : uint8_t {
    TooBig,
    BadFormat,
    BadSignature,
    WrongNetwork,
    UnknownNetwork,
    Expired,
    FromFuture,
    BadLifetime,
    BadId,
    BadMinVersion,
    NeedsMinVersion,
    BadText,
  };
  Kind kind = Kind::BadFormat;
  std::string detail;  // UnknownNetwork: the network text; BadText: the reason phrase
  std::string text() const;
  bool operator==(const AnnouncementError&) const = default;
};

namespace announcement {

inline constexpr std::size_t kMaxRecordBytes = 4096;
inline constexpr uint64_t kClockSkew = 86'400;
inline constexpr uint64_t kMaxLifetime = 15'552'000;
inline constexpr std::string_view kDomainTag = "TLWK/announcement/v1";

// A record key that names no field of the wire form.
struct WireFieldError {
  enum class Kind : uint8_t { UnknownField };
  Kind kind = Kind::UnknownField;
  std::string key;
  // "unknown field `{}`, expected one of `network`, ..., `signature`"
  std::string text() const;
};

// The field a record key names (0 network .. 7 signature).
Result<std::size_t, WireFieldError> wire_field(std::string_view key);
// The JSON object (or array of eight values) as a Wire; BadFormat otherwise.
Result<Wire, AnnouncementError> read_wire(std::string_view json);
Result<Bytes, AnnouncementError> signed_bytes(const Wire& w);
Result<common::Network, AnnouncementError> check_fields(const Wire& w);
Result<Announcement, AnnouncementError> verify(ByteView record, const ByteArray<32>& public_key,
                                               common::Network network, uint64_t now);

}  // namespace announcement
}  // namespace tallwick::wallet_core
