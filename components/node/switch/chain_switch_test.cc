// Moving the active chain over regtest branches made under every consensus
// rule: each reorganisation must leave the store as if only the winning
// branch had ever been connected, and a final checkpoint is never left.
#include "components/node/switch/chain_switch.h"

#include <gtest/gtest.h>

#include <deque>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/stake_root.h"

#include "components/consensus/stake/ffg_signing.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/ffg_store.h"
#include "components/node/store/tx_pages.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;
using testing::BranchMaker;

constexpr uint64_t kMainHeight = 262;

struct Branches {
  std::vector<Block> main;      // heights 1..262
  std::vector<Block> deep;      // forks at 70: 71..102
  std::vector<Block> shallow;   // forks at 259: 260..263
  std::vector<Block> more;      // main again: 263..265
  std::vector<Block> late;      // forks at 235, below the final checkpoint: 236..267
  std::vector<Block> quiet;     // on `more` without attestations: 266..275
  std::vector<Block> attested;  // on `more`, one block shorter: 266..274
  std::vector<Bytes> main_ffg;  // the finality record after each main block, 0..262
  std::vector<Block> kept;      // forks at 150, whose body 151 cancels: 151..154
  uint64_t undo_mismatches = 0;
  std::vector<std::string> failures;
};

const Branches& branches() {
  static Branches* b = [] {
    auto* out = new Branches;
    BranchMaker m;
    m.grow_to(100);
    const auto early_tip = m.chain().tip().id;
    if (m.go_to(m.chain().at(70).id)) out->deep = m.grow_to(102, 2);
    if (m.go_to(early_tip)) m.grow_to(kMainHeight);
    out->main = m.active_blocks();
    if (!m.failures().empty() || out->main.size() != kMainHeight) {
      out->failures = m.failures();
      out->failures.push_back("main branch stopped at " + std::to_string(out->main.size()));
      return out;
    }
    for (uint64_t h = 0; h <= kMainHeight; ++h) {
      const auto& at = m.chain().at(h);
      out->main_ffg.push_back(FfgRecord{at.state.ffg, at.undo.ffg_diff, at.undo.burns}.encoded());
    }
    const auto main_tip = m.chain().tip().id;
    if (m.go_to(m.chain().at(150).id)) out->kept = m.grow_to(154, 4);
    if (m.go_to(main_tip) && m.go_to(m.chain().at(259).id)) out->shallow = m.grow_to(263, 1);
    if (m.go_to(main_tip)) out->more = m.grow_to(265);
    if (m.go_to(m.chain().at(235).id)) out->late = m.grow_to(267, 3);
    if (!out->more.empty() && m.go_to(out->more.back().id())) {
      m.set_attesting(false);
      out->quiet = m.grow_to(275);
      m.set_attesting(true);
    }
    if (!out->more.empty() && m.go_to(out->more.back().id())) out->attested = m.grow_to(274);
    out->failures = m.failures();
    out->undo_mismatches = m.chain().undo_mismatches();
    return out;
  }();
  return *b;
}

Chain fresh() { return testing::memory_chain(testing::regtest_params()); }

void feed(Chain& c, std::span<const Block> blocks) {
  for (const Block& b : blocks) {
    auto r = store_block(c, b, b.header.time);
    ASSERT_TRUE(r) << "height " << c.tip_height() << ": " << r.error().text();
  }
}

std::vector<Block> cat(std::span<const Block> a, std::size_t n, std::span<const Block> b) {
  std::vector<Block> out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A period start's summary and voter snapshot stay when it is disconnected.
bool kept_by_block(const Bytes& key) {
  auto starts = [&](std::string_view prefix) {
    return key.size() == prefix.size() + 32 && std::equal(prefix.begin(), prefix.end(), key.begin());
  };
  return starts(meta::kSnapshotPrefix) || starts(meta::kStakeRootPrefix);
}

// Families that hold only the active chain's state must match exactly; the
// families of every accepted block, and the records kept by block id, must
// hold the winner's entries unchanged.
void expect_same_state(Chain& got, Chain& want) {
  auto g = testing::dump(got.store());
  auto w = testing::dump(want.store());
  std::map<Bytes, Bytes> g_kept, w_kept;
  for (auto [d, kept] : {std::pair{&g, &g_kept}, std::pair{&w, &w_kept}}) {
    auto& meta_family = (*d)[cf::kMeta];
    for (auto it = meta_family.begin(); it != meta_family.end();)
      if (kept_by_block(it->first)) {
        kept->insert(*it);
        it = meta_family.erase(it);
      } else {
        ++it;
      }
  }
  {
    const std::map<Bytes, Bytes>& all = g_kept;
    for (const auto& [k, v] : w_kept) {
      auto it = all.find(k);
      ASSERT_TRUE(it != all.end()) << "a period start's record";
      EXPECT_EQ(it->second, v) << "a period start's record";
    }
  }
  for (uint8_t f = 0; f < cf::kCount; ++f) {
    if (f == cf::kBlocks || f == cf::kIndex || f == cf::kProofs || f == cf::kSeeds) {
      std::map<Bytes, Bytes> all(g[f].begin(), g[f].end());
      for (const auto& [k, v] : w[f]) {
        auto it = all.find(k);
        ASSERT_TRUE(it != all.end()) << kColumnFamilies[f];
        EXPECT_EQ(it->second, v) << kColumnFamilies[f];
      }
    } else {
      EXPECT_EQ(g[f].size(), w[f].size()) << kColumnFamilies[f];
      EXPECT_TRUE(g[f] == w[f]) << kColumnFamilies[f];
    }
  }
  EXPECT_EQ(got.active(), want.active());
  EXPECT_EQ(got.issued(), want.issued());
  EXPECT_EQ(got.reserve(), want.reserve());
  EXPECT_EQ(got.fund_totals(), want.fund_totals());
}

TEST(ChainSwitch, BranchesAreMadeUnderEveryRule) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  EXPECT_EQ(b.main.size(), kMainHeight);
  EXPECT_EQ(b.shallow.size(), 4u);
  EXPECT_EQ(b.more.size(), 3u);
  EXPECT_EQ(b.deep.size(), 32u);
  EXPECT_EQ(b.late.size(), 32u);
  EXPECT_EQ(b.quiet.size(), 10u);
  EXPECT_EQ(b.attested.size(), 9u);
  EXPECT_EQ(b.kept.size(), 4u);
  EXPECT_EQ(b.undo_mismatches, 0u);
}

