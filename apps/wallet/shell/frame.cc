/*
 * Turns the payload of one command into typed arguments, with failures worded as text for the
 * caller. A typed reader first checks its key against the declared arguments, then goes through
 * member(), which parses the payload on first use and keeps the document for later reads, and last
 * converts the value. Because arguments may be secrets, the raw bytes are wiped once parsed and
 * the document when the Frame ends.
 */
#include "apps/wallet/shell/frame.h"

#include <sodium.h>

#include "apps/wallet/app-core/app_core.h"
#include "base/fatal.h"
#include "fmt/format.h"

namespace tallwick::shell {

namespace json = common::json;
using platform::webview::PayloadKind;

Frame::Frame(std::string_view name, std::span<const Arg> args, PayloadKind kind, Bytes& payload,
             std::string_view window)
    : name_(name), args_(args), window_(window), kind_(kind), payload_(payload) {}

// The payload is wiped here too, because a command that reads no argument, or has a Raw payload,
// never reaches the wipe in member().
Frame::~Frame() {
  if (doc_) wipe(*doc_);
  wipe(payload_);
}

Result<std::shared_ptr<app_core::AppCore>, InputError> Frame::core(const CoreSource& source) const {
  auto c = source.core();
  if (!c) {
    return fail(
        fmt::format("state not managed for field `core` on command `{}`. You must call `.manage()` before "
                    "using this command",
                    name_));
  }
  return c;
}

// Key and kind must both match: reading a key declared as U32 through i32() ends in TW_FATAL, not
// in an InputError.
void Frame::check_declared(std::string_view key, ArgKind kind) const {
  for (const Arg& a : args_) {
    if (a.key == key && a.kind == kind) return;
  }
  TW_FATAL(fmt::format("command {} reads an argument it does not declare: {}", name_, key));
}

std::string Frame::invalid(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, why);
}

// The pointer returned points into doc_, so it must not be used after the Frame is gone.
Result<const json::Value*, InputError> Frame::member(std::string_view key) {
  if (kind_ == PayloadKind::Raw) {
    return fail(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         name_, key)));
  }
  if (!parsed_) {
    // Set before the attempt, so that a failure is remembered too. A second attempt would find the
    // wiped, empty payload and take it for an empty object.
    parsed_ = true;
    if (payload_.size() > kMaxPayload) {
      parse_error_ =
          fmt::format("the payload of {} bytes is larger than {} bytes", payload_.size(), kMaxPayload);
    } else {
      const std::string_view text(reinterpret_cast<const char*>(payload_.data()), payload_.size());
      // An empty payload counts as {}, so a required key is reported as missing and an optional
      // one as absent, not as a parse error.
      auto doc = json::parse(text.empty() ? std::string_view("{}") : text);
      if (!doc) {
        parse_error_ = doc.error().text();
      } else if (doc->type() != json::Value::Type::Object) {
        parse_error_ = "invalid type: the payload is not a map, expected a map of arguments";
        // This document never becomes doc_, so the destructor would not wipe it.
        wipe(*doc);
      } else {
        doc_ = std::move(*doc);
      }
    }
    wipe(payload_);
  }
  if (!doc_) return fail(invalid(key, parse_error_));
  const json::Value* v = doc_->find(key);
  if (!v) return fail(invalid(key, fmt::format("command {} missing required key {}", name_, key)));
  return v;
}

Result<std::string, InputError> Frame::text(std::string_view key) {
  check_declared(key, ArgKind::Text);
  const json::Value* v = TW_TRY(member(key));
  auto s = json::as_string(*v);
  if (!s) return fail(invalid(key, s.error().text()));
  return std::move(*s);
}

Result<wallet_core::SecretText, InputError> Frame::secret(std::string_view key) {
  auto s = TW_TRY(text(key));
  wallet_core::SecretText out(s);
  // The plain string is cleared before it is freed, on the only path where it holds the secret.
  wipe(s);
  return out;
}

Result<bool, InputError> Frame::flag(std::string_view key) {
  check_declared(key, ArgKind::Flag);
  const json::Value* v = TW_TRY(member(key));
  auto b = json::as_bool(*v);
  if (!b) return fail(invalid(key, b.error().text()));
  return *b;
}

Result<uint32_t, InputError> Frame::u32(std::string_view key) {
  check_declared(key, ArgKind::U32);
  const json::Value* v = TW_TRY(member(key));
  auto n = json::as_u32(*v);
  if (!n) return fail(invalid(key, n.error().text()));
  return *n;
}

