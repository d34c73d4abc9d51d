// Test support for published vector files: a JSON document holding
// {"cases": [{"kind": ..., ...}, ...]} under the test's testdata folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tallwick::common::vectors {

// The cases of `kind` in `<testdata>/<file>`; a test that finds none fails.
inline std::vector<nlohmann::json> cases(const std::string& testdata, const std::string& file,
                                         const std::string& kind) {
  std::ifstream in(testdata + "/" + file);
  const auto doc = nlohmann::json::parse(in);
  std::vector<nlohmann::json> out;
  for (const auto& c : doc["cases"])
    if (c["kind"] == kind) out.push_back(c);
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

}  // namespace tallwick::common::vectors
