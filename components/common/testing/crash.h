// Kill tests: a child process commits in a loop and is killed with SIGKILL
// at a random moment. They show that a store read back after a kill at any
// point of its writes holds a committed state: that its renames, writes and
// syncs come in an order that survives the process dying. A kill does not
// drop what the kernel already holds, so they say nothing of a power cut's
// lost page cache; the fsyncs are what stand for that.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace tallwick::common::crash {

// How long `f` takes here: kill windows follow it, so that kills land inside
// the writes however fast or loaded the machine is.
template <class F>
std::chrono::microseconds time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::max(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start),
      std::chrono::microseconds(1));
}

// Runs `body` in a child, kills it after a random delay below `max_delay`,
// and returns the last number the child reported as committed (or `none`).
// `body` gets a report(uint32_t) function to call after each commit. A body
// that returns has finished its work and waits for its kill, so a child that
// ends by itself has failed, and the test with it.
template <class Body>
uint32_t run_and_kill(std::mt19937& rng, std::chrono::microseconds max_delay, uint32_t none, Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body([&](uint32_t n) {
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(2);
    });
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uniform_int_distribution<int64_t> d(0, max_delay.count());
  std::this_thread::sleep_for(std::chrono::microseconds(d(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended by itself, status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  uint32_t last = none, n;
  while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
  ::close(fds[0]);
  return last;
}

}  // namespace tallwick::common::crash
