// The period's random program of KawPow written as OpenCL statements for the
// graphics-card search kernel. A pure function of the period (height / 3):
// the processor hasher runs the same program, so the two must agree value
// for value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallwick::miner::kawpow_cl {

// The search kernel's whole source: the template with every program marker
// replaced by the period's program.
std::string program_source(uint64_t period);

// 33 lines (11 cache loads interleaved with 18 math steps, then the 4
// dataset merges), each indented by eight blanks and ended by a line feed.
std::string generate_program(uint64_t period);

// One merge statement of `b` into `a` chosen by r.
std::string merge(std::string_view a, std::string_view b, uint32_t r);

}  // namespace tallwick::miner::kawpow_cl
