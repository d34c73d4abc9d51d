// Versions shared across threads: readers of one version and writers of
// versions derived from it run at once, and versions are dropped on threads
// other than the one that built them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/persistent/map.h"
#include "platform/persistent/test_support.h"
#include "platform/persistent/vector.h"

namespace tallwick::platform::persistent {
namespace {

using testing::Counted;
using testing::g_live;
using testing::Rng;
using Val = Counted<24>;
using Map = PersistentMap<int64_t, Val>;
using Vec = PersistentVector<Val>;

constexpr int kThreads = 8;

// Returns a bool instead of asserting, so worker threads can gather a flag that the main thread
// reports after joining.
bool map_equals(const Map& m, const std::map<int64_t, int64_t>& model) {
  // The size check comes first because the loop advances the model's iterator without testing for
  // its end.
  if (m.size() != model.size() || !m.valid()) return false;
  auto it = model.begin();
  for (const auto& e : m) {
    if (e.first != it->first || e.second.v != it->second) return false;
    ++it;
  }
  return true;
}

// A version and its model, handed from thread to thread.
struct Mailbox {
  // Guards versions. put and take both hold it, so workers may call them at any time.
  std::mutex mu;
  std::vector<std::pair<Map, std::map<int64_t, int64_t>>> versions;
  // Taking both by value leaves the choice to the caller: a copy keeps its own version, a move
  // gives it away. The copying happens before the lock is taken.
  void put(Map m, std::map<int64_t, int64_t> model) {
    std::lock_guard<std::mutex> l(mu);
    versions.emplace_back(std::move(m), std::move(model));
  }
  bool take(Rng& rng, std::pair<Map, std::map<int64_t, int64_t>>& out) {
    std::lock_guard<std::mutex> l(mu);
    // Must precede the draw, since below(0) would divide by zero. When false is returned, out is
    // left as it was.
    if (versions.empty()) return false;
    size_t i = rng.below(versions.size());
    out = std::move(versions[i]);
    versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
};

TEST(PersistentThreads, MapVersionsReadAndDerivedConcurrently) {
  long live = g_live.load();
  {
    Map base;
    std::map<int64_t, int64_t> base_model;
    for (int64_t i = 0; i < 20000; ++i) {
      // Keys are multiples of 3 up to 59997, while workers draw from 0 to 69999, so their edits
      // mix replacements, new keys and removals of absent ones.
      base.set(i * 3, Val(i));
      base_model[i * 3] = i;
    }
    Mailbox box;
    // One int per thread. A std::vector<bool> packs its elements into shared bits, so neighbouring
    // threads writing their results would race.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined within this block.
      threads.emplace_back([&, t] {
        Rng rng(100 + static_cast<uint64_t>(t));
        bool good = true;
        // All workers copy base at the same time. Nothing writes to base once the threads start.
        Map mine = base;
        std::map<int64_t, int64_t> model = base_model;
        for (int round = 0; round < 30; ++round) {
          for (int e = 0; e < 200; ++e) {
            int64_t k = static_cast<int64_t>(rng.below(70000));
            if (rng.below(3) == 0) {
              mine.erase(k);
              model.erase(k);
            } else {
              mine.set(k, Val(round * 1000 + e));
              model[k] = round * 1000 + e;
            }
          }
          // Hand a copy out; it is read and edited elsewhere while this thread goes on.
          box.put(mine, model);
          std::pair<Map, std::map<int64_t, int64_t>> other;
          // The version taken may come from any worker, including this one.
          if (box.take(rng, other)) {
            good = good && map_equals(other.first, other.second);
            // Key -1 is outside the random range, so it cannot collide with an ordinary edit. A
            // version that was put back and taken again gets the same value once more.
            other.first.set(-1, Val(-1));  // edits of a taken version stay with it
            other.second[-1] = -1;
            good = good && map_equals(other.first, other.second);
            // About half the versions go back for further edits. The others are dropped here,
            // often on a thread that did not build them.
            if (rng.below(2)) box.put(std::move(other.first), std::move(other.second));
          }
          if (round % 10 == 0) good = good && map_equals(base, base_model);
        }
        good = good && map_equals(mine, model);
        ok[static_cast<size_t>(t)] = good;
      });
    }
    // Joining first makes it valid to read ok and the mailbox without the lock.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[static_cast<size_t>(t)]) << "thread " << t;
    EXPECT_TRUE(map_equals(base, base_model));
    for (auto& [m, model] : box.versions) EXPECT_TRUE(map_equals(m, model));
  }
  EXPECT_EQ(g_live.load(), live) << "values leaked or freed twice";
}

TEST(PersistentThreads, SharedVersionsDroppedOnManyThreads) {
  long live = g_live.load();
  {
    std::vector<Map> maps;
    std::vector<Vec> vecs;
    Map m;
    Vec v;
    for (int64_t i = 0; i < 4000; ++i) {
      m.set(i, Val(i));
      v.push_back(Val(i));
      // Keeps 80 versions with sizes 1, 51, 101 up to 3951, each a prefix of the next.
      if (i % 50 == 0) {
        maps.push_back(m);
        vecs.push_back(v);
      }
    }
    // Each thread gets every version, edits its copies and drops them in its
    // own order, so the last reference of a node falls on any thread.
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      // The copies in the capture are made on the main thread while the lambda is created, so the
      // clear calls below do not race with them. mutable is needed because the worker edits its
      // captured vectors.
      threads.emplace_back([&, t, mine = maps, mine_v = vecs]() mutable {
        Rng rng(7 + static_cast<uint64_t>(t));
        bool good = true;
        while (!mine.empty()) {
          size_t i = rng.below(mine.size());
          size_t n = mine[i].size();
          // A version of size n holds exactly the keys 0 to n - 1, so the drawn key is present and
          // the size must drop by one. n is at least 1 here.
          mine[i].erase(static_cast<int64_t>(rng.below(n)));
          good = good && mine[i].size() == n - 1 && mine[i].valid();
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        }
        while (!mine_v.empty()) {
          size_t i = rng.below(mine_v.size());
          size_t n = mine_v[i].size();
          // set runs before pop_back, because a version of size 1 has no valid index left
          // afterwards.
          mine_v[i].set(rng.below(n), Val(-1));
          mine_v[i].pop_back();
          good = good && mine_v[i].size() == n - 1;
          mine_v.erase(mine_v.begin() + static_cast<std::ptrdiff_t>(i));
        }
        ok[static_cast<size_t>(t)] = good;
      });
    }
    // The main thread gives up its references while workers are still editing and dropping theirs.
    maps.clear();
    vecs.clear();
    m.clear();
    v.clear();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[static_cast<size_t>(t)]) << "thread " << t;
  }
  EXPECT_EQ(g_live.load(), live) << "values leaked or freed twice";
}

TEST(PersistentThreads, VectorVersionsReadWhileOthersAppend) {
  Vec base;
  for (int64_t i = 0; i < 50000; ++i) base.push_back(Val(i));
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Rng rng(50 + static_cast<uint64_t>(t));
      Vec mine = base;
      bool good = true;
      for (int i = 0; i < 3000; ++i) {
        mine.push_back(Val(t));
        // Drawn after the append, so the index may hit the new element or one that came from base.
        // Writes to the latter must not show in base.
        mine.set(rng.below(mine.size()), Val(-t));
        if (i % 500 == 0) {
          int64_t expect = 0;
          // Rereads the whole of base every 500 steps while other threads append to their copies.
          for (const auto& x : base) good = good && x.v == expect++;
        }
      }
      // 50000 elements from base plus 3000 appended ones; set does not change the size.
      good = good && mine.size() == 53000;
      ok[static_cast<size_t>(t)] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[static_cast<size_t>(t)]) << "thread " << t;
  ASSERT_EQ(base.size(), 50000u);
  for (size_t i = 0; i < base.size(); ++i) ASSERT_EQ(base[i].v, static_cast<int64_t>(i));
}

}  // namespace
}  // namespace tallwick::platform::persistent
