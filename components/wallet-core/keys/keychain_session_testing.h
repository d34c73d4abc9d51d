// A real Secret Service for the keychain tests: gnome-keyring in a D-Bus
// session of its own with a fresh home, started unlocked. The outer test
// runs its own binary again inside that session, where the inner tests run
// and elsewhere skip.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tallwick::keychain_testing {

inline bool inside_session() { return std::getenv("TW_KEYCHAIN_SESSION") != nullptr; }

// The standard output of a shell command, given `input` on its standard input.
inline std::string run(const std::string& cmd, const std::string& input = "") {
  std::string full = input.empty() ? cmd : fmt::format("printf %s '{}' | {}", input, cmd);
  FILE* f = ::popen(full.c_str(), "r");
  if (!f) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

// The gnome-keyring daemon of this session, found by its bus address.
inline pid_t session_daemon() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) return 0;
  const std::string want = std::string("DBUS_SESSION_BUS_ADDRESS=") + bus;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "gnome-keyring-d") continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(env, var, '\0'))
      if (var == want) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

struct SessionRun {
  int status;
  std::string command;
};

// Runs this binary's tests matching `filter` inside a fresh session with its
// home at `home`, bounded by `timeout_s`; `home` is removed afterwards.
inline SessionRun run_in_session(const std::filesystem::path& home, const std::string& filter,
                                 int timeout_s) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::string cmd = fmt::format(
      "env HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CONFIG_HOME='{0}/config' XDG_RUNTIME_DIR='{0}/run' "
      "TW_KEYCHAIN_SESSION=1 timeout {2} dbus-run-session -- sh -c "
      "'printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
      "--gtest_filter={3}' /proc/{1}/exe",
      home.string(), ::getpid(), timeout_s, filter);
  const int status = std::system(cmd.c_str());
  fs::remove_all(home);
  return {status, cmd};
}

}  // namespace tallwick::keychain_testing
