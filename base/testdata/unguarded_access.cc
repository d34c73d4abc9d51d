// Compiled by the build's tests only, with clang's -Wthread-safety: with
// TW_KEEP it must compile; with TW_UNGUARDED (a guarded field touched
// without its mutex) or TW_INVERTED (two locks against their declared
// order) it must be refused.
#include "base/sync.h"

namespace {

struct Pools {
  tallwick::Mutex chain{"chain"};
  tallwick::Guarded<int> mempool ACQUIRED_AFTER(chain){"mempool", 0};
  int height GUARDED_BY(chain) = 0;
};

int read(Pools& p) {
#if defined(TW_UNGUARDED)
  return p.height;
#elif defined(TW_INVERTED)
  tallwick::Guarded<int>::Lock pool(p.mempool);
  tallwick::MutexLock chain(p.chain);
  return p.height + *pool;
#else
  tallwick::MutexLock chain(p.chain);
  tallwick::Guarded<int>::Lock pool(p.mempool);
  return p.height + *pool;
#endif
}

}  // namespace

int main() {
  Pools p;
  return read(p);
}
