// The two short in-memory records of what happened: the activity log (the
// newest 500 lines) and the notice list (the newest 100). Nothing of either
// is written to disk; both are emptied when the wallet closes.
//
// Thread contract: any thread may call any operation at any time; each
// holds its own lock only for the append, the trimming or the copy, and
// readers get a copy, so a slow reply never holds a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "apps/wallet/app-core/lock_order.h"
#include "base/sync.h"
#include "components/common/json_fields.h"

namespace tallwick::app_core {

inline constexpr std::size_t kLogLines = 500;
inline constexpr std::size_t kNoticesKept = 100;

struct LogLine {
  std::string text;
  uint64_t time = 0;  // Unix seconds when added
  bool operator==(const LogLine&) const = default;
};

class LogRing {
 public:
  void push(std::string text);
  void push_str(std::string_view text) { push(std::string(text)); }
  void clear();
  // Oldest first.
  std::vector<LogLine> entries();
  std::vector<LogLine> snapshot() { return entries(); }

 private:
  Guarded<std::deque<LogLine>> lines_{locks::kActivityLog};
};

// Numbered in this order; the texts are the JSON values.
enum class NoticeKind : uint8_t { Received, Reward, Security, Chat, Swap, Update };
constexpr std::array<std::string_view, 6> spellings(NoticeKind) {
  return {"received", "reward", "security", "chat", "swap", "update"};
}
std::string_view notice_kind_name(NoticeKind k);

struct NoticeRequest {
  std::string title;
  NoticeKind kind = NoticeKind::Security;
  std::string body;
};

struct Notice {
  uint64_t id = 0;
  uint64_t time = 0;
  NoticeKind kind = NoticeKind::Security;
  std::string title;
  std::string body;
  bool read = false;
  bool operator==(const Notice&) const = default;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = Notice;
    return j::fields(j::field("id", &R::id), j::field("time", &R::time), j::field("kind", &R::kind),
                     j::field("title", &R::title), j::field("body", &R::body), j::field("read", &R::read));
  }
};

// The notice list with its id counter. Ids are taken before the list's
// lock, so two batches at once get distinct ids but may land interleaved.
class NoticeList {
 public:
  // The requests stamped in order (all with one time), every one of them,
  // even those the trimming then drops from the list.
  std::vector<Notice> add(std::vector<NoticeRequest> requests);
  // Oldest first.
  std::vector<Notice> list();
  void mark_read();
  // Empties the list; ids go on from where they were.
  void clear();

 private:
  std::atomic<uint64_t> next_id_{1};
  Guarded<std::vector<Notice>> notices_{locks::kNotices};
};

}  // namespace tallwick::app_core
