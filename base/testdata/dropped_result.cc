// Compiled by the build's tests only: with TW_KEEP it must compile, without
// it the dropped Result must be refused.
#include "base/result.h"

namespace {
struct E {
  int code = 0;
};
tallwick::Result<void, E> step() { return {}; }
}  // namespace

int main() {
#ifdef TW_KEEP
  auto r = step();
  return r ? 0 : 1;
#else
  step();
  return 0;
#endif
}
