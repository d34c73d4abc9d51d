/*
 * Writes short diagnostic lines to one log file and notices commands and worker threads that take
 * too long. Workers mark their stage in a slot of their own and commands sit in a table while they
 * run; a watchdog thread scans both every few seconds. It reports an overlong entry once and sets
 * its reported flag, and that flag makes the worker or command write a closing line when it ends.
 * Lines are gathered under the slot or table lock and written after its release, since writing
 * takes the log lock. Nothing is written until the log has been opened.
 */
#include "apps/wallet/app-core/diag.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "apps/wallet/app-core/version.h"
#include "components/common/clock.h"
#include "components/common/fs.h"

namespace tallwick::app_core::diag {

namespace stdfs = std::filesystem;

constexpr char kWatchdogThread[] = "tallwick-watchdog";

Clock Clock::system() {
  return {[] { return std::chrono::steady_clock::now(); }, [] { return common::unix_now(); }};
}

// The early return also keeps a negative difference from turning into a huge unsigned number.
uint64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

void Stage::enter(const char* label) { set(label, owner_.clock().monotonic()); }
void Stage::leave() { set(nullptr, owner_.clock().monotonic()); }

// Swaps the slot under its lock and keeps the old one for the closing line. Each call clears
// reported, so entering the same label again starts a new stage with its own 30 seconds.
void Stage::set(const char* label, Instant at) {
  Slot old;
  {
    Guarded<Slot>::Lock s(slot_);
    old = *s;
    s->since = label ? std::optional<Instant>(at) : std::nullopt;
    s->label = label;
    s->reported = false;
  }
  // Only a stage the watchdog reported gets an end line, so the two come in pairs.
  if (old.since && old.reported)
    owner_.write_line(
        fmt::format("{} {} ended after {}s", thread_, old.label, whole_seconds(*old.since, at)));
}

Diagnostics::Diagnostics(Clock clock) : clock_(std::move(clock)) {}

bool Diagnostics::open(const stdfs::path& folder) {
  const bool set = log_.with_lock([&](std::optional<stdfs::path>& p) {
    if (p) return false;
    p = folder / "diag.log";
    return true;
  });
  // Must follow the release of the lock above, because write_line takes the same one.
  if (set) write_line("started");
  return set;
}

namespace {

// A write may take only part of the line or be interrupted by a signal, so it goes on from where
// it stopped.
bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Diagnostics::write_line(std::string_view text) {
  Guarded<std::optional<stdfs::path>>::Lock path(log_);
  if (!*path) return;
  const std::string line = fmt::format("{} {} {}\n", clock_.wall(), kVersion, text);
  const std::string p = (*path)->string();
  // Never through a link, never into a pipe that would hold the writer.
  int fd = common::fs::open_log(p.c_str(), 0666);
  if (fd < 0) return;
  struct stat st {};
  // An empty file takes a line of any length, as rotating it would gain nothing. Otherwise the
  // line may fill the file to exactly kMaxBytes: 1,048,500 bytes take 76 more, but 77 rotate.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > kMaxBytes) {
    // One generation only: the rotated copy is replaced; a failed rename
    // leaves the truncating open to start the file afresh anyway.
    ::close(fd);
    (void)::rename(p.c_str(), (p + ".1").c_str());
    fd = common::fs::open_log(p.c_str(), 0666, true);
    if (fd < 0) return;
  }
  (void)write_all(fd, line);
  ::close(fd);
}

// The slot is shared between the worker and the registry, so the watchdog can still read it after
// the worker drops its copy. It keeps a reference to this object, which must outlive it.
std::shared_ptr<Stage> Diagnostics::register_thread(const char* name) {
  auto stage = std::make_shared<Stage>(name, *this);
  registry_.with_lock([&](std::vector<std::shared_ptr<Stage>>& r) { r.push_back(stage); });
  return stage;
}

uint64_t Diagnostics::command_started(const char* label) {
  Guarded<Table>::Lock t(table_);
  // Ids only grow, so the map's order is the order in which commands started, and the watchdog's
  // lines follow it.
  const uint64_t id = t->next_id++;
  t->commands.emplace(id, Entry{clock_.monotonic(), label, false});
  return id;
}

void Diagnostics::command_took(const char* label, uint64_t seconds) {
  if (seconds > kTookAfterSeconds) write_line(fmt::format("command {} took {}s", label, seconds));
}

void Diagnostics::command_finished(uint64_t id) {
  std::string line;
  {
    Guarded<Table>::Lock t(table_);
    const Instant now = clock_.monotonic();
    auto it = t->commands.find(id);
    // An unknown or already finished id is ignored.
    if (it == t->commands.end()) return;
    if (it->second.reported)
      line = fmt::format("command {} answered after {}s", it->second.name,
                         whole_seconds(it->second.started, now));
    t->commands.erase(it);
  }
  if (!line.empty()) write_line(line);
}

std::size_t Diagnostics::commands_in_flight() {
  return table_.with_lock([](Table& t) { return t.commands.size(); });
}

void Diagnostics::watchdog_pass() {
  // Copies the pointers so that the registry lock is free before any slot is locked.
  const auto slots = registry_.with_lock([](std::vector<std::shared_ptr<Stage>>& r) { return r; });
  const Instant now = clock_.monotonic();
  std::vector<std::string> lines;
  for (const auto& stage : slots) {
    Guarded<Stage::Slot>::Lock s(stage->slot_);
    // A stage entered after `now` was read gives a negative duration and is left for a later pass.
    if (s->since && !s->reported && now - *s->since >= kReportAfter) {
      s->reported = true;
      lines.push_back(
          fmt::format("{} stuck {}s in {}", stage->thread(), whole_seconds(*s->since, now), s->label));
    }
  }
  {
    Guarded<Table>::Lock t(table_);
    for (auto& [id, e] : t->commands)
      if (!e.reported && now - e.started >= kReportAfter) {
        e.reported = true;
        lines.push_back(fmt::format("command {} waiting {}s", e.name, whole_seconds(e.started, now)));
      }
    const std::size_t count = t->commands.size();
    if (count >= kCrowd) {
      // The crowd's age runs from the first pass that saw it, not from when the commands began:
      // seen first at 29 s, it is reported at 59 s.
      if (!crowd_.since) crowd_.since = now;
      const uint64_t n = whole_seconds(*crowd_.since, now);
      if (n >= 30 && !crowd_.reported) {
        lines.push_back(fmt::format("{} commands in flight for {}s", count, n));
        crowd_.reported = true;
      }
    } else {
      // A single pass below kCrowd forgets the crowd, so a later one is timed and reported afresh.
      crowd_ = Crowd{};
    }
  }
  for (const std::string& l : lines) write_line(l);
}

Diagnostics& process() {
  static Diagnostics* d = new Diagnostics;  // outlives every thread that logs
  return *d;
}

namespace {

// The mutex guards `stopping`; the thread handle is touched by start and stop alone.
struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};

Watchdog& watchdog() {
  // Never destroyed, so the thread cannot outlive its mutex, and no destructor runs on a thread
  // still joinable, which would end the process.
  static Watchdog* w = new Watchdog;
  return *w;
}

}  // namespace

