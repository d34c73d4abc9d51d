// A small WebDriver client over libcurl, enough to start WebKitWebDriver,
// open a session on a program that allows automation and run scripts in its
// page. Every call is bounded in time.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tallwick::platform::webview::testing {

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port and waits (bounded) until
  // it answers. With a target ("127.0.0.1:port"), the driver's sessions go
  // to the program already running with its inspector server there.
  explicit WebDriver(const std::string& target = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ready() const { return port_ != 0; }
  // Starts `binary` with `args` and attaches to its window.
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  // A session on the target's program (which allows automation).
  bool attach_session();
  void end_session();

  // Runs `script` (a function body; `arguments` holds `args`) and gives its
  // value; an asynchronous script ends by calling its last argument.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // The visible text of the first element matching a CSS selector.
  std::string element_text(const std::string& css);

  // The session's id, for the driver's commands that have no call here.
  const std::string& session() const { return session_; }

  // The last error of the driver, for test messages.
  const std::string& last_error() const { return error_; }

  // One HTTP exchange with the driver: the parsed body, or null.
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body,
                      long timeout_ms);

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string session_;
  std::string error_;
};

// Waits up to `timeout_ms` for `pred` to hold, checking every 50 ms.
template <class P>
bool wait_for(P pred, int timeout_ms) {
  for (int waited = 0;; waited += 50) {
    if (pred()) return true;
    if (waited >= timeout_ms) return false;
    struct timespec ts {
      0, 50'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

// A free TCP port on loopback (bound, read and released).
int free_port();

}  // namespace tallwick::platform::webview::testing
