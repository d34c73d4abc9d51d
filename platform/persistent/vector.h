// Immutable vector with structural sharing: a 32-way trie of full leaves
// plus a separate tail leaf, so appends touch only the tail most of the time.
//
// Like PersistentMap it is a value: a copy is one atomic increment per part,
// an edit of one copy never shows in another, nodes are reference-counted
// atomically and edited in place only while this version is their sole owner.
// The position of an element fixes its place in the trie, so two versions are
// compared leaf by leaf with shared leaves skipped by identity.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "platform/persistent/btree.h"

namespace tallwick::platform::persistent {

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr size_t kWidth = size_t(1) << kBits;
  static constexpr size_t kMask = kWidth - 1;

  struct Node {
    mutable std::atomic<uint32_t> refs{1};
    bool leaf = false;
    uint16_t count = 0;  // elements of a leaf, children of an inner node
  };
  struct Leaf : Node {
    Leaf() { this->leaf = true; }
    alignas(T) unsigned char raw[sizeof(T) * kWidth];
    T* e() { return std::launder(reinterpret_cast<T*>(raw)); }
    const T* e() const { return std::launder(reinterpret_cast<const T*>(raw)); }
  };
  struct Inner : Node {
    Node* child[kWidth];
  };

 public:
  using value_type = T;

  PersistentVector() = default;
  PersistentVector(const PersistentVector& o)
      : root_(o.root_), tail_(o.tail_), size_(o.size_), shift_(o.shift_) {
    if (root_) retain(root_);
    if (tail_) retain(tail_);
  }
  PersistentVector(PersistentVector&& o) noexcept
      : root_(o.root_), tail_(o.tail_), size_(o.size_), shift_(o.shift_) {
    o.reset_fields();
  }
  PersistentVector& operator=(const PersistentVector& o) {
    if (this != &o) {
      PersistentVector t(o);
      swap(t);
    }
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& o) noexcept {
    if (this != &o) {
      drop();
      root_ = o.root_;
      tail_ = o.tail_;
      size_ = o.size_;
      shift_ = o.shift_;
      o.reset_fields();
    }
    return *this;
  }
  ~PersistentVector() { drop(); }

