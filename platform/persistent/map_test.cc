/*
 * Checks the persistent map and set by applying the same random edits to them and to a std::map or
 * std::set, then comparing the answers. Copies taken between edits are compared again at the end,
 * which shows whether a later edit leaked into an older version. Other tests drive fixed fill and
 * drain orders, the empty and one-entry cases, and the diff and chunk functions, whose expected
 * results come from the plain containers or are worked out by hand. Seeds are fixed, so a failure
 * replays. Padded values also feed a live-object count that must return to its starting level.
 */
#include "platform/persistent/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/persistent/test_support.h"

namespace tallwick::platform::persistent {
namespace {

using testing::Counted;
using testing::g_live;
using testing::Rng;

// Small values give 64-entry leaves, large ones 8-entry leaves and deep trees.
using SmallMap = PersistentMap<int64_t, int64_t>;
using BigVal = Counted<240>;
using BigMap = PersistentMap<int64_t, BigVal>;

// The two overloads of val, together with make, let one test template run on plain integers and on
// Counted values.
int64_t val(int64_t x) { return x; }
int64_t val(const BigVal& x) { return x.v; }
template <class V>
V make(int64_t x) {
  // The functional cast is needed because the integer constructor of Counted is explicit.
  return V(x);
}

// Compares every observable of `m` with the model.
template <class M>
void expect_same(const M& m, const std::map<int64_t, int64_t>& model, Rng& rng, int64_t key_range) {
  // An ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  ASSERT_TRUE(m.valid());
  ASSERT_EQ(m.size(), model.size());
  ASSERT_EQ(m.empty(), model.empty());
  auto mi = model.begin();
  size_t n = 0;
  for (const auto& e : m) {
    // Checked before the dereference: a map that yields too many entries fails here instead of
    // reading past the model's end.
    ASSERT_NE(mi, model.end());
    ASSERT_EQ(e.first, mi->first);
    ASSERT_EQ(val(e.second), mi->second);
    ++mi;
    ++n;
  }
  // Catches the opposite case, an iteration that stops early although size() was right.
  ASSERT_EQ(n, model.size());
  for (int probe = 0; probe < 40; ++probe) {
    // Probes run from -1 to key_range inclusive, while stored keys lie in 0 to key_range - 1. A
    // range of 20 gives probes -1 to 20, so both sides beyond the stored keys are reached.
    int64_t k = static_cast<int64_t>(rng.below(static_cast<uint64_t>(key_range) + 2)) - 1;
    auto it = model.find(k);
    const auto* v = m.find(k);
    ASSERT_EQ(v != nullptr, it != model.end()) << k;
    if (v) {
      ASSERT_EQ(val(*v), it->second);
    }
    ASSERT_EQ(m.contains(k), it != model.end());
    auto lb = model.lower_bound(k);
    auto mlb = m.lower_bound(k);
    // Both sides must agree on reaching the end before either iterator is dereferenced. The upper
    // bound check below follows the same order.
    ASSERT_EQ(mlb == m.end(), lb == model.end()) << k;
    if (lb != model.end()) {
      ASSERT_EQ(mlb->first, lb->first);
    }
    auto ub = model.upper_bound(k);
    auto mub = m.upper_bound(k);
    ASSERT_EQ(mub == m.end(), ub == model.end()) << k;
    if (ub != model.end()) {
      ASSERT_EQ(mub->first, ub->first);
    }
    // The rank of a key is the number of stored keys smaller than it, whether or not the key
    // itself is present. With keys 2, 5 and 9, rank(5) is 1 and rank(6) is 2.
    size_t rank = static_cast<size_t>(std::distance(model.begin(), lb));
    ASSERT_EQ(m.rank(k), rank) << k;
    // An empty model has no valid position, and below(0) would divide by zero.
    if (!model.empty()) {
      size_t i = rng.below(model.size());
      auto want = std::next(model.begin(), static_cast<std::ptrdiff_t>(i));
      auto got = m.nth(i);
      ASSERT_NE(got, m.end());
      ASSERT_EQ(got->first, want->first);
      // Iteration continues correctly from a positioned iterator.
      ++got;
      ++want;
      ASSERT_EQ(got == m.end(), want == model.end());
      if (want != model.end()) {
        ASSERT_EQ(got->first, want->first);
      }
    }
  }
  // Position size() is one past the last entry and must give the end iterator, also for an empty
  // map where it is position 0.
  ASSERT_EQ(m.nth(model.size()), m.end());
}

// Keys are drawn from 0 to key_range - 1, so the ratio of ops to key_range decides how often an
// operation meets a key that is already there.
struct ModelCase {
  const char* name;
  uint64_t seed;
  int64_t key_range;
  int ops;
  // Draws below this number erase, 8 inserts, 9 updates and the rest set. At 7, only a draw of 7
  // sets. A weight above 8 would take draws away from insert and update.
  int erase_weight;  // out of 10
};

// Few keys with many operations exercise replacement and reuse, low erase weights let the map
// grow, and a weight of 7 keeps it small through constant removal.
const ModelCase kModelCases[] = {
    {"tiny keys, many collisions", 1, 20, 3000, 4},
    {"growing", 2, 5000, 12000, 2},
    {"balanced", 3, 3000, 15000, 5},
    {"shrinking", 4, 4000, 15000, 7},
    {"wide range", 5, 1000000, 10000, 3},
};

template <class M>
void run_model(const ModelCase& c) {
  Rng rng(c.seed);
  M m;
  std::map<int64_t, int64_t> model;
  // Each kept version is paired with a full copy of its model, since the live model moves on.
  std::vector<std::pair<M, std::map<int64_t, int64_t>>> kept;
  for (int op = 0; op < c.ops; ++op) {
    int64_t k = static_cast<int64_t>(rng.below(static_cast<uint64_t>(c.key_range)));
    // The shift leaves 56 bits, so the conversion to a signed value cannot turn negative.
    int64_t v = static_cast<int64_t>(rng.next() >> 8);
    uint64_t r = rng.below(10);
    if (r < static_cast<uint64_t>(c.erase_weight)) {
      // std::map::erase returns a count, here 0 or 1, which is turned into the bool that the
      // persistent map returns.
      ASSERT_EQ(m.erase(k), model.erase(k) == 1);
    } else if (r == 9) {
      bool present = model.count(k) != 0;
      // The generic lambda receives the stored value by reference. decay_t strips that reference
      // so make can build a fresh value of the right type. On an absent key update must return
      // false and add nothing.
      bool done = m.update(k, [&](auto& x) { x = make<std::decay_t<decltype(x)>>(v); });
      ASSERT_EQ(done, present);
      if (present) model[k] = v;
    } else if (r == 8) {
      // insert keeps an existing value, as emplace does, so the model needs no separate branch for
      // a present key.
      bool fresh = model.emplace(k, v).second;
      ASSERT_EQ(m.insert(k, make<typename M::value_type::second_type>(v)), fresh);
    } else {
      // Presence has to be read before the assignment below, which creates the key. set returns
      // true only for a new key, even though it replaces the value in both cases.
      bool fresh = model.count(k) == 0;
      model[k] = v;
      ASSERT_EQ(m.set(k, make<typename M::value_type::second_type>(v)), fresh);
    }
    // The first copy is taken after operation 0, so the kept versions start with a map of at most
    // one entry. A run of 3000 operations keeps six.
    if (op % 500 == 0) {
      kept.emplace_back(m, model);
      ASSERT_NO_FATAL_FAILURE(expect_same(m, model, rng, c.key_range));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(m, model, rng, c.key_range));
  // Versions kept along the way never saw the later edits.
  for (auto& [old, old_model] : kept) ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model, rng, c.key_range));
}

TEST(PersistentMapModel, RandomOperationsMatchStdMap) {
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run_model<SmallMap>(c));
  }
}