// Within the depth limit a branch with less work wins on a later justified
// checkpoint; the same branch does not displace a tip that justified as much.
TEST(ChainSwitch, ALaterJustifiedCheckpointOutweighsWork) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, cat(b.main, kMainHeight, b.more));
  feed(c, b.quiet);
  ASSERT_EQ(c.tip(), b.quiet.back().id());
  const IndexEntry quiet_tip = *c.index_entry(c.tip());
  const uint64_t quiet_justified = (*ffg_record_at(c, c.tip()))->state.current_justified.epoch;
  {
    // Two epochs without attestations: finality holds the last block's
    // voters whose stakes were validators then to account for the
    // attestations they missed (the service node's stake was not yet one).
    const Block& last = b.quiet.back();
    SwitchOutcome at = connect_block(c, last.header.prev_id);
    ASSERT_EQ(at.kind, SwitchOutcome::Kind::Planned);
    auto change = block_consensus_change(c, *at.plan, last, quiet_tip.height, nullptr);
    ASSERT_TRUE(change) << change.error().text();
    std::set<OutPoint> voters;
    for (const auto& v : last.votes) voters.insert(v.voter);
    const auto& held = change->effects.finality_voters;
    EXPECT_EQ(held.size(), 4u);
    EXPECT_TRUE(std::includes(voters.begin(), voters.end(), held.begin(), held.end()));
    EXPECT_LT(held.size(), voters.size());
  }
  feed(c, b.attested);
  const IndexEntry* attested_tip = c.index_entry(b.attested.back().id());
  ASSERT_TRUE(attested_tip);
  EXPECT_FALSE(better(*attested_tip, quiet_tip));
  EXPECT_EQ(c.tip(), b.attested.back().id());
  EXPECT_GT((*ffg_record_at(c, c.tip()))->state.current_justified.epoch, quiet_justified);
  Chain w = fresh();
  feed(w, cat(b.main, kMainHeight, cat(b.more, 3, b.attested)));
  expect_same_state(c, w);

  // Fed the other way round, the attested branch keeps the tip.
  Chain d = fresh();
  feed(d, cat(b.main, kMainHeight, cat(b.more, 3, b.attested)));
  feed(d, b.quiet);
  EXPECT_EQ(d.tip(), b.attested.back().id());
}

// The justification rule weighs a branch with less work only when both tips
// lie within the depth limit above the fork (the branches share 266 and 267,
// which carry no attestation: the quiet tip is 8 above the fork, the attested
// one 7) and it has the work share over the same heights.
TEST(ChainSwitch, TheJustificationRuleHoldsOnlyWithinItsLimits) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  static std::deque<consensus::Params> params;  // chains keep a reference
  const struct {
    uint64_t depth_limit;
    uint64_t work_share_bps;
    bool taken;
  } cases[] = {{8, 0, true}, {7, 0, false}, {60, 10'000, true}};
  for (const auto& k : cases) {
    params.push_back(testing::regtest_params());
    params.back().reorg_depth_limit = k.depth_limit;
    params.back().work_share_bps = k.work_share_bps;
    Chain c = testing::memory_chain(params.back());
    feed(c, cat(b.main, kMainHeight, cat(b.more, 3, b.quiet)));
    feed(c, b.attested);
    EXPECT_EQ(c.tip(), k.taken ? b.attested.back().id() : b.quiet.back().id())
        << "limit " << k.depth_limit << ", share " << k.work_share_bps;
  }
}

TEST(ChainSwitch, ReorganisationsLeaveTheStoreAsTheWinnerAlone) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const std::span<const Block> main(b.main);
  Chain c = fresh();
  feed(c, main.first(100));
  ASSERT_EQ(c.tip(), b.main[99].id());
  EXPECT_LT(*final_height(c), 70u);

  // Thirty deep.
  feed(c, b.deep);
  ASSERT_EQ(c.tip(), b.deep.back().id());
  {
    Chain w = fresh();
    feed(w, cat(b.main, 70, b.deep));
    expect_same_state(c, w);
  }
  // Back onto the main branch, which grows past it.
  feed(c, main.subspan(100));
  ASSERT_EQ(c.tip(), b.main.back().id());
  EXPECT_GT(c.issued(), 0u);
  EXPECT_LE(c.issued() + c.reserve(), consensus::subsidy::kMaxSupply);
  // Three deep.
  feed(c, b.shallow);
  ASSERT_EQ(c.tip(), b.shallow.back().id());
  {
    Chain w = fresh();
    feed(w, cat(b.main, 259, b.shallow));
    expect_same_state(c, w);
  }
  // And back.
  feed(c, b.more);
  ASSERT_EQ(c.tip(), b.more.back().id());
  {
    Chain w = fresh();
    feed(w, cat(b.main, kMainHeight, b.more));
    expect_same_state(c, w);
  }
  // The compared families hold stakes, the registry and finality records.
  const auto d = testing::dump(c.store());
  EXPECT_GE(d[cf::kStakes].size(), 4u);
  EXPECT_FALSE(d[cf::kDelegation].empty());
  EXPECT_GT(d[cf::kUndo].size(), 260u);
}

// A chain over a copy of `from`'s store, with every cache empty.
Chain reopened(Chain& from, const std::function<void(ChainDb&)>& edit = {}) {
  auto db = std::make_unique<testing::MemoryDb>();
  const auto d = testing::dump(from.store());
  std::vector<BatchOp> ops;
  for (uint8_t f = 0; f < cf::kCount; ++f)
    for (const auto& [k, v] : d[f]) ops.push_back(BatchOp::put(f, k, v));
  if (!db->write(std::move(ops))) std::abort();
  if (edit) edit(*db);
  auto c = Chain::load_from_store(std::move(db), testing::regtest_params());
  if (!c) std::abort();
  return std::move(*c);
}

// Only epoch starts keep a stored finality record; every other block's is
// replayed from the nearest one and equals what connecting the block gave.
TEST(ChainSwitch, FinalityRecordsAreReplayedFromEpochStarts) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, b.main);
  std::size_t stored = 0;
  const auto dumped = testing::dump(c.store());
  for (const auto& [k, v] : dumped[cf::kMeta]) {
    if (k.size() != 36 || !std::equal(k.begin(), k.begin() + 4, meta::kFfgPrefix.begin())) continue;
    BlockId id;
    std::copy(k.begin() + 4, k.end(), id.begin());
    const IndexEntry* e = c.index_entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->height % 5, 0u);
    EXPECT_EQ(v, b.main_ffg[e->height]) << e->height;
    ++stored;
  }
  EXPECT_EQ(stored, kMainHeight / 5);

  // Newest first, then oldest first: every path from a snapshot, from the
  // tracker and from genesis.
  for (bool down : {true, false}) {
    Chain r = reopened(c);
    for (uint64_t i = 0; i <= kMainHeight; ++i) {
      const uint64_t h = down ? kMainHeight - i : i;
      auto rec = ffg_record_at(r, r.active()[h]);
      ASSERT_TRUE(rec) << h << ": " << rec.error().text();
      ASSERT_EQ((*rec)->encoded(), b.main_ffg[h]) << h;
      EXPECT_LE(finality_of(r).finality.size(), FinalityTracker::kMaxRecords);
    }
  }

  // An epoch start is read, not replayed nor cached; its child replays one block.
  Chain r = reopened(c);
  ASSERT_TRUE(ffg_record_at(r, r.active()[260]));
  EXPECT_EQ(finality_of(r).finality.size(), 0u);
  auto first = ffg_record_at(r, r.active()[261]);
  ASSERT_TRUE(first);
  EXPECT_EQ(finality_of(r).finality.size(), 1u);
  auto again = ffg_record_at(r, r.active()[261]);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "the same shared record";
}