void start(const stdfs::path& data_folder) {
  // Also keeps a second call from assigning over a running thread, which would terminate the
  // program.
  if (!process().open(data_folder)) return;
  try {
    watchdog().thread = std::thread([] {
      // Linux keeps the first 15 bytes of a thread's name.
      const std::string name = std::string(kWatchdogThread).substr(0, 15);
      // The name has 17 bytes and would be refused whole, so it is cut to "tallwick-watchd".
      pthread_setname_np(pthread_self(), name.c_str());
      Watchdog& w = watchdog();
      std::unique_lock lock(w.m);
      // A timeout returns false and runs a pass; a stop returns true and ends the loop at once.
      // The mutex is free during a pass, so stop can set its flag meanwhile.
      while (!w.cv.wait_for(lock, kPassEvery, [&] { return w.stopping; })) {
        lock.unlock();
        process().watchdog_pass();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // The log works without a watchdog.
  }
}

void stop() {
  Watchdog& w = watchdog();
  {
    std::lock_guard lock(w.m);
    // Set under the mutex, so the change cannot fall between the thread's test and its sleep and
    // be missed.
    w.stopping = true;
  }
  w.cv.notify_all();
  // Not joinable when the thread was never started or has been joined already, so a repeated stop
  // does nothing more.
  if (w.thread.joinable()) w.thread.join();
}

void write_line(std::string_view text) { process().write_line(text); }
std::shared_ptr<Stage> register_thread(const char* name) { return process().register_thread(name); }

}  // namespace tallwick::app_core::diag