TEST(PersistentMapModel, RandomOperationsMatchStdMapWithLargeEntries) {
  // The count is compared with its value at entry, not with zero, so objects alive elsewhere do
  // not matter. All maps of a case are locals of run_model and are gone before the final check.
  long live = g_live.load();
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run_model<BigMap>(c));
  }
  EXPECT_EQ(g_live.load(), live) << "values leaked or freed twice";
}

// Inserting and removing in fixed orders crosses every split and merge boundary.
TEST(PersistentMapEdges, SequentialFillAndDrainKeepsStructure) {
  struct Order {
    const char* name;
    bool descending_fill, descending_drain, middle_out;
  };
  const Order orders[] = {{"up, up", false, false, false},
                          {"up, down", false, true, false},
                          {"down, up", true, false, false},
                          {"down, down", true, true, false},
                          {"middle out", false, false, true}};
  const int64_t n = 3000;  // deep enough for inner splits and merges with 8-entry leaves
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    long live = g_live.load();
    {
      BigMap m;
      std::map<int64_t, int64_t> model;
      for (int64_t i = 0; i < n; ++i) {
        int64_t k = o.descending_fill ? n - 1 - i : i;
        m.set(k, BigVal(k * 3));
        model[k] = k * 3;
        // Validating after each single edit pins a structural fault to the step that caused it,
        // which is why the index is printed.
        ASSERT_TRUE(m.valid()) << i;
      }
      // Shares its content with m while m is drained, so any in-place change to a shared node
      // would show up in the final loop.
      BigMap full = m;
      for (int64_t i = 0; i < n; ++i) {
        // The middle-out order alternates around the centre: with n = 3000, i = 0, 1, 2, 3 gives
        // keys 1499, 1500, 1498, 1501, and the last two steps give 0 and 2999.
        int64_t k = o.middle_out         ? (i % 2 ? n / 2 + (i - 1) / 2 : n / 2 - i / 2 - 1)
                    : o.descending_drain ? n - 1 - i
                                         : i;
        // For an even n each key comes up exactly once and nothing is skipped. An odd n would
        // reach -1 on its last step and leave the top key to the loop below.
        if (k < 0 || k >= n) continue;
        ASSERT_TRUE(m.erase(k)) << k;
        model.erase(k);
        ASSERT_TRUE(m.valid()) << i;
        ASSERT_EQ(m.size(), model.size());
      }
      // Walks the model rather than m, so erasing from m cannot disturb the iteration.
      for (const auto& [k, v] : model) ASSERT_TRUE(m.erase(k));
      EXPECT_TRUE(m.empty());
      EXPECT_EQ(m.begin(), m.end());
      EXPECT_TRUE(m.valid());
      // The full copy taken before draining is intact.
      ASSERT_EQ(full.size(), static_cast<size_t>(n));
      int64_t expect = 0;
      for (const auto& [k, v] : full) {
        ASSERT_EQ(k, expect);
        ASSERT_EQ(v.v, expect * 3);
        ++expect;
      }
    }
    // Read after the inner block closes, when both m and its full copy have been destroyed.
    EXPECT_EQ(g_live.load(), live);
  }
}

