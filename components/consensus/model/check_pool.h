// A fixed set of worker threads for the checks of one block: signature
// verifications, the sanity pass over its transactions, its roots. The rules
// themselves stay pure functions; they only hand independent checks to the
// pool and wait for them.
//
// Thread contract: any thread may open a Batch and add jobs to it; jobs run
// on the workers and on the thread that waits for them, in any order. A job
// must not wait for its own batch. Every call takes the pool's one lock only,
// never while a job runs; wait() blocks until the batch's jobs have run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace tallwick::consensus {

class CheckPool {
 public:
  // `threads` counts the caller, who runs jobs while it waits: 1 starts no
  // worker and every job runs in wait(), in the order added.
  explicit CheckPool(std::size_t threads);
  // Joins the workers; no batch may still be open.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // The process's pool: one thread per core unless configured otherwise
  // beforehand, started at its first use and joined at exit.
  static CheckPool& shared();
  // Sets the shared pool's size (callers included); false once it has started.
  static bool configure_shared(std::size_t threads);

  std::size_t threads() const { return workers_.size() + 1; }

  // Jobs that one caller waits for together. A job that throws ends the
  // wait with its exception once the other jobs have run.
  class Batch {
   public:
    explicit Batch(CheckPool& pool) : pool_(pool) {}
    // Waits for what is left, swallowing a job's exception.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void add(std::function<void()> job);
    void wait();

   private:
    friend class CheckPool;
    CheckPool& pool_;
    std::size_t pending_ = 0;    // under the pool's lock
    std::exception_ptr failed_;  // under the pool's lock
  };

  // f(i) for every i below n, spread over the threads in runs of
  // consecutive indices; returns when every call has returned.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  struct Job {
    Batch* batch;
    std::function<void()> run;
  };

  void work();
  // Runs `job` with the lock released, then counts it done.
  void run_job(Job job) REQUIRES(mutex_);

  Mutex mutex_{"check pool"};
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any work_ready_;
  std::condition_variable_any batch_done_;
  std::vector<std::thread> workers_;
};

}  // namespace tallwick::consensus