// A record stored for a block that is no epoch start (as every block once
// had) is never read; a missing undo record on the way fails the query and
// nothing is cached from that block on.
TEST(ChainSwitch, ReplayReadsOnlyWhatItNeeds) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, std::span<const Block>(b.main).first(120));
  const BlockId at118 = c.active()[118], at119 = c.active()[119];
  Chain junk = reopened(c, [&](ChainDb& db) {
    if (!db.write({BatchOp::put(cf::kMeta, ffg_key(at118), Bytes{1, 2, 3})})) std::abort();
  });
  auto rec = ffg_record_at(junk, junk.tip());
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ((*rec)->encoded(), b.main_ffg[120]);

  Chain gap = reopened(c, [&](ChainDb& db) {
    if (!db.write({BatchOp::del(cf::kUndo, Bytes(at118.begin(), at118.end()))})) std::abort();
  });
  auto missing = ffg_record_at(gap, at119);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: active block has no undo record");
  EXPECT_FALSE(finality_of(gap).finality.find(at118));
  EXPECT_FALSE(finality_of(gap).finality.find(at119));
}

// Epoch starts keep their snapshot for 64 epochs, and for good when their
// epoch is a multiple of 64.
TEST(ChainSwitch, SnapshotsOfOldEpochStartsAreDropped) {
  const consensus::Params& p = testing::regtest_params();  // five-block epochs
  const struct {
    uint64_t height;
    std::optional<uint64_t> dropped;
  } cases[] = {{320, std::nullopt}, {321, std::nullopt}, {325, 5},  {330, 10}, {640, std::nullopt},
               {645, 325},          {960, std::nullopt}, {965, 645}};
  for (const auto& c : cases) EXPECT_EQ(dropped_ffg_snapshot(c.height, p), c.dropped) << c.height;

  // A roll-back past such a connection brings the dropped snapshot back.
  BranchMaker m;
  const std::vector<Block> blocks = m.grow_to(331);
  ASSERT_TRUE(m.failures().empty()) << m.failures()[0];
  Chain c = fresh();
  feed(c, blocks);
  const auto has_snapshot = [](Chain& ch, uint64_t h) {
    auto v = ch.store().get(cf::kMeta, ffg_key(ch.active()[h]));
    return v && v->has_value();
  };
  EXPECT_FALSE(has_snapshot(c, 5));
  EXPECT_FALSE(has_snapshot(c, 10));
  EXPECT_TRUE(has_snapshot(c, 15));
  SwitchOutcome back = connect_block(c, c.active()[322]);
  ASSERT_EQ(back.kind, SwitchOutcome::Kind::Planned);
  ASSERT_TRUE(commit_plan(c, std::move(*back.plan)));
  EXPECT_TRUE(has_snapshot(c, 5));
  EXPECT_TRUE(has_snapshot(c, 10));
  Chain w = fresh();
  feed(w, std::span<const Block>(blocks).first(322));
  // The final epoch the node adopted stays, whatever the roll-back.
  auto adopted = c.store().get(cf::kMeta, meta::key(meta::kFfgFinal));
  ASSERT_TRUE(adopted && *adopted);
  ASSERT_TRUE(w.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), **adopted)}));
  expect_same_state(c, w);
}

// The tip's state as the next block sees it: when that block opens an epoch,
// its justification is already there.
TEST(ChainSwitch, TheTipStateLooksAheadToTheNextBlock) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  // The last block before an epoch start that justifies anew.
  const uint64_t epoch = testing::regtest_params().ffg_epoch_length;
  std::size_t at = 0;
  for (std::size_t h = 250; h + 1 < b.main_ffg.size() && !at; h += epoch) {
    const auto before = FfgRecord::decode(b.main_ffg[h - 1]);
    const auto after = FfgRecord::decode(b.main_ffg[h]);
    if (before && after && before->state.current_justified != after->state.current_justified) at = h - 1;
  }
  ASSERT_NE(at, 0u) << "no epoch start justifies anew";
  Chain c = fresh();
  feed(c, std::span<const Block>(b.main).first(at));
  const auto at_tip = FfgRecord::decode(b.main_ffg[at]);
  const auto at_next = FfgRecord::decode(b.main_ffg[at + 1]);
  ASSERT_TRUE(at_tip && at_next);
  auto owned = tip_ffg_state_owned(c);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->checkpoint_state(), at_tip->state.checkpoint_state());
  auto ahead = tip_ffg_state(c);
  ASSERT_TRUE(ahead);
  EXPECT_EQ((*ahead)->current_justified, at_next->state.current_justified);
  EXPECT_EQ((*ahead)->finalized, at_next->state.finalized);
  EXPECT_EQ(*tip_ffg_state(c), *ahead) << "kept for the tip";
  EXPECT_EQ(*justified_epoch(c), at_tip->state.current_justified.epoch);

  feed(c, std::span<const Block>(b.main).subspan(at, 1));
  auto moved = tip_ffg_state(c);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *ahead);
  EXPECT_EQ((*moved)->checkpoint_state(), at_next->state.checkpoint_state()) << "no epoch opens after it";
}

// The validators whose duty is the tip epoch's first committee are the ones
// that sign the attestation the next block carries.
TEST(ChainSwitch, AttestationDutiesAreTheCommitteesTheChainAccepts) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain early = fresh();
  feed(early, std::span<const Block>(b.main).first(3));
  const auto state = (*ffg_record_at(early, early.tip()))->state;
  EXPECT_FALSE(epoch_committees(early, state, 3, BranchFfgView(early, early.tip(), 3)).committee(0, 0));

  Chain c = fresh();
  feed(c, b.main);  // tip 262: committee 0 of epoch 52 is due
  const auto tip_state = (*ffg_record_at(c, c.tip()))->state;
  std::set<BlsKey48> due;
  for (const BlsKey48& k : validator_keys(tip_state)) {
    auto duty = attestation_duty(c, k);
    ASSERT_TRUE(duty) << duty.error().text();
    EXPECT_FALSE(*attestation_duty(early, k)) << "nothing in epoch 0";
    if (!*duty) continue;
    EXPECT_EQ((*duty)->height, 260u + 2u + (*duty)->committee);
    EXPECT_LE((*duty)->height, 262u);
    EXPECT_EQ((*duty)->target.block, c.active()[260]);
    EXPECT_EQ((*duty)->target.epoch, 52u);
    EXPECT_EQ((*duty)->source, tip_state.current_justified);
    EXPECT_LT((*duty)->position, (*duty)->committee_size);
    due.insert(k);
  }
  ASSERT_FALSE(due.empty());
  feed(c, std::span<const Block>(b.more).first(1));
  auto signers = block_attestation_signers(c, b.more[0].id());
  ASSERT_TRUE(signers) << signers.error().text();
  ASSERT_EQ(signers->size(), 1u);
  EXPECT_EQ(std::set<BlsKey48>(signers->at(0).keys.begin(), signers->at(0).keys.end()), due);
}

