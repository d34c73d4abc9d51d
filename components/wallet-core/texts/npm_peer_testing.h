// Test support for checking our texts against npm packages run under node:
// the packages are installed once into a folder beside the test binary, and
// every step is bounded in time.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tallwick::wallet_core::npm_peer {

// The pinned peers.
inline constexpr const char* kPackages = "slip39@0.1.9 @noble/curves@2.5.1";

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// stdout of a shell command, or nothing when it failed.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// The folder holding node_modules with the peers, installing them on first
// use; nothing when npm could not install them within four minutes.
inline std::optional<std::filesystem::path> packages() {
  const auto dir = std::filesystem::canonical("/proc/self/exe").parent_path() / "npm-peers";
  std::filesystem::create_directories(dir);
  const int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  const auto stamp = dir / (std::string(".installed-") + "slip39-0.1.9-noble-2.5.1");
  bool ok = std::filesystem::exists(stamp);
  if (!ok) {
    ok = run("timeout 240 npm install --prefix " + quote(dir.string()) +
             " --no-audit --no-fund --no-package-lock --silent " + kPackages + " >/dev/null 2>&1 && echo ok")
             .has_value();
    if (ok) std::ofstream(stamp) << "ok\n";
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (!ok) return std::nullopt;
  return dir;
}

// Runs an ES module script under node in the packages folder, with `input`
// as its one argument; its stdout, or nothing on failure or after a minute.
inline std::optional<std::string> node(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& script, const std::string& input) {
  const auto file = dir / (name + ".mjs");
  const auto in = dir / (name + ".input.json");
  std::ofstream(file) << script;
  std::ofstream(in) << input;
  return run("cd " + quote(dir.string()) + " && timeout 60 node " + quote(file.string()) + " " +
             quote(in.string()));
}

}  // namespace tallwick::wallet_core::npm_peer
