/*
 * Appends to the two bounded records, stamps each entry with the Unix time, drops from the old end
 * once a limit is reached, and copies the records out for readers.
 */
#include "apps/wallet/app-core/log_ring.h"

#include "components/common/clock.h"

namespace tallwick::app_core {

void LogRing::push(std::string text) {
  Guarded<std::deque<LogLine>>::Lock lines(lines_);
  // Room is made before the append, so the deque never passes kLogLines: at 500 lines the oldest
  // goes and the new one makes 500 again.
  if (lines->size() >= kLogLines) lines->pop_front();
  lines->push_back({std::move(text), common::unix_now()});
}

void LogRing::clear() {
  lines_.with_lock([](std::deque<LogLine>& l) { l.clear(); });
}

std::vector<LogLine> LogRing::entries() {
  return lines_.with_lock([](std::deque<LogLine>& l) { return std::vector<LogLine>(l.begin(), l.end()); });
}

std::string_view notice_kind_name(NoticeKind k) { return common::json::spelling(k); }

std::vector<Notice> NoticeList::add(std::vector<NoticeRequest> requests) {
  const uint64_t now = common::unix_now();
  std::vector<Notice> stamped;
  stamped.reserve(requests.size());
  for (NoticeRequest& r : requests)
    stamped.push_back({next_id_.fetch_add(1), now, r.kind, std::move(r.title), std::move(r.body), false});
  Guarded<std::vector<Notice>>::Lock list(notices_);
  // Copied, not moved: the caller still gets the stamped batch.
  list->insert(list->end(), stamped.begin(), stamped.end());
  // Trimmed after the insert, so 90 kept and 30 new make 120 and the 20 oldest go.
  if (list->size() > kNoticesKept) list->erase(list->begin(), list->end() - kNoticesKept);
  return stamped;
}

std::vector<Notice> NoticeList::list() {
  return notices_.with_lock([](std::vector<Notice>& l) { return l; });
}

void NoticeList::mark_read() {
  notices_.with_lock([](std::vector<Notice>& l) {
    for (Notice& n : l) n.read = true;
  });
}

void NoticeList::clear() {
  notices_.with_lock([](std::vector<Notice>& l) { l.clear(); });
}

}  // namespace tallwick::app_core
