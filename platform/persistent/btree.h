// The B+-tree behind PersistentMap and PersistentSet.
//
// Nodes are shared between versions and reference-counted with atomics, so a
// copy of a tree is one increment and versions can be read from any thread.
// An edit copies the nodes on its path unless this version is their only
// owner (count of one), in which case it edits them in place: nobody else can
// see such a node. Inner nodes keep, for each child, the smallest key below it
// and the number of entries below it, which gives ordered search, index
// access and rank in O(log n).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace tallwick::platform::persistent::detail {

// About 2 KiB of entries per leaf keeps a path copy cheap for large records.
template <class Entry>
constexpr size_t leaf_capacity() {
  constexpr size_t c = 2048 / sizeof(Entry);
  return c < 8 ? 8 : (c > 64 ? 64 : c);
}

// Marks, in a per-chunk flag vector, the chunks a range of positions touches.
inline void mark_chunks(std::vector<uint8_t>& flags, size_t chunk, size_t lo, size_t hi) {
  if (lo >= hi) return;
  size_t last = std::min((hi - 1) / chunk, flags.size() - 1);
  for (size_t c = lo / chunk; c <= last; ++c) flags[c] = 1;
}

// Finishes a chunk comparison: the last chunk of the newer version also
// differs when it holds a different number of items than the older one's.
inline std::vector<size_t> finish_chunks(std::vector<uint8_t>& flags, size_t chunk, size_t before_size,
                                         size_t after_size) {
  if (after_size > 0) {
    size_t c = (after_size - 1) / chunk;
    size_t start = c * chunk;
    size_t after_count = after_size - start;
    size_t before_count = before_size > start ? std::min(chunk, before_size - start) : 0;
    if (after_count != before_count) flags[c] = 1;
  }
  std::vector<size_t> out;
  for (size_t c = 0; c < flags.size(); ++c)
    if (flags[c]) out.push_back(c);
  return out;
}

// Traits: Key, Entry, Compare, static const Key& key_of(const Entry&).
template <class Traits>
class BTree {
 public:
  using Key = typename Traits::Key;
  using Entry = typename Traits::Entry;
  using Compare = typename Traits::Compare;
  static constexpr size_t kLeafCap = leaf_capacity<Entry>();
  static constexpr size_t kInnerCap = 32;
  static constexpr size_t kLeafMin = kLeafCap / 2;
  static constexpr size_t kInnerMin = kInnerCap / 2;
  // Minimum fan-out 16 and leaves of at least 4 bound the height far below this.
  static constexpr size_t kMaxDepth = 24;

  struct Node {
    mutable std::atomic<uint32_t> refs{1};
    uint16_t count = 0;
    uint8_t level = 0;  // 0 for a leaf
  };

  // Arrays hold one slot more than the capacity so that an insert can land
  // before the node is split.
  struct Leaf : Node {
    alignas(Entry) unsigned char raw[sizeof(Entry) * (kLeafCap + 1)];
    Entry* e() { return std::launder(reinterpret_cast<Entry*>(raw)); }
    const Entry* e() const { return std::launder(reinterpret_cast<const Entry*>(raw)); }
  };

  // Keys first: a search reads them, then one child pointer.
  struct Inner : Node {
    alignas(Key) unsigned char raw[sizeof(Key) * (kInnerCap + 1)];
    Node* child[kInnerCap + 1];
    size_t sizes[kInnerCap + 1];
    Key* k() { return std::launder(reinterpret_cast<Key*>(raw)); }
    const Key* k() const { return std::launder(reinterpret_cast<const Key*>(raw)); }
  };

