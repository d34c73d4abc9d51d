// A command's payload read by one of the frame's argument readers, chosen by
// the first byte over the table of readers and keys: never a crash; either
// a value or a text that begins "invalid args `<key>` for command `<name>`: ";
// a value written back into a payload reads again as the same value.
#include <string>
#include <vector>

#include "apps/wallet/shell/frame.h"
#include "components/common/json.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;
namespace json = tallwick::common::json;
using platform::webview::PayloadKind;

namespace {

struct Reader {
  const char* command;
  const char* key;
  int kind;  // 0 text, 1 secret, 2 flag, 3 u32, 4 i32, 5 list of texts
};
constexpr Reader kReaders[] = {
    {"unlock", "password", 1},        {"restore_wallet", "phrase", 1},  {"set_screen_protected", "on", 2},
    {"set_utc_offset", "minutes", 4}, {"confirm_backup", "answers", 5}, {"check_recovery_words", "phrase", 0},
    {"some_limit", "count", 3},
};

// The reader's key, declared as the kind it is read as.
shell::Arg declared(const Reader& r) {
  constexpr shell::ArgKind kKinds[] = {shell::ArgKind::Text, shell::ArgKind::Text, shell::ArgKind::Flag,
                                       shell::ArgKind::U32,  shell::ArgKind::I32,  shell::ArgKind::TextList};
  return {r.key, kKinds[r.kind]};
}

bool is_error_of(const std::string& text, const Reader& r) {
  return text.starts_with(std::string("invalid args `") + r.key + "` for command `" + r.command + "`: ");
}

template <class T>
void round_trip(const Reader& r, const T& value, json::Value written,
                T (*read)(shell::Frame&, const Reader&)) {
  json::Value doc = json::Value::object();
  doc.add(r.key, std::move(written));
  const std::string text = json::dump(doc);
  Bytes payload(text.begin(), text.end());
  const shell::Arg arg = declared(r);
  shell::Frame f(r.command, {&arg, 1}, PayloadKind::Json, payload);
  check(read(f, r) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Reader& r = kReaders[data[0] % std::size(kReaders)];
  const PayloadKind kind = data[0] & 0x80 ? PayloadKind::Raw : PayloadKind::Json;
  Bytes payload(data + 1, data + size);
  const shell::Arg arg = declared(r);
  shell::Frame f(r.command, {&arg, 1}, kind, payload);
  switch (r.kind) {
    case 0:
    case 1: {
      auto v = f.text(r.key);
      if (!v) return check(is_error_of(v.error(), r)), 0;
      round_trip<std::string>(r, *v, json::Value::string(*v),
                              [](shell::Frame& g, const Reader& rr) { return *g.text(rr.key); });
      break;
    }
    case 2: {
      auto v = f.flag(r.key);
      if (!v) return check(is_error_of(v.error(), r)), 0;
      round_trip<bool>(r, *v, json::Value::boolean(*v),
                       [](shell::Frame& g, const Reader& rr) { return *g.flag(rr.key); });
      break;
    }
    case 3: {
      auto v = f.u32(r.key);
      if (!v) return check(is_error_of(v.error(), r)), 0;
      round_trip<uint32_t>(r, *v, json::Value::u64(*v),
                           [](shell::Frame& g, const Reader& rr) { return *g.u32(rr.key); });
      break;
    }
    case 4: {
      auto v = f.i32(r.key);
      if (!v) return check(is_error_of(v.error(), r)), 0;
      round_trip<int32_t>(r, *v, json::Value::i64(*v),
                          [](shell::Frame& g, const Reader& rr) { return *g.i32(rr.key); });
      break;
    }
    default: {
      auto v = f.secret_list(r.key);
      if (!v) return check(is_error_of(v.error(), r)), 0;
      std::vector<std::string> plain;
      json::Value a = json::Value::array();
      for (const auto& s : *v) {
        plain.push_back(s.str());
        a.push(json::Value::string(s.str()));
      }
      round_trip<std::vector<std::string>>(r, plain, std::move(a), [](shell::Frame& g, const Reader& rr) {
        std::vector<std::string> out;
        auto again = g.secret_list(rr.key);
        for (const auto& s : *again) out.push_back(s.str());
        return out;
      });
    }
  }
  return 0;
}
