// Mutexes the compiler checks, and the lock-order check of test builds.
//
// Shared state is a Guarded<T>: its value is reached only through with_lock
// or a Guarded<T>::Lock, so no code can touch it without its mutex. A plain
// Mutex with GUARDED_BY members serves where one lock covers several fields.
// Clang's -Wthread-safety checks the annotations (other compilers ignore
// them), and -Wthread-safety-beta checks ACQUIRED_AFTER.
//
// With TW_LOCKORDER defined (debug and test builds), every lock taken while
// others are held records the order; a later acquisition in the opposite
// order, by any thread, aborts with both locks' names before it can deadlock.
// Taking a lock this thread already holds aborts too.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#ifdef TW_LOCKORDER
#include <cstdio>
#include <cstdlib>
#include <map>
#endif

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tallwick {

namespace sync_detail {

#ifdef TW_LOCKORDER

// Every order seen between two live locks, and each thread's held locks.
class LockOrder {
 public:
  static LockOrder& get() {
    static LockOrder* order = new LockOrder;  // outlives every static lock
    return *order;
  }

  void before_lock(const void* lock, const char* name) {
    HeldLocks& mine = held();
    std::lock_guard guard(mutex_);
    for (const Held& h : mine) {
      if (h.lock == lock) fail_twice(name);
      // Seen the other way round before: one thread may hold `lock` and
      // wait for h while this one holds h and waits for `lock`.
      if (auto it = after_.find(lock); it != after_.end() && it->second.contains(h.lock))
        fail_inverted(name, h.name);
    }
    for (const Held& h : mine) after_[h.lock][lock] = name;
    mine.push(lock, name);
  }

  void after_unlock(const void* lock) { held().remove(lock); }

  // A destroyed lock's address may be reused by an unrelated one.
  void forget(const void* lock) {
    std::lock_guard guard(mutex_);
    after_.erase(lock);
    for (auto& [first, seconds] : after_) seconds.erase(lock);
  }

 private:
  struct Held {
    const void* lock;
    const char* name;
  };

  // Trivially destructible, so a lock taken during exit (by a static
  // object's destructor, after the thread's own thread_local objects are
  // gone) still finds it.
  struct HeldLocks {
    static constexpr std::size_t kMax = 64;
    Held at[kMax];
    std::size_t n;

    const Held* begin() const { return at; }
    const Held* end() const { return at + n; }
    void push(const void* lock, const char* name) {
      if (n == kMax) fail_too_many(name);
      at[n++] = Held{lock, name};
    }
    void remove(const void* lock) {
      for (std::size_t i = n; i-- > 0;)
        if (at[i].lock == lock) {
          for (std::size_t k = i + 1; k < n; ++k) at[k - 1] = at[k];
          --n;
          return;
        }
    }
  };

  static HeldLocks& held() {
    thread_local HeldLocks locks;
    return locks;
  }

  [[noreturn]] static void fail_too_many(const char* name) {
    std::fprintf(stderr, "lock order: \"%s\" taken with %zu locks already held\n", name, HeldLocks::kMax);
    std::abort();
  }

  [[noreturn]] static void fail_twice(const char* name) {
    std::fprintf(stderr, "lock order: \"%s\" taken again by the thread that holds it\n", name);
    std::abort();
  }

  [[noreturn]] static void fail_inverted(const char* taking, const char* holding) {
    std::fprintf(stderr,
                 "lock order: \"%s\" taken while holding \"%s\", but \"%s\" was taken while holding \"%s\" "
                 "before\n",
                 taking, holding, holding, taking);
    std::abort();
  }

  std::mutex mutex_;
  // after_[a][b]: b was taken while a was held.
  std::map<const void*, std::map<const void*, const char*>> after_;
};

#endif

// A std::mutex with a name, reporting to the lock-order check.
class NamedMutex {
 public:
  explicit NamedMutex(const char* name) : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
#ifdef TW_LOCKORDER
  ~NamedMutex() { LockOrder::get().forget(this); }
#endif

  void lock() {
#ifdef TW_LOCKORDER
    LockOrder::get().before_lock(this, name_);
#endif
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
#ifdef TW_LOCKORDER
    LockOrder::get().after_unlock(this);
#endif
  }
  const char* name() const { return name_; }

 private:
  std::mutex mutex_;
  const char* name_;
};

}  // namespace sync_detail

// A mutex for GUARDED_BY members. The name is a string literal, shown by
// the lock-order check.
class CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(const char* name) : mutex_(name) {}

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  const char* name() const { return mutex_.name(); }

 private:
  sync_detail::NamedMutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A value that is reached only while its own mutex is held.
template <class T>
class CAPABILITY("mutex") Guarded {
 public:
  template <class... Args>
  explicit Guarded(const char* name, Args&&... args) : mutex_(name), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the mutex for its scope and gives the value meanwhile.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Guarded& g) ACQUIRE(g) : g_(g) { g_.acquire(); }
    ~Lock() RELEASE() { g_.release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    T& operator*() const { return g_.value_; }
    T* operator->() const { return &g_.value_; }

   private:
    Guarded& g_;
  };

  // f(T&) under the mutex; its result, a value, is returned after the
  // unlock, so no reference into the value escapes.
  template <class F>
  auto with_lock(F&& f) EXCLUDES(this) {
    Lock lock(*this);
    return std::forward<F>(f)(*lock);
  }

  const char* name() const { return mutex_.name(); }

 private:
  void acquire() ACQUIRE() { mutex_.lock(); }
  void release() RELEASE() { mutex_.unlock(); }

  sync_detail::NamedMutex mutex_;
  T value_;
};

}  // namespace tallwick
