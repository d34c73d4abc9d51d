/*
 * Drives PersistentVector against a std::vector that receives the same operations, then compares
 * the two through iteration, indexing, get(), from() and back(). Copies of the vector are kept
 * along the way and checked at the end, so an edit that leaked into a shared node would show in an
 * older version. Elements are counted objects: two tests compare the count of live ones before and
 * after, to catch leaks and double destruction. The diff tests take a plain position-by-position
 * comparison as the expected answer and also bound how many elements are compared.
 */
#include "platform/persistent/vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "platform/persistent/test_support.h"

namespace tallwick::platform::persistent {
namespace {

using testing::Counted;
using testing::g_live;
using testing::Rng;
using Item = Counted<40>;
using Vec = PersistentVector<Item>;

std::vector<int64_t> plain(const Vec& v) {
  std::vector<int64_t> out;
  for (const auto& x : v) out.push_back(x.v);
  return out;
}

// The ASSERT macros return only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well. The full walk tests the iterator's step from leaf to leaf; the random probes
// test the direct descent to a position.
void expect_same(const Vec& v, const std::vector<int64_t>& model, Rng& rng) {
  ASSERT_EQ(v.size(), model.size());
  ASSERT_EQ(v.empty(), model.empty());
  ASSERT_EQ(plain(v), model);
  for (int probe = 0; probe < 30 && !model.empty(); ++probe) {
    size_t i = rng.below(model.size());
    ASSERT_EQ(v[i].v, model[i]) << i;
    ASSERT_EQ(v.get(i)->v, model[i]);
    auto it = v.from(i);
    ASSERT_EQ(it.index(), i);
    ASSERT_EQ(it->v, model[i]);
  }
  ASSERT_EQ(v.get(model.size()), nullptr);
  if (!model.empty()) {
    ASSERT_EQ(v.back().v, model.back());
  }
}

// An operation draws r from 0 to 9. With weights 4 and 3, r of 0 to 3 pushes, 4 to 6 pops, and 7
// to 9 edits an element.
struct ModelCase {
  const char* name;
  uint64_t seed;
  int ops;
  int push_weight, pop_weight;  // out of 10; the rest are sets
};

const ModelCase kModelCases[] = {
    {"mostly appends", 1, 40000, 8, 1},
    {"balanced", 2, 30000, 4, 3},
    {"grow then shrink", 3, 30000, 5, 4},
    {"edits in place", 4, 20000, 3, 1},
};

TEST(PersistentVectorModel, RandomOperationsMatchStdVector) {
  long live = g_live.load();
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.name);
    Rng rng(c.seed);
    Vec v;
    std::vector<int64_t> model;
    std::vector<std::pair<Vec, std::vector<int64_t>>> kept;
    for (int op = 0; op < c.ops; ++op) {
      uint64_t r = rng.below(10);
      int64_t x = static_cast<int64_t>(rng.next() >> 4);
      if (r < static_cast<uint64_t>(c.push_weight)) {
        v.push_back(Item(x));
        model.push_back(x);
      } else if (r < static_cast<uint64_t>(c.push_weight + c.pop_weight)) {
        // The model is popped only afterwards, so its emptiness here is still that from before the
        // pop, which is what pop_back() reports.
        ASSERT_EQ(v.pop_back(), !model.empty());
        if (!model.empty()) model.pop_back();
      } else if (!model.empty()) {
        size_t i = rng.below(model.size());
        // Both edit paths take part where the weights leave room: with 4 and 3, r of 7 or 9 goes
        // to set() and 8 to update().
        if (r % 2)
          v.set(i, Item(x));
        else
          v.update(i, [&](Item& it) { it.v = x; });
        model[i] = x;
      }
      // A kept copy raises the reference counts, so the next edits of v must copy the nodes they
      // touch instead of changing them in place.
      if (op % 997 == 0) {
        kept.emplace_back(v, model);
        ASSERT_NO_FATAL_FAILURE(expect_same(v, model, rng));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(v, model, rng));
    for (const auto& [old, old_model] : kept) ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model, rng));
  }
  // v and kept die with each pass of the loop, so no element of any version may be left here.
  EXPECT_EQ(g_live.load(), live) << "elements leaked or freed twice";
}