TEST(PersistentMapEdges, EmptyAndSingleElement) {
  SmallMap m;
  EXPECT_TRUE(m.empty());
  // Lookups, removals and positions on a map that never held an entry must report absence rather
  // than fail.
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_FALSE(m.erase(1));
  EXPECT_FALSE(m.update(1, [](int64_t& v) { v = 2; }));
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.lower_bound(0), m.end());
  EXPECT_EQ(m.upper_bound(0), m.end());
  EXPECT_EQ(m.nth(0), m.end());
  EXPECT_EQ(m.rank(5), 0u);
  EXPECT_TRUE(m.valid());

  EXPECT_TRUE(m.set(7, 70));
  EXPECT_FALSE(m.set(7, 71));     // replaced
  EXPECT_FALSE(m.insert(7, 72));  // kept
  EXPECT_EQ(*m.find(7), 71);
  EXPECT_EQ(m.size(), 1u);
  // rank counts strictly smaller keys, so the key's own rank is 0 and the next integer's is 1.
  EXPECT_EQ(m.rank(7), 0u);
  EXPECT_EQ(m.rank(8), 1u);
  EXPECT_EQ(m.lower_bound(8), m.end());
  EXPECT_EQ(m.upper_bound(6)->first, 7);
  EXPECT_EQ(m.upper_bound(7), m.end());

  // Removing the only entry empties m while the copy must still hold it. m is then filled again to
  // show that an emptied map stays usable.
  SmallMap kept = m;
  EXPECT_TRUE(m.erase(7));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(*kept.find(7), 71);
  m.set(1, 1);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.find(1), nullptr);
}

