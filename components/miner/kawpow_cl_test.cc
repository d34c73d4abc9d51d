/*
 * Checks the generated OpenCL as text, without a graphics card: the merge statements for chosen
 * selectors, the shape and order of a program's lines, its dependence on the whole period, and its
 * place in the kernel template. Whether the statements compute the same values as the processor
 * hasher is not tested here.
 */
#include "components/miner/kawpow_cl.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "components/miner/opencl_kernels.h"

namespace tallwick::miner {
namespace {

// A final line feed yields no extra empty line, so a program of 33 ended lines gives 33 entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(KawpowProgram, MergeFormsBySelector) {
  struct Case {
    uint32_t r;
    const char* want;
  };
  const Case cases[] = {
      {0, "mix[3] = (mix[3] * 33u) + c;"},
      {1, "mix[3] = (mix[3] ^ c) * 33u;"},
      // X = ((r >> 16) % 31) + 1: 1 for r = 2, 31 for 30 << 16 | 2.
      {2, "mix[3] = rotate(mix[3], 1u) ^ c;"},
      {(30u << 16) | 2, "mix[3] = rotate(mix[3], 31u) ^ c;"},
      {3, "mix[3] = rotate(mix[3], 31u) ^ c;"},
      {(30u << 16) | 3, "mix[3] = rotate(mix[3], 1u) ^ c;"},
      // 31 << 16 wraps back to X = 1.
      {(31u << 16) | 2, "mix[3] = rotate(mix[3], 1u) ^ c;"},
  };
  for (const auto& c : cases) EXPECT_EQ(kawpow_cl::merge("mix[3]", "c", c.r), c.want) << c.r;
}

// The statement forms the generator writes, and nothing else.
TEST(KawpowProgram, ShapeOfEveryLine) {
  const std::regex cache(R"(^        \{ uint c = c_dag\[mix\[(\d+)\] % 4096u\]; (.*) \}$)");
  // The first group ends at the expression's own semicolon, although it is greedy: behind the
  // line's last semicolon there is no text left for the blank before the brace.
  const std::regex math(R"(^        \{ uint d = (.*); (.*) \}$)");
  const std::regex regs(R"(mix\[(\d+)\])");
  // Period 2499 covers heights 7497 to 7499, the last before 7500; the two largest values use the
  // upper 32 bits of the period.
  for (uint64_t period : {uint64_t(0), uint64_t(1), uint64_t(2499), uint64_t(1) << 32, ~uint64_t(0)}) {
    const auto lines = lines_of(kawpow_cl::generate_program(period));
    ASSERT_EQ(lines.size(), 33u) << period;
    int cache_lines = 0, math_lines = 0;
    // The first 29 lines are the 11 loads and 18 math steps; the 4 dataset merges follow from
    // index 29.
    for (std::size_t i = 0; i < 29; ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, cache)) {
        ++cache_lines;
        EXPECT_LT(std::stoi(m[1]), 32);
      } else {
        ASSERT_TRUE(std::regex_match(lines[i], m, math)) << lines[i];
        ++math_lines;
        // The two registers of the math expression differ.
        const std::string expr = m[1];
        // The iterator points into expr, which therefore has to be a named string that outlives
        // the loop.
        std::vector<std::string> used;
        for (auto it = std::sregex_iterator(expr.begin(), expr.end(), regs); it != std::sregex_iterator();
             ++it) {
          used.push_back((*it)[1]);
        }
        // Every math form names each operand once, so exactly two registers must turn up.
        ASSERT_EQ(used.size(), 2u) << expr;
        EXPECT_NE(used[0], used[1]) << expr;
      }
    }
    EXPECT_EQ(cache_lines, 11);
    EXPECT_EQ(math_lines, 18);
    // Interleaved: a cache load before each of the first eleven math steps.
    for (int k = 0; k < 11; ++k) EXPECT_TRUE(std::regex_match(lines[2 * k], cache)) << k;
    // The first merge has a fixed register; the other three go to drawn ones, so only their data
    // word is checked.
    EXPECT_TRUE(lines[29].starts_with("        mix[0] = ")) << lines[29];
    EXPECT_NE(lines[29].find("data0"), std::string::npos);
    for (int k = 1; k < 4; ++k) EXPECT_NE(lines[29 + k].find("data" + std::to_string(k)), std::string::npos);
  }
}

TEST(KawpowProgram, PeriodSeedsTheProgram) {
  // Equal periods must give equal text, since the program may depend on nothing else.
  EXPECT_EQ(kawpow_cl::generate_program(5), kawpow_cl::generate_program(5));
  EXPECT_NE(kawpow_cl::generate_program(0), kawpow_cl::generate_program(1));
  // The high half of the period reaches the generator.
  EXPECT_NE(kawpow_cl::generate_program(uint64_t(1) << 32), kawpow_cl::generate_program(0));
  // Both periods have 7 in their low half, so a generator seeded from that half alone would fail
  // here.
  EXPECT_NE(kawpow_cl::generate_program((uint64_t(1) << 32) | 7), kawpow_cl::generate_program(7));
}

TEST(KawpowProgram, SourceFillsTheTemplate) {
  const std::string src = kawpow_cl::program_source(12);
  EXPECT_EQ(src.find("/*PROGRAM*/"), std::string::npos);
  EXPECT_NE(src.find(kawpow_cl::generate_program(12)), std::string::npos);
  // 11 is the marker's length. The sum holds only if the template has exactly one marker; with
  // two, the program would be counted twice.
  EXPECT_EQ(src.size(), opencl::search_template().size() - 11 + kawpow_cl::generate_program(12).size());
}

}  // namespace
}  // namespace tallwick::miner
