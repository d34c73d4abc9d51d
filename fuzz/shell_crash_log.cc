// crash.log's rules over arbitrary file contents: the last-line rule agrees
// with a plain reading of the text, and an append lands exactly while the
// file is below its limit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/wallet/shell/crash_log.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick::shell;
using tallwick::fuzz::check;

namespace {

bool plain_reading(std::string s) {
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\r\n") {
    s.resize(s.size() - 2);
  } else if (!s.empty() && s.back() == '\n') {
    s.pop_back();
  }
  std::string last = s;
  if (auto cut = s.rfind('\n'); cut != std::string::npos) last = s.substr(cut + 1);
  return last.size() >= 8 && last.compare(last.size() - 8, 8, " started") == 0;
}

const std::filesystem::path& scratch() {
  static const tallwick::fuzz::ScratchDir dir("tw-fuzz-crash-log");
  static const std::filesystem::path p = dir.path() / "crash.log";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string contents(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(crash_log::last_run_unclosed(contents) == plain_reading(contents));
  // The first byte stretches the file towards the limit.
  if (data[0] & 1) contents.resize(crash_log::kLimit - 1 + (data[0] >> 1) % 3, 'x');
  { std::ofstream(scratch(), std::ios::binary | std::ios::trunc) << contents; }
  crash_log::append_to(scratch(), 7, "started");
  std::ifstream in(scratch(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string after = s.str();
  if (contents.size() >= crash_log::kLimit) {
    check(after == contents);
  } else {
    check(after == contents + "7 0.2.4 started\n");
    check(crash_log::last_run_unclosed(after));
  }
  return 0;
}