TEST(PersistentMapVersions, EditsOfACopyNeverShowInTheOriginal) {
  SmallMap base;
  // Keys are the even numbers 0 to 9998 and each value is half its key, so odd keys are free for
  // inserts and key 10 holds 5.
  for (int64_t i = 0; i < 5000; ++i) base.set(i * 2, i);
  SmallMap a = base, b = base;
  EXPECT_TRUE(a.same_version(base));
  a.set(1, -1);
  // Three versions now change separately, with a and b both touching key 10 in different ways, so
  // a write through a shared node would appear in one of the others.
  a.update(10, [](int64_t& v) { v = -5; });
  b.erase(10);
  b.set(20000, 1);
  base.set(3, 3);  // the original too may change, without touching a or b
  EXPECT_FALSE(a.same_version(base));
  EXPECT_EQ(*a.find(10), -5);
  EXPECT_EQ(*a.find(1), -1);
  EXPECT_EQ(a.find(3), nullptr);
  EXPECT_EQ(b.find(10), nullptr);
  EXPECT_EQ(b.find(1), nullptr);
  EXPECT_EQ(*base.find(10), 5);
  EXPECT_EQ(*base.find(3), 3);
  EXPECT_EQ(base.find(20000), nullptr);
  EXPECT_EQ(a.size(), 5001u);
  // One key removed and one added leaves 5000, while a and base each gained one odd key.
  EXPECT_EQ(b.size(), 5000u);
  EXPECT_EQ(base.size(), 5001u);
  // Content equality, whatever the history of the versions.
  SmallMap rebuilt;
  // Filled in ascending order from a finished map, a different sequence of edits than the one that
  // produced a.
  for (const auto& [k, v] : a) rebuilt.set(k, v);
  EXPECT_TRUE(rebuilt == a);
  EXPECT_FALSE(rebuilt == b);
  rebuilt.update(10, [](int64_t& v) { v = 0; });
  EXPECT_FALSE(rebuilt == a);
  // with and without return new versions and leave a as it is. The two sides reach the same
  // content by different routes and must compare equal.
  EXPECT_TRUE(a.without(1) == a.without(1).with(1, 0).without(1));
  SmallMap c = a.with(99999, 1).without(0);
  EXPECT_TRUE(a.contains(0));
  EXPECT_FALSE(a.contains(99999));
  EXPECT_FALSE(c.contains(0));
  EXPECT_TRUE(c.contains(99999));
}

// Builds the expected diff of two std::maps.
std::vector<std::tuple<int64_t, int64_t, int64_t>> model_diff(const std::map<int64_t, int64_t>& a,
                                                              const std::map<int64_t, int64_t>& b) {
  // Stands for an absent key. This works because the test values are never INT64_MIN.
  const int64_t kNone = INT64_MIN;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
  // The ordered union of both key sets gives the result in ascending key order, and diff is
  // compared against exactly that order.
  std::set<int64_t> keys;
  for (const auto& e : a) keys.insert(e.first);
  for (const auto& e : b) keys.insert(e.first);
  for (int64_t k : keys) {
    auto ia = a.find(k), ib = b.find(k);
    int64_t va = ia == a.end() ? kNone : ia->second, vb = ib == b.end() ? kNone : ib->second;
    if (va != vb) out.emplace_back(k, va, vb);
  }
  return out;
}

// Each entry as one item, so chunk positions are entry positions.
std::vector<std::pair<int64_t, int64_t>> entries(const std::map<int64_t, int64_t>& m) {
  return {m.begin(), m.end()};
}

struct DiffCase {
  const char* name;
  uint64_t seed;
  int64_t size;
  int edits;
  // When false, only b is edited and a stays identical to the parent.
  bool siblings;  // both versions edited from a common parent
  bool inserts_and_erases;
};

const DiffCase kDiffCases[] = {
    {"no edit", 1, 4000, 0, false, false},
    {"value changes only", 2, 6000, 40, false, false},
    {"inserts and erases", 3, 6000, 60, false, true},
    {"siblings", 4, 6000, 50, true, true},
    {"heavy", 5, 2000, 3000, true, true},
    {"small", 6, 10, 8, true, true},
    {"from empty", 7, 0, 300, false, true},
};

