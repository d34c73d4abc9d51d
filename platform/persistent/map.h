// Immutable ordered map and set with structural sharing.
//
// A PersistentMap is a value: copying it costs one atomic increment, and an
// edit of one copy never shows in another. Versions may be read from many
// threads at once; one version must not be edited while another thread reads
// that same version (as with any value). Iteration runs in key order.
// Iterators stay valid while the version they came from is not edited.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/persistent/btree.h"

namespace tallwick::platform::persistent {

template <class K, class V, class Cmp = std::less<K>>
class PersistentMap {
  struct Traits {
    using Key = K;
    using Entry = std::pair<K, V>;
    using Compare = Cmp;
    static const K& key_of(const Entry& e) { return e.first; }
  };

 public:
  using KeyCompare = Cmp;
  using Tree = detail::BTree<Traits>;
  using value_type = std::pair<K, V>;
  using const_iterator = typename Tree::Iter;
  using iterator = const_iterator;

  size_t size() const { return t_.size(); }
  bool empty() const { return t_.empty(); }
  void clear() { t_.clear(); }

  // The value stored under `key`, or null.
  const V* find(const K& key) const {
    const value_type* e = t_.find(key);
    return e ? &e->second : nullptr;
  }
  bool contains(const K& key) const { return t_.find(key) != nullptr; }

  // Stores `value` under `key`, replacing a present value. True when the key was new.
  bool set(K key, V value) { return t_.insert(value_type(std::move(key), std::move(value)), true); }
  // Stores only when the key is absent. True when it was stored.
  bool insert(K key, V value) { return t_.insert(value_type(std::move(key), std::move(value)), false); }
  bool erase(const K& key) { return t_.erase(key); }
  // Changes the value under `key` in this version: f(V&). False when absent.
  template <class F>
  bool update(const K& key, F&& f) {
    return t_.update(key, [&](value_type& e) { f(e.second); });
  }

  // Edited copies, for expression style.
  PersistentMap with(K key, V value) const {
    PersistentMap m = *this;
    m.set(std::move(key), std::move(value));
    return m;
  }
  PersistentMap without(const K& key) const {
    PersistentMap m = *this;
    m.erase(key);
    return m;
  }

  const_iterator begin() const { return t_.begin(); }
  const_iterator end() const { return t_.end(); }
  const_iterator lower_bound(const K& key) const { return t_.bound(key, false); }
  const_iterator upper_bound(const K& key) const { return t_.bound(key, true); }
  // The entry at position `index` in key order, or end().
  const_iterator nth(size_t index) const { return t_.nth(index); }
  // Number of keys below `key`: the position `key` has or would have.
  size_t rank(const K& key) const { return t_.rank(key); }

  // True when both are the same version (no edit since one was copied from the other).
  bool same_version(const PersistentMap& o) const { return t_.root() == o.t_.root() && size() == o.size(); }
  // Same keys with equal values, in O(1) for versions that share their root.
  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.same_version(b)) return true;
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (Cmp()(x->first, y->first) || Cmp()(y->first, x->first) || !(x->second == y->second)) return false;
    return true;
  }
  bool valid() const { return t_.valid(); }
  const Tree& tree() const { return t_; }

 private:
  Tree t_;
};

template <class K, class Cmp = std::less<K>>
class PersistentSet {
  struct Traits {
    using Key = K;
    using Entry = K;
    using Compare = Cmp;
    static const K& key_of(const K& e) { return e; }
  };

 public:
  using KeyCompare = Cmp;
  using Tree = detail::BTree<Traits>;
  using value_type = K;
  using const_iterator = typename Tree::Iter;
  using iterator = const_iterator;

  size_t size() const { return t_.size(); }
  bool empty() const { return t_.empty(); }
  void clear() { t_.clear(); }
  bool contains(const K& key) const { return t_.find(key) != nullptr; }
  // True when the key was new.
  bool insert(K key) { return t_.insert(std::move(key), false); }
  bool erase(const K& key) { return t_.erase(key); }

