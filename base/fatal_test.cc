/*
 * Checks that a fault thrown through the macro carries its message and the place of the throw, and
 * that a handler for std::exception catches it too.
 */
#include "base/fatal.h"

#include <gtest/gtest.h>

#include <string>

namespace tallwick {
namespace {

unsigned raise_line = 0;

void raise_fault() {
  // Must stay directly above the throw: the + 1 stands for the next line, and the test compares it
  // with the line the fault reports.
  raise_line = __LINE__ + 1;
  TW_FATAL("shuffle index out of range");
}

TEST(Fatal, CarriesTheMessageAndThePlaceOfTheThrow) {
  try {
    raise_fault();
    FAIL() << "no throw";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.message(), "shuffle index out of range");
    EXPECT_STREQ(f.what(), "shuffle index out of range");
    EXPECT_TRUE(std::string(f.file()).ends_with("base/fatal_test.cc")) << f.file();
    EXPECT_EQ(f.line(), raise_line);
    EXPECT_EQ(f.column(), 3u);  // where the macro is written
    EXPECT_STREQ(f.function(), "raise_fault");
    EXPECT_EQ(f.place(), std::string(f.file()) + ":" + std::to_string(raise_line) + ":3");
  }
}

TEST(Fatal, IsAStdExceptionForTheTopOfAThread) {
  try {
    TW_FATAL(std::string("built ") + "text");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "built text");
  }
}

}  // namespace
}  // namespace tallwick