template <class M>
void run_diff(const DiffCase& c) {
  Rng rng(c.seed);
  M parent;
  std::map<int64_t, int64_t> pm;
  for (int64_t i = 0; i < c.size; ++i) {
    // Random keys can repeat, and the later value then wins in both containers, so the parent may
    // hold fewer than size entries. With size 0 the loop never runs and below(0) is not reached.
    int64_t k = static_cast<int64_t>(rng.below(static_cast<uint64_t>(c.size) * 4));
    parent.set(k, make<typename M::value_type::second_type>(i));
    pm[k] = i;
  }
  auto edit = [&](M& m, std::map<int64_t, int64_t>& model) {
    for (int e = 0; e < c.edits; ++e) {
      // The floor of 100 keeps the range above zero for an empty parent. Sizes 0 and 10 both draw
      // keys from 0 to 399.
      int64_t k = static_cast<int64_t>(rng.below(static_cast<uint64_t>(std::max<int64_t>(c.size, 100)) * 4));
      if (c.inserts_and_erases && rng.below(3) == 0) {
        m.erase(k);
        model.erase(k);
      } else if (c.inserts_and_erases || model.count(k)) {
        int64_t v = static_cast<int64_t>(rng.below(1000000));
        m.set(k, make<typename M::value_type::second_type>(v));
        model[k] = v;
      } else if (!model.empty()) {
        // Change the value of an existing entry picked by position.
        auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng.below(model.size())));
        // Adding one makes sure that this edit really changes the current value.
        int64_t v = it->second + 1;
        m.update(it->first, [&](auto& x) { x = make<std::decay_t<decltype(x)>>(v); });
        it->second = v;
      }
    }
  };
  M a = parent, b = parent;
  std::map<int64_t, int64_t> am = pm, bm = pm;
  if (c.siblings) edit(a, am);
  edit(b, bm);
  // Occasionally set a value to what it was: not a difference.
  if (!bm.empty()) {
    auto it = bm.begin();
    // In the case without edits this is the sole write to b, and the diff must still be empty.
    b.set(it->first, make<typename M::value_type::second_type>(it->second));
  }

  const int64_t kNone = INT64_MIN;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  // A null before means the key exists only in b, and a null after means it exists only in a.
  diff(a, b, [&](int64_t k, const auto* before, const auto* after) {
    got.emplace_back(k, before ? val(*before) : kNone, after ? val(*after) : kNone);
  });
  EXPECT_EQ(got, model_diff(am, bm));

  // Sizes 3 and 100 divide neither 8 nor 64, so chunk limits fall inside leaves as well as on
  // their borders.
  for (size_t chunk : {size_t(1), size_t(3), size_t(8), size_t(100), size_t(1024)}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(changed_chunks(a, b, chunk), testing::model_changed_chunks(entries(am), entries(bm), chunk));
    // The swapped call covers shrinking as well as growth. Only chunks of the second argument are
    // listed: going from 10 entries to 5 with chunk size 3, chunks 2 and 3 no longer exist, and
    // chunk 1 is reported because it got shorter.
    EXPECT_EQ(changed_chunks(b, a, chunk), testing::model_changed_chunks(entries(bm), entries(am), chunk));
  }
  EXPECT_TRUE(changed_chunks(b, b, 7).empty());
}

TEST(PersistentMapDiff, MatchesTheDifferenceOfStdMaps) {
  for (const auto& c : kDiffCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run_diff<SmallMap>(c));
    ASSERT_NO_FATAL_FAILURE(run_diff<BigMap>(c));
  }
}

// A value change deep inside a large map touches only its own chunk, and an
// insert shifts every chunk from its own on.
TEST(PersistentMapDiff, ChunksFollowPositions) {
  SmallMap a;
  for (int64_t i = 0; i < 10000; ++i) a.set(i * 10, i);
  SmallMap b = a;
  b.update(5000 * 10, [](int64_t& v) { v = -1; });
  // Position 5000 lies in chunk 4, which covers positions 4096 to 5119.
  EXPECT_EQ(changed_chunks(a, b, 1024), std::vector<size_t>{5000 / 1024});
  SmallMap c = a;
  c.set(3000 * 10 + 5, 0);  // new entry at position 3001
  std::vector<size_t> shifted;
  // The result is chunks 2 to 9. Position 3001 lies in chunk 2, and the new last position, 10000,
  // lies in chunk 9.
  for (size_t i = 3001 / 1024; i <= 10000 / 1024; ++i) shifted.push_back(i);
  EXPECT_EQ(changed_chunks(a, c, 1024), shifted);
  SmallMap d = a;
  d.set(10000 * 10, 0);  // appended: only the last chunk grows
  EXPECT_EQ(changed_chunks(a, d, 1024), std::vector<size_t>{10000 / 1024});
}