// Voter snapshots: none before voting, read once and kept (twelve at most,
// the cache emptied wholesale), a plan's own served before the store's.
TEST(ChainSwitch, VoterSnapshotsAreReadOnceAndKeptBriefly) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  auto db = std::make_unique<testing::MemoryDb>();
  testing::MemoryDb* mem = db.get();
  auto loaded = Chain::load_from_store(std::move(db), testing::regtest_params());
  ASSERT_TRUE(loaded);
  Chain& c = *loaded;
  feed(c, b.main);
  const PendingOverlay none;

  const uint64_t gets = mem->gets;
  auto empty = voter_snapshot(c, c.active()[15], 15, false, 10, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->entries.empty());
  EXPECT_EQ(mem->gets, gets);

  auto walked = voter_snapshot(c, c.tip(), 262, true, 250, none);
  ASSERT_TRUE(walked) << walked.error().text();
  auto stored = c.store().get(cf::kMeta, meta::key(meta::kSnapshotPrefix, c.active()[250]));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(snapshot_value(**walked), **stored);
  EXPECT_FALSE((*walked)->entries.empty());
  const uint64_t after_read = mem->gets;
  auto at = voter_snapshot(c, c.active()[250], 250, true, 250, none);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->get(), walked->get());
  EXPECT_EQ(mem->gets, after_read) << "kept";

  // Heights below what connecting the chain left in the cache.
  for (uint64_t h = 20; h <= 150; h += 10) {
    const std::size_t held = finality_of(c).snapshots.size();
    ASSERT_TRUE(voter_snapshot(c, c.active()[h], h, true, h, none));
    EXPECT_EQ(finality_of(c).snapshots.size(), held >= 12 ? 1 : held + 1) << h;
  }

  const BlockId at230 = c.active()[230];
  ASSERT_TRUE(c.store().write({BatchOp::del(cf::kMeta, meta::key(meta::kSnapshotPrefix, at230))}));
  auto missing = voter_snapshot(c, at230, 230, true, 230, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: voter period has no snapshot");

  feed(c, std::span<const Block>(b.shallow).first(3));  // stored, not active
  SwitchOutcome out = connect_block(c, b.shallow[2].id());
  ASSERT_EQ(out.kind, SwitchOutcome::Kind::Planned) << out.error->text();
  const BlockId s260 = b.shallow[0].id();
  ASSERT_TRUE(out.plan->pending.snapshots.contains(s260));
  auto pending = voter_snapshot(c, b.shallow[2].id(), 262, true, 260, out.plan->pending);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->get(), out.plan->pending.snapshots.at(s260).get());
  auto undo = undo_record(c, out.plan->pending, s260);
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->get(), out.plan->pending.undo.at(s260).get());
}

TEST(ChainSwitch, StoredFinalityRecordsAreReadStrictly) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const Bytes good = b.main_ffg[200];
  Bytes extra = good;
  extra.push_back(0);
  Bytes huge;
  {
    const auto rec = FfgRecord::decode(good);
    ASSERT_TRUE(rec);
    consensus::ffg_state::encode_state(huge, rec->state);
    consensus::ffg_state::encode_undo(huge, rec->diff);
    common::codec::write_u32(huge, 10'000'001);
  }
  const struct {
    const char* name;
    Bytes value;
    std::string error;
  } cases[] = {
      {"one byte more", extra, "trailing bytes after value"},
      {"too many burns", huge, "length 10000001 exceeds maximum 10000000"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = FfgRecord::decode(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(FfgRecord::decode(good));
}

TEST(ChainSwitch, ABranchBelowTheFinalCheckpointIsNeverTaken) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, cat(b.main, kMainHeight, b.more));
  const uint64_t final_h = *final_height(c);
  ASSERT_GT(final_h, 235u) << "the chain finalizes above the late branch's fork";
  const IndexEntry tip = *c.index_entry(c.tip());
  feed(c, b.late);
  const IndexEntry* late = c.index_entry(b.late.back().id());
  ASSERT_TRUE(late);
  EXPECT_TRUE(better(*late, tip));
  EXPECT_EQ(c.tip(), b.more.back().id());
  ASSERT_TRUE(activate_best_known(c));
  EXPECT_EQ(c.tip(), b.more.back().id());
  // Offered again, the better block it ends in is known and changes nothing.
  auto again = store_block(c, b.late.back(), b.late.back().header.time);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kind, StoreOutcome::Kind::Known);
  EXPECT_EQ(c.tip(), b.more.back().id());

  // The late branch finalized a checkpoint of its own: the conflict is recorded.
  ASSERT_TRUE(c.conflict().has_value());
  const ConflictRecord rec = *c.conflict();
  EXPECT_EQ(rec.fork_height, 235u);
  EXPECT_GT(rec.conflicting_final_epoch * 5, 235u);
  EXPECT_TRUE(rec.fully_checked);
  // A fork point is examined again only at an epoch boundary: 265 is the last.
  EXPECT_EQ(rec.branch_block, b.late[29].id());
  EXPECT_EQ(rec.own_final_id, c.active()[rec.own_final_epoch * 5]);
  auto stored_rec = c.store().get(cf::kMeta, meta::key(meta::kFfgConflict));
  ASSERT_TRUE(stored_rec && *stored_rec);
  EXPECT_EQ(**stored_rec, rec.encoded());
  // The node is told once, with the branch's attestations by our validators.
  auto notice = take_conflict_notice(c);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->record, rec);
  EXPECT_FALSE(notice->evidence.empty());
  const auto ours = validator_keys((*ffg_record_at(c, c.tip()))->state);
  for (const AttestationSigners& a : notice->evidence)
    for (const BlsKey48& k : a.keys) EXPECT_TRUE(ours.contains(k));
  EXPECT_FALSE(take_conflict_notice(c).has_value());
  // What the side branch's blocks carry, checked with their signatures.
  std::vector<std::vector<AttestationSigners>> side;
  for (const Block& late : b.late) {
    auto signers = branch_attestation_signers(c, late.id());
    ASSERT_TRUE(signers) << signers.error().text();
    side.push_back(std::move(*signers));
  }

  // The operator's choice: refused off the branch, taken on it.
  auto on_ours = choose_final(c, c.tip());
  ASSERT_FALSE(on_ours);
  EXPECT_EQ(on_ours.error().text(), "that block is on this node's chain");
  const std::size_t below = rec.conflicting_final_epoch * 5 - 236 - 1;  // a late block below their checkpoint
  auto off = choose_final(c, b.late[below].id());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "that block isn't on the branch with the conflicting final checkpoint");
  auto chosen = choose_final(c, b.late.back().id());
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(c.tip(), b.late.back().id());
  EXPECT_FALSE(c.conflict().has_value());
  EXPECT_EQ(c.recorded_final_epoch(), rec.conflicting_final_epoch);
  EXPECT_FALSE(take_conflict_notice(c).has_value());
  // Now active, the same blocks give the same signers.
  std::size_t carried = 0;
  for (std::size_t i = 0; i < b.late.size(); ++i) {
    auto signers = block_attestation_signers(c, b.late[i].id());
    ASSERT_TRUE(signers) << signers.error().text();
    EXPECT_EQ(*signers, side[i]) << "late block " << i;
    carried += side[i].size();
  }
  EXPECT_GT(carried, 0u);
  Chain w = fresh();
  feed(w, cat(b.main, 235, b.late));
  expect_same_state(c, w);
  auto none = choose_final(c, b.more.back().id());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "there is no conflicting final checkpoint to choose");
}

