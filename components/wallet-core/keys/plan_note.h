// An inheritance plan's terms and the sealed 79-byte note that carries them
// on the chain; only this wallet's seed seals or opens a note.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

struct InheritancePlan {
  uint32_t number = 0;
  uint32_t heir_key_index = 0;
  uint32_t wait_blocks = 0;
  uint32_t made_at_height = 0;
  Key33 heir_key{};
  bool started = false;
  bool end_seen = false;
  bool ended = false;

  bool on() const { return started && !end_seen && !ended; }
  bool same_terms(const InheritancePlan& o) const {
    return number == o.number && heir_key_index == o.heir_key_index && wait_blocks == o.wait_blocks &&
           made_at_height == o.made_at_height && heir_key == o.heir_key;
  }
  bool operator==(const InheritancePlan&) const = default;
};

enum class NoteKind : uint8_t { End = 0, Start = 1 };

struct PlanNote {
  NoteKind kind = NoteKind::Start;
  InheritancePlan terms;  // only the terms are carried
};

namespace plan_note {

inline constexpr std::size_t kSealedBytes = 79;
inline constexpr std::size_t kPlainBytes = 51;

Bytes plaintext(const PlanNote& note);
// Empty when the system cannot give a nonce.
std::optional<Bytes> seal(const PlanNote& note, const Secret<32>& key);
// Seals under a given nonce (the random draw is the caller's).
Bytes seal_with_nonce(const PlanNote& note, const Secret<32>& key, const ByteArray<12>& nonce);
std::optional<PlanNote> open(ByteView sealed, const Secret<32>& key);

}  // namespace plan_note

}  // namespace tallwick::wallet_core
