/*
 * Finds request headers and encodes text as JSON, replacing invalid UTF-8 instead of throwing.
 */
#include "platform/webview/request.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace tallwick::platform::webview {

Reply& Reply::operator=(Reply&& o) noexcept = default;
Reply::~Reply() = default;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    // strncasecmp stops after name.size() characters, so without the size check a longer header
    // would match its prefix.
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tallwick::platform::webview