// Shared subtrees are skipped: versions that differ in a few keys are compared
// by reading a few leaves, not every entry.
TEST(PersistentMapDiff, SkipsSharedSubtrees) {
  SmallMap a;
  for (int64_t i = 0; i < 200000; ++i) a.set(i * 4, i);
  SmallMap b = a;
  // The three edits, one change, one insert and one removal, are far apart, so each affects a
  // different region of the tree.
  b.update(40000, [](int64_t& v) { v = -1; });
  b.set(400001, 0);
  b.erase(600000);
  size_t compared = 0, reported = 0;
  // The second callback replaces the value comparison, which lets the test count how many value
  // pairs are examined.
  diff(
      a, b, [&](int64_t, const int64_t*, const int64_t*) { ++reported; },
      [&](int64_t x, int64_t y) {
        ++compared;
        return x == y;
      });
  EXPECT_EQ(reported, 3u);
  // Allows two full leaves per edit. With 64-entry leaves that is 384 comparisons for a map of
  // 200000 entries.
  EXPECT_LE(compared, 3u * 2 * SmallMap::Tree::kLeafCap);
}

TEST(PersistentSet, RandomOperationsMatchStdSet) {
  Rng rng(11);
  PersistentSet<std::string> s;
  std::set<std::string> model;
  std::vector<std::pair<PersistentSet<std::string>, std::set<std::string>>> kept;
  for (int op = 0; op < 8000; ++op) {
    // Keys compare as strings, so key-10 sorts before key-9 in both containers.
    std::string k = "key-" + std::to_string(rng.below(1500));
    if (rng.below(3) == 0)
      ASSERT_EQ(s.erase(k), model.erase(k) == 1);
    else
      ASSERT_EQ(s.insert(k), model.insert(k).second);
    // Copies are taken from operation 0 on, so the first one holds at most one key.
    if (op % 1000 == 0) kept.emplace_back(s, model);
  }
  kept.emplace_back(s, model);
  for (const auto& [v, m] : kept) {
    ASSERT_TRUE(v.valid());
    ASSERT_EQ(v.size(), m.size());
    ASSERT_TRUE(std::equal(v.begin(), v.end(), m.begin(), m.end()));
    for (int probe = 0; probe < 50; ++probe) {
      // Numbers 1500 to 1599 are never inserted, which gives probes that are sure to be absent.
      std::string k = "key-" + std::to_string(rng.below(1600));
      ASSERT_EQ(v.contains(k), m.count(k) == 1);
      auto lb = m.lower_bound(k);
      ASSERT_EQ(v.rank(k), static_cast<size_t>(std::distance(m.begin(), lb)));
      ASSERT_EQ(v.lower_bound(k) == v.end(), lb == m.end());
      if (lb != m.end()) {
        ASSERT_EQ(*v.lower_bound(k), *lb);
      }
    }
  }
  // Diff of the first and last version against the set difference.
  const auto& [first, fm] = kept.front();
  const auto& [last, lm] = kept.back();
  // Pairs hold a key and whether it was added. Walking the ordered union of both sets puts want in
  // the ascending order expected from diff.
  std::vector<std::pair<std::string, bool>> got, want;
  diff(first, last, [&](const std::string& k, bool added) { got.emplace_back(k, added); });
  std::set<std::string> all = fm;
  all.insert(lm.begin(), lm.end());
  for (const auto& k : all)
    if (fm.count(k) != lm.count(k)) want.emplace_back(k, lm.count(k) == 1);
  EXPECT_EQ(got, want);
  PersistentSet<std::string> rebuilt;
  for (const auto& k : lm) rebuilt.insert(k);
  EXPECT_TRUE(rebuilt == last);
  EXPECT_FALSE(rebuilt == first);
  std::vector<std::string> fv(fm.begin(), fm.end()), lv(lm.begin(), lm.end());
  EXPECT_EQ(changed_chunks(first, last, 64), testing::model_changed_chunks(fv, lv, 64));
}

// Byte-array keys order as unsigned bytes, as the chain's maps need.
TEST(PersistentSet, ByteKeysOrderUnsigned) {
  using Key = std::array<uint8_t, 4>;
  // The keys are inserted out of order. Signed bytes would put 0x80 before 0x7f, and comparing the
  // arrays as little-endian words would put 0x80,0,0,0 first, so either mistake changes the
  // result.
  PersistentSet<Key> s;
  s.insert(Key{0x80, 0, 0, 0});
  s.insert(Key{0x7f, 0xff, 0xff, 0xff});
  s.insert(Key{0x00, 0, 0, 1});
  s.insert(Key{0xff, 0, 0, 0});
  std::vector<Key> got(s.begin(), s.end());
  EXPECT_EQ(got,
            (std::vector<Key>{{0x00, 0, 0, 1}, {0x7f, 0xff, 0xff, 0xff}, {0x80, 0, 0, 0}, {0xff, 0, 0, 0}}));
}

}  // namespace
}  // namespace tallwick::platform::persistent
