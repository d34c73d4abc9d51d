/*
 * Turns the random choices of a KawPow period into OpenCL text. generate_program draws from the
 * period's generator in a fixed order and formats each step through math and merge; program_source
 * then puts the result into the kernel template. The order of the draws is part of the algorithm:
 * one draw moved or left out changes every later choice.
 */
#include "components/miner/kawpow_cl.h"

#include <fmt/format.h>

#include "components/miner/opencl_kernels.h"
#include "components/pow-algos/kawpow_ref.h"

namespace tallwick::miner::kawpow_cl {
namespace {

constexpr int kRegs = 32;
constexpr int kCacheLoads = 11;
constexpr int kMathSteps = 18;
constexpr int kDatasetWords = 4;
constexpr std::string_view kIndent = "        ";

std::string reg(uint32_t n) { return fmt::format("mix[{}]", n); }

// The operation is r % 11, so r = 15 gives case 4, a left rotation.
std::string math(const std::string& a, const std::string& b, uint32_t r) {
  switch (r % 11) {
    case 0:
      return fmt::format("{} + {}", a, b);
    case 1:
      return fmt::format("{} * {}", a, b);
    case 2:
      return fmt::format("mul_hi({}, {})", a, b);
    case 3:
      return fmt::format("min({}, {})", a, b);
    case 4:
      return fmt::format("rotate({}, {})", a, b);
    case 5:
      // A right rotation: OpenCL's rotate turns left and takes the count modulo 32, so 0u - b
      // turns right by b.
      return fmt::format("rotate({}, 0u - {})", a, b);
    case 6:
      return fmt::format("{} & {}", a, b);
    case 7:
      return fmt::format("{} | {}", a, b);
    case 8:
      return fmt::format("{} ^ {}", a, b);
    case 9:
      return fmt::format("clz({}) + clz({})", a, b);
    default:
      return fmt::format("popcount({}) + popcount({})", a, b);
  }
}

}  // namespace

std::string merge(std::string_view a, std::string_view b, uint32_t r) {
  // x stays within 1 to 31, and so does 32 - x below, so no rotation leaves the register unturned.
  // For r = (5 << 16) | 3, x is 6 and the statement rotates by 26.
  const uint32_t x = ((r >> 16) % 31) + 1;
  switch (r % 4) {
    case 0:
      return fmt::format("{0} = ({0} * 33u) + {1};", a, b);
    case 1:
      return fmt::format("{0} = ({0} ^ {1}) * 33u;", a, b);
    case 2:
      return fmt::format("{0} = rotate({0}, {1}u) ^ {2};", a, x, b);
    default:
      return fmt::format("{0} = rotate({0}, {1}u) ^ {2};", a, 32 - x, b);
  }
}

std::string generate_program(uint64_t period) {
  // The processor hasher's program of the period, written out as statements.
  pow_algos::kawpow_detail::Program prog = pow_algos::kawpow_detail::program_for(period);
  // A reference, because the draws below must go on from the state program_for left the generator
  // in.
  auto& rnd = prog.rnd;
  const auto& dst = prog.dst;
  const auto& src = prog.src;
  uint32_t dst_count = 0, src_count = 0;
  // The 11 loads, 18 math steps and last 3 merges take 32 destinations in all, one full pass over
  // the table.
  auto next_dst = [&] { return uint32_t(dst[dst_count++ % kRegs]); };
  auto next_src = [&] { return uint32_t(src[src_count++ % kRegs]); };

  std::string out;
  auto line = [&](const std::string& s) {
    out += kIndent;
    out += s;
    out += '\n';
  };
  for (int i = 0; i < kMathSteps; ++i) {
    if (i < kCacheLoads) {
      // Each draw is its own statement: as arguments of one call their order would be unspecified.
      // The braces in the written line let every step declare its own c or d.
      const uint32_t s = next_src();
      const uint32_t d = next_dst();
      const uint32_t r = rnd.next();
      line(fmt::format("{{ uint c = c_dag[mix[{}] % 4096u]; {} }}", s, merge(reg(d), "c", r)));
    }
    // One draw names an ordered pair of different registers: t is 0 to 991, s1 its remainder and
    // s2 its quotient by 32, moved up by one from s1 on. t = 165 gives 5 and 5, hence registers 5
    // and 6.
    const uint32_t t = rnd.next() % (kRegs * (kRegs - 1));
    const uint32_t s1 = t % kRegs;
    uint32_t s2 = t / kRegs;
    if (s2 >= s1) ++s2;
    const uint32_t r1 = rnd.next();
    const uint32_t d = next_dst();
    const uint32_t r2 = rnd.next();
    line(fmt::format("{{ uint d = {}; {} }}", math(reg(s1), reg(s2), r1), merge(reg(d), "d", r2)));
  }
  // The first dataset word goes to register 0 and takes no destination from the table.
  line(merge(reg(0), "data0", rnd.next()));
  for (int k = 1; k < kDatasetWords; ++k) {
    const uint32_t d = next_dst();
    const uint32_t r = rnd.next();
    line(merge(reg(d), fmt::format("data{}", k), r));
  }
  return out;
}

std::string program_source(uint64_t period) {
  static constexpr std::string_view kMarker = "/*PROGRAM*/";
  const std::string program = generate_program(period);
  const std::string_view tmpl = opencl::search_template();
  std::string out;
  out.reserve(tmpl.size() + program.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = tmpl.find(kMarker, at);
    if (hit == std::string_view::npos) break;
    out.append(tmpl.substr(at, hit - at));
    out += program;
    // The search resumes behind the marker in the template, so inserted text is never scanned.
    // Without a marker the template comes back unchanged.
    at = hit + kMarker.size();
  }
  out.append(tmpl.substr(at));
  return out;
}

}  // namespace tallwick::miner::kawpow_cl