// Pushing past and popping back across every trie height change.
TEST(PersistentVectorEdges, GrowAndShrinkAcrossLevelBoundaries) {
  long live = g_live.load();
  {
    // A full tail enters the trie on the push after it fills, so growth happens one past a
    // multiple of 32. Push 65 finds 32 elements in the trie and adds a level, push 1057 finds
    // 1024, and push 32801 finds 32768.
    const size_t sizes[] = {0, 1, 31, 32, 33, 64, 65, 1024, 1056, 1057, 32768 + 32, 32768 + 33};
    Vec v;
    std::vector<int64_t> model;
    std::vector<std::pair<Vec, std::vector<int64_t>>> kept;
    for (size_t target : sizes) {
      while (v.size() < target) {
        v.push_back(Item(static_cast<int64_t>(v.size()) * 7));
        model.push_back(static_cast<int64_t>(model.size()) * 7);
      }
      kept.emplace_back(v, model);
    }
    // Pop to zero one by one, checking at the boundaries.
    Rng rng(9);
    while (!model.empty()) {
      ASSERT_TRUE(v.pop_back());
      model.pop_back();
      size_t n = model.size();
      // expect_same() walks the whole vector, so it runs only near leaf boundaries: at a multiple
      // of 32 the last trie leaf has just become the tail.
      if (n % 32 <= 1 || n % 1024 <= 1) {
        ASSERT_NO_FATAL_FAILURE(expect_same(v, model, rng));
      }
      // Re-grow a little at the boundaries: pop and push interleave correctly.
      if (n % 1024 == 0 && n > 0) {
        // The tail is full here, so this push moves it into the trie and the pop below fetches it
        // back.
        v.push_back(Item(-1));
        model.push_back(-1);
        ASSERT_NO_FATAL_FAILURE(expect_same(v, model, rng));
        ASSERT_TRUE(v.pop_back());
        model.pop_back();
      }
    }
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(v.pop_back());
    EXPECT_EQ(v.begin(), v.end());
    for (const auto& [old, old_model] : kept) ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model, rng));
  }
  EXPECT_EQ(g_live.load(), live);
}

TEST(PersistentVectorVersions, EditsOfACopyNeverShowInTheOriginal) {
  Vec base;
  for (int64_t i = 0; i < 2000; ++i) base.push_back(Item(i));
  Vec a = base;
  EXPECT_TRUE(a.same_version(base));
  a.set(5, Item(-5));
  a.push_back(Item(2000));
  Vec b = base.with(1999, Item(-1999)).with_back(Item(7));
  // Base is edited last, while a and b still share nodes with it, so the checks cover edits in
  // both directions.
  base.pop_back();
  EXPECT_FALSE(a.same_version(base));
  EXPECT_EQ(a[5].v, -5);
  EXPECT_EQ(a.size(), 2001u);
  EXPECT_EQ(a[1999].v, 1999);
  EXPECT_EQ(b[1999].v, -1999);
  EXPECT_EQ(b[5].v, 5);
  EXPECT_EQ(b.back().v, 7);
  EXPECT_EQ(base.size(), 1999u);
  EXPECT_EQ(base[5].v, 5);
  EXPECT_EQ(base.back().v, 1998);
  // Built element by element, rebuilt shares no node with a, so equality has to come from
  // comparing values.
  Vec rebuilt;
  for (const auto& x : a) rebuilt.push_back(x);
  EXPECT_TRUE(rebuilt == a);
  EXPECT_FALSE(rebuilt == base);
  rebuilt.set(1000, Item(0));
  EXPECT_FALSE(rebuilt == a);
}

TEST(PersistentVectorEdges, OutOfRangeEditsChangeNothing) {
  Vec v;
  EXPECT_FALSE(v.set(0, Item(1)));
  EXPECT_TRUE(v.empty());
  for (int64_t i = 0; i < 40; ++i) v.push_back(Item(i));
  Vec kept = v;
  // With 40 elements the tail covers positions 32 to 63: 40 lies inside its capacity but past its
  // count, 64 is beyond it, and the last is far out of range.
  for (size_t i : {size_t(40), size_t(64), size_t(1) << 40}) {
    EXPECT_FALSE(v.set(i, Item(-1)));
    EXPECT_FALSE(v.update(i, [](Item& x) { x.v = -1; }));
  }
  EXPECT_EQ(v.size(), 40u);
  EXPECT_TRUE(v.same_version(kept));  // a refused edit copies nothing
  EXPECT_EQ(v.get(40), nullptr);
}

// The edits run as pops, then sets, then pushes. Without siblings only the second version is
// edited; with it both are, each from the same parent.
struct DiffCase {
  const char* name;
  uint64_t seed;
  size_t size;
  int sets;
  int pushes, pops;
  bool siblings;
};

