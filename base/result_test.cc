/*
 * Checks that TW_TRY and TW_TRY_MAP pass a value on and leave the enclosing function at the first
 * error. parse doubles its input or fails on a negative one, and the other helpers call it through
 * the macros: twice chains two calls, check drops the value, and boxed wraps the error in another
 * type. The tests then read the value or the error off the helpers' Results.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tallwick {
namespace {

struct SampleError {
  enum class Kind : uint8_t { First, Second, Wrapped };
  Kind kind;
  uint64_t value = 0;
  std::string text() const {
    switch (kind) {
      case Kind::First:
        return "first";
      case Kind::Second:
        return "second " + std::to_string(value);
      case Kind::Wrapped:
        return "wrapped";
    }
    return {};
  }
};
static_assert(ErrorType<SampleError>);

Result<int, SampleError> parse(int x) {
  if (x < 0) return fail(SampleError{SampleError::Kind::Second, uint64_t(-x)});
  return x * 2;
}

Result<int, SampleError> twice(int x) {
  int a = TW_TRY(parse(x));
  int b = TW_TRY(parse(a));
  return b;
}

Result<void, SampleError> check(int x) {
  TW_TRY(parse(x));
  return {};
}

struct OuterError {
  SampleError inner;
};

Result<std::unique_ptr<int>, OuterError> boxed(int x) {
  int v = TW_TRY_MAP(parse(x), [](SampleError e) { return OuterError{e}; });
  return std::make_unique<int>(v);
}

TEST(Result, TryReturnsTheFirstErrorUnchanged) {
  EXPECT_EQ(twice(3).value(), 12);
  // parse(-4) fails with value 4, so the second parse in twice is not reached; Second is at
  // position 1 in Kind, hence number 1.
  auto r = twice(-4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "second 4");
  EXPECT_EQ(error_number(r.error()), 1u);
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(-1));
}

TEST(Result, TryMapWrapsTheInnerErrorAndMovesOnlyValuesPass) {
  auto ok = boxed(5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, 10);
  auto bad = boxed(-2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner.value, 2u);
}

}  // namespace
}  // namespace tallwick