// Beyond the depth limit a conflicting branch is not dry-run: its finality
// steps alone record the conflict, unchecked and without evidence.
TEST(ChainSwitch, AConflictBeyondTheDepthLimitIsRecordedUnchecked) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  static const consensus::Params shallow_limit = [] {
    consensus::Params p = testing::regtest_params();
    p.reorg_depth_limit = 10;
    return p;
  }();
  static const consensus::Params limit27 = [] {
    consensus::Params p = testing::regtest_params();
    p.reorg_depth_limit = 27;
    return p;
  }();
  Chain full = fresh();
  feed(full, cat(b.main, kMainHeight, b.more));
  feed(full, b.late);
  ASSERT_TRUE(full.conflict().has_value());

  // Checked within the limit first, the conflict is not replaced by a later
  // checkpoint the branch finalizes beyond it (265 is 30 above the fork).
  Chain checked = testing::memory_chain(limit27);
  feed(checked, cat(b.main, kMainHeight, b.more));
  feed(checked, b.late);
  ASSERT_TRUE(checked.conflict().has_value());
  EXPECT_TRUE(checked.conflict()->fully_checked);
  EXPECT_LT(checked.conflict()->conflicting_final_epoch, full.conflict()->conflicting_final_epoch);
  EXPECT_NE(checked.conflict()->branch_block, b.late[29].id());

  Chain c = testing::memory_chain(shallow_limit);
  feed(c, cat(b.main, kMainHeight, b.more));
  const uint64_t connects = c.connect_count();
  feed(c, b.late);
  EXPECT_EQ(c.tip(), b.more.back().id());
  ASSERT_TRUE(c.conflict().has_value());
  ConflictRecord want = *full.conflict();
  want.fully_checked = false;
  EXPECT_EQ(*c.conflict(), want);
  auto notice = take_conflict_notice(c);
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->evidence.empty());
  // Within the limit the branch had finalized nothing above the fork yet, so
  // nothing was ever dry-run.
  EXPECT_EQ(c.connect_count(), connects);
}

// A block 600 s late, or a voting block short of three votes, adds no work;
// as the only child it still extends the tip (same work, greater height).
TEST(ChainSwitch, AZeroWorkOnlyChildExtendsTheTip) {
  Chain c = fresh();
  std::size_t zero_work = 0;
  // Thirty blocks, then one that comes 660 s after its parent.
  testing::BranchMaker m;
  std::vector<Block> blocks = m.grow_to(30);
  const std::vector<Block> late = m.grow_to(31, 600);
  blocks.insert(blocks.end(), late.begin(), late.end());
  ASSERT_TRUE(m.failures().empty()) << m.failures()[0];
  for (const Block& blk : blocks) {
    const uint512_t before = c.index_entry(c.tip())->chain_work;
    auto r = store_block(c, blk, blk.header.time);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(c.tip(), blk.id());
    if (c.index_entry(c.tip())->chain_work == before) ++zero_work;
  }
  EXPECT_EQ(zero_work, 1u);
}

// The pages a period start writes hold only the stake-changing transactions
// of the period before it, each with its merkle branch.
TEST(ChainSwitch, PeriodPagesHoldTheStakeChangingTransactions) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, b.main);
  auto page = c.served_tx_page(b.main[259].id(), 0);  // height 260: blocks 250..259
  ASSERT_TRUE(page && *page) << (page ? "no page" : page.error().text());
  const TxPage& p = **page;
  EXPECT_TRUE(p.last);
  ASSERT_EQ(p.entries.size(), 3u);  // the node's stake, its registration, the delegation
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.entries[i].height, 250u + i);
    const Block& blk = b.main[249 + i];
    EXPECT_EQ(p.entries[i].tx, blk.transactions[p.entries[i].index]);
    EXPECT_EQ(p.entries[i].branch, blk.tx_branch(p.entries[i].index)->branch);
  }
  // The reference is the summary's: the finality state at the period
  // boundary, before the block's own attestations (it carries some).
  auto summary = c.stake_summary_at(260);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ(p.reference, (*summary)->ffg);
  EXPECT_FALSE(b.main[259].attestations.empty());
  EXPECT_NE(p.reference, (*ffg_record_at(c, b.main[259].id()))->state.root());
  // A period of payments only: one empty last page.
  auto empty = c.served_tx_page(b.main[239].id(), 0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->entries.empty());
  EXPECT_TRUE((*empty)->last);
  EXPECT_FALSE(is_served_transaction(b.main[200].transactions[0]));
  // Each period's first block keeps the summary whose hash is its stake root.
  for (uint64_t h : {10u, 130u, 260u}) {
    const Block& blk = b.main[h - 1];
    auto v = c.store().get(cf::kMeta, meta::key(meta::kStakeRootPrefix, blk.id()));
    ASSERT_TRUE(v && *v) << h;
    ASSERT_EQ((*v)->size(), consensus::stake_root::kStakeRootBytes);
    EXPECT_EQ(common::hash::tagged_hash(common::tags::kStakeRootV3, **v), blk.header.stake_root);
  }
}

TEST(ChainSwitch, TxPagesSplitAtAMillionBytes) {
  auto entry = [](std::size_t data) {
    TxEntry e;
    e.tx.outputs.push_back(consensus::TxOutput{1, {}, consensus::OutputKind{}});
    e.tx.extensions.push_back(consensus::TxExtension{9, Bytes(data, 1)});
    e.tx.version = 3;
    return e;
  };
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> per_page;
  };
  for (const Case& k : std::vector<Case>{{{}, {0}},
                                         {{10, 10}, {2}},
                                         {{600'000, 600'000}, {1, 1}},
                                         {{1'200'000, 10}, {1, 1}},
                                         {{10, 1'200'000, 10}, {1, 1, 1}},
                                         {{400'000, 400'000, 400'000}, {2, 1}}}) {
    std::vector<TxEntry> entries;
    for (std::size_t n : k.sizes) entries.push_back(entry(n));
    const Hash32 ref{7};
    const auto pages = build_tx_pages(entries, ref);
    ASSERT_EQ(pages.size(), k.per_page.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].entries.size(), k.per_page[i]);
      EXPECT_EQ(pages[i].last, i + 1 == pages.size());
      EXPECT_EQ(pages[i].reference, ref);
    }
  }
}

// The signers of the attestations blocks carry, each of them a validator
// that signed the attested data.
TEST(ChainSwitch, AttestationSignersOfStoredBlocks) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, b.main);
  std::size_t records = 0;
  for (uint64_t h = 1; h <= kMainHeight; ++h) {
    const Block& blk = b.main[h - 1];
    auto r = block_attestation_signers(c, blk.id());
    ASSERT_TRUE(r) << h << ": " << r.error().text();
    ASSERT_EQ(r->size(), blk.attestations.size()) << h;
    for (std::size_t i = 0; i < r->size(); ++i) {
      const AttestationSigners& s = (*r)[i];
      EXPECT_EQ(s.data, blk.attestations[i].data);
      EXPECT_FALSE(s.keys.empty());
      EXPECT_TRUE(std::is_sorted(s.keys.begin(), s.keys.end()));
      const Hash32 msg = consensus::ffg_signing_hash(testing::regtest_params(), "vote", s.data.to_bytes());
      std::vector<BlsKey48> keys = s.keys;
      EXPECT_TRUE(consensus::ffg::verify_aggregate(keys, msg, s.signature)) << h;
      ++records;
    }
  }
  EXPECT_GT(records, 50u);
  // Genesis and blocks without attestations give nothing.
  EXPECT_TRUE(block_attestation_signers(c, c.active()[0])->empty());
}

