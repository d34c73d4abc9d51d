// One call of the page: its command name, payload, headers, calling window and
// the handle through which it is answered exactly once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tallwick::platform::webview {

namespace detail {
struct Pending;
}

// The page's call is answered through this handle, once, from any thread.
// A handle that is destroyed unused answers the page with kDroppedReply, so
// the page never waits on a call that nobody will answer.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::Pending> p) : p_(std::move(p)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // `json` is the reply's JSON text, sent byte for byte. False when the
  // handle was used already.
  bool ok(std::string json);
  // The error text goes to the page as one JSON string.
  bool error(std::string_view text);
  bool used() const { return !p_; }

 private:
  std::shared_ptr<detail::Pending> p_;
};

inline constexpr std::string_view kDroppedReply = "the command ended without an answer";

enum class PayloadKind : uint8_t { Json, Raw };

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  std::string name;
  PayloadKind kind = PayloadKind::Json;
  Bytes payload;  // the JSON text or the raw bytes as sent
  std::vector<Header> headers;
  std::string window;  // label of the calling window
  Reply reply;

  // The first header of that name (compared without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// The JSON form of a text (a JSON string), as error replies carry it.
std::string json_string(std::string_view text);

}  // namespace tallwick::platform::webview
