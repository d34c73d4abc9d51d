/*
 * Parses a named JSON file under TW_TESTDATA, throwing when parsing fails.
 */
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

inline nlohmann::json load_testdata(const std::string& name) {
  std::ifstream in(std::string(TW_TESTDATA) + "/" + name);
  return nlohmann::json::parse(in);
}
