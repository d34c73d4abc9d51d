/*
 * Tests the delegation registry as the store keeps it: rows in a database, an overlay of changes
 * above them, and views that read through both and write into the overlay. A view hands over its
 * changes as a RegistryDiff through into_diff or takes them back through discard, and both calls
 * report the first read error the view met. The tests go from single writes and corrupt rows to
 * duty counting and epoch boundaries. One long test steps a view and a plain state value side by
 * side and compares them after each boundary.
 */
#include "components/node/store/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "components/node/store/chain.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::deleg {
namespace {

using chain::testing::MemoryDb;
using consensus::PendingChange;
using consensus::StakeEntry;

// Test keys differ only in their second byte, so they are distinct and repeatable, and the other
// 31 bytes stay zero.
Key33 key(uint8_t b) {
  Key33 k{};
  k[0] = 2;
  k[1] = b;
  return k;
}

// The fixed values come back in later checks: 500 as a stake's commission and 0x11 as its reward
// lock in AnnotatedStakes. A tombstone keeps the sequence of the node it stands for, so tests that
// check tombstones rely on the number passed here.
ServiceNodeEntry node(uint32_t seq = 1) {
  ServiceNodeEntry e;
  e.sequence = seq;
  e.payout_lock = Hash32{0x11};
  e.commission_bps = 500;
  e.name = {'n'};
  return e;
}

// Writes the row straight into the database, below the overlay, so a view sees it as stored state
// and not as a change.
void store_node(MemoryDb& db, const Key33& k, const ServiceNodeEntry& e) {
  Bytes v;
  e.encode(v);
  std::vector<chain::BatchOp> ops;
  ops.push_back(chain::BatchOp::put(chain::cf::kDelegation, node_key(k), v));
  (void)db.write(std::move(ops));
}

// The view's first error: its kind and text.
std::optional<std::pair<RegistryError::Kind, std::string>> first(const RegistryView& view) {
  if (!view.first_error()) return std::nullopt;
  return std::pair(view.first_error()->kind, view.first_error()->text());
}

// Takes key and value as plain bytes, so a test can store rows the encoders would not produce,
// such as a key of the wrong length.
void store_raw(MemoryDb& db, Bytes k, Bytes v) {
  std::vector<chain::BatchOp> ops;
  ops.push_back(chain::BatchOp::put(chain::cf::kDelegation, std::move(k), std::move(v)));
  (void)db.write(std::move(ops));
}

TEST(RegistryView, ChangesRecordTheFirstBeforeValueOnly) {
  MemoryDb db;
  store_node(db, key(1), node(1));
  RegistryOverlay overlay;
  RegistryView view(db, overlay);
  // With no counter row stored, the view falls back to a minimum of 10,000,000,000 and a node
  // count of 0.
  EXPECT_EQ(view.registry_counter(), (RegistryMeta{10'000'000'000, 0}));

  auto changed = node(1);
  changed.commission_bps = 7;
  // The diff compares the value before the first write with the value after the last. Key 1 goes
  // from commission 500 to 7 and back to 500, and key 2 stays absent, so neither reaches the diff.
  view.set_node(key(1), changed);
  view.set_node(key(1), node(1));       // back to the stored value
  view.set_node(key(2), std::nullopt);  // absent to absent
  PendingDelegation p1{1, {}, PendingChange::None, {}};
  PendingDelegation p2{2, {}, PendingChange::None, {}};
  const OutPoint op{Hash32{5}, 1};
  // Here the last value does differ from the first: one entry is recorded, from absent to p2, and
  // p1 leaves no trace.
  view.set_pending(op, p1);
  view.set_pending(op, p2);
  view.set_tombstone(key(3), 4u);
  auto diff = std::move(view).into_diff();
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->nodes.empty());
  ASSERT_EQ(diff->pending.size(), 1u);
  EXPECT_EQ(diff->pending[0].before, std::nullopt);
  EXPECT_EQ(diff->pending[0].after, p2);
  ASSERT_EQ(diff->tombstones.size(), 1u);
  // The counter was read above but not written, and a read alone adds nothing to the diff.
  EXPECT_FALSE(diff->counter);

  // Backward then forward leaves the visible values as they were.
  RegistryOverlay copy = overlay;
  // into_diff leaves the view's writes in the overlay, so the way back has to come first.
  diff->apply(overlay, RegistryDiff::Direction::Backward);
  RegistryView back(db, overlay);
  EXPECT_FALSE(back.pending_entry(op));
  EXPECT_FALSE(back.tombstone(key(3)));
  diff->apply(overlay, RegistryDiff::Direction::Forward);
  RegistryView fwd(db, overlay);
  EXPECT_EQ(fwd.pending_entry(op), p2);
  EXPECT_EQ(fwd.tombstone(key(3)), 4u);
}

TEST(RegistryView, DiscardRestoresEveryKeyAndTheCounter) {
  MemoryDb db;
  store_node(db, key(1), node(1));
  // A value of 71 zero bytes decodes as a pending entry; one byte more is refused, as
  // StoredRecordsThatDoNotDecode shows.
  store_raw(db, pending_key({Hash32{1}, 0}), Bytes(71, 0));
  RegistryOverlay overlay;
  std::vector<std::pair<OutPoint, PendingDelegation>> before;
  {
    RegistryView v(db, overlay);
    before = v.pending_list();
  }
  RegistryView view(db, overlay);
  view.set_node(key(1), std::nullopt);
  view.set_pending({Hash32{1}, 0}, std::nullopt);
  view.set_pending({Hash32{2}, 0}, PendingDelegation{3, {}, PendingChange::None, {}});
  std::vector<StakeEntry> none;
  // The step works through the same view, so whatever it writes must be undone along with the
  // three direct changes above.
  ASSERT_TRUE(view.epoch_step(none, 20, 0, chain::testing::regtest()));
  ASSERT_TRUE(std::move(view).discard());
  RegistryView after(db, overlay);
  EXPECT_EQ(after.pending_list(), before);
  EXPECT_EQ(after.service_node(key(1)), node(1));
  EXPECT_EQ(after.registry_counter(), (RegistryMeta{10'000'000'000, 0}));
}

TEST(RegistryView, StoredRecordsThatDoNotDecode) {
  MemoryDb db;
  Bytes v;
  node(1).encode(v);
  v.push_back(0);
  store_raw(db, node_key(key(1)), v);
  RegistryOverlay overlay;
  {
    RegistryView view(db, overlay);
    // A point read gives no value for a bad row and keeps the codec's own message, while the scan
    // below names the kind of record instead. Each gets its own view, because a view keeps only
    // its first error.
    EXPECT_FALSE(view.service_node(key(1)));
    EXPECT_EQ(first(view), std::pair(RegistryError::Kind::CorruptState,
                                     std::string("corrupt delegation state: trailing bytes after value")));
  }
  {
    RegistryView view(db, overlay);
    EXPECT_TRUE(view.node_list().empty());
    EXPECT_EQ(first(view),
              std::pair(RegistryError::Kind::CorruptRecord, std::string("corrupt delegation node")));
  }
  chain::Chain c = chain::testing::memory_chain();
  Bytes bad;
  node(1).encode(bad);
  bad.push_back(9);
  store_raw(static_cast<MemoryDb&>(c.store()), node_key(key(1)), bad);
  // The chain returns the same bad row as a failed result, with a prefix in front of the scan's
  // text.
  auto reg = c.delegation_registry();
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().text(), "storage error: corrupt delegation node");

  // Each case breaks one thing, the length of the key or of the value. The second pairs its bad
  // key with 71 bytes that would decode under a good key, so the key alone is to blame.
  struct Case {
    Bytes k, v;
    const char* text;
  } table[] = {
      {Bytes(35, kNodeKind), {}, "corrupt delegation node key"},
      {Bytes(36, kPendingKind), Bytes(71, 0), "corrupt delegation entry key"},
      {pending_key({Hash32{1}, 0}), Bytes(72, 0), "corrupt delegation entry"},
      {Bytes(33, kTombKind), Bytes(4, 0), "corrupt delegation tomb key"},
      {tomb_key(key(1)), Bytes(5, 0), "corrupt delegation tomb"},
  };
  for (const auto& t : table) {
    MemoryDb d;
    store_raw(d, t.k, t.v);
    store_raw(d, Bytes{'z'}, {1});  // other kinds are skipped
    RegistryOverlay o;
    RegistryView view(d, o);
    (void)view.registry();
    EXPECT_EQ(first(view), std::pair(RegistryError::Kind::CorruptRecord, std::string(t.text)));
    // A view that met a bad row gives the error in place of a diff, so a caller that checks the
    // result cannot go on with changes worked out from an incomplete registry.
    auto diff = std::move(view).into_diff();
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().text(), t.text);
  }
}

// A store whose every read fails.
class UnreadableDb final : public chain::ChainDb {
 public:
  chain::StoreResult<std::optional<Bytes>> get(uint8_t, ByteView) override {
    return fail(chain::StoreError::database("IO error: read"));
  }
  chain::StoreResult<void> write(std::vector<chain::BatchOp>) override { return {}; }
  chain::StoreResult<chain::KeyValues> scan(uint8_t) override {
    return fail(chain::StoreError::database("IO error: scan"));
  }
  // There is no reader to hand out, and the test below reads only through get and scan, so a call
  // here stops the run at once.
  chain::BlockReader block_reader() override { std::abort(); }
};

TEST(RegistryView, AFailedReadKeepsTheStoresError) {
  UnreadableDb db;
  struct Case {
    const char* name;
    std::function<void(RegistryView&)> read;
    const char* text;
  } table[] = {
      {"a point read", [](RegistryView& v) { (void)v.service_node(key(1)); }, "IO error: read"},
      {"the scan", [](RegistryView& v) { (void)v.registry(); }, "IO error: scan"},
  };
  for (const auto& c : table) {
    RegistryOverlay overlay;
    RegistryView view(db, overlay);
    c.read(view);
    c.read(view);  // the first error is the one kept
    ASSERT_TRUE(view.first_error()) << c.name;
    // The kind separates a failed read from a corrupt row, and the store's whole error is kept
    // beside it, not just its text.
    EXPECT_EQ(view.first_error()->kind, RegistryError::Kind::Store) << c.name;
    EXPECT_EQ(view.first_error()->store, chain::StoreError::database(c.text)) << c.name;
    // discard reports the read error too, even though this view changed nothing.
    auto dropped = std::move(view).discard();
    ASSERT_FALSE(dropped) << c.name;
    EXPECT_EQ(dropped.error().text(), c.text) << c.name;
  }
}

TEST(RegistryView, OverlayWritesAndTheStoredRegistry) {
  MemoryDb db;
  store_node(db, key(1), node(4));
  RegistryOverlay overlay;
  RegistryView view(db, overlay);
  view.set_node(key(1), std::nullopt);
  view.set_tombstone(key(1), 4u);
  overlay.counter = RegistryMeta{1, 2};
  // An absent node becomes a delete, and a tombstone becomes a put of its sequence, here 4 as the
  // little-endian bytes 4, 0, 0, 0. The order is checked as well: node, tombstone, then counter.
  auto ops = overlay_ops(overlay);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], chain::BatchOp::del(chain::cf::kDelegation, node_key(key(1))));
  EXPECT_EQ(ops[1], chain::BatchOp::put(chain::cf::kDelegation, tomb_key(key(1)), {4, 0, 0, 0}));
  EXPECT_EQ(ops[2].key, counter_key());
  ASSERT_TRUE(db.write(std::move(ops)));

  chain::Chain c = chain::testing::memory_chain();
  store_node(static_cast<MemoryDb&>(c.store()), key(2), node(1));
  auto reg = c.delegation_registry();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->service_node(key(2)), node(1));
  // This second store has no counter row, so the default minimum applies.
  EXPECT_EQ(reg->min_self_stake, 10'000'000'000u);
}

TEST(RegistryView, EmptyStoreSummarisesToTheDefaults) {
  chain::Chain c = chain::testing::memory_chain();
  auto reg = c.delegation_registry();
  ASSERT_TRUE(reg);
  const auto summary = consensus::delegation::registry_summary(*reg);
  EXPECT_EQ(summary.min_self_stake, 10'000'000'000u);
  EXPECT_EQ(summary.node_count, 0u);
  for (const auto* list : {&summary.nodes, &summary.pending, &summary.tombstones}) {
    EXPECT_EQ(list->total, 0u);
    EXPECT_TRUE(list->chunk_hashes.empty());
  }
  // The summary of an empty store and the ready-made empty part must give the same root, so that
  // both ways of describing an empty registry commit to one value.
  EXPECT_EQ(consensus::delegation::registry_root(summary).first,
            consensus::delegation::empty_registry_part().registry);
}

TEST(RegistryDiff, EncodingAndItsFlags) {
  RegistryDiff d;
  // The changes leave out different sides, so both values of the option flags get encoded: the
  // node has no before value, and the pending entry and the tombstone have no after value.
  d.nodes.push_back({key(1), std::nullopt, node(2)});
  d.pending.push_back(
      {OutPoint{Hash32{3}, 4}, PendingDelegation{1, key(1), PendingChange::None, {}}, std::nullopt});
  d.tombstones.push_back({key(5), 6u, std::nullopt});
  d.counter = CounterChange{{1, 2}, {3, 4}};
  Bytes enc;
  d.encode(enc);
  auto back = common::codec::decode_all(enc, RegistryDiff::decode);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  Bytes bad_option;
  RegistryDiff{{{key(1), std::nullopt, std::nullopt}}, {}, {}, {}}.encode(bad_option);
  // The node list starts with a 4-byte count and the 33-byte key of its only change, so offset 37
  // holds the flag of the before value. A flag is 0 or 1, and 2 is refused.
  bad_option[4 + 33] = 2;
  EXPECT_EQ(common::codec::decode_all(bad_option, RegistryDiff::decode).error().text(),
            "invalid value: option flag");
  Bytes bad_meta;
  RegistryDiff{}.encode(bad_meta);
  // With no counter change, the encoding of an empty diff ends in the flag that says so, which
  // makes it the last byte.
  bad_meta.back() = 2;
  EXPECT_EQ(common::codec::decode_all(bad_meta, RegistryDiff::decode).error().text(),
            "invalid value: meta flag");
}

TEST(RegistryView, AnnotatedStakes) {
  MemoryDb db;
  auto active = node(1);
  active.active = true;
  auto missed = active;
  missed.commission_waived = true;
  auto retiring = active;
  retiring.retiring = true;
  store_node(db, key(1), active);
  store_node(db, key(2), missed);
  store_node(db, key(3), retiring);
  RegistryOverlay overlay;
  RegistryView view(db, overlay);
  // Stakes 1, 2 and 3 are delegated to the active, the waived and the retiring node in turn. Stake
  // 4 has no entry.
  for (uint8_t i = 1; i <= 3; ++i)
    view.set_pending({Hash32{i}, 0}, PendingDelegation{1, key(i), PendingChange::None, {}});
  StakeEntry s;
  // This is the staker's own key, which the vote falls back to when no delegation applies.
  s.voting_key = key(9);
  s.outpoint = {Hash32{1}, 0};
  auto a = view.annotate_stake(s);
  EXPECT_EQ(a.vote_key, key(1));
  EXPECT_EQ(a.commission, 500);
  EXPECT_EQ(a.node_reward_lock, Hash32{0x11});
  s.outpoint = {Hash32{2}, 0};
  // A waived commission reads as 0 while the vote still goes to the node. A retiring node loses
  // the vote as well, so stake 3 is back at key 9, just like stake 4 without an entry.
  EXPECT_EQ(view.annotate_stake(s).commission, 0);
  EXPECT_EQ(view.annotate_stake(s).vote_key, key(2));
  s.outpoint = {Hash32{3}, 0};
  EXPECT_EQ(view.annotate_stake(s).vote_key, key(9));
  s.outpoint = {Hash32{4}, 0};
  EXPECT_EQ(view.annotate_stake(s).vote_key, key(9));

  // Clearing an entry that was not there is allowed and adds nothing to the diff.
  view.clear_pending({Hash32{4}, 0});
  view.clear_pending({Hash32{1}, 0});
  EXPECT_FALSE(view.pending_entry({Hash32{1}, 0}));
  auto diff = std::move(view).into_diff();
  EXPECT_EQ(diff->pending.size(), 2u);  // 1 set and cleared is no change; 2 and 3 remain
}

// ---- the duty and epoch steps ----

// A stake of `amount` for `voting`, made at `created` by transaction n.
StakeEntry stake_of(uint8_t n, const Key33& voting, uint64_t amount, uint64_t created) {
  // The outpoint has index 0, so a pending entry at {Hash32{n}, 0} belongs to this stake. vote_key
  // keeps its default here; annotate_stake works it out from the registry.
  StakeEntry s;
  s.outpoint = {Hash32{n}, 0};
  s.voting_key = voting;
  s.amount = amount;
  s.created_height = created;
  return s;
}

// Holds one overlay for a whole test while each helper opens a view of its own, so state passes
// from one boundary to the next only through the overlay.
class EpochStep : public ::testing::Test {
 protected:
  const consensus::Params& p = chain::testing::regtest();  // epoch of 20 blocks
  MemoryDb db;
  RegistryOverlay overlay;

  RegistryView view() { return RegistryView(db, overlay); }
  // One epoch boundary at `epoch`, committed into the overlay.
  void boundary(uint64_t epoch, const std::vector<StakeEntry>& stakes = {}, uint64_t issued = 0) {
    RegistryView v = view();
    // The height is the epoch number times 20 blocks, so boundary(2) steps at height 40.
    ASSERT_TRUE(v.epoch_step(stakes, epoch * p.stake_age_blocks, issued, p));
    ASSERT_TRUE(std::move(v).into_diff());
  }
  std::optional<ServiceNodeEntry> get(const Key33& k) { return view().service_node(k); }
  void set(const Key33& k, std::optional<ServiceNodeEntry> e) {
    // The view goes away without into_diff, so this relies on set_node writing to the overlay at
    // once and on a destroyed view undoing nothing.
    RegistryView v = view();
    v.set_node(k, std::move(e));
  }
  // A stake whose voting key is the node's own key counts as that node's self stake, unless a
  // pending entry has given it to another node.
  StakeEntry self_stake(const Key33& k, uint64_t amount, uint8_t n, uint64_t created = 0) {
    return stake_of(n, k, amount, created);
  }
};

TEST_F(EpochStep, MissedEpochsAndTheirRelease) {
  const Key33 k = key(1);
  auto n = node(1);
  n.active = true;
  // Three seats without a vote are too few to be judged, so the first boundary leaves no mark. The
  // loop below gives four, which is enough.
  n.seats = 3;
  set(k, n);
  // The amount is above the 10,000,000,000 minimum, so the node does not fail for lack of self
  // stake and only its missed votes are at work.
  const std::vector<StakeEntry> stakes = {self_stake(k, 20'000'000'000, 1)};
  boundary(1, stakes);
  EXPECT_FALSE(get(k)->commission_waived);
  EXPECT_EQ(get(k)->period_byte_2, 0);

  // A delegated stake and a pending delegation to the node.
  {
    RegistryView v = view();
    v.set_pending({Hash32{7}, 0}, PendingDelegation{1, k, PendingChange::None, {}});
    v.set_pending({Hash32{8}, 0}, PendingDelegation{1, {}, PendingChange::Delegate, k});
  }
  // A boundary sets seats back to 0, so the loop gives the node four before each one. Epochs 2 and
  // 3 raise period_byte_2 to 1 and 2. The third miss in a row, at epoch 4, resets it to 0 and
  // takes the delegated stakes away from the node, which itself stays active.
  for (uint64_t e = 2; e <= 4; ++e) {
    auto cur = *get(k);
    cur.seats = 4;
    set(k, cur);
    boundary(e, stakes);
    if (e < 4) {
      EXPECT_TRUE(get(k)->commission_waived);
      EXPECT_EQ(get(k)->period_byte_2, e - 1);
      // The pending delegation of epoch 2 took effect at the boundary.
    }
  }
  auto after = *get(k);
  EXPECT_EQ(after.period_byte_2, 0);
  EXPECT_TRUE(after.active);
  RegistryView v = view();
  EXPECT_FALSE(v.pending_entry({Hash32{7}, 0})->has_current());
  EXPECT_FALSE(v.pending_entry({Hash32{8}, 0})->has_current());

  // One vote in an epoch clears the marks.
  auto cur = *get(k);
  // Two earlier misses and 9 seats would lead to the third miss, but a carried count of 1 is
  // enough to prevent it.
  cur.commission_waived = true;
  cur.period_byte_2 = 2;
  cur.seats = 9;
  cur.carried = 1;
  set(k, cur);
  boundary(5, stakes);
  EXPECT_FALSE(get(k)->commission_waived);
  EXPECT_EQ(get(k)->period_byte_2, 0);
  EXPECT_EQ(get(k)->seats, 0u);
}

TEST_F(EpochStep, RetiringNodeLeavesATombstoneForOneEpoch) {
  const Key33 k = key(2);
  auto n = node(6);
  n.retiring = true;
  set(k, n);
  {
    RegistryView v = view();
    v.set_pending({Hash32{3}, 0}, PendingDelegation{2, {}, PendingChange::Delegate, k});
  }
  boundary(1);
  EXPECT_FALSE(get(k));
  EXPECT_EQ(view().tombstone(k), 6u);
  // The delegation to a node that retired at the same boundary is dropped.
  auto p = *view().pending_entry({Hash32{3}, 0});
  // Only the wanted change is dropped: the entry itself stays, with its own sequence 2 and no
  // current node.
  EXPECT_EQ(p.change, PendingChange::None);
  EXPECT_FALSE(p.has_current());
  EXPECT_EQ(p.sequence, 2u);
  boundary(2);
  EXPECT_FALSE(view().tombstone(k));
}

TEST_F(EpochStep, SelfStakeFailuresAndGrace) {
  // Neither of poor's two stakes of 50,000,000,000 will count. One is created at height 1,000,
  // beyond the heights 200 to 260 stepped here, and the other is delegated to graced.
  const Key33 poor = key(3), graced = key(4);
  set(poor, node(1));
  auto g = node(1);
  g.active = true;
  g.period_amount = 10'000'000'000;
  set(graced, g);
  // The graced node meets its old requirement but not a raised minimum.
  const uint64_t issued = 40'000'000'000'000;  // floor 20,000,000,000
  const std::vector<StakeEntry> stakes = {self_stake(graced, 15'000'000'000, 1),
                                          self_stake(poor, 50'000'000'000, 2, 1'000),  // not mature
                                          self_stake(poor, 50'000'000'000, 3)};
  {
    RegistryView v = view();
    v.set_pending({Hash32{3}, 0}, PendingDelegation{1, graced, PendingChange::None, {}});  // delegated away
  }
  boundary(10, stakes, issued);
  EXPECT_EQ(get(poor)->period_byte, 1);
  EXPECT_FALSE(get(poor)->active);
  // Grace given at epoch 10 is marked 12, and epoch 12 is still covered. The stake delegated to
  // graced does not count as its self stake; if it did, the node would meet the new floor and need
  // no grace.
  EXPECT_EQ(get(graced)->period_mark, 12u);
  EXPECT_TRUE(get(graced)->active);
  // Both nodes still exist but the count is 1, because it covers active nodes only.
  EXPECT_EQ(view().registry_counter(), (RegistryMeta{20'000'000'000, 1}));
  boundary(11, stakes, issued);
  EXPECT_EQ(get(poor)->period_byte, 2);
  EXPECT_TRUE(get(graced)->active);
  // This is poor's third failure in a row, after 1 at epoch 10 and 2 at epoch 11, so the node is
  // removed and its sequence 1 goes into the tombstone.
  boundary(12, stakes, issued);
  EXPECT_FALSE(get(poor));
  EXPECT_EQ(view().tombstone(poor), 1u);
  EXPECT_TRUE(get(graced)->active);
  boundary(13, stakes, issued);
  // Epoch 13 is past the mark, so the raised minimum now applies: 15,000,000,000 is below
  // 20,000,000,000, and graced turns inactive with its first failure.
  EXPECT_FALSE(get(graced)->active);
  EXPECT_EQ(get(graced)->period_byte, 1);
  EXPECT_EQ(view().registry_counter(), (RegistryMeta{20'000'000'000, 0}));
}

TEST_F(EpochStep, TermsCommissionAndFloors) {
  const Key33 k = key(5);
  auto n = node(1);
  n.joining = true;
  n.pending_terms = consensus::PendingTerms{Hash32{0x22}, 9, {'x'}};
  // The change is due at height 41, so the boundary at 40 passes it by and the one at 60 takes it.
  // The new terms do not wait and apply at the first boundary.
  n.pending_commission = consensus::PendingCommission{100, 41};
  set(k, n);
  boundary(2);  // height 40: commission not yet due
  auto e = *get(k);
  EXPECT_EQ(e.payout_lock, Hash32{0x22});
  EXPECT_EQ(e.name, Bytes{'x'});
  EXPECT_FALSE(e.pending_terms);
  EXPECT_FALSE(e.joining);
  EXPECT_EQ(e.commission_bps, 500);
  boundary(3);
  EXPECT_EQ(get(k)->commission_bps, 100);

  // These values fit a floor of issued / 2,000 that is at least 10,000,000,000. The first comes to
  // 9,999,999,999 and is raised; the second gives 1,000,000,000,000 directly.
  EXPECT_EQ(consensus::delegation::self_stake_floor(19'999'999'999'999), 10'000'000'000u);
  EXPECT_EQ(consensus::delegation::self_stake_floor(2'000'000'000'000'000), 1'000'000'000'000u);
}

TEST_F(EpochStep, SelfStakeOverflowIsReported) {
  const Key33 k = key(6);
  set(k, node(1));
  RegistryView v = view();
  // Both stakes are mature self stakes of one node. UINT64_MAX + 1 does not fit in 64 bits, so the
  // step must return an error and not go on with a sum wrapped to 0.
  auto r = v.epoch_step(std::vector<StakeEntry>{self_stake(k, UINT64_MAX, 1), self_stake(k, 1, 2)}, 20, 0, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "delegation state overflowed");
}

// The chain store steps its stored registry through a view, the consensus
// test chain steps a DelegationState value: both must end in the same
// registry, boundary after boundary.
TEST(RegistrySteps, ViewAndStateValueAgreeOverSeveralEpochs) {
  const consensus::Params& p = chain::testing::regtest();  // epoch and maturity 20
  const uint64_t issued = 40'000'000'000'000;              // floor 20,000,000,000
  const Key33 missing = key(1), retiring = key(2), graced = key(3), joining = key(4), failing = key(5),
              owner = key(9);

  // The nodes start close to different outcomes, so that five epochs reach them: one more missed
  // epoch releases the stakes of missing, one more self-stake failure removes failing, and
  // retiring leaves at the first boundary.
  consensus::DelegationState start;
  start.min_self_stake = 10'000'000'000;
  // Four of the five nodes start active; joining is not counted yet.
  start.node_count = 4;
  auto m = node(1);
  m.active = true;
  m.period_byte_2 = 2;  // misses its third epoch below
  start.nodes.set(missing, m);
  auto r = node(6);
  r.active = true;
  r.retiring = true;
  start.nodes.set(retiring, r);
  auto g = node(2);
  g.active = true;
  // By the rule in SelfStakeFailuresAndGrace, grace given at epoch 1 is marked 3, so epochs 4 and
  // 5 also cover the time after it has run out.
  g.period_amount = 10'000'000'000;
  start.nodes.set(graced, g);
  auto j = node(1);
  j.joining = true;
  j.pending_terms = consensus::PendingTerms{Hash32{0x22}, 9, {'x'}};
  j.pending_commission = consensus::PendingCommission{100, 20};
  start.nodes.set(joining, j);
  auto f = node(3);
  f.active = true;
  f.period_byte = 2;
  f.period_amount = 50'000'000'000;
  start.nodes.set(failing, f);
  start.tombstones.set(key(6), 3);
  // The entries hold current delegations, wanted ones and a take-back, for nodes that stay, nodes
  // that leave and, with key(7), a node that does not exist.
  start.pending.set({Hash32{0x10}, 0}, PendingDelegation{1, missing, PendingChange::None, {}});
  start.pending.set({Hash32{0x11}, 0}, PendingDelegation{2, {}, PendingChange::Delegate, missing});
  start.pending.set({Hash32{0x12}, 0}, PendingDelegation{1, {}, PendingChange::Delegate, retiring});
  start.pending.set({Hash32{0x13}, 0}, PendingDelegation{4, failing, PendingChange::None, {}});
  start.pending.set({Hash32{0x14}, 0}, PendingDelegation{1, graced, PendingChange::TakeBack, {}});
  start.pending.set({Hash32{0x15}, 0}, PendingDelegation{1, {}, PendingChange::Delegate, key(7)});
  start.pending.set({Hash32{0x16}, 0}, PendingDelegation{1, {}, PendingChange::Delegate, graced});

  const auto stake = stake_of;
  // The second stake of joining matures between the boundaries at heights 80 and 100, so it first
  // counts at the fifth.
  const std::vector<StakeEntry> stakes = {
      stake(1, missing, 25'000'000'000, 0), stake(2, graced, 15'000'000'000, 0),
      stake(3, joining, 30'000'000'000, 0), stake(4, joining, 30'000'000'000, 70),  // matures at 90
      stake(0x10, owner, 5'000'000'000, 0), stake(0x13, owner, 40'000'000'000, 0),
      stake(0x14, owner, 7'000'000'000, 0), stake(0x16, owner, 9'000'000'000, 0),
  };

  MemoryDb db;
  RegistryOverlay stored;
  for (const auto& [k, v] : start.nodes) stored.nodes[k] = v;
  for (const auto& [k, v] : start.pending) stored.pending[k] = v;
  for (const auto& [k, v] : start.tombstones) stored.tombstones[k] = v;
  stored.counter = start.meta();
  // The start state goes into the database and the overlay used below begins empty, so the first
  // view has to read stored rows. Later epochs read the overlay above rows that are out of date.
  ASSERT_TRUE(db.write(overlay_ops(stored)));
  RegistryOverlay overlay;
  consensus::DelegationState state = start;
  consensus::StateRegistry value(state);

  for (uint64_t epoch = 1; epoch <= 5; ++epoch) {
    SCOPED_TRACE(epoch);
    RegistryView view(db, overlay);
    consensus::StakeSet voters;
    for (const auto& s : stakes) {
      const StakeEntry a = view.annotate_stake(s);
      // This is checked before the steps, because the voter set for both sides is built from the
      // view's answer. A wrong annotation would otherwise reach both sides and could go unnoticed.
      ASSERT_EQ(a, consensus::deleg::annotate_stake(value, s));
      voters.entries.push_back(a);
      voters.total += a.amount;
    }
    // A few voting blocks: the missing node's stakes never vote, the others do.
    for (uint8_t b = 0; b < 6; ++b) {
      std::vector<consensus::Vote> votes;
      for (const auto& s : voters.entries) {
        // The annotated vote_key decides, so stakes delegated to the missing node stay silent
        // along with its own.
        if (s.vote_key == missing) continue;
        consensus::Vote v;
        v.voter = s.outpoint;
        votes.push_back(v);
      }
      // Both sides get the same seed, and it changes with the epoch and the block, so the draws
      // can vary while the two sides stay comparable.
      const Hash32 seed{static_cast<uint8_t>(epoch), b};
      view.count_duties(voters, seed, votes);
      consensus::deleg::count_duties(value, voters, seed, votes);
    }
    ASSERT_TRUE(view.epoch_step(stakes, epoch * p.voting_start_floor, issued, p));
    ASSERT_TRUE(consensus::deleg::epoch_step(value, stakes, epoch * p.voting_start_floor, issued, p));
    ASSERT_TRUE(std::move(view).into_diff());

    RegistryView after(db, overlay);
    // The whole state is compared before the roots, since differing roots alone would not show
    // where the two sides part.
    const consensus::DelegationState seen = registry_state(after);
    EXPECT_EQ(seen, state);
    EXPECT_EQ(consensus::delegation::registry_root(consensus::delegation::registry_summary(seen)),
              consensus::delegation::registry_root(consensus::delegation::registry_summary(state)));
  }
  // The steps did real work on both sides.
  EXPECT_FALSE(state.service_node(retiring));
  EXPECT_FALSE(state.service_node(failing));
  EXPECT_FALSE(state.find_pending({Hash32{0x10}, 0})->has_current());
  EXPECT_EQ(state.find_pending({Hash32{0x16}, 0})->current, graced);
  ASSERT_TRUE(state.service_node(joining));
  EXPECT_EQ(state.service_node(joining)->commission_bps, 100);
  EXPECT_EQ(state.min_self_stake, 20'000'000'000u);
}

TEST(DutyStep, DrawnStakesCountForTheirNode) {
  MemoryDb db;
  RegistryOverlay overlay;
  const Key33 k = key(7);
  store_node(db, k, node(1));
  consensus::StakeSet voters;
  StakeEntry s;
  s.outpoint = {Hash32{1}, 0};
  s.amount = 100;
  s.vote_key = k;
  voters.entries.push_back(s);
  // The only voter holds the whole total, so a draw has to land on it whatever the seed is.
  voters.total = 100;
  RegistryView view(db, overlay);
  consensus::Vote vote;
  vote.voter = s.outpoint;
  // A vote given twice counts once, and a call without votes still adds a seat, so the two calls
  // end at 2 seats and 1 carried.
  view.count_duties(voters, Hash32{9}, std::vector<consensus::Vote>{vote, vote});
  view.count_duties(voters, Hash32{9}, {});
  EXPECT_EQ(view.service_node(k)->seats, 2u);
  EXPECT_EQ(view.service_node(k)->carried, 1u);
}

}  // namespace
}  // namespace tallwick::node::deleg
