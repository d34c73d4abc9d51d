/*
 * Reads and writes the two settings documents and turns node entries into socket addresses. On
 * loading, the file's text is parsed as JSON, a record is filled from its fields, and connection
 * settings then pass check_settings; a failure at any of these steps ends in a default record, not
 * an error. Saving runs the other way and does report failure, with connection settings checked
 * before the disk is touched. No state is kept between calls. resolve_nodes is a separate step
 * that takes node entries and may ask the system resolver.
 */
#include "apps/wallet/app-core/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "components/common/fs.h"
#include "components/common/utf8.h"

namespace tallwick::app_core {

namespace json = common::json;
using json::JsonError;
using json::Value;

namespace {

// 1 << 20 is 1,048,576 bytes, the limit read_file hands to read_all for either document.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The index of the matching name becomes the enum value, so the table must list the spellings in
// the enum's declaration order, starting from 0. With kThemes, "dark" is at index 2 and gives
// Theme::Dark. The match is exact, so "Dark" is refused.
template <class E, std::size_t N>
Result<E, JsonError> read_enum(const Value& v, const std::array<std::string_view, N>& names) {
  // The spelling as a string, or as an object whose one key is the spelling
  // and whose value is null.
  std::string_view spelled;
  if (v.type() == Value::Type::String) {
    spelled = v.str();
  } else if (v.type() == Value::Type::Object && v.members().size() == 1 && v.members()[0].second.is_null()) {
    spelled = v.members()[0].first;
  } else {
    return fail(JsonError{JsonError::Kind::InvalidType, "", v.type() == Value::Type::Object ? "map" : "value",
                          "a variant name"});
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == spelled) return static_cast<E>(i);
  // Lists the accepted spellings for the error; for kModes this builds "one of `full`, `light`".
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return fail(
      JsonError{JsonError::Kind::InvalidValue, "", fmt::format("unknown variant `{}`", spelled), expected});
}

// The argument only selects the overload of spellings() for that enum; its value is not used.
constexpr auto kTextSizes = spellings(TextSize{});
constexpr auto kThemes = spellings(Theme{});
constexpr auto kModes = spellings(Mode{});

// The default applies only to a null pointer, which stands for an absent key. A value that is
// present, JSON null included, goes to as_bool.
Result<bool, JsonError> optional_bool(const Value* v, bool missing) {
  if (!v) return missing;
  return json::as_bool(*v);
}

// Checks the type first so that the error can name the struct expected. The callers index the
// result in the order of `names`, and dereference the first `required` entries without a null
// check. The entries are pointers, so the parsed Value must outlive their use.
Result<std::vector<const Value*>, JsonError> object_fields(const Value& v, std::string_view what,
                                                           std::initializer_list<std::string_view> names,
                                                           std::size_t required) {
  if (v.type() != Value::Type::Object)
    return fail(JsonError{JsonError::Kind::InvalidType, "",
                          v.type() == Value::Type::Array ? "sequence" : "value",
                          fmt::format("struct {}", what)});
  return json::fields(v, what, names, required);
}

// The reason for a failed read is dropped here; both load functions treat it as a missing file.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  auto bytes = common::fs::read_all(p, kMaxSettingsBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

using common::utf8::decode_at;

// The first `n` characters of UTF-8 text (bytes that do not decode count as one each).
std::string first_chars(std::string_view s, std::size_t n) {
  // Steps by whole characters so the cut does not split a multi-byte sequence: one character of
  // "é1" is two bytes. An undecodable byte moves the index by one, so the loop still advances.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    auto d = decode_at(s, i);
    i += d ? d->second : 1;
  }
  return std::string(s.substr(0, i));
}

// ASCII only, and without ':' or brackets. That is why "2001:db8::1:39333" fails host_port; an
// IPv6 entry has to come in brackets through parse_socket_address.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A decimal port of 1 to 65535 (a leading "+" allowed) with `allow_zero` off;
// the IP form takes plain digits from 0.
std::optional<uint16_t> parse_port(std::string_view p, bool plus_allowed) {
  if (plus_allowed && !p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v small: at most 65535 * 10 + 9 = 655359 before the test, so
    // a long run of digits cannot overflow it. Leading zeros pass, so "0080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Judges the form of a name entry without looking it up. "node.example:39333" passes, while
// ":39333", "-node:39333" and "node:0" do not.
bool host_port(std::string_view t) {
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = t.substr(0, colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return false;
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  if (edge(host.front()) || edge(host.back())) return false;
  const auto port = parse_port(t.substr(colon + 1), true);
  return port && *port != 0;
}

// Port and flow information arrive in network byte order and are swapped to the host's. For IPv4
// the last twelve bytes of `ip` stay zero, which the defaulted == relies on, since it compares all
// sixteen.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
    a.flow_info = ntohl(s6->sin6_flowinfo);
    a.scope_id = s6->sin6_scope_id;
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

std::optional<SocketAddress> lookup(const std::string& text) {
  // An address written in numbers is answered here, so it costs no resolver call.
  if (auto ip = connection::parse_socket_address(text)) return ip;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // getaddrinfo takes an IPv6 host without the brackets that set it off from the port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<SocketAddress> first;
  for (addrinfo* r = res; r; r = r->ai_next)
    if (r->ai_family == AF_INET || r->ai_family == AF_INET6) {
      // Copies the address out of the result list, which is freed before the function returns.
      first = from_sockaddr(r->ai_addr);
      break;
    }
  ::freeaddrinfo(res);
  return first;
}

}  // namespace

// The value indexes the table unchecked, so it must be a declared enumerator. The other two name
// functions work alike.
std::string_view text_size_name(TextSize t) { return kTextSizes[static_cast<std::size_t>(t)]; }
std::string_view theme_name(Theme t) { return kThemes[static_cast<std::size_t>(t)]; }
std::string_view mode_name(Mode m) { return kModes[static_cast<std::size_t>(m)]; }

std::string_view trim_unicode(std::string_view s) { return common::utf8::trim_white_space(s); }

Result<void, std::string> write_settings_file(const std::filesystem::path& path, std::string_view text) {
  auto r = common::fs::write_replace(
      path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
  if (!r) return fail(r.error().text());
  return {};
}

namespace preferences {

Value to_json(const Preferences& p) { return json::write(p); }

// f[i] belongs to the i-th name in the list, so inserting a name in the middle shifts every later
// index. The fallbacks passed to optional_bool repeat the member defaults in Preferences and have
// to change with them.
Result<Preferences, JsonError> from_json(const Value& v) {
  const auto f = TW_TRY(object_fields(v, "Preferences",
                                      {"advanced", "text_size", "notify_received", "notify_rewards",
                                       "notify_amounts", "notify_chat", "high_contrast", "theme", "chosen"},
                                      2));
  Preferences p;
  p.advanced = TW_TRY(json::as_bool(*f[0]));
  p.text_size = TW_TRY(read_enum<TextSize>(*f[1], kTextSizes));
  p.notify_received = TW_TRY(optional_bool(f[2], true));
  p.notify_rewards = TW_TRY(optional_bool(f[3], false));
  p.notify_amounts = TW_TRY(optional_bool(f[4], false));
  p.notify_chat = TW_TRY(optional_bool(f[5], true));
  p.high_contrast = TW_TRY(optional_bool(f[6], false));
  // When the key is absent, the member default Theme::System stands.
  if (f[7]) p.theme = TW_TRY(read_enum<Theme>(*f[7], kThemes));
  p.chosen = TW_TRY(optional_bool(f[8], false));
  return p;
}

Result<Preferences, JsonError> parse(std::string_view text) {
  const Value v = TW_TRY(json::parse(text));
  return from_json(v);
}

std::string document(const Preferences& p) { return json::dump_pretty(to_json(p)); }

// One bad or missing required key costs the whole document: {"advanced":true} lacks "text_size",
// so the result is the defaults, with advanced false.
Preferences load(const std::filesystem::path& wallet_folder) {
  const auto text = read_file(wallet_folder / kPreferencesFile);
  if (!text) return {};
  auto p = parse(*text);
  return p ? *p : Preferences{};
}

Result<void, std::string> save(const std::filesystem::path& wallet_folder, const Preferences& p) {
  if (!write_settings_file(wallet_folder / kPreferencesFile, document(p)))
    return fail(std::string("Could not save your preferences."));
  return {};
}

}  // namespace preferences

std::string SocketAddress::text() const {
  // INET6_ADDRSTRLEN has room for either family. The flow and scope numbers are not printed, so
  // two addresses that compare unequal can give the same text.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

namespace connection {

// The order of the add calls is the order in the file. "nodes" is written even when it is empty.
Value to_json(const ConnectionSettings& s) {
  Value v = Value::object();
  v.add("mode", Value::string(std::string(mode_name(s.mode))));
  Value nodes = Value::array();
  for (const std::string& n : s.nodes) nodes.push(Value::string(n));
  v.add("nodes", std::move(nodes));
  v.add("accept_connections", Value::boolean(s.accept_connections));
  v.add("upnp_off", Value::boolean(s.upnp_off));
  v.add("count_in_stats", Value::boolean(s.count_in_stats));
  return v;
}

// Only "mode" is required. {"mode":"light"} therefore parses, with no nodes, and is refused later
// by check_settings.
Result<ConnectionSettings, JsonError> from_json(const Value& v) {
  const auto f = TW_TRY(object_fields(
      v, "ConnectionSettings", {"mode", "nodes", "accept_connections", "upnp_off", "count_in_stats"}, 1));
  ConnectionSettings s;
  s.mode = TW_TRY(read_enum<Mode>(*f[0], kModes));
  if (f[1]) {
    const auto* items = TW_TRY(json::as_array(*f[1]));
    for (const Value& item : *items) {
      // One entry that is not a string fails the whole document.
      std::string node = TW_TRY(json::as_string(item));
      s.nodes.push_back(std::move(node));
    }
  }
  s.accept_connections = TW_TRY(optional_bool(f[2], true));
  s.upnp_off = TW_TRY(optional_bool(f[3], false));
  s.count_in_stats = TW_TRY(optional_bool(f[4], true));
  return s;
}

Result<ConnectionSettings, JsonError> parse(std::string_view text) {
  const Value v = TW_TRY(json::parse(text));
  return from_json(v);
}

std::string document(const ConnectionSettings& s) { return json::dump_pretty(to_json(s)); }

std::optional<SocketAddress> parse_socket_address(std::string_view t) {
  // The last colon is the one before the port; an IPv6 address has others inside its brackets.
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(t.substr(colon + 1), false);
  if (!port) return std::nullopt;
  std::string_view host = t.substr(0, colon);
  SocketAddress a;
  a.port = *port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), a.ip.data()) != 1) return std::nullopt;
  return a;
}

// Works on its own copy of the settings. Repeats are dropped before the count is tested, so 17
// entries with one repeat fit the limit of 16. Full mode accepts an empty list.
Result<ConnectionSettings, std::string> check_settings(ConnectionSettings s) {
  std::vector<std::string> kept;
  for (const std::string& entry : s.nodes) {
    const std::string_view t = trim_unicode(entry);
    // The limit counts bytes, after trimming, not characters.
    const bool fits = !t.empty() && t.size() <= kMaxNodeBytes;
    if (!fits || (!parse_socket_address(t) && !host_port(t)))
      return fail(
          fmt::format("\"{}\" is not a node address. Write it as host:port, for example 192.0.2.7:39333.",
                      first_chars(t, 64)));
    // Compares trimmed text exactly, so "Node:1" and "node:1" both stay. resolve_nodes drops the
    // second if they lead to the same address.
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.emplace_back(t);
  }
  if (kept.size() > kMaxNodes) return fail(fmt::format("List at most {} nodes.", kMaxNodes));
  if (s.mode == Mode::Light && kept.empty())
    return fail(std::string("Light mode needs at least one node to connect to."));
  s.nodes = std::move(kept);
  return s;
}

// The check runs on loading too, so a file edited by hand meets the same rules as a saved one.
ConnectionSettings load_settings(const std::filesystem::path& folder) {
  const auto text = read_file(folder / kConnectionFile);
  if (!text) return {};
  auto parsed = parse(*text);
  if (!parsed) return {};
  auto checked = check_settings(std::move(*parsed));
  return checked ? *checked : ConnectionSettings{};
}

Result<ConnectionSettings, std::string> save_settings(ConnectionSettings s,
                                                      const std::filesystem::path& folder) {
  // Checking comes first, so refused settings neither create the folder nor replace the file.
  ConnectionSettings checked = TW_TRY(check_settings(std::move(s)));
  const std::string text = document(checked);
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(folder, ec);
  if (ec || !write_settings_file(folder / kConnectionFile, text))
    return fail(std::string("Could not save the connection settings."));
  // Returns the trimmed, de-duplicated record, which can differ from what the caller passed in.
  return checked;
}

Resolved resolve_nodes(const std::vector<std::string>& nodes) {
  Resolved out;
  for (const std::string& n : nodes) {
    auto a = lookup(n);
    if (!a) {
      out.failed.push_back(n);
      continue;
    }
    // Compares the whole address, port included. When two names lead to one address, the first
    // keeps its place and the second goes into neither list, so found and failed together can hold
    // fewer entries than `nodes`.
    const bool seen =
        std::any_of(out.found.begin(), out.found.end(), [&](const auto& f) { return f.second == *a; });
    if (!seen) out.found.emplace_back(n, *a);
  }
  return out;
}

}  // namespace connection
}  // namespace tallwick::app_core
