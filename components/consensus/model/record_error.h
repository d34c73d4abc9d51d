// Why a delegation or service-node record is refused.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick::consensus {

struct RecordError {
  enum class Kind : uint8_t {
    Malformed,
    InCoinbase,
    NotYetActive,
    Expired,
    BadSequence,
    BadSignature,
    AlreadyRegistered,
    UnknownNode,
    BelowMinimum,
    NotAStake,
    SelfDelegation,
    OverCap,
    Overflow,
  };
  Kind kind = Kind::Malformed;

  std::string text() const;
  bool operator==(const RecordError&) const = default;
};

}  // namespace tallwick::consensus
