#include "apps/wallet/shell/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tallwick::shell {

namespace {

std::atomic<bool> asked{false};

}  // namespace

void ask_restart() { asked.store(true); }

bool restart_asked() { return asked.load(); }

bool relaunch_after_exit(char** argv, std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // A session of its own: the hang-up of the terminal the first run was
    // started from must not end the next.
    ::setsid();
    // Only the parent keeps the writing end: the read ends when it is gone.
    ::close(fds[1]);
    // Nothing of this process but the standard streams reaches the next.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char b;
    while (::read(fds[0], &b, 1) < 0 && errno == EINTR) {
    }
    // A signal mask survives exec; a fresh start has none.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", argv, environ);
    ::_exit(127);
  }
  // The writing end stays open, unwritten, until this process ends.
  ::close(fds[0]);
  return true;
}

}  // namespace tallwick::shell
