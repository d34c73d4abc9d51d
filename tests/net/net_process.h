// A test node process: started with posix_spawn, driven through its pipes
// one JSON line at a time, its standard error kept in a file beside its
// chain folder; every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/common/json.h"
#include "components/wire/peer_addr.h"

extern char** environ;

namespace tallwick::net_test {

namespace json = common::json;

// 127.A.0.1: each test node in a /16 of its own, so that the address book
// does not put them in one group.
inline std::string ip(int a) { return "127." + std::to_string(a) + ".0.1"; }
using namespace std::chrono_literals;

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tw-net-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class NodeProcess {
 public:
  // `ip` is 127.A.B.1: the node listens and dials from it, so that each
  // process has a /16 of its own.
  NodeProcess(const std::filesystem::path& folder, const std::string& ip, std::vector<std::string> extra = {})
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::vector<std::string> args = {
        TW_NET_NODE, "--chain", (folder_ / "chain").string(), "--listen", ip + ":0", "--from", ip};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string err = stderr_path().string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto first = read_line(30s);
    if (first) {
      auto v = json::parse(*first);
      if (v && v->find("listening"))
        listening_ = wire::SocketAddr::parse(json::as_string(*v->find("listening")).value());
    }
  }
  ~NodeProcess() { stop(); }

  bool started() const { return listening_.has_value(); }
  const wire::SocketAddr& addr() const { return *listening_; }
  std::filesystem::path stderr_path() const { return folder_ / "stderr.log"; }
  std::string stderr_text() const {
    std::ifstream f(stderr_path());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // One request; the whole answer object, or none when the process did not
  // answer within the bound.
  std::optional<json::Value> call(const std::string& method, const std::string& params = "[]",
                                  std::chrono::milliseconds bound = 30s) {
    const std::string line = "{\"method\":\"" + method + "\",\"params\":" + params + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    auto answer = read_line(bound);
    if (!answer) return std::nullopt;
    auto v = json::parse(*answer);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  // Writes one request without waiting for its answer.
  bool send(const std::string& method, const std::string& params = "[]") {
    const std::string line = "{\"method\":\"" + method + "\",\"params\":" + params + "}\n";
    return ::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The result of a call that must succeed.
  json::Value result(const std::string& method, const std::string& params = "[]") {
    auto a = call(method, params);
    if (!a || !a->find("result")) {
      ADD_FAILURE() << method << " failed: " << (a ? json::dump(*a) : "no answer") << "\n" << stderr_text();
      return json::Value::null();
    }
    return *a->find("result");
  }

  // Closes standard input and waits (at most 20 s) for a clean end: the
  // exit status, or -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return -1;
    if (to_ >= 0) ::close(to_), to_ = -1;
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ::close(from_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill_now();
    return -1;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (to_ >= 0) ::close(to_), to_ = -1;
    ::close(from_);
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::optional<wire::SocketAddr> listening_;
};

}  // namespace tallwick::net_test
