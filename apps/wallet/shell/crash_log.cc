/*
 * Appends one timestamped line per event to a size-limited log and, at start, reads the end of
 * that log to tell whether the last run closed. set_path has to come first: until then append,
 * mark_start and the signal path do nothing. Other code and the terminate handler write through
 * append, which builds the line as a string; the signal handler writes through raw_append, which
 * builds the same format in a stack buffer from a raw copy of the path.
 */
#include "apps/wallet/shell/crash_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "apps/wallet/app-core/version.h"
#include "base/fatal.h"
#include "components/common/fs.h"

namespace tallwick::shell::crash_log {
namespace {

// Set once; the signal handler reads the raw copy without allocating.
std::once_flag path_once;
// Never freed, so a thread that logs while static objects are being destroyed still finds it.
std::filesystem::path* log_path = nullptr;
char raw_path[4096] = {};
// Stored last in set_path, so a thread that reads true also sees both copies of the path complete.
std::atomic<bool> have_path{false};

uint64_t unix_now() {
  const time_t t = ::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe append: digits by hand, one write.
void raw_append(const char* text) {
  if (!have_path.load()) return;
  const int fd = common::fs::open_log(raw_path, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= kLimit) {
    ::close(fd);
    return;
  }
  // put stops at 511 bytes, so the newline fits even after a long text is cut.
  char buf[512];
  size_t n = 0;
  char digits[24];
  size_t d = 0;
  uint64_t t = unix_now();
  // Digits come out lowest first and are copied back in reverse: 120 is held as 0, 2, 1. The do
  // loop gives a clock value of 0 its one digit.
  do {
    digits[d++] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t && d < sizeof digits);
  while (d) buf[n++] = digits[--d];
  auto put = [&](const char* s) {
    while (*s && n < sizeof buf - 1) buf[n++] = *s++;
  };
  put(" ");
  put(app_core::kVersion);
  put(" ");
  put(text);
  buf[n++] = '\n';
  write_all(fd, buf, n);
  ::close(fd);
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  // Stays like this for an exception that is not a Fatal, and for a terminate with no exception at
  // all.
  std::string place = "unknown:0:0";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Fatal& f) {
      place = f.place();
    } catch (...) {
    }
  }
  append(panic_text(current_thread_name(), place));
  // The abort that follows is this same failure, already recorded.
  ::signal(SIGABRT, SIG_DFL);
  if (previous_terminate) previous_terminate();
  std::abort();
}

void on_signal(int sig) {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) {
    std::strcpy(name, "unnamed thread");
  } else if (getpid() == gettid()) {
    std::strcpy(name, "main");
  }
  // At most 63 bytes of name, 14 of ": panicked at " and 11 of place make 88, so the text fits
  // with its ending zero.
  char text[160] = {};
  const char* what = sig == SIGSEGV  ? "signal:11:0"
                     : sig == SIGBUS ? "signal:7:0"
                     : sig == SIGFPE ? "signal:8:0"
                     : sig == SIGILL ? "signal:4:0"
                                     : "signal:6:0";
  std::strcat(text, name);
  std::strcat(text, ": panicked at ");
  std::strcat(text, what);
  // Written before the raise. The signal is blocked while its handler runs, so the raised one
  // takes its default action once the handler returns, and the parent sees the real signal.
  raw_append(text);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string line(uint64_t unix_seconds, std::string_view text) {
  std::string out = std::to_string(unix_seconds);
  out += ' ';
  out += app_core::kVersion;
  out += ' ';
  out += text;
  out += '\n';
  return out;
}

void append_to(const std::filesystem::path& path, uint64_t unix_seconds, std::string_view text) {
  const int fd = common::fs::open_log(path.c_str(), 0600);
  if (fd < 0) return;
  struct stat st;
  // The size is checked before the write, so a file of 65535 bytes still takes a whole line and
  // ends a little above kLimit.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= kLimit) {
    ::close(fd);
    return;
  }
  const std::string l = line(unix_seconds, text);
  write_all(fd, l.data(), l.size());
  ::close(fd);
}

bool last_run_unclosed(std::string_view s) {
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  }
  const auto cut = s.find_last_of('\n');
  const std::string_view last = cut == std::string_view::npos ? s : s.substr(cut + 1);
  return last.size() >= 8 && last.ends_with(" started");
}

void set_path(const std::filesystem::path& path) {
  std::call_once(path_once, [&] {
    log_path = new std::filesystem::path(path);
    std::strncpy(raw_path, path.c_str(), sizeof raw_path - 1);
    have_path.store(true);
  });
}

void append(std::string_view text) {
  if (!have_path.load()) return;
  append_to(*log_path, unix_now(), text);
}

std::optional<std::string> read_tail(const std::filesystem::path& path, uint64_t* size) {
  // O_NONBLOCK makes opening a pipe return at once instead of waiting for a writer; O_NOFOLLOW
  // refuses a link at the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    *size = static_cast<uint64_t>(st.st_size);
    const uint64_t from = *size > kTail ? *size - kTail : 0;
    std::string buf(static_cast<std::size_t>(*size - from), '\0');
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from));
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::filesystem::path> mark_start() {
  if (!have_path.load()) return std::nullopt;
  std::optional<std::filesystem::path> aside;
  if (common::fs::damaged_log(*log_path)) {
    if (auto moved = common::fs::set_aside(*log_path, "damaged", unix_now())) aside = *moved;
  }
  uint64_t size = 0;
  // The tail is judged before the rename, and the note and the start line are written after it, so
  // both land in the new file.
  const std::optional<std::string> tail = read_tail(*log_path, &size);
  const bool unclosed = tail && last_run_unclosed(*tail);
  if (size >= kLimit) {
    // One older generation is kept beside it; the new file starts empty.
    std::filesystem::path older = *log_path;
    older += ".1";
    (void)::rename(log_path->c_str(), older.c_str());
  }
  if (unclosed) append(kNoPanic);
  append(kStarted);
  return aside;
}

std::string panic_text(std::string_view thread, std::string_view place) {
  std::string out(thread.empty() ? std::string_view("unnamed thread") : thread);
  out += ": panicked at ";
  out += place;
  return out;
}

std::string current_thread_name() {
  if (getpid() == gettid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "";
  return name;
}

void install_hooks() {
  previous_terminate = std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Each handler is removed as it is entered, so a second signal of that kind meets the default
  // action instead of looping here.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tallwick::shell::crash_log
