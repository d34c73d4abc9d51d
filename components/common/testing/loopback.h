// Test support for talking to a daemon on loopback: a free port, a child
// process with every wait bounded, and one HTTP exchange over a socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tallwick::common::loopback {

// A port on 127.0.0.1 that was free a moment ago; 0 when none was given.
inline uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// A fresh folder under /tmp named `<prefix>-XXXXXX`; empty when it cannot be made.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A JSON POST request; `extra_headers` are whole lines, each ending in CRLF.
inline std::string json_post_request(const std::string& start_line, const std::string& extra_headers,
                                     const std::string& body) {
  return start_line + "\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Sends `request` to 127.0.0.1:`port` and reads the answer until the peer
// closes or the announced body is complete; the answer's body, or nothing
// when the peer cannot be reached or the exchange breaks. Reads and writes
// time out after a minute.
inline std::optional<std::string> http_exchange(uint16_t port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return std::nullopt;
  timeval tv{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return std::nullopt;
  }
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t w = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      ::close(s);
      return std::nullopt;
    }
    off += static_cast<std::size_t>(w);
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r < 0) {
      ::close(s);
      return std::nullopt;
    }
    if (r == 0) break;
    resp.append(buf, static_cast<std::size_t>(r));
    // Stop once the announced body is complete, even if the server keeps the line open.
    const auto head = resp.find("\r\n\r\n");
    const auto cl = resp.find("Content-Length: ");
    if (head != std::string::npos && cl != std::string::npos && cl < head) {
      const std::size_t n = std::strtoul(resp.c_str() + cl + 16, nullptr, 10);
      if (resp.size() >= head + 4 + n) break;
    }
  }
  ::close(s);
  const auto at = resp.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  return resp.substr(at + 4);
}

// A child process whose output goes to a log file. Nothing here waits
// without a deadline.
class Daemon {
 public:
  // Starts `args[0]` with `args` as its argv; stdout and stderr go to `log`.
  bool start(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = log.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  // Reaps the process if it has ended.
  bool running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) != 0) pid_ = 0;
    return pid_ > 0;
  }

  // Gives the process `grace` to end by itself, then kills it.
  void finish(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        gone = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace tallwick::common::loopback