Result<int32_t, InputError> Frame::i32(std::string_view key) {
  check_declared(key, ArgKind::I32);
  const json::Value* v = TW_TRY(member(key));
  auto n = json::as_i64(*v);
  if (!n) {
    json::JsonError e = n.error();
    // The value was read as 64 bits wide, but the message must name the type the command expects.
    if (e.expected == "i64") e.expected = "i32";
    return fail(invalid(key, e.text()));
  }
  // 2147483648 fits int64_t but is one above INT32_MAX, so it is refused here rather than wrapped
  // by the cast below.
  if (*n < INT32_MIN || *n > INT32_MAX) {
    const json::JsonError e{json::JsonError::Kind::InvalidValue, "", fmt::format("integer `{}`", *n), "i32"};
    return fail(invalid(key, e.text()));
  }
  return static_cast<int32_t>(*n);
}

Result<std::vector<wallet_core::SecretText>, InputError> Frame::secret_list(std::string_view key) {
  check_declared(key, ArgKind::TextList);
  const json::Value* v = TW_TRY(member(key));
  auto items = json::as_array(*v);
  if (!items) return fail(invalid(key, items.error().text()));
  std::vector<wallet_core::SecretText> out;
  out.reserve((*items)->size());
  for (const json::Value& item : **items) {
    auto s = json::as_string(item);
    if (!s) return fail(invalid(key, s.error().text()));
    out.emplace_back(*s);
    // Each plain copy is wiped before the next item is read. A bad item fails the whole list,
    // under the list's key.
    wipe(*s);
  }
  return out;
}

// Gives nullptr both for a missing key and for an explicit null. With a Raw payload doc_ stays
// unset, so that remains an error.
Result<const json::Value*, InputError> Frame::optional_member(std::string_view key) {
  auto v = member(key);
  if (v) return (*v)->type() == json::Value::Type::Null ? nullptr : *v;
  // Only a missing key is no value; a payload that does not parse stays an error.
  if (doc_ && !doc_->find(key)) return static_cast<const json::Value*>(nullptr);
  return fail(std::move(v).error());
}

Result<std::optional<uint64_t>, InputError> Frame::opt_u64(std::string_view key) {
  check_declared(key, ArgKind::OptU64);
  const json::Value* v = TW_TRY(optional_member(key));
  // No value stays distinct from zero: null gives an empty optional, 0 one that holds 0.
  if (!v) return std::optional<uint64_t>();
  auto n = json::as_u64(*v);
  if (!n) return fail(invalid(key, n.error().text()));
  return std::optional<uint64_t>(*n);
}

Result<std::vector<std::string>, InputError> Frame::opt_text_list(std::string_view key) {
  check_declared(key, ArgKind::OptTextList);
  const json::Value* v = TW_TRY(optional_member(key));
  std::vector<std::string> out;
  // Missing, null and [] give the same empty list; the caller can't tell them apart.
  if (!v) return out;
  auto items = json::as_array(*v);
  if (!items) return fail(invalid(key, items.error().text()));
  out.reserve((*items)->size());
  for (const json::Value& item : **items) {
    auto s = json::as_string(item);
    if (!s) return fail(invalid(key, s.error().text()));
    out.push_back(std::move(*s));
  }
  return out;
}

void wipe(json::Value& v) {
  // The document is ours alone; its strings are overwritten in place.
  auto& s = const_cast<std::string&>(v.str());
  // The capacity is cleared, not just the size, as bytes of a longer earlier text may lie past the
  // end. Lengths stay as they were, so member names turn into zero bytes and find() no longer
  // works on a wiped document.
  if (s.capacity()) sodium_memzero(s.data(), s.capacity());
  for (const json::Value& item : v.items()) wipe(const_cast<json::Value&>(item));
  for (const json::Value::Member& m : v.members()) {
    auto& k = const_cast<std::string&>(m.first);
    if (k.capacity()) sodium_memzero(k.data(), k.capacity());
    wipe(const_cast<json::Value&>(m.second));
  }
}

void wipe(std::string& s) {
  // Zeroing comes first: clear() alone only resets the length and leaves the bytes in the buffer.
  if (s.capacity()) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

void wipe(Bytes& b) {
  if (b.capacity()) sodium_memzero(b.data(), b.capacity());
  b.clear();
}

}  // namespace tallwick::shell
