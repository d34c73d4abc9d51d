// The frame every command handler shares: its inputs read in order (the
// application, the core, then the arguments), the fixed texts of the first
// input that fails, and the reply written from the work's result.
//
// Thread contract: a Frame belongs to the one task that runs its request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "components/common/json.h"
#include "components/wallet-core/texts/phrase.h"
#include "platform/webview/request.h"

namespace tallwick::app_core {
class AppCore;
}

namespace tallwick::shell {

inline constexpr char kSomethingWrong[] = "Something went wrong. Please try again.";
// The largest payload a command of the table reads; larger ones are refused
// before they are parsed.
inline constexpr std::size_t kMaxPayload = 64u << 20;

// Where a handler finds the core; the program's is the window layer's
// managed state, the tests give one directly.
class CoreSource {
 public:
  virtual ~CoreSource() = default;
  virtual std::shared_ptr<app_core::AppCore> core() const = 0;
};

// An input that failed: the reply text, and no work runs.
using InputError = std::string;

// An argument a command reads, by its JSON form (a secret is a text).
enum class ArgKind : uint8_t { Text, Flag, U32, I32, TextList, OptU64, OptTextList };
struct Arg {
  std::string_view key;
  ArgKind kind;
};

class Frame {
 public:
  // `args` are the arguments the command declares; reading any other, or
  // one as another kind, is a fault of the program (Fatal).
  Frame(std::string_view name, std::span<const Arg> args, platform::webview::PayloadKind kind, Bytes& payload,
        std::string_view window = {});
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // "core" from the source, or the missing-state text.
  Result<std::shared_ptr<app_core::AppCore>, InputError> core(const CoreSource& source) const;

  Result<std::string, InputError> text(std::string_view key);
  Result<wallet_core::SecretText, InputError> secret(std::string_view key);
  Result<bool, InputError> flag(std::string_view key);
  Result<uint32_t, InputError> u32(std::string_view key);
  Result<int32_t, InputError> i32(std::string_view key);
  Result<std::vector<wallet_core::SecretText>, InputError> secret_list(std::string_view key);
  // Absent or null gives none (an empty list).
  Result<std::optional<uint64_t>, InputError> opt_u64(std::string_view key);
  Result<std::vector<std::string>, InputError> opt_text_list(std::string_view key);

  std::string_view name() const { return name_; }
  // The label of the window whose page made the call.
  std::string_view window() const { return window_; }

 private:
  // The member under `key`, or the raw-bytes, missing-key or unreadable
  // payload text.
  Result<const common::json::Value*, InputError> member(std::string_view key);
  // The member, or null when the key is absent or null.
  Result<const common::json::Value*, InputError> optional_member(std::string_view key);
  std::string invalid(std::string_view key, std::string_view why) const;
  void check_declared(std::string_view key, ArgKind kind) const;

  std::string_view name_;
  std::span<const Arg> args_;
  std::string_view window_;
  platform::webview::PayloadKind kind_;
  Bytes& payload_;
  bool parsed_ = false;
  std::optional<common::json::Value> doc_;
  std::string parse_error_;
};

// Overwrites every string of a parsed document over its whole buffer.
void wipe(common::json::Value& v);
// Overwrites a byte buffer or a text over its whole capacity.
void wipe(Bytes& b);
void wipe(std::string& s);

}  // namespace tallwick::shell