// In the case that drops a level, 1100 less 90 leaves 1010, which passes back below 1057, where
// the trie loses its third level.
const DiffCase kDiffCases[] = {
    {"identical", 1, 5000, 0, 0, 0, false},          {"few sets", 2, 50000, 20, 0, 0, false},
    {"appends", 3, 3000, 0, 100, 0, false},          {"pops", 4, 3000, 0, 0, 100, false},
    {"pops below a level", 5, 1100, 5, 0, 90, true}, {"siblings mixed", 6, 40000, 50, 40, 40, true},
    {"from empty", 7, 0, 0, 200, 0, false},          {"to empty", 8, 100, 0, 0, 100, false},
    {"set to same value", 9, 4000, 0, 0, 0, false},
};

TEST(PersistentVectorDiff, MatchesPositionwiseComparison) {
  for (const auto& c : kDiffCases) {
    SCOPED_TRACE(c.name);
    Rng rng(c.seed);
    Vec parent;
    std::vector<int64_t> pm;
    for (size_t i = 0; i < c.size; ++i) {
      parent.push_back(Item(static_cast<int64_t>(i)));
      pm.push_back(static_cast<int64_t>(i));
    }
    auto edit = [&](Vec& v, std::vector<int64_t>& m) {
      for (int i = 0; i < c.pops && !m.empty(); ++i) {
        v.pop_back();
        m.pop_back();
      }
      for (int i = 0; i < c.sets && !m.empty(); ++i) {
        size_t at = rng.below(m.size());
        // Starting values stay below 50000, so a set value always differs from the parent's
        // element.
        int64_t x = static_cast<int64_t>(rng.below(1000000)) + 1000000;
        v.set(at, Item(x));
        m[at] = x;
      }
      for (int i = 0; i < c.pushes; ++i) {
        int64_t x = static_cast<int64_t>(rng.below(1000));
        v.push_back(Item(x));
        m.push_back(x);
      }
    };
    Vec a = parent, b = parent;
    std::vector<int64_t> am = pm, bm = pm;
    if (c.siblings) edit(a, am);
    edit(b, bm);
    // Where the middle leaf is still shared, this set copies it, so diff() meets distinct nodes
    // with equal contents and has to compare them.
    if (!bm.empty()) b.set(bm.size() / 2, Item(bm[bm.size() / 2]));  // same value: no difference

    // Stored values here are never negative, so this marker cannot be mistaken for an element.
    const int64_t kNone = INT64_MIN;
    std::vector<std::tuple<size_t, int64_t, int64_t>> got, want;
    diff(a, b, [&](size_t i, const Item* before, const Item* after) {
      got.emplace_back(i, before ? before->v : kNone, after ? after->v : kNone);
    });
    for (size_t i = 0; i < std::max(am.size(), bm.size()); ++i) {
      int64_t x = i < am.size() ? am[i] : kNone, y = i < bm.size() ? bm[i] : kNone;
      if (x != y) want.emplace_back(i, x, y);
    }
    EXPECT_EQ(got, want);
    // Size 5 makes chunks straddle leaves, 32 matches a leaf and 1024 a node of 32 leaves.
    // Swapping the arguments tests growth and shrinkage alike.
    for (size_t chunk : {size_t(1), size_t(5), size_t(32), size_t(1024)}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(changed_chunks(a, b, chunk), testing::model_changed_chunks(am, bm, chunk));
      EXPECT_EQ(changed_chunks(b, a, chunk), testing::model_changed_chunks(bm, am, chunk));
    }
  }
}

// Shared leaves are skipped: comparing two versions that differ in one place
// looks at one leaf's elements, not at the whole vector.
TEST(PersistentVectorDiff, SkipsSharedLeaves) {
  PersistentVector<int64_t> a;
  for (int64_t i = 0; i < 100000; ++i) a.push_back(i);
  auto b = a.with(54321, -1);
  size_t compared = 0;
  std::vector<size_t> changed;
  diff(
      a, b, [&](size_t i, const int64_t*, const int64_t*) { changed.push_back(i); },
      [&](int64_t x, int64_t y) {
        ++compared;
        return x == y;
      });
  EXPECT_EQ(changed, std::vector<size_t>{54321});
  // The changed leaf, positions 54304 to 54335, costs 32 comparisons. The tail, 99968 to 99999,
  // costs 32 more, because diff_walk() compares tail positions one by one even when the tail is
  // shared.
  EXPECT_LE(compared, 64u);
}

}  // namespace
}  // namespace tallwick::platform::persistent