  PersistentSet with(K key) const {
    PersistentSet s = *this;
    s.insert(std::move(key));
    return s;
  }
  PersistentSet without(const K& key) const {
    PersistentSet s = *this;
    s.erase(key);
    return s;
  }

  const_iterator begin() const { return t_.begin(); }
  const_iterator end() const { return t_.end(); }
  const_iterator lower_bound(const K& key) const { return t_.bound(key, false); }
  const_iterator upper_bound(const K& key) const { return t_.bound(key, true); }
  const_iterator nth(size_t index) const { return t_.nth(index); }
  size_t rank(const K& key) const { return t_.rank(key); }

  bool same_version(const PersistentSet& o) const { return t_.root() == o.t_.root() && size() == o.size(); }
  friend bool operator==(const PersistentSet& a, const PersistentSet& b) {
    if (a.same_version(b)) return true;
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (Cmp()(*x, *y) || Cmp()(*y, *x)) return false;
    return true;
  }
  bool valid() const { return t_.valid(); }
  const Tree& tree() const { return t_; }

 private:
  Tree t_;
};

// Reports every key whose presence or value differs between two versions,
// in key order: f(key, const V* before, const V* after), null where absent.
// Subtrees the versions share are skipped without being read.
template <class K, class V, class C, class F, class Eq = std::equal_to<V>>
void diff(const PersistentMap<K, V, C>& before, const PersistentMap<K, V, C>& after, F&& f, Eq eq = Eq()) {
  using E = std::pair<K, V>;
  struct Report {
    F& f;
    void common(size_t, size_t, size_t) {}
    void removed(const E& e, size_t) { f(e.first, &e.second, static_cast<const V*>(nullptr)); }
    void added(const E& e, size_t) { f(e.first, static_cast<const V*>(nullptr), &e.second); }
    void changed(const E& a, const E& b, size_t, size_t) { f(a.first, &a.second, &b.second); }
  } r{f};
  PersistentMap<K, V, C>::Tree::diff_walk(before.tree(), after.tree(), r,
                                          [&](const E& a, const E& b) { return eq(a.second, b.second); });
}

// Reports keys in only one of two versions, in key order: f(key, bool added).
template <class K, class C, class F>
void diff(const PersistentSet<K, C>& before, const PersistentSet<K, C>& after, F&& f) {
  struct Report {
    F& f;
    void common(size_t, size_t, size_t) {}
    void removed(const K& k, size_t) { f(k, false); }
    void added(const K& k, size_t) { f(k, true); }
    void changed(const K&, const K&, size_t, size_t) {}
  } r{f};
  PersistentSet<K, C>::Tree::diff_walk(before.tree(), after.tree(), r,
                                       [](const K&, const K&) { return true; });
}

// Chunks of `after`, as positions [c * chunk_size, (c + 1) * chunk_size) in key
// order, whose entries differ from those at the same positions of `before`
// (another entry, another value, or another number of entries), ascending.
// A list root kept per chunk needs only these chunks rehashed, and the chunk
// list cut to the new chunk count.
template <class K, class V, class C, class Eq = std::equal_to<V>>
std::vector<size_t> changed_chunks(const PersistentMap<K, V, C>& before, const PersistentMap<K, V, C>& after,
                                   size_t chunk_size, Eq eq = Eq()) {
  using E = std::pair<K, V>;
  return PersistentMap<K, V, C>::Tree::changed_chunks(
      before.tree(), after.tree(), chunk_size,
      [&](const E& a, const E& b) { return eq(a.second, b.second); });
}

template <class K, class C>
std::vector<size_t> changed_chunks(const PersistentSet<K, C>& before, const PersistentSet<K, C>& after,
                                   size_t chunk_size) {
  return PersistentSet<K, C>::Tree::changed_chunks(before.tree(), after.tree(), chunk_size,
                                                   [](const K&, const K&) { return true; });
}

}  // namespace tallwick::platform::persistent
