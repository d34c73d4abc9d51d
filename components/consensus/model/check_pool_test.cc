/*
 * Drives the pool through its public calls: loops of several lengths, a batch with one throwing
 * job, and threads that share one pool. Jobs run concurrently, so they report through atomics or
 * write to separate elements, and results are read once the loop or batch has been waited for.
 */
#include "components/consensus/model/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tallwick::consensus {
namespace {

TEST(CheckPool, EveryIndexRunsOnceOnAnyNumberOfThreads) {
  for (std::size_t threads : {1, 2, 7}) {
    CheckPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    // On 7 threads, 1,000 indices are claimed in runs of 1000 / 56 = 17, and the run from 986 is
    // cut at 1,000.
    for (std::size_t n : {0, 1, 5, 1000}) {
      std::vector<std::atomic<int>> seen(n);
      pool.for_each(n, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << threads << " " << n << " " << i;
    }
  }
}

TEST(CheckPool, AFailingJobEndsTheWaitAfterTheOthersRan) {
  CheckPool pool(3);
  std::atomic<int> ran{0};
  CheckPool::Batch batch(pool);
  for (int i = 0; i < 50; ++i)
    batch.add([&ran, i] {
      ran.fetch_add(1);
      if (i == 7) throw std::runtime_error("job 7");
    });
  EXPECT_THROW(batch.wait(), std::runtime_error);
  // A throwing job still counts as done, so the wait sees all 50 out before it rethrows.
  EXPECT_EQ(ran.load(), 50);
  batch.wait();  // the failure is reported once
}

// Several callers share one pool, each waiting for its own jobs only.
TEST(CheckPool, CallersOnSeveralThreadsWaitForTheirOwnJobs) {
  CheckPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Must outlive the batch below, whose jobs hold a reference to it.
        std::atomic<int> done{0};
        {
          CheckPool::Batch batch(pool);
          for (int j = 0; j < 30; ++j) batch.add([&done] { done.fetch_add(1); });
          batch.wait();
          if (done.load() != 30) wrong.fetch_add(1);
        }
        std::vector<int> out(100, 0);
        pool.for_each(out.size(), [&](std::size_t i) { out[i] = static_cast<int>(i); });
        for (std::size_t i = 0; i < out.size(); ++i)
          if (out[i] != static_cast<int>(i)) wrong.fetch_add(1);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tallwick::consensus
