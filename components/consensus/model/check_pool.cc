#include "components/consensus/model/check_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tallwick::consensus {

namespace {

// The process the pools' workers run in; a child forked from it has none of
// them (nor a usable state of their lock and condition variables), so there
// every job runs at once in the caller and no lock is taken.
const pid_t process_id = getpid();
bool forked() { return getpid() != process_id; }

}  // namespace

CheckPool::CheckPool(std::size_t threads) {
  const std::size_t workers = threads > 1 && !forked() ? threads - 1 : 0;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "block-check");
      work();
    });
}

CheckPool::~CheckPool() {
  if (forked()) {
    // The workers are the parent's: the child has nothing to join, and the
    // handles are let go without a call on threads it does not have.
    static_cast<void>(new std::vector<std::thread>(std::move(workers_)));
    return;
  }
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

namespace {
std::atomic<std::size_t> shared_size{0};  // 0: one thread per core
std::atomic<bool> shared_started{false};
}  // namespace

CheckPool& CheckPool::shared() {
  static CheckPool pool([] {
    shared_started = true;
    const std::size_t n = shared_size.load();
    return n ? n : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }());
  return pool;
}

bool CheckPool::configure_shared(std::size_t threads) {
  if (shared_started) return false;
  shared_size = std::max<std::size_t>(1, threads);
  return true;
}

void CheckPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) work_ready_.wait(mutex_);
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    run_job(std::move(job));
  }
}

void CheckPool::run_job(Job job) {
  std::exception_ptr error;
  mutex_.unlock();
  try {
    job.run();
  } catch (...) {
    error = std::current_exception();
  }
  job.run = nullptr;  // the job's captures go before its batch can end
  mutex_.lock();
  Batch& b = *job.batch;
  if (error && !b.failed_) b.failed_ = error;
  if (--b.pending_ == 0) batch_done_.notify_all();
}

void CheckPool::Batch::add(std::function<void()> job) {
  if (forked()) {
    try {
      job();
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
    return;
  }
  {
    MutexLock lock(pool_.mutex_);
    ++pending_;
    pool_.queue_.push_back(Job{this, std::move(job)});
  }
  pool_.work_ready_.notify_one();
}

void CheckPool::Batch::wait() {
  std::exception_ptr error;
  if (forked()) {
    error = std::exchange(failed_, nullptr);
    if (error) std::rethrow_exception(error);
    return;
  }
  {
    MutexLock lock(pool_.mutex_);
    while (pending_ > 0) {
      // Help with whatever is queued, this batch's or another's: a job never
      // waits, so running one here ends in bounded time.
      if (!pool_.queue_.empty()) {
        Job job = std::move(pool_.queue_.front());
        pool_.queue_.pop_front();
        pool_.run_job(std::move(job));
        continue;
      }
      pool_.batch_done_.wait(pool_.mutex_);
    }
    error = std::exchange(failed_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

CheckPool::Batch::~Batch() {
  try {
    wait();
  } catch (...) {
  }
}

void CheckPool::for_each(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  const std::size_t parts = forked() ? 1 : std::min(n, threads());
  if (parts == 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  // Indices are claimed in small runs, so a slow item does not hold up a
  // fixed share of the loop.
  const std::size_t run = std::max<std::size_t>(1, n / (parts * 8));
  std::atomic<std::size_t> next{0};
  auto claim = [&] {
    for (;;) {
      const std::size_t first = next.fetch_add(run, std::memory_order_relaxed);
      if (first >= n) return;
      const std::size_t last = std::min(n, first + run);
      for (std::size_t i = first; i < last; ++i) f(i);
    }
  };
  Batch batch(*this);
  for (std::size_t p = 1; p < parts; ++p) batch.add(claim);
  claim();
  batch.wait();
}

}  // namespace tallwick::consensus
