/*
 * Starts a WebKitWebDriver process on a free loopback port and talks to it in JSON over HTTP. The
 * constructor waits until the driver answers; start_session or attach_session then stores the
 * session id that the execute and element calls put in their paths. Requests go through call(),
 * which leaves the text of a failure in error_. Destruction ends the session before it stops the
 * process.
 */
#include "platform/webview/testapp/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

namespace tallwick::platform::webview::testing {

using nlohmann::json;

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 asks the kernel to pick a port, and getsockname tells which one. The result is 0 if
  // either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

WebDriver::WebDriver(const std::string& target) {
  const int port = free_port();
  if (port == 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, so that the program it starts goes with it.
    setpgid(0, 0);
    std::string arg = "--port=" + std::to_string(port);
    const std::string to = "--target=" + target;
    // With an empty target the null in its place ends the argument list early, so no --target is
    // passed.
    execlp("WebKitWebDriver", "WebKitWebDriver", arg.c_str(), "--host=127.0.0.1",
           target.empty() ? static_cast<char*>(nullptr) : to.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // call() builds its URL from port_, so it is set before the polling and cleared again if that
  // fails.
  port_ = port;
  if (!wait_for([this] { return !call("GET", "/status", nullptr, 1000).is_null(); }, 10000)) {
    error_ = "WebKitWebDriver did not answer";
    port_ = 0;
  }
}

WebDriver::~WebDriver() {
  end_session();
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    // waitpid with WNOHANG both polls for the exit and reaps the child. SIGKILL cannot be caught
    // or ignored, which is why the wait after it may block.
    if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

// Null means that the transfer failed or the answer was not JSON. An error reported by the driver
// still comes back as JSON, so callers also look at its "value".
json WebDriver::call(const std::string& method, const std::string& path, const json* body, long timeout_ms) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string out, sent = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (body) {
    // libcurl does not copy this buffer, so `sent` has to live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(sent.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    error_ = curl_easy_strerror(rc);
    return nullptr;
  }
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded()) {
    error_ = "not JSON: " + out;
    return nullptr;
  }
  if (j.contains("value") && j["value"].is_object() && j["value"].contains("error")) {
    error_ = j["value"].dump();
  }
  return j;
}

bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  json r = call("POST", "/session", &caps, 30000);
  if (r.is_null() || !r["value"].contains("sessionId")) return false;
  session_ = r["value"]["sessionId"].get<std::string>();
  json t = {{"script", 60000}};
  call("POST", "/session/" + session_ + "/timeouts", &t, 5000);
  return true;
}

bool WebDriver::attach_session() {
  json caps = {{"capabilities", json::object()}};
  json r = call("POST", "/session", &caps, 30000);
  if (r.is_null() || !r["value"].contains("sessionId")) return false;
  session_ = r["value"]["sessionId"].get<std::string>();
  json t = {{"script", 60000}};
  call("POST", "/session/" + session_ + "/timeouts", &t, 5000);
  return true;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  call("DELETE", "/session/" + session_, nullptr, 10000);
  session_.clear();
}

json WebDriver::execute(const std::string& script, const json& args) {
  json b = {{"script", script}, {"args", args}};
  json r = call("POST", "/session/" + session_ + "/execute/sync", &b, 30000);
  return r.is_null() ? r : r["value"];
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  json b = {{"script", script}, {"args", args}};
  // Longer than the 60000 ms script timeout set with the session, so the driver can report a
  // script that timed out before the HTTP request gives up.
  json r = call("POST", "/session/" + session_ + "/execute/async", &b, 70000);
  return r.is_null() ? r : r["value"];
}

std::string WebDriver::element_text(const std::string& css) {
  json q = {{"using", "css selector"}, {"value", css}};
  json e = call("POST", "/session/" + session_ + "/element", &q, 10000);
  if (e.is_null() || !e["value"].is_object() || e["value"].empty()) return {};
  // A found element comes back as an object with one fixed key; its value is the id, taken here
  // without naming the key.
  std::string id = e["value"].begin().value().get<std::string>();
  json t = call("GET", "/session/" + session_ + "/element/" + id + "/text", nullptr, 10000);
  return t.is_null() || !t["value"].is_string() ? std::string() : t["value"].get<std::string>();
}

}  // namespace tallwick::platform::webview::testing