  void swap(PersistentVector& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { drop(); }

  // Callers keep i < size().
  const T& operator[](size_t i) const { return block(i)[i & kMask]; }
  const T* get(size_t i) const { return i < size_ ? &(*this)[i] : nullptr; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (tail_ && tail_->count == kWidth) {
      push_leaf(tail_);
      tail_ = nullptr;
    }
    if (!tail_)
      tail_ = new Leaf;
    else
      tail_ = own(tail_);
    new (tail_->e() + tail_->count) T(std::move(value));
    ++tail_->count;
    ++size_;
  }

  // False when empty.
  bool pop_back() {
    if (size_ == 0) return false;
    if (tail_->count > 1) {
      tail_ = own(tail_);
      tail_->e()[--tail_->count].~T();
      --size_;
      return true;
    }
    if (size_ == 1) {
      drop();
      return true;
    }
    size_t last_leaf = tail_offset() - kWidth;
    Leaf* next_tail = const_cast<Leaf*>(leaf_at(last_leaf));
    retain(next_tail);
    release(tail_);
    tail_ = next_tail;
    root_ = pop_rec(root_, shift_, last_leaf);
    if (root_ && shift_ > 0 && root_->count == 1) {
      Node* only = static_cast<Inner*>(root_)->child[0];
      retain(only);
      release(root_);
      root_ = only;
      shift_ -= kBits;
    }
    --size_;
    return true;
  }

  // Replaces element i. False (and no change) when i is out of range.
  bool set(size_t i, T value) {
    return update(i, [&](T& x) { x = std::move(value); });
  }
  // Changes element i in this version: f(T&). False when i is out of range.
  template <class F>
  bool update(size_t i, F&& f) {
    if (i >= size_) return false;
    size_t off = tail_offset();
    if (i >= off) {
      tail_ = own(tail_);
      f(tail_->e()[i - off]);
      return true;
    }
    root_ = own(root_);
    Node* n = root_;
    for (unsigned s = shift_; s > 0; s -= kBits) {
      Inner* in = static_cast<Inner*>(n);
      size_t c = (i >> s) & kMask;
      in->child[c] = own(in->child[c]);
      n = in->child[c];
    }
    f(static_cast<Leaf*>(n)->e()[i & kMask]);
    return true;
  }

  PersistentVector with_back(T value) const {
    PersistentVector v = *this;
    v.push_back(std::move(value));
    return v;
  }
  PersistentVector with(size_t i, T value) const {
    PersistentVector v = *this;
    v.set(i, std::move(value));
    return v;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const T& operator*() const { return block_[i_ & kMask]; }
    const T* operator->() const { return &block_[i_ & kMask]; }
    const_iterator& operator++() {
      if ((++i_ & kMask) == 0 && i_ < v_->size_) block_ = v_->block(i_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    size_t index() const { return i_; }

   private:
    friend class PersistentVector;
    const_iterator(const PersistentVector* v, size_t i) : v_(v), i_(i) {
      if (i < v->size_) block_ = v->block(i);
    }
    const PersistentVector* v_ = nullptr;
    size_t i_ = 0;
    const T* block_ = nullptr;
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // Iterator at position i (clamped to end()).
  const_iterator from(size_t i) const { return const_iterator(this, std::min(i, size_)); }

  bool same_version(const PersistentVector& o) const {
    return root_ == o.root_ && tail_ == o.tail_ && size_ == o.size_;
  }
  friend bool operator==(const PersistentVector& a, const PersistentVector& b) {
    if (a.same_version(b)) return true;
    if (a.size_ != b.size_) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (!(*x == *y)) return false;
    return true;
  }

  // The walks behind the free diff() and changed_chunks() below.
  template <class F, class Eq>
  static void diff_walk(const PersistentVector& a, const PersistentVector& b, F& f, Eq& eq) {
    size_t lim = std::min(a.tail_offset(), b.tail_offset());
    if (lim > 0) {
      const Node* na = a.root_;
      const Node* nb = b.root_;
      unsigned sa = a.shift_, sb = b.shift_;
      for (; sa > sb; sa -= kBits) na = static_cast<const Inner*>(na)->child[0];
      for (; sb > sa; sb -= kBits) nb = static_cast<const Inner*>(nb)->child[0];
      diff_nodes(na, nb, sa, 0, lim, f, eq);
    }
    size_t common = std::min(a.size_, b.size_);
    for (size_t i = lim; i < common; ++i)
      if (!eq(a[i], b[i])) f(i, &a[i], &b[i]);
    for (size_t i = common; i < a.size_; ++i) f(i, &a[i], static_cast<const T*>(nullptr));
    for (size_t i = common; i < b.size_; ++i) f(i, static_cast<const T*>(nullptr), &b[i]);
  }

  template <class Eq>
  static std::vector<size_t> chunk_walk(const PersistentVector& before, const PersistentVector& after,
                                        size_t chunk_size, Eq& eq) {
    if (chunk_size == 0) return {};
    std::vector<uint8_t> flags((after.size_ + chunk_size - 1) / chunk_size, 0);
    auto mark = [&](size_t i, const T*, const T* now) {
      if (now) flags[i / chunk_size] = 1;
    };
    diff_walk(before, after, mark, eq);
    return detail::finish_chunks(flags, chunk_size, before.size_, after.size_);
  }

 private:
  size_t tail_offset() const { return size_ == 0 ? 0 : (size_ - 1) & ~kMask; }

  // The 32-element block that holds position i.
  const T* block(size_t i) const {
    if (i >= tail_offset()) return tail_->e();
    return leaf_at(i)->e();
  }
  const Leaf* leaf_at(size_t i) const {
    const Node* n = root_;
    for (unsigned s = shift_; s > 0; s -= kBits) n = static_cast<const Inner*>(n)->child[(i >> s) & kMask];
    return static_cast<const Leaf*>(n);
  }

  static void retain(const Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(const Node* n) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      const Leaf* l = static_cast<const Leaf*>(n);
      for (size_t i = 0; i < l->count; ++i) l->e()[i].~T();
      delete l;
    } else {
      const Inner* in = static_cast<const Inner*>(n);
      for (size_t i = 0; i < in->count; ++i) release(in->child[i]);
      delete in;
    }
  }
  template <class N>
  static N* own(N* n) {
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    N* c;
    if (n->leaf) {
      const Leaf* l = static_cast<const Leaf*>(static_cast<Node*>(n));
      Leaf* x = new Leaf;
      for (size_t i = 0; i < l->count; ++i) new (x->e() + i) T(l->e()[i]);
      x->count = l->count;
      c = static_cast<N*>(static_cast<Node*>(x));
    } else {
      const Inner* in = static_cast<const Inner*>(static_cast<Node*>(n));
      Inner* x = new Inner;
      for (size_t i = 0; i < in->count; ++i) {
        x->child[i] = in->child[i];
        retain(in->child[i]);
      }
      x->count = in->count;
      c = static_cast<N*>(static_cast<Node*>(x));
    }
    release(n);
    return c;
  }
  void drop() {
    if (root_) release(root_);
    if (tail_) release(tail_);
    reset_fields();
  }
  void reset_fields() {
    root_ = nullptr;
    tail_ = nullptr;
    size_ = 0;
    shift_ = 0;
  }

  static Node* new_path(unsigned s, Node* leaf) {
    if (s == 0) return leaf;
    Inner* in = new Inner;
    in->child[0] = new_path(s - kBits, leaf);
    in->count = 1;
    return in;
  }

  // Appends a full leaf (this version's reference passes to the trie).
  void push_leaf(Leaf* l) {
    size_t off = size_ - kWidth;  // elements already in the trie
    if (!root_) {
      root_ = l;
      shift_ = 0;
      return;
    }
    if (off == size_t(1) << (shift_ + kBits)) {
      Inner* top = new Inner;
      top->child[0] = root_;
      top->child[1] = new_path(shift_, l);
      top->count = 2;
      root_ = top;
      shift_ += kBits;
      return;
    }
    root_ = push_rec(root_, shift_, off, l);
  }
  static Node* push_rec(Node* n, unsigned s, size_t off, Node* l) {
    Inner* in = static_cast<Inner*>(own(n));
    size_t c = (off >> s) & kMask;
    if (c < in->count) {
      in->child[c] = push_rec(in->child[c], s - kBits, off, l);
    } else {
      in->child[c] = new_path(s - kBits, l);
      in->count = static_cast<uint16_t>(c + 1);
    }
    return in;
  }
  // Removes the leaf at position `idx` (the last one) from the trie under `n`;
  // null when nothing is left there.
  static Node* pop_rec(Node* n, unsigned s, size_t idx) {
    if (s == 0) {
      release(n);
      return nullptr;
    }
    Inner* in = static_cast<Inner*>(own(n));
    size_t c = (idx >> s) & kMask;
    in->child[c] = pop_rec(in->child[c], s - kBits, idx);
    if (!in->child[c]) in->count = static_cast<uint16_t>(c);
    if (in->count == 0) {
      release(in);
      return nullptr;
    }
    return in;
  }

  template <class F, class Eq>
  static void diff_nodes(const Node* a, const Node* b, unsigned s, size_t base, size_t lim, F& f, Eq& eq) {
    if (a == b) return;
    if (s == 0) {
      const T* x = static_cast<const Leaf*>(a)->e();
      const T* y = static_cast<const Leaf*>(b)->e();
      size_t n = std::min(kWidth, lim - base);
      for (size_t i = 0; i < n; ++i)
        if (!eq(x[i], y[i])) f(base + i, &x[i], &y[i]);
      return;
    }
    const Inner* ia = static_cast<const Inner*>(a);
    const Inner* ib = static_cast<const Inner*>(b);
    for (size_t c = 0; c < kWidth; ++c) {
      size_t start = base + (c << s);
      if (start >= lim) break;
      diff_nodes(ia->child[c], ib->child[c], s - kBits, start, lim, f, eq);
    }
  }

  Node* root_ = nullptr;
  Leaf* tail_ = nullptr;
  size_t size_ = 0;
  unsigned shift_ = 0;
};

// Reports every position whose element differs, in order:
// f(index, const T* before, const T* after), null where out of range.
// Leaves the versions share are skipped without being read.
template <class T, class F, class Eq = std::equal_to<T>>
void diff(const PersistentVector<T>& before, const PersistentVector<T>& after, F&& f, Eq eq = Eq()) {
  PersistentVector<T>::diff_walk(before, after, f, eq);
}

// Chunks of `after`, as positions [c * chunk_size, (c + 1) * chunk_size),
// whose elements or element count differ from the same positions of
// `before`, ascending.
template <class T, class Eq = std::equal_to<T>>
std::vector<size_t> changed_chunks(const PersistentVector<T>& before, const PersistentVector<T>& after,
                                   size_t chunk_size, Eq eq = Eq()) {
  return PersistentVector<T>::chunk_walk(before, after, chunk_size, eq);
}

}  // namespace tallwick::platform::persistent
