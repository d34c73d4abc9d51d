// The two settings files: preferences.json in the wallet folder (how the
// page looks, which desktop notifications appear) and connection.json in
// the network's data folder (full node or light client, the nodes to use,
// listening, UPnP, the network statistics). Neither has a copy in memory:
// every reader reads the file anew, so a saved change is seen by the next.
//
// Thread contract: no lock guards either file; any thread may read or save.
// Saves go through a temporary name and a rename, so a reader (or a crash)
// sees the old document or the new one, never a torn one. resolve_nodes
// blocks the calling thread for as long as the system resolver takes.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "components/common/json.h"
#include "components/common/json_fields.h"

namespace tallwick::app_core {

enum class TextSize : uint8_t { Normal, Large, Larger };
enum class Theme : uint8_t { System, Light, Dark };
enum class Mode : uint8_t { Full, Light };
constexpr std::array<std::string_view, 3> spellings(TextSize) { return {"normal", "large", "larger"}; }
constexpr std::array<std::string_view, 3> spellings(Theme) { return {"system", "light", "dark"}; }
constexpr std::array<std::string_view, 2> spellings(Mode) { return {"full", "light"}; }

std::string_view text_size_name(TextSize t);
std::string_view theme_name(Theme t);
std::string_view mode_name(Mode m);

struct Preferences {
  bool advanced = false;
  TextSize text_size = TextSize::Normal;
  bool notify_received = true;
  bool notify_rewards = false;
  bool notify_amounts = false;
  bool notify_chat = true;
  bool high_contrast = false;
  Theme theme = Theme::System;
  bool chosen = false;
  bool operator==(const Preferences&) const = default;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = Preferences;
    return j::fields(j::field("advanced", &R::advanced), j::field("text_size", &R::text_size),
                     j::field("notify_received", &R::notify_received),
                     j::field("notify_rewards", &R::notify_rewards),
                     j::field("notify_amounts", &R::notify_amounts), j::field("notify_chat", &R::notify_chat),
                     j::field("high_contrast", &R::high_contrast), j::field("theme", &R::theme),
                     j::field("chosen", &R::chosen));
  }
};

struct ConnectionSettings {
  Mode mode = Mode::Full;
  std::vector<std::string> nodes;
  bool accept_connections = true;
  bool upnp_off = false;
  bool count_in_stats = true;
  bool operator==(const ConnectionSettings&) const = default;
};

inline constexpr std::size_t kMaxNodes = 16;
inline constexpr std::size_t kMaxNodeBytes = 260;
inline constexpr char kPreferencesFile[] = "preferences.json";
inline constexpr char kConnectionFile[] = "connection.json";

namespace preferences {

// The record as JSON (the status reply carries it) and from JSON: one
// object; unknown keys skipped; "advanced" and "text_size" required.
common::json::Value to_json(const Preferences& p);
Result<Preferences, common::json::JsonError> from_json(const common::json::Value& v);
// The document: parsed whole, strictly (a key twice, a wrong type or an
// unknown spelling refuses it).
Result<Preferences, common::json::JsonError> parse(std::string_view text);
// Two-space pretty JSON, no line break after the closing brace.
std::string document(const Preferences& p);
// The file in the wallet folder, or the defaults when it is missing or
// unreadable; nothing is reported.
Preferences load(const std::filesystem::path& wallet_folder);
// "Could not save your preferences." when the file cannot be written; the
// folder is not created.
Result<void, std::string> save(const std::filesystem::path& wallet_folder, const Preferences& p);

}  // namespace preferences

// An IP socket address as the resolver gives it.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  uint16_t port = 0;
  uint32_t flow_info = 0;
  uint32_t scope_id = 0;
  bool operator==(const SocketAddress&) const = default;
  std::string text() const;  // "192.0.2.7:39333", "[2001:db8::1]:39333"
};

namespace connection {

common::json::Value to_json(const ConnectionSettings& s);
Result<ConnectionSettings, common::json::JsonError> from_json(const common::json::Value& v);
Result<ConnectionSettings, common::json::JsonError> parse(std::string_view text);
std::string document(const ConnectionSettings& s);

// The address of an entry in standard notation ("192.0.2.7:39333",
// "[2001:db8::1]:39333"), or nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Trims, checks and de-duplicates the node list; a sentence on the first
// failure.
Result<ConnectionSettings, std::string> check_settings(ConnectionSettings s);
// The file in the folder, checked; the defaults when it is missing,
// unreadable or fails the check (the file is left as it is).
ConnectionSettings load_settings(const std::filesystem::path& folder);
// Checks, creates the folder when missing and writes; the record as saved.
Result<ConnectionSettings, std::string> save_settings(ConnectionSettings s,
                                                      const std::filesystem::path& folder);

struct Resolved {
  std::vector<std::pair<std::string, SocketAddress>> found;
  std::vector<std::string> failed;
};
// Each entry through the system resolver (an IP socket address without a
// lookup), its first address only; an address already found is skipped.
Resolved resolve_nodes(const std::vector<std::string>& nodes);

}  // namespace connection

// Every settings file is written through this: a temporary name beside the
// target, synced, then renamed over it, owner-only (0600) like the node's
// files: the node list and the choices tell others how this wallet runs.
Result<void, std::string> write_settings_file(const std::filesystem::path& path, std::string_view text);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace tallwick::app_core
