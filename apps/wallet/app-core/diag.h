// The diagnostics log, diag.log in the network's data folder: commands that
// took long or never answered, and worker threads that stayed in one stage
// of their loop for long, so that a slow or hung program can be understood
// afterwards. Nothing reads it back; it is for people. A link or anything
// but a regular file at its name is never written through (nor waited on).
//
// Thread contract: every operation may be called from any thread at any
// time and never fails; a line that cannot be written is dropped without a
// trace. The log lock is held for one whole line (clock, size check,
// rotation, open, write, close) and never while another lock of this file
// is held: each writer builds its line under its own lock and writes after
// releasing it. Stage::set is called only by the slot's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apps/wallet/app-core/lock_order.h"
#include "base/sync.h"

namespace tallwick::app_core::diag {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr uint64_t kMaxBytes = 1 << 20;
inline constexpr uint64_t kTookAfterSeconds = 4;  // "took" lines for 5 s and more
inline constexpr auto kReportAfter = std::chrono::seconds(30);
inline constexpr std::size_t kCrowd = 25;
inline constexpr auto kPassEvery = std::chrono::seconds(5);

// The clocks the diagnostics read: durations on the monotonic one, only the
// time stamp at the head of a line on the wall clock.
struct Clock {
  std::function<Instant()> monotonic;
  std::function<uint64_t()> wall;
  static Clock system();
};

// Whole seconds from `from` to `to`, truncated; 0 when negative.
uint64_t whole_seconds(Instant from, Instant to);

class Diagnostics;

// The slot of one registered worker thread.
class Stage {
 public:
  Stage(const char* thread, Diagnostics& owner) : thread_(thread), owner_(owner) {}
  // The owning thread begins the stage now.
  void enter(const char* label);
  // The owning thread is idle from now.
  void leave();
  void set(const char* label, Instant at);
  const char* thread() const { return thread_; }

 private:
  friend class Diagnostics;
  struct Slot {
    const char* label = nullptr;
    std::optional<Instant> since;
    bool reported = false;
  };
  const char* thread_;
  Diagnostics& owner_;
  Guarded<Slot> slot_{locks::kStage};
};

class Diagnostics {
 public:
  explicit Diagnostics(Clock clock = Clock::system());
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Sets the log to folder/diag.log and writes "started"; false, with no
  // line, when a log is already set (the first path stays in force).
  bool open(const std::filesystem::path& folder);
  // One line: the wall-clock seconds, the version text and `text`.
  void write_line(std::string_view text);

  std::shared_ptr<Stage> register_thread(const char* name);

  // The command table.
  uint64_t command_started(const char* label);
  void command_took(const char* label, uint64_t seconds);
  void command_finished(uint64_t id);
  std::size_t commands_in_flight();

  // One watchdog pass at the clock's present; the watchdog thread sleeps
  // 5 s before each.
  void watchdog_pass();

  const Clock& clock() const { return clock_; }

 private:
  struct Entry {
    Instant started;
    const char* name;
    bool reported = false;
  };
  struct Table {
    uint64_t next_id = 0;
    std::map<uint64_t, Entry> commands;
  };
  struct Crowd {
    std::optional<Instant> since;
    bool reported = false;
  };

  const Clock clock_;
  Guarded<std::optional<std::filesystem::path>> log_{locks::kDiagLog};
  Guarded<std::vector<std::shared_ptr<Stage>>> registry_{locks::kThreadRegistry};
  Guarded<Table> table_{locks::kCommandTable};
  Crowd crowd_;  // the watchdog thread's own
};

// The process's one set of diagnostics, on the system clocks.
Diagnostics& process();
// Opens the process's log in the data folder and starts the watchdog thread
// "tallwick-watchdog", which runs until stop. A second call does nothing.
void start(const std::filesystem::path& data_folder);
// Ends the watchdog thread and joins it (the exit's step; the log itself
// stays open for the lines written after). Main thread only.
void stop();
void write_line(std::string_view text);
std::shared_ptr<Stage> register_thread(const char* name);

// Ends a command's table entry on every way out of the wrapper.
class CommandGuard {
 public:
  CommandGuard(Diagnostics& d, uint64_t id) : d_(d), id_(id) {}
  ~CommandGuard() { d_.command_finished(id_); }
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;

 private:
  Diagnostics& d_;
  uint64_t id_;
};

// Runs `work` once on the calling thread, registered in the command table
// meanwhile, and writes a "took" line when it ran 5 s or more; its result
// passes through unchanged. (No asynchronous runtime calls in yet; on one,
// the call is where a worker would declare that it blocks.)
template <class F>
decltype(auto) timed(const char* label, F&& work, Diagnostics& d = process()) {
  CommandGuard guard(d, d.command_started(label));
  const Instant start = d.clock().monotonic();
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::forward<F>(work)();
    d.command_took(label, whole_seconds(start, d.clock().monotonic()));
  } else {
    auto result = std::forward<F>(work)();
    d.command_took(label, whole_seconds(start, d.clock().monotonic()));
    return result;
  }
}

}  // namespace tallwick::app_core::diag
