// safety.json: the safety state sealed under a key from the seed, and the
// 40-byte pin of its generation that wallet.db keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "components/common/network.h"
#include "components/wallet-core/keys/secret.h"
#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {

inline constexpr uint64_t kFileVersion = 2;
inline constexpr std::size_t kPinSize = 40;
// No state comes near this; a file over it is refused unread, and a save
// over it is refused so that the wallet can always read what it wrote.
inline constexpr std::size_t kSafetyFileLimit = 16 * 1024 * 1024;
using Pin = ByteArray<kPinSize>;

struct SafetyContext {
  std::filesystem::path path;  // the wallet folder's safety.json
  Secret<32> file_key;
  Secret<32> pin_key;
  std::string associated;  // "tallwick-safety-v2|<network>"

  static SafetyContext make(const std::filesystem::path& wallet_folder, const Secret<64>& seed,
                            common::Network network);
};

// Seals the state with a fresh nonce and replaces safety.json crash-safely;
// gives the text written.
SafetyResult<std::string> write_file(const SafetyContext& ctx, const SafetyState& state);
// The sealed container around already serialised state text.
SafetyResult<std::string> seal_text(const SafetyContext& ctx, std::string_view state_json);
// None when the file does not exist; FileDamaged for anything that does not
// open and parse; Storage for other I/O failures.
SafetyResult<std::optional<SafetyState>> read_file(const SafetyContext& ctx);
// The state held in a container's text.
SafetyResult<SafetyState> open_text(const SafetyContext& ctx, std::string_view file_text);
// safety.json could not be deleted; the text is the system's description.
struct RemoveError {
  enum class Kind : uint8_t { Io };
  Kind kind = Kind::Io;
  std::string detail;
  std::string text() const { return detail; }
};

// Deletes safety.json; a missing file is no error.
Result<void, RemoveError> remove_file(const SafetyContext& ctx);

Pin pin_value(const SafetyContext& ctx, uint64_t generation);
// The generation a valid pin carries, or none.
std::optional<uint64_t> pin_matches(const SafetyContext& ctx, ByteView stored);

}  // namespace tallwick::wallet_core::safety
