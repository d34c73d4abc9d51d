// The refusals of the spending-safety rules, for the own coin and for the
// coins valued in US dollars, with their display texts.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick::wallet_core::safety {

struct SafetyError {
  enum class Kind : uint8_t {
    OverLimit,
    LargeToNewAddress,
    PausedAfterReset,
    ScheduledNotFound,
    ScheduledNotReady,
    NotSynced,
    FileDamaged,
    OverUsdLimit,
    NoPrice,
    MoreThanScheduled,
    TooManySwapsToday,
    TooManyUnusedSwaps,
    Storage,
  };
  Kind kind = Kind::FileDamaged;
  uint64_t left = 0;          // OverLimit: base units; OverUsdLimit: micro-dollars
  uint64_t paused_until = 0;  // PausedAfterReset
  std::string detail;         // Storage: the I/O or format failure

  SafetyError() = default;
  explicit SafetyError(Kind k) : kind(k) {}
  static SafetyError over_limit(uint64_t left_units) {
    SafetyError e(Kind::OverLimit);
    e.left = left_units;
    return e;
  }
  static SafetyError over_usd_limit(uint64_t left_micro) {
    SafetyError e(Kind::OverUsdLimit);
    e.left = left_micro;
    return e;
  }
  static SafetyError paused(uint64_t until) {
    SafetyError e(Kind::PausedAfterReset);
    e.paused_until = until;
    return e;
  }
  static SafetyError storage(std::string text) {
    SafetyError e(Kind::Storage);
    e.detail = std::move(text);
    return e;
  }
  std::string text() const;
  bool operator==(const SafetyError&) const = default;
};

}  // namespace tallwick::wallet_core::safety