TEST(ChainSwitch, TipChangeListsTheBlocksInOrder) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, b.main);
  // Three of four shallow blocks are stored only: equal height, less or equal work.
  for (std::size_t i = 0; i + 1 < b.shallow.size(); ++i) {
    auto r = store_block(c, b.shallow[i], b.shallow[i].header.time);
    ASSERT_TRUE(r);
    EXPECT_NE(r->kind, StoreOutcome::Kind::Switched);
  }
  auto r = store_block(c, b.shallow.back(), b.shallow.back().header.time);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->kind, StoreOutcome::Kind::Switched);
  ASSERT_EQ(r->change->disconnected.size(), 3u);
  EXPECT_EQ(r->change->disconnected[0].id(), b.main[261].id());
  EXPECT_EQ(r->change->disconnected[2].id(), b.main[259].id());
  ASSERT_EQ(r->change->connected.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r->change->connected[i].id(), b.shallow[i].id());
  // A stored block again is known and writes nothing.
  auto again = store_block(c, b.shallow.back(), b.shallow.back().header.time);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, StoreOutcome::Kind::Known);
}

TEST(ChainSwitch, PlanningWritesNothingAndRollsBack) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  feed(c, std::span<const Block>(b.main).first(120));
  const auto before = testing::dump(c.store());
  // A pure roll-back to an ancestor: disconnections only.
  SwitchOutcome out = connect_block(c, c.active()[100]);
  ASSERT_EQ(out.kind, SwitchOutcome::Kind::Planned) << out.error->text();
  EXPECT_TRUE(out.plan->connected.empty());
  EXPECT_EQ(out.plan->unapplied.size(), 20u);
  EXPECT_TRUE(testing::dump(c.store()) == before);
  // The tip itself: an empty plan.
  SwitchOutcome same = connect_block(c, c.tip());
  ASSERT_EQ(same.kind, SwitchOutcome::Kind::Planned);
  EXPECT_TRUE(same.plan->ops.empty());
  EXPECT_EQ(same.plan->issued, c.issued());

  ASSERT_TRUE(commit_plan(c, std::move(*out.plan)));
  Chain w = fresh();
  feed(w, std::span<const Block>(b.main).first(100));
  expect_same_state(c, w);
}

TEST(ChainSwitch, UnknownAndInvalidParentsAreRefused) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  Chain c = fresh();
  auto r = store_block(c, b.main[1], b.main[1].header.time);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockError::Kind::UnknownParent);
  feed(c, std::span<const Block>(b.main).first(5));

  // Evidence that breaks the list rules is refused before storing: no trace.
  Block malformed = b.main[5];
  malformed.evidence.push_back(consensus::Evidence{});
  auto m = store_block(c, malformed, malformed.header.time);
  ASSERT_FALSE(m);
  ASSERT_EQ(m.error().kind, BlockError::Kind::Rule);
  EXPECT_EQ(m.error().rule->kind, consensus::BlockRuleError::Kind::BadFinalityData);
  EXPECT_FALSE(c.index_entry(malformed.id()));
  EXPECT_EQ(c.tip(), b.main[4].id());

  // A block whose body breaks a rule at connect time is marked invalid with its descendants.
  Block bad = b.main[5];
  bad.header.stake_root[0] ^= 1;
  testing::regtest_params();
  ASSERT_TRUE(consensus::pow::grind_nonce(bad.header, testing::regtest_params()));
  auto s = store_block(c, bad, bad.header.time);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, BlockError::Kind::Rule);
  ASSERT_TRUE(c.index_entry(bad.id()));
  EXPECT_TRUE(c.index_entry(bad.id())->invalid);
  EXPECT_EQ(c.tip(), b.main[4].id());
  auto again = store_block(c, bad, bad.header.time);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, BlockError::Kind::KnownInvalid);
  // The good block still connects.
  feed(c, std::span<const Block>(b.main).subspan(5, 2));
  EXPECT_EQ(c.tip(), b.main[6].id());
}

TEST(ChainSwitch, TheRecordedFinalEpochHoldsAcrossReopening) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  testing::TempDir dir;
  {
    auto c = Chain::open_at(dir / "chain", testing::regtest_params(), block_acceptance());
    ASSERT_TRUE(c);
    feed(*c, std::span<const Block>(b.main).first(100));
    ASSERT_LT(*final_height(*c), 70u);
    // Final through epoch 15 (height 75): the deep branch forks at 70.
    Bytes v;
    common::codec::write_u64(v, 15);
    ASSERT_TRUE(c->store().write({BatchOp::put(cf::kMeta, meta::key(meta::kFfgFinal), v)}));
  }
  auto c = Chain::open_at(dir / "chain", testing::regtest_params(), block_acceptance());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->recorded_final_epoch(), 15u);
  feed(*c, b.deep);
  EXPECT_EQ(c->tip(), b.main[99].id());
}

// Forwards to a store and refuses the writes it is told to.
class FlakyDb final : public ChainDb {
 public:
  explicit FlakyDb(std::unique_ptr<ChainDb> inner) : inner_(std::move(inner)) {}
  StoreResult<std::optional<Bytes>> get(uint8_t f, ByteView k) override {
    if (refuse_get_of == f &&
        (!refuse_key || std::equal(k.begin(), k.end(), refuse_key->begin(), refuse_key->end())))
      return fail(StoreError::database("read error"));
    return inner_->get(f, k);
  }
  StoreResult<void> write(std::vector<BatchOp> ops) override {
    ++writes;
    if (refuse_after && writes > *refuse_after) return fail(StoreError::database("disk full"));
    return inner_->write(std::move(ops));
  }
  StoreResult<KeyValues> scan(uint8_t f) override {
    if (refuse_scan_of == f) return fail(StoreError::database("read error"));
    return inner_->scan(f);
  }
  BlockReader block_reader() override { return inner_->block_reader(); }

  uint64_t writes = 0;
  std::optional<uint64_t> refuse_after;
  std::optional<uint8_t> refuse_scan_of;
  std::optional<uint8_t> refuse_get_of;
  std::optional<Bytes> refuse_key;  // any key of the family when absent

 private:
  std::unique_ptr<ChainDb> inner_;
};

