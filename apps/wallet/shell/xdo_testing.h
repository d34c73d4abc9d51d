// Finding and pressing native windows under Xvfb for the shell's window tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tallwick::shell::testing {

// The shown window whose name matches `pattern` (an xdotool regex), other than
// `other`, waited for (bounded). Each search is a fresh xdotool: one that
// meets a window destroyed mid-query (BadWindow) dies, so --sync can't be
// trusted while the toolkit creates and drops helper windows.
inline std::string shown_window(const std::string& pattern, const std::string& other = {}) {
  for (int i = 0; i < 300; ++i) {
    const std::string cmd = "timeout 5 xdotool search --onlyvisible --name '" + pattern + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[64];
    std::string found;
    while (fgets(line, sizeof line, p)) {
      std::string id(line);
      while (!id.empty() && id.back() == '\n') id.pop_back();
      if (!id.empty() && id != other) found = id;
    }
    pclose(p);
    if (!found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// Presses keys in a window after `wait_ms` (bounded).
inline bool press(const std::string& id, const std::string& keys, int wait_ms) {
  if (id.empty()) return false;
  const std::string cmd = "timeout 10 xdotool windowfocus --sync " + id + " 2>/dev/null && sleep " +
                          std::to_string(wait_ms / 1000.0) + " && timeout 10 xdotool key --delay 100 " + keys;
  return std::system(cmd.c_str()) == 0;
}

// Waits (bounded) until no shown window matches `pattern`: two searches in a
// row find nothing (one that died on BadWindow finds nothing too).
inline bool gone(const std::string& pattern) {
  int empty = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string cmd = "timeout 5 xdotool search --onlyvisible --name '" + pattern + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[64];
    bool any = false;
    while (fgets(line, sizeof line, p)) any = any || line[0] != '\n';
    pclose(p);
    empty = any ? 0 : empty + 1;
    if (empty == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tallwick::shell::testing
