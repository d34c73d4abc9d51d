// Power-cut tests: a child process commits in a loop and is killed with
// SIGKILL at a random moment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace tallwick::common::crash {

// Runs `body` in a child, kills it after a random delay below `max_delay`,
// and returns the last number the child reported as committed (or `none`).
// `body` gets a report(uint32_t) function to call after each commit.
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
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uniform_int_distribution<int64_t> d(0, max_delay.count());
  std::this_thread::sleep_for(std::chrono::microseconds(d(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  uint32_t last = none, n;
  while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
  ::close(fds[0]);
  return last;
}

}  // namespace tallwick::common::crash
