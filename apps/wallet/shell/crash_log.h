// crash.log in the network's data folder: one line per start, clean close
// and fatal error, so that the next start can tell how the last run ended.
//
// Thread contract: every function may be called from any thread and never
// fails (errors are dropped). There is no lock: each append opens, writes
// with one call and closes, so lines from several threads never corrupt
// each other. The signal handler writes with async-signal-safe calls only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::shell::crash_log {

inline constexpr uint64_t kLimit = 65536;
inline constexpr uint64_t kTail = 4096;
inline constexpr char kFile[] = "crash.log";
inline constexpr char kStarted[] = "started";
inline constexpr char kClosed[] = "closed";
inline constexpr char kNoPanic[] = "the last run ended without closing (no panic recorded)";

// The line as written: "{unix seconds} 0.2.4 {text}\n".
std::string line(uint64_t unix_seconds, std::string_view text);
// Appends one line to `path` unless the file already holds kLimit bytes;
// never through a link, nor into anything but a regular file.
void append_to(const std::filesystem::path& path, uint64_t unix_seconds, std::string_view text);

// Whether a file of these contents ended its last run without a marker:
// its last line (trailing LF or CRLF aside) ends with " started".
bool last_run_unclosed(std::string_view contents);

// The process's log: set once at start-up; appends before do nothing.
void set_path(const std::filesystem::path& path);
void append(std::string_view text);
// Reads the end of the file and writes the no-panic note when the last run
// did not close, then "started". Only the last kTail bytes are read: the
// last line's end is all the rule needs. A file at kLimit or more is
// renamed "crash.log.1" (replacing an older one) and a new one started. A
// link or anything but a regular file at the name (which must not be read
// or written through, and a pipe would hang the start) is moved aside as
// damaged first: its new name.
std::optional<std::filesystem::path> mark_start();

// "{thread}: panicked at {file}:{line}:{column}"; an empty thread name is
// "unnamed thread".
std::string panic_text(std::string_view thread, std::string_view place);
// The calling thread's name as the crash line gives it.
std::string current_thread_name();

// Installs the terminate handler (an uncaught exception, Fatal included)
// and the handlers of the fatal signals, each writing its crash line before
// the usual end of the process.
void install_hooks();

}  // namespace tallwick::shell::crash_log