// The store in `folder` opened again behind a FlakyDb, which `db` then points at.
std::optional<Chain> reopen_flaky(const std::filesystem::path& folder, FlakyDb*& db) {
  auto rocks = RocksStore::open(folder);
  if (!rocks) return std::nullopt;
  auto flaky = std::make_unique<FlakyDb>(std::make_unique<RocksStore>(std::move(*rocks)));
  db = flaky.get();
  auto c = Chain::load_from_store(std::move(flaky), testing::regtest_params());
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The chain after the first `n` main blocks, reopened over a FlakyDb.
std::optional<Chain> flaky_after(const std::filesystem::path& folder, std::size_t n, FlakyDb*& db) {
  {
    auto c = Chain::open_at(folder, testing::regtest_params(), block_acceptance());
    if (!c) return std::nullopt;
    feed(*c, std::span<const Block>(branches().main).first(n));
  }
  return reopen_flaky(folder, db);
}

// When the fund totals underflow, the switch's batch is written and the
// totals are recounted in a second batch; if the count or its batch fails,
// memory still follows the store: the new tip is taken and the error is
// reported. Totals that could not be counted are unknown, and the next
// switch counts them rather than build on them.
TEST(ChainSwitch, MemoryFollowsTheStoreWhenTheRecountFails) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  struct Case {
    const char* name;
    bool refuse_scan;  // else the recount's batch is refused
    std::string error;
    bool known_after;
  };
  const Case cases[] = {{"the recount's batch", false, "storage error: disk full", true},
                        {"the count", true, "storage error: read error", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    BlockId tip{};
    {
      auto c = Chain::open_at(dir / "chain", testing::regtest_params(), block_acceptance());
      ASSERT_TRUE(c);
      feed(*c, b.main);
      feed(*c, std::span<const Block>(b.shallow).first(3));  // not above the main tip
      ASSERT_EQ(c->tip(), b.main.back().id());
      tip = c->tip();
      // Totals too small for the coins the switch takes away.
      ASSERT_TRUE(c->store().write(
          {BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), FundTotals{}.encoded(tip))}));
    }
    FlakyDb* db = nullptr;
    auto c = reopen_flaky(dir / "chain", db);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->fund_totals(), FundTotals{});
    // The block and the switch it causes are one batch; the recount's is refused.
    if (k.refuse_scan)
      db->refuse_scan_of = cf::kUtxo;
    else
      db->refuse_after = db->writes + 1;
    auto r = store_block(*c, b.shallow[3], b.shallow[3].header.time);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.error);
    ASSERT_TRUE(c->tip() == b.shallow[3].id());
    EXPECT_EQ(c->fund_totals_known(), k.known_after);
    Chain w = fresh();
    feed(w, cat(b.main, 259, b.shallow));
    EXPECT_TRUE(c->active() == w.active());
    EXPECT_EQ(c->issued(), w.issued());
    if (k.known_after) {
      EXPECT_EQ(c->fund_totals(), w.fund_totals());
    }

    // The next switch starts from counted totals and records them.
    db->refuse_scan_of.reset();
    db->refuse_after.reset();
    feed(*c, b.more);
    feed(w, std::span<const Block>(b.main).subspan(259));
    feed(w, b.more);
    ASSERT_TRUE(c->tip() == b.more.back().id());
    ASSERT_TRUE(c->tip() == w.tip());
    EXPECT_TRUE(c->fund_totals_known());
    EXPECT_EQ(c->fund_totals(), w.fund_totals());
    auto record = c->store().get(cf::kMeta, meta::key(meta::kFundTotals));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(**record, w.fund_totals().encoded(w.tip()));
  }
}

// A block arriving on the tip goes to disk with the tip change it makes in
// one batch. When that batch is refused, neither the block nor the new tip
// is kept, in the store or in memory, and the block is taken later as if
// it had never come.
TEST(ChainSwitch, ABlockOnTheTipIsOneBatch) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  testing::TempDir dir;
  FlakyDb* db = nullptr;
  auto c = flaky_after(dir / "chain", 100, db);
  ASSERT_TRUE(c);
  for (std::size_t i = 100; i < 110; ++i) {
    const uint64_t before = db->writes;
    auto r = store_block(*c, b.main[i], b.main[i].header.time);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, StoreOutcome::Kind::Switched);
    EXPECT_EQ(db->writes, before + 1) << "height " << i + 1;
  }

  const BlockId tip = c->tip();
  const Block& next = b.main[110];
  db->refuse_after = db->writes;
  auto r = store_block(*c, next, next.header.time);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "storage error: disk full");
  EXPECT_EQ(c->tip(), tip);
  EXPECT_FALSE(c->knows_block(next.id()));
  auto body = c->store().get(cf::kBlocks, next.id());
  ASSERT_TRUE(body);
  EXPECT_FALSE(*body);

  db->refuse_after.reset();
  feed(*c, std::span<const Block>(b.main).subspan(110, 5));
  Chain w = fresh();
  feed(w, std::span<const Block>(b.main).first(115));
  EXPECT_TRUE(c->active() == w.active());
  EXPECT_TRUE(testing::dump(c->store()) == testing::dump(w.store()));
}

// A registry entry the store cannot read while a block's records are
// checked is a storage error: the block is not marked invalid and connects
// once the store reads again.
TEST(ChainSwitch, ARegistryReadFailureIsNoVerdictOnTheBlock) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  testing::TempDir dir;
  FlakyDb* db = nullptr;
  auto c = flaky_after(dir / "chain", 251, db);
  ASSERT_TRUE(c);
  const Block& delegating = b.main[251];  // height 252 carries a delegation record
  // The one service node, which the record check reads for the delegation.
  auto registry = c->store().scan(cf::kDelegation);
  ASSERT_TRUE(registry);
  for (const auto& [k, v] : *registry)
    if (!k.empty() && k[0] == deleg::kNodeKind) db->refuse_key = k;
  ASSERT_TRUE(db->refuse_key.has_value());
  db->refuse_get_of = cf::kDelegation;
  auto r = store_block(*c, delegating, delegating.header.time);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockError::Kind::Storage) << r.error().text();
  ASSERT_TRUE(c->index_entry(delegating.id()));
  EXPECT_FALSE(c->index_entry(delegating.id())->invalid);
  EXPECT_TRUE(c->tip() == b.main[250].id());
  db->refuse_get_of.reset();
  ASSERT_TRUE(activate_best_known(*c));
  EXPECT_TRUE(c->tip() == delegating.id());
}

TEST(ChainSwitch, ReopeningKeepsTheTipAndConnectsOn) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  testing::TempDir dir;
  {
    auto c = Chain::open_at(dir / "chain", testing::regtest_params(), block_acceptance());
    ASSERT_TRUE(c);
    feed(*c, std::span<const Block>(b.main).first(200));
  }
  auto c = Chain::open_at(dir / "chain", testing::regtest_params(), block_acceptance());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->tip(), b.main[199].id());
  feed(*c, std::span<const Block>(b.main).subspan(200));
  Chain w = fresh();
  feed(w, b.main);
  expect_same_state(*c, w);
}

}  // namespace
}  // namespace tallwick::node::chain