  BTree() = default;
  BTree(const BTree& o) : root_(o.root_), size_(o.size_) {
    if (root_) retain(root_);
  }
  BTree(BTree&& o) noexcept : root_(o.root_), size_(o.size_) {
    o.root_ = nullptr;
    o.size_ = 0;
  }
  BTree& operator=(const BTree& o) {
    if (this != &o) {
      if (o.root_) retain(o.root_);
      drop();
      root_ = o.root_;
      size_ = o.size_;
    }
    return *this;
  }
  BTree& operator=(BTree&& o) noexcept {
    if (this != &o) {
      drop();
      root_ = o.root_;
      size_ = o.size_;
      o.root_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  ~BTree() { drop(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    drop();
    size_ = 0;
  }
  const Node* root() const { return root_; }

  const Entry* find(const Key& key) const {
    const Node* n = root_;
    if (!n) return nullptr;
    while (n->level > 0) {
      const Inner* in = static_cast<const Inner*>(n);
      n = in->child[pick(in, key)];
    }
    const Leaf* l = static_cast<const Leaf*>(n);
    size_t pos = leaf_lb(l, key);
    if (pos < l->count && !less(key, Traits::key_of(l->e()[pos]))) return &l->e()[pos];
    return nullptr;
  }

  // Number of entries whose key is below `key`.
  size_t rank(const Key& key) const {
    const Node* n = root_;
    if (!n) return 0;
    size_t r = 0;
    while (n->level > 0) {
      const Inner* in = static_cast<const Inner*>(n);
      size_t i = pick(in, key);
      for (size_t j = 0; j < i; ++j) r += in->sizes[j];
      n = in->child[i];
    }
    return r + leaf_lb(static_cast<const Leaf*>(n), key);
  }

  // Inserts, or when the key is present replaces the entry if `assign`.
  // Returns true when the key was new.
  bool insert(Entry&& x, bool assign) {
    if (!root_) {
      Leaf* l = new Leaf;
      new (l->e()) Entry(std::move(x));
      l->count = 1;
      root_ = l;
      size_ = 1;
      return true;
    }
    if (!assign && find(Traits::key_of(x))) return false;
    root_ = own(root_);
    Node* right = nullptr;
    bool added = insert_rec(root_, std::move(x), &right);
    if (right) {
      Inner* top = new Inner;
      top->level = static_cast<uint8_t>(root_->level + 1);
      top->count = 0;
      inner_push(top, root_);
      inner_push(top, right);
      root_ = top;
    }
    if (added) ++size_;
    return added;
  }

  bool erase(const Key& key) {
    if (!find(key)) return false;
    root_ = own(root_);
    erase_rec(root_, key);
    --size_;
    if (root_->level > 0 && root_->count == 1) {
      Inner* in = static_cast<Inner*>(root_);
      Node* only = in->child[0];
      retain(only);
      release(root_);
      root_ = only;
    } else if (root_->level == 0 && root_->count == 0) {
      release(root_);
      root_ = nullptr;
    }
    return true;
  }

  // Calls f on the stored entry of `key` after making its path private.
  template <class F>
  bool update(const Key& key, F&& f) {
    if (!find(key)) return false;
    root_ = own(root_);
    Node* n = root_;
    while (n->level > 0) {
      Inner* in = static_cast<Inner*>(n);
      size_t i = pick(in, key);
      in->child[i] = own(in->child[i]);
      n = in->child[i];
    }
    Leaf* l = static_cast<Leaf*>(n);
    f(l->e()[leaf_lb(l, key)]);
    return true;
  }

  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    Iter() = default;
    const Entry& operator*() const { return leaf_->e()[pos_]; }
    const Entry* operator->() const { return &leaf_->e()[pos_]; }
    Iter& operator++() {
      if (++pos_ == leaf_->count) next_leaf();
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    bool operator==(const Iter& o) const { return leaf_ == o.leaf_ && pos_ == o.pos_; }

   private:
    friend class BTree;
    void descend(const Node* n) {
      while (n->level > 0) {
        const Inner* in = static_cast<const Inner*>(n);
        stack_[depth_] = in;
        idx_[depth_] = 0;
        ++depth_;
        n = in->child[0];
      }
      leaf_ = static_cast<const Leaf*>(n);
      pos_ = 0;
    }
    void next_leaf() {
      while (depth_ > 0) {
        size_t d = depth_ - 1;
        if (++idx_[d] < stack_[d]->count) {
          descend(stack_[d]->child[idx_[d]]);
          return;
        }
        --depth_;
      }
      leaf_ = nullptr;
      pos_ = 0;
    }
    const Inner* stack_[kMaxDepth] = {};
    uint16_t idx_[kMaxDepth] = {};
    size_t depth_ = 0;
    const Leaf* leaf_ = nullptr;
    size_t pos_ = 0;
  };

  Iter begin() const {
    Iter it;
    if (root_) it.descend(root_);
    return it;
  }
  Iter end() const { return Iter(); }

  // First entry whose key is not below `key` (or above it, when `upper`).
  Iter bound(const Key& key, bool upper) const {
    Iter it;
    const Node* n = root_;
    if (!n) return it;
    while (n->level > 0) {
      const Inner* in = static_cast<const Inner*>(n);
      size_t i = pick(in, key);
      it.stack_[it.depth_] = in;
      it.idx_[it.depth_] = static_cast<uint16_t>(i);
      ++it.depth_;
      n = in->child[i];
    }
    const Leaf* l = static_cast<const Leaf*>(n);
    it.leaf_ = l;
    it.pos_ = upper ? leaf_ub(l, key) : leaf_lb(l, key);
    if (it.pos_ == l->count) it.next_leaf();
    return it;
  }

  // The entry at position i in key order; end() when i >= size().
  Iter nth(size_t i) const {
    Iter it;
    if (i >= size_) return it;
    const Node* n = root_;
    while (n->level > 0) {
      const Inner* in = static_cast<const Inner*>(n);
      size_t c = 0;
      while (i >= in->sizes[c]) i -= in->sizes[c++];
      it.stack_[it.depth_] = in;
      it.idx_[it.depth_] = static_cast<uint16_t>(c);
      ++it.depth_;
      n = in->child[c];
    }
    it.leaf_ = static_cast<const Leaf*>(n);
    it.pos_ = i;
    return it;
  }

  // Walks two versions in key order and reports to v:
  //   v.common(before_pos, after_pos, count)  a run present unchanged in both
  //   v.removed(entry, before_pos)            only in `a`
  //   v.added(entry, after_pos)               only in `b`
  //   v.changed(entry_a, entry_b, before_pos, after_pos)
  // Subtrees that the versions share are skipped whole.
  template <class V, class Eq>
  static void diff_walk(const BTree& a, const BTree& b, V& v, Eq&& eq) {
    Cursor ca(a), cb(b);
    while (!ca.done() && !cb.done()) {
      const Key& ka = ca.front_min();
      const Key& kb = cb.front_min();
      if (less(ka, kb)) {
        if (ca.is_entry()) {
          v.removed(ca.entry(), ca.pos);
          ca.skip();
        } else {
          ca.expand();
        }
      } else if (less(kb, ka)) {
        if (cb.is_entry()) {
          v.added(cb.entry(), cb.pos);
          cb.skip();
        } else {
          cb.expand();
        }
      } else {
        bool ea = ca.is_entry(), eb = cb.is_entry();
        if (!ea && !eb && ca.front_node() == cb.front_node()) {
          v.common(ca.pos, cb.pos, ca.front_size());
          ca.skip();
          cb.skip();
        } else if (ea && eb) {
          if (eq(ca.entry(), cb.entry()))
            v.common(ca.pos, cb.pos, 1);
          else
            v.changed(ca.entry(), cb.entry(), ca.pos, cb.pos);
          ca.skip();
          cb.skip();
        } else {
          int ha = ca.height(), hb = cb.height();
          if (ha >= hb) ca.expand();
          if (hb >= ha) cb.expand();
        }
      }
    }
    for (; !ca.done();) {
      if (ca.is_entry()) {
        v.removed(ca.entry(), ca.pos);
        ca.skip();
      } else {
        ca.expand();
      }
    }
    for (; !cb.done();) {
      if (cb.is_entry()) {
        v.added(cb.entry(), cb.pos);
        cb.skip();
      } else {
        cb.expand();
      }
    }
  }

  // Chunks of `b` (positions [c*chunk, (c+1)*chunk)) whose items differ from
  // the same positions of `a`, ascending.
  template <class Eq>
  static std::vector<size_t> changed_chunks(const BTree& a, const BTree& b, size_t chunk, Eq&& eq) {
    if (chunk == 0) return {};
    struct Marker {
      std::vector<uint8_t> flags;
      size_t chunk;
      void common(size_t bp, size_t ap, size_t n) {
        if (bp != ap) mark_chunks(flags, chunk, ap, ap + n);
      }
      void removed(const Entry&, size_t) {}
      void added(const Entry&, size_t ap) { mark_chunks(flags, chunk, ap, ap + 1); }
      void changed(const Entry&, const Entry&, size_t, size_t ap) { mark_chunks(flags, chunk, ap, ap + 1); }
    };
    Marker m{std::vector<uint8_t>((b.size_ + chunk - 1) / chunk, 0), chunk};
    diff_walk(a, b, m, eq);
    return finish_chunks(m.flags, chunk, a.size_, b.size_);
  }

  // Structural check for tests: order, exact separators and sizes, fill
  // bounds, uniform leaf depth, live reference counts.
  bool valid() const {
    if (!root_) return size_ == 0;
    const Key* prev = nullptr;
    size_t total = 0;
    if (!check(root_, root_->level, true, prev, total)) return false;
    return total == size_;
  }

 private:
  struct Frame {
    const Node* node;
    size_t idx;
  };

  class Cursor {
   public:
    explicit Cursor(const BTree& t)
        : root_(t.root_), root_size_(t.size_), root_pending_(t.root_ != nullptr) {}
    bool done() const { return !root_pending_ && depth_ == 0; }
    bool is_entry() const { return !root_pending_ && st_[depth_ - 1].node->level == 0; }
    const Entry& entry() const {
      const Frame& f = st_[depth_ - 1];
      return static_cast<const Leaf*>(f.node)->e()[f.idx];
    }
    const Node* front_node() const {
      if (root_pending_) return root_;
      const Frame& f = st_[depth_ - 1];
      return static_cast<const Inner*>(f.node)->child[f.idx];
    }
    size_t front_size() const {
      if (root_pending_) return root_size_;
      const Frame& f = st_[depth_ - 1];
      if (f.node->level == 0) return 1;
      return static_cast<const Inner*>(f.node)->sizes[f.idx];
    }
    const Key& front_min() const {
      if (root_pending_) return min_key(root_);
      const Frame& f = st_[depth_ - 1];
      if (f.node->level == 0) return Traits::key_of(static_cast<const Leaf*>(f.node)->e()[f.idx]);
      return static_cast<const Inner*>(f.node)->k()[f.idx];
    }
    int height() const { return is_entry() ? 0 : front_node()->level + 1; }
    void expand() {
      const Node* n = front_node();
      root_pending_ = false;
      st_[depth_++] = Frame{n, 0};
    }
    void skip() {
      pos += front_size();
      if (root_pending_) {
        root_pending_ = false;
        return;
      }
      ++st_[depth_ - 1].idx;
      while (depth_ > 0 && st_[depth_ - 1].idx == st_[depth_ - 1].node->count) {
        --depth_;
        if (depth_ > 0) ++st_[depth_ - 1].idx;
      }
    }
    size_t pos = 0;

   private:
    const Node* root_;
    size_t root_size_;
    bool root_pending_;
    Frame st_[kMaxDepth + 1];
    size_t depth_ = 0;
  };

  static bool less(const Key& a, const Key& b) { return Compare()(a, b); }

  static void retain(const Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(const Node* n) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(const_cast<Node*>(n));
  }
  static void destroy(Node* n) {
    if (n->level == 0) {
      Leaf* l = static_cast<Leaf*>(n);
      for (size_t i = 0; i < l->count; ++i) l->e()[i].~Entry();
      delete l;
    } else {
      Inner* in = static_cast<Inner*>(n);
      for (size_t i = 0; i < in->count; ++i) {
        in->k()[i].~Key();
        release(in->child[i]);
      }
      delete in;
    }
  }
  void drop() {
    if (root_) release(root_);
    root_ = nullptr;
  }

  // Returns a node this version alone owns, copying `n` when it is shared.
  // The caller's reference to `n` passes to the result.
  static Node* own(Node* n) {
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* c;
    if (n->level == 0) {
      const Leaf* l = static_cast<const Leaf*>(n);
      Leaf* x = new Leaf;
      for (size_t i = 0; i < l->count; ++i) new (x->e() + i) Entry(l->e()[i]);
      x->count = l->count;
      c = x;
    } else {
      const Inner* in = static_cast<const Inner*>(n);
      Inner* x = new Inner;
      x->level = in->level;
      for (size_t i = 0; i < in->count; ++i) {
        new (x->k() + i) Key(in->k()[i]);
        x->child[i] = in->child[i];
        retain(in->child[i]);
        x->sizes[i] = in->sizes[i];
      }
      x->count = in->count;
      c = x;
    }
    release(n);
    return c;
  }

  static const Key& min_key(const Node* n) {
    if (n->level == 0) return Traits::key_of(static_cast<const Leaf*>(n)->e()[0]);
    return static_cast<const Inner*>(n)->k()[0];
  }
  static size_t node_size(const Node* n) {
    if (n->level == 0) return n->count;
    const Inner* in = static_cast<const Inner*>(n);
    size_t s = 0;
    for (size_t i = 0; i < in->count; ++i) s += in->sizes[i];
    return s;
  }

  static size_t leaf_lb(const Leaf* l, const Key& key) {
    const Entry* e = l->e();
    return static_cast<size_t>(
        std::partition_point(e, e + l->count, [&](const Entry& x) { return less(Traits::key_of(x), key); }) -
        e);
  }
  static size_t leaf_ub(const Leaf* l, const Key& key) {
    const Entry* e = l->e();
    return static_cast<size_t>(
        std::partition_point(e, e + l->count, [&](const Entry& x) { return !less(key, Traits::key_of(x)); }) -
        e);
  }
  // The child whose range holds `key`: the last one whose smallest key is not above it.
  static size_t pick(const Inner* in, const Key& key) {
    const Key* k = in->k();
    size_t i = static_cast<size_t>(
        std::partition_point(k + 1, k + in->count, [&](const Key& x) { return !less(key, x); }) - k);
    return i - 1;
  }

  static void leaf_insert(Leaf* l, size_t pos, Entry&& x) {
    Entry* e = l->e();
    size_t n = l->count;
    if (pos == n) {
      new (e + n) Entry(std::move(x));
    } else {
      new (e + n) Entry(std::move(e[n - 1]));
      std::move_backward(e + pos, e + n - 1, e + n);
      e[pos] = std::move(x);
    }
    ++l->count;
  }
  static void leaf_erase(Leaf* l, size_t pos) {
    Entry* e = l->e();
    size_t n = l->count;
    std::move(e + pos + 1, e + n, e + pos);
    e[n - 1].~Entry();
    --l->count;
  }
  // Moves entries [from, count) of `src` to the end of `dst`.
  static void leaf_move_tail(Leaf* src, size_t from, Leaf* dst) {
    for (size_t i = from; i < src->count; ++i) {
      new (dst->e() + dst->count) Entry(std::move(src->e()[i]));
      ++dst->count;
      src->e()[i].~Entry();
    }
    src->count = static_cast<uint16_t>(from);
  }

  static void inner_insert(Inner* in, size_t pos, Node* c, size_t size, const Key& key) {
    size_t n = in->count;
    Key* k = in->k();
    if (pos == n) {
      new (k + n) Key(key);
    } else {
      new (k + n) Key(std::move(k[n - 1]));
      std::move_backward(k + pos, k + n - 1, k + n);
      k[pos] = key;
    }
    for (size_t i = n; i > pos; --i) {
      in->child[i] = in->child[i - 1];
      in->sizes[i] = in->sizes[i - 1];
    }
    in->child[pos] = c;
    in->sizes[pos] = size;
    ++in->count;
  }
  static void inner_push(Inner* in, Node* c) { inner_insert(in, in->count, c, node_size(c), min_key(c)); }
  // Removes slot `pos` without releasing its child (the caller has taken it).
  static void inner_erase(Inner* in, size_t pos) {
    size_t n = in->count;
    Key* k = in->k();
    std::move(k + pos + 1, k + n, k + pos);
    k[n - 1].~Key();
    for (size_t i = pos; i + 1 < n; ++i) {
      in->child[i] = in->child[i + 1];
      in->sizes[i] = in->sizes[i + 1];
    }
    --in->count;
  }
  static void inner_move_tail(Inner* src, size_t from, Inner* dst) {
    for (size_t i = from; i < src->count; ++i) {
      size_t d = dst->count;
      new (dst->k() + d) Key(std::move(src->k()[i]));
      src->k()[i].~Key();
      dst->child[d] = src->child[i];
      dst->sizes[d] = src->sizes[i];
      ++dst->count;
    }
    src->count = static_cast<uint16_t>(from);
  }

  // `n` is owned. Sets *right to a new right sibling when `n` split.
  static bool insert_rec(Node* n, Entry&& x, Node** right) {
    if (n->level == 0) {
      Leaf* l = static_cast<Leaf*>(n);
      size_t pos = leaf_lb(l, Traits::key_of(x));
      if (pos < l->count && !less(Traits::key_of(x), Traits::key_of(l->e()[pos]))) {
        l->e()[pos] = std::move(x);
        return false;
      }
      leaf_insert(l, pos, std::move(x));
      if (l->count > kLeafCap) {
        Leaf* r = new Leaf;
        leaf_move_tail(l, l->count / 2, r);
        *right = r;
      }
      return true;
    }
    Inner* in = static_cast<Inner*>(n);
    size_t i = pick(in, Traits::key_of(x));
    if (less(Traits::key_of(x), in->k()[i])) in->k()[i] = Traits::key_of(x);
    Node* c = own(in->child[i]);
    in->child[i] = c;
    Node* split = nullptr;
    bool added = insert_rec(c, std::move(x), &split);
    if (split) {
      in->sizes[i] = node_size(c);
      inner_insert(in, i + 1, split, node_size(split), min_key(split));
      if (in->count > kInnerCap) {
        Inner* r = new Inner;
        r->level = in->level;
        inner_move_tail(in, in->count / 2, r);
        *right = r;
      }
    } else if (added) {
      ++in->sizes[i];
    }
    return added;
  }

  // `n` is owned and holds `key`.
  static void erase_rec(Node* n, const Key& key) {
    if (n->level == 0) {
      Leaf* l = static_cast<Leaf*>(n);
      leaf_erase(l, leaf_lb(l, key));
      return;
    }
    Inner* in = static_cast<Inner*>(n);
    size_t i = pick(in, key);
    Node* c = own(in->child[i]);
    in->child[i] = c;
    erase_rec(c, key);
    --in->sizes[i];
    if (c->count > 0) in->k()[i] = min_key(c);
    size_t min = c->level == 0 ? kLeafMin : kInnerMin;
    if (c->count < min && in->count > 1) rebalance(in, i);
  }

  // Child i of `in` has too few slots: merge it with a neighbour or even the two out.
  static void rebalance(Inner* in, size_t i) {
    size_t li = i + 1 < in->count ? i : i - 1;
    Node* a = own(in->child[li]);
    in->child[li] = a;
    Node* b = own(in->child[li + 1]);
    in->child[li + 1] = b;
    size_t cap = a->level == 0 ? kLeafCap : kInnerCap;
    size_t total = a->count + b->count;
    if (total <= cap) {
      if (a->level == 0)
        leaf_move_tail(static_cast<Leaf*>(b), 0, static_cast<Leaf*>(a));
      else
        inner_move_tail(static_cast<Inner*>(b), 0, static_cast<Inner*>(a));
      in->sizes[li] += in->sizes[li + 1];
      inner_erase(in, li + 1);
      release(b);  // now empty
      return;
    }
    size_t want = total / 2;  // slots for the left node
    if (a->level == 0) {
      Leaf* la = static_cast<Leaf*>(a);
      Leaf* lb = static_cast<Leaf*>(b);
      if (la->count > want) {
        Leaf tmp;
        leaf_move_tail(la, want, &tmp);
        leaf_move_tail(lb, 0, &tmp);
        leaf_move_tail(&tmp, 0, lb);
      } else {
        size_t take = want - la->count;
        for (size_t j = 0; j < take; ++j) leaf_insert(la, la->count, std::move(lb->e()[j]));
        for (size_t j = 0; j < take; ++j) leaf_erase(lb, 0);
      }
    } else {
      Inner* ia = static_cast<Inner*>(a);
      Inner* ib = static_cast<Inner*>(b);
      Inner tmp;
      if (ia->count > want) {
        inner_move_tail(ia, want, &tmp);
        inner_move_tail(ib, 0, &tmp);
        inner_move_tail(&tmp, 0, ib);
      } else {
        inner_move_tail(ib, 0, &tmp);
        size_t take = want - ia->count;
        Inner rest;
        inner_move_tail(&tmp, take, &rest);
        inner_move_tail(&tmp, 0, ia);
        inner_move_tail(&rest, 0, ib);
      }
    }
    in->sizes[li] = node_size(a);
    in->sizes[li + 1] = node_size(b);
    in->k()[li + 1] = min_key(b);
  }

  static bool check(const Node* n, size_t level, bool is_root, const Key*& prev, size_t& total) {
    if (n->refs.load() == 0 || n->level != level || n->count == 0) return false;
    if (level == 0) {
      const Leaf* l = static_cast<const Leaf*>(n);
      if (l->count > kLeafCap || (!is_root && l->count < kLeafMin)) return false;
      for (size_t i = 0; i < l->count; ++i) {
        const Key& k = Traits::key_of(l->e()[i]);
        if (prev && !less(*prev, k)) return false;
        prev = &k;
      }
      total += l->count;
      return true;
    }
    const Inner* in = static_cast<const Inner*>(n);
    if (in->count > kInnerCap || (!is_root && in->count < kInnerMin) || (is_root && in->count < 2))
      return false;
    for (size_t i = 0; i < in->count; ++i) {
      const Node* c = in->child[i];
      if (less(min_key(c), in->k()[i]) || less(in->k()[i], min_key(c))) return false;
      size_t before = total;
      if (!check(c, level - 1, false, prev, total)) return false;
      if (total - before != in->sizes[i]) return false;
    }
    return true;
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tallwick::platform::persistent::detail
