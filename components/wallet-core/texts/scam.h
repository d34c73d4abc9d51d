// Scam signs in the note of a payment request; never blocks, never changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallwick::wallet_core {

// In order of precedence.
enum class ScamWarning : uint8_t { RecoveryWords, WebLink, PhoneNumber, ScamWords };

namespace scam {

std::optional<ScamWarning> find_warnings(std::string_view note);
// The sentence shown under the request.
std::string_view warning_text(ScamWarning w);

}  // namespace scam
}  // namespace tallwick::wallet_core
