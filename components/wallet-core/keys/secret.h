// Secret bytes that are overwritten with zeros when they go away, whether
// the holder succeeded or failed.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace tallwick::wallet_core {

template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const ByteArray<N>& b) : b_(b) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret& operator=(const Secret& o) {
    b_ = o.b_;
    return *this;
  }
  ~Secret() { sodium_memzero(b_.data(), N); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return {b_.data(), N}; }
  const ByteArray<N>& array() const { return b_; }
  ByteArray<N>& array() { return b_; }

 private:
  ByteArray<N> b_{};
};

// Whole pages of their own, kept out of core dumps and swap where the system
// allows (the lock may be refused under RLIMIT_MEMLOCK; the dump exclusion
// is not), and wiped before they are given back, also when a growing buffer
// moves.
template <class T>
struct LockedAllocator {
  using value_type = T;
  LockedAllocator() = default;
  template <class U>
  LockedAllocator(const LockedAllocator<U>&) {}
  static std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }
  T* allocate(std::size_t n) {
    const std::size_t bytes = whole_pages(n * sizeof(T));
    void* p = std::aligned_alloc(whole_pages(1), bytes);
    if (!p) throw std::bad_alloc();
    (void)sodium_mlock(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    (void)sodium_munlock(p, whole_pages(n * sizeof(T)));
    std::free(p);
  }
  template <class U>
  bool operator==(const LockedAllocator<U>&) const {
    return true;
  }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes o) {
    wipe();
    b_.swap(o.b_);
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return {b_.data(), b_.size()}; }
  // Shrinks without leaving the cut-off bytes behind.
  void truncate(std::size_t n) {
    if (n >= b_.size()) return;
    sodium_memzero(b_.data() + n, b_.size() - n);
    b_.resize(n);
  }
  bool operator==(const SecretBytes& o) const {
    return b_.size() == o.b_.size() && (b_.empty() || sodium_memcmp(b_.data(), o.b_.data(), b_.size()) == 0);
  }

 private:
  void wipe() {
    if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
  }
  std::vector<uint8_t, LockedAllocator<uint8_t>> b_;
};

}  // namespace tallwick::wallet_core