namespace tallwick::node::chain {
namespace {

std::vector<OutPoint> outputs_of(const Block& b) {
  std::vector<OutPoint> out;
  for (const auto& t : b.transactions) {
    const consensus::Txid id = consensus::tx::txid(t);
    for (uint32_t k = 0; k < t.outputs.size(); ++k) out.push_back(OutPoint{id, k});
  }
  return out;
}

// Block 151's votes cancel block 150, which spent the miner's coins into a
// stake and its change: the chain must take that body back as the wallet does.
TEST(ChainSwitch, ACancellingBlockTakesItsParentsBodyBack) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const Block& parent = b.main[149];
  const Block& cancelling = b.main[150];
  ASSERT_GT(parent.transactions.size(), 1u);
  Chain c = fresh();
  feed(c, std::span<const Block>(b.main).first(149));
  const uint64_t issued_before = c.issued(), reserve_before = c.reserve();
  std::vector<std::pair<OutPoint, CoinEntry>> spent;
  for (std::size_t i = 1; i < parent.transactions.size(); ++i)
    for (const auto& in : parent.transactions[i].inputs) {
      auto coin = c.coin(in.prev);
      ASSERT_TRUE(coin && *coin);
      spent.emplace_back(in.prev, **coin);
    }
  feed(c, std::span<const Block>(b.main).subspan(149, 1));
  for (const auto& [op, coin] : spent) EXPECT_FALSE(*c.coin(op));
  for (const OutPoint& op : outputs_of(parent)) EXPECT_TRUE(*c.coin(op));

  auto r = store_block(c, cancelling, cancelling.header.time);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->kind, StoreOutcome::Kind::Switched);
  // The parent stays on the chain but its transactions stop taking effect.
  ASSERT_EQ(r->change->disconnected.size(), 1u);
  EXPECT_EQ(r->change->disconnected[0].id(), parent.id());
  ASSERT_EQ(r->change->connected.size(), 1u);
  EXPECT_EQ(c.tip(), cancelling.id());
  for (const auto& [op, coin] : spent) {
    auto now = c.coin(op);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(**now, coin);
  }
  for (const OutPoint& op : outputs_of(parent)) EXPECT_FALSE(*c.coin(op));
  // What the parent minted is back in the reserve; the cancelling block adds its own.
  const consensus::BlockId cancelling_id = cancelling.id();
  const auto undo_v = c.store().get(cf::kUndo, Bytes(cancelling_id.begin(), cancelling_id.end()));
  ASSERT_TRUE(undo_v && *undo_v);
  const auto undo = BlockUndo::decode(**undo_v);
  ASSERT_TRUE(undo);
  EXPECT_TRUE(undo->cancels_parent);
  EXPECT_EQ(c.issued(), issued_before + undo->minted);
  EXPECT_EQ(c.issued() + c.reserve(), issued_before + reserve_before +
                                          consensus::subsidy::block_subsidy(150, c.params()) +
                                          consensus::subsidy::block_subsidy(151, c.params()));
}

// A spend of a coin the cancelled parent made is refused, by the store and
// by the consensus chain alike; on the parent it is taken.
TEST(ChainSwitch, ASpendOfACancelledParentsCoinIsRefused) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const Block& parent = b.main[149];
  const auto& stake_tx = parent.transactions.at(1);
  const OutPoint change{consensus::tx::txid(stake_tx), 1};
  const consensus::Coin coin{stake_tx.outputs.at(1), 150, false};
  testing::Wallet wallet;
  wallet.add(consensus::testing::test_key(1));
  consensus::Transaction pay;
  pay.outputs.push_back(consensus::testing::pay_output(
      coin.output.amount - testing::kFee, testing::lock_of(consensus::testing::test_key(2).pub)));
  pay = wallet.sign(pay, {{change, coin}});

  testing::ct::Chain on_parent(testing::regtest_params());
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(on_parent.store_and_connect(b.main[i]));
  consensus::chain_testing::BlockPlan plan;
  plan.transactions = {pay};
  plan.time_step = on_parent.params().vote_wait_cap_secs;
  EXPECT_TRUE(on_parent.check_block(on_parent.make_block(plan)));

  testing::ct::Chain cancelled(testing::regtest_params());
  for (std::size_t i = 0; i < 151; ++i) ASSERT_TRUE(cancelled.store_and_connect(b.main[i]));
  const Block spend = cancelled.make_block(plan);
  auto refused = cancelled.check_block(spend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, consensus::BlockRuleError::Kind::Tx);

  Chain c = fresh();
  feed(c, std::span<const Block>(b.main).first(151));
  auto r = store_block(c, spend, spend.header.time);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().source(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().source()->kind, consensus::BlockRuleError::Kind::Tx);
  EXPECT_EQ(r.error().source()->source.kind, consensus::TxRuleError::Kind::MissingInput);
  EXPECT_EQ(c.tip(), b.main[150].id());
}

// Disconnecting the cancelling block gives the parent's body back its
// effect; connecting it again takes it back: each time the store equals one
// that connected only the winning branch.
TEST(ChainSwitch, ReorganisingAroundACancellingBlockLeavesTheWinnerAlone) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const std::span<const Block> main(b.main);
  Chain c = fresh();
  feed(c, main.first(152));
  feed(c, b.kept);
  ASSERT_EQ(c.tip(), b.kept.back().id());
  {
    Chain w = fresh();
    feed(w, cat(b.main, 150, b.kept));
    expect_same_state(c, w);
  }
  feed(c, main.subspan(152, 4));
  ASSERT_EQ(c.tip(), b.main[155].id());
  {
    Chain w = fresh();
    feed(w, main.first(156));
    expect_same_state(c, w);
  }
}

// Rolling the cancelling block back restores its parent's body; when a coin
// the parent spends is missing, the switch fails and nothing is written.
TEST(ChainSwitch, RollingBackACancellingBlockRestoresItsParent) {
  const Branches& b = branches();
  ASSERT_TRUE(b.failures.empty()) << b.failures[0];
  const std::span<const Block> main(b.main);
  const Block& parent = b.main[149];
  Chain c = fresh();
  feed(c, main.first(151));
  SwitchOutcome out = connect_block(c, parent.id());
  ASSERT_EQ(out.kind, SwitchOutcome::Kind::Planned) << out.error->text();
  ASSERT_EQ(out.plan->applied.size(), 1u);
  EXPECT_EQ(out.plan->applied[0].id(), parent.id());
  ASSERT_EQ(out.plan->unapplied.size(), 1u);
  EXPECT_EQ(out.plan->unapplied[0].id(), b.main[150].id());
  ASSERT_TRUE(commit_plan(c, std::move(*out.plan)));
  {
    Chain w = fresh();
    feed(w, main.first(150));
    expect_same_state(c, w);
  }

  Chain broken = fresh();
  feed(broken, main.first(151));
  const OutPoint spent = parent.transactions.at(1).inputs.at(0).prev;
  ASSERT_TRUE(broken.store().write({BatchOp::del(cf::kUtxo, outpoint_key(spent))}));
  const auto before = testing::dump(broken.store());
  SwitchOutcome failed = connect_block(broken, parent.id());
  ASSERT_EQ(failed.kind, SwitchOutcome::Kind::Failed);
  EXPECT_EQ(failed.error->kind, BlockError::Kind::Corrupt);
  EXPECT_NE(failed.error->text().find("restoring a cancelled block: "), std::string::npos)
      << failed.error->text();
  EXPECT_TRUE(testing::dump(broken.store()) == before);
}

}  // namespace
}  // namespace tallwick::node::chain
