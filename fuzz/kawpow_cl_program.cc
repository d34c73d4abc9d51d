// The graphics-card program of any period (the first 8 input bytes) read back
// by a small parser of its statement forms: 33 lines, eleven cache loads
// interleaved with eighteen math steps over two different registers, four
// dataset merges, every register below 32, every rotation 1 to 31. The
// merge selector comes from the next 4 bytes.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "components/miner/kawpow_cl.h"
#include "fuzz/fuzz_support.h"

using tallwick::fuzz::check;
namespace kawpow_cl = tallwick::miner::kawpow_cl;

namespace {

bool eat(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// A decimal number without leading zeros.
bool number(std::string_view& s, uint32_t& out) {
  std::size_t n = 0;
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 10) v = v * 10 + uint64_t(s[n++] - '0');
  if (n == 0 || (n > 1 && s[0] == '0') || v > 0xffffffffu) return false;
  out = uint32_t(v);
  s.remove_prefix(n);
  return true;
}

bool reg(std::string_view& s, uint32_t& r) { return eat(s, "mix[") && number(s, r) && r < 32 && eat(s, "]"); }

// "A = (A * 33u) + B;", "A = (A ^ B) * 33u;" or "A = rotate(A, Nu) ^ B;".
bool merge(std::string_view& s, std::string_view b) {
  uint32_t a = 0, a2 = 0, x = 0;
  if (!reg(s, a) || !eat(s, " = ")) return false;
  if (eat(s, "(")) {
    if (!reg(s, a2) || a2 != a) return false;
    if (eat(s, " * 33u) + ")) return eat(s, b) && eat(s, ";");
    return eat(s, " ^ ") && eat(s, b) && eat(s, ") * 33u;");
  }
  return eat(s, "rotate(") && reg(s, a2) && a2 == a && eat(s, ", ") && number(s, x) && x >= 1 && x <= 31 &&
         eat(s, "u) ^ ") && eat(s, b) && eat(s, ";");
}

bool math(std::string_view& s) {
  uint32_t a = 0, b = 0;
  static constexpr std::string_view kCalls[] = {"mul_hi(", "min("};
  for (auto call : kCalls) {
    if (eat(s, call)) return reg(s, a) && eat(s, ", ") && reg(s, b) && a != b && eat(s, ")");
  }
  if (eat(s, "rotate(")) {
    if (!reg(s, a) || !eat(s, ", ")) return false;
    eat(s, "0u - ");  // rotated right
    return reg(s, b) && a != b && eat(s, ")");
  }
  if (eat(s, "clz(")) return reg(s, a) && eat(s, ") + clz(") && reg(s, b) && a != b && eat(s, ")");
  if (eat(s, "popcount(")) return reg(s, a) && eat(s, ") + popcount(") && reg(s, b) && a != b && eat(s, ")");
  if (!reg(s, a)) return false;
  static constexpr std::string_view kOps[] = {" + ", " * ", " & ", " | ", " ^ "};
  for (auto op : kOps) {
    if (eat(s, op)) return reg(s, b) && a != b;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t period = 0;
  std::memcpy(&period, data, std::min<size_t>(size, 8));
  const std::string text = kawpow_cl::generate_program(period);
  check(!text.empty() && text.back() == '\n');
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  check(lines.size() == 33);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view s = lines[i];
    check(eat(s, "        "));
    uint32_t r = 0;
    if (i < 22 && i % 2 == 0) {
      check(eat(s, "{ uint c = c_dag[") && reg(s, r) && eat(s, " % 4096u]; ") && merge(s, "c") &&
            eat(s, " }"));
    } else if (i < 29) {
      check(eat(s, "{ uint d = ") && math(s) && eat(s, "; ") && merge(s, "d") && eat(s, " }"));
    } else {
      const std::string word = "data" + std::to_string(i - 29);
      std::string_view probe = s;
      check(merge(s, word));
      if (i == 29) check(probe.starts_with("mix[0] = "));
    }
    check(s.empty());
  }
  uint32_t sel = 0;
  if (size >= 12) std::memcpy(&sel, data + 8, 4);
  const std::string one = kawpow_cl::merge("mix[7]", "data2", sel);
  std::string_view view = one;
  check(merge(view, "data2") && view.empty());
  check(kawpow_cl::generate_program(period) == text);
  return 0;
}
