#include "base/sync.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tallwick {
namespace {

TEST(Guarded, EveryChangeMadeUnderTheLockIsKept) {
  Guarded<std::vector<int>> values("values");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&values, t] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 2) {
          values.with_lock([&](std::vector<int>& v) { v.push_back(t); });
        } else {
          Guarded<std::vector<int>>::Lock lock(values);
          lock->push_back(t);
        }
      }
    });
  for (std::thread& t : threads) t.join();
  const std::size_t size = values.with_lock([](const std::vector<int>& v) { return v.size(); });
  EXPECT_EQ(size, 4000u);
}

TEST(Guarded, WithLockReturnsACopyTakenUnderTheLock) {
  Guarded<std::string> text("text", "first");
  const std::string& (*view)(std::string&) = [](std::string& s) -> const std::string& { return s; };
  auto copy = text.with_lock(view);
  static_assert(std::is_same_v<decltype(copy), std::string>);
  text.with_lock([](std::string& s) { s = "second"; });
  EXPECT_EQ(copy, "first");
}

#ifdef TW_LOCKORDER

// Takes a list of locks, only known at run time, in order on a thread of its
// own and lets them go; beyond what the compiler's analysis can follow.
void lock_all_then_unlock(const std::vector<Mutex*>& order) NO_THREAD_SAFETY_ANALYSIS {
  for (Mutex* m : order) m->lock();
  for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->unlock();
}

void take_in_order(std::vector<Mutex*> order) {
  std::thread([&order] { lock_all_then_unlock(order); }).join();
}

// Each run is one thread taking three locks by index, in its order.
void run_all(const std::vector<std::vector<int>>& runs) {
  Mutex locks[] = {Mutex("chain"), Mutex("mempool"), Mutex("peers")};
  for (const auto& run : runs) {
    std::vector<Mutex*> order;
    for (int i : run) order.push_back(&locks[i]);
    take_in_order(order);
  }
}

TEST(LockOrderDeathTest, TwoThreadsTakingTwoLocksInOppositeOrdersAbortWithBothNames) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> runs;
    const char* message;
  };
  const char* inverted =
      R"("chain" taken while holding "mempool", but "mempool" was taken while holding "chain" before)";
  const std::vector<Case> cases = {
      {"direct inversion", {{0, 1}, {1, 0}}, inverted},
      {"inversion under a third lock", {{2, 0, 1}, {1, 0}}, inverted},
      {"inversion with a lock between", {{0, 2, 1}, {1, 0}}, inverted},
      {"the same lock twice", {{0, 0}}, R"("chain" taken again by the thread that holds it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(run_all(c.runs), c.message);
  }
}

TEST(LockOrder, OneOrderKeptByEveryThreadAndGuardedValuesPass) {
  Mutex chain("chain");
  Guarded<int> pool("pool", 0);
  for (int i = 0; i < 3; ++i)
    std::thread([&] {
      MutexLock a(chain);
      pool.with_lock([](int& v) { ++v; });
    }).join();
  // Taken alone, a lock orders nothing.
  pool.with_lock([](int& v) { ++v; });
  EXPECT_EQ(pool.with_lock([](int v) { return v; }), 4);
}

TEST(LockOrder, ADestroyedLocksOrdersAreForgotten) {
  // Locks made again at the same addresses may be taken the other way round.
  // On the heap, so that a race detector sees them freed too.
  for (int round = 0; round < 2; ++round) {
    auto first = std::make_unique<Mutex>("first");
    auto second = std::make_unique<Mutex>("second");
    if (round == 0)
      take_in_order({first.get(), second.get()});
    else
      take_in_order({second.get(), first.get()});
  }
}

// A static object whose destructor takes its lock runs after the exiting
// thread's thread_local objects are gone; the check must not touch freed
// memory then (a pool of workers joined at exit does exactly this).
using Block16 = std::array<char, 16>;

struct JoinedAtExit {
  Mutex mutex{"joined at exit"};
  ~JoinedAtExit() {
    { MutexLock lock(mutex); }
    // Blocks of the size the thread's record of held locks had: a write
    // into that record after it was freed shows here.
    std::vector<std::unique_ptr<Block16>> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(std::make_unique<Block16>());
  }
};

[[noreturn]] void lock_then_exit() {
  static JoinedAtExit joined;
  { MutexLock lock(joined.mutex); }
  std::exit(0);
}

TEST(LockOrderDeathTest, ALockTakenByAStaticDestructorAtExitIsFine) {
  EXPECT_EXIT(lock_then_exit(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace tallwick
