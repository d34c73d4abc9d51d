// Stakes, stake summaries and the stake pages light clients download: a
// reader holding only a stake root must be able to check every page it is
// served, and the store answers only for the periods it still keeps.
#include "components/node/store/stake_pages.h"

#include <gtest/gtest.h>

#include <deque>

#include "components/common/testing/codec.h"
#include "components/consensus/stake/stake_root.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node::chain {
namespace {

namespace sr = consensus::stake_root;
using consensus::Block;
using consensus::StakeEntry;

constexpr uint64_t kTip = testing::kMainTip;
using testing::chain_through;
using testing::main_blocks;

Key33 key33(uint32_t n) {
  Key33 k{};
  k[0] = 2;
  // Big-endian, so that key order is number order.
  for (int i = 0; i < 4; ++i) k[1 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return k;
}

StakeEntry stake(uint32_t n, uint32_t index = 0) {
  StakeEntry e;
  e.outpoint.txid[0] = static_cast<uint8_t>(n);
  e.outpoint.txid[1] = static_cast<uint8_t>(n >> 8);
  e.outpoint.index = index;
  e.amount = 1'000 + n;
  e.voting_key = key33(n);
  e.vote_key = e.voting_key;
  e.created_height = n;
  return e;
}

std::vector<StakeEntry> stakes(uint32_t n) {
  std::vector<StakeEntry> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(stake(i + 1));
  return out;
}

consensus::DelegationState tombstones(uint32_t n) {
  consensus::DelegationState s;
  for (uint32_t i = 0; i < n; ++i) s.tombstones.set(key33(i), i);
  return s;
}

std::vector<StakePage> pages_of(const std::vector<StakeEntry>& voting,
                                const consensus::DelegationState& reg) {
  const consensus::FfgState ffg;
  const auto [root, count] =
      consensus::delegation::registry_root(consensus::delegation::registry_summary(reg));
  const auto summary =
      sr::summary_after_block(voting, {}, 0, consensus::RegistryPart{root, ffg.root(), 0, count});
  return build_stake_pages({voting, {}, reg, summary.value(), ffg});
}

// What a light client checks: page 0's header against the root, then every
// list, put together over the pages, against the header.
void expect_pages_prove(const std::vector<StakePage>& pages, const Hash32& root) {
  ASSERT_FALSE(pages.empty());
  ASSERT_TRUE(pages[0].header);
  const wire::ChainState& h = *pages[0].header;
  EXPECT_EQ(sr::stake_root(h.stake_root), root);
  std::vector<StakeEntry> voting, remaining;
  consensus::DelegationState reg;
  reg.min_self_stake = h.registry.min_self_stake;
  reg.node_count = h.registry.node_count;
  consensus::FfgState ffg;
  static_cast<consensus::FfgCheckpointState&>(ffg) = h.ffg_checkpoint;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const StakePage& p = pages[i];
    EXPECT_EQ(p.last, i + 1 == pages.size());
    EXPECT_EQ(p.header.has_value(), i == 0);
    voting.insert(voting.end(), p.voting.begin(), p.voting.end());
    remaining.insert(remaining.end(), p.remaining.begin(), p.remaining.end());
    for (const auto& n : p.registry.nodes) reg.nodes.set(n.key, n.entry);
    for (const auto& d : p.registry.pending) reg.pending.set(d.stake, d.delegation);
    for (const auto& t : p.registry.tombstones) reg.tombstones.set(t.key, t.sequence);
    for (const auto& v : p.ffg.validators) ffg.validators.push_back(v);
    for (const auto& s : p.ffg.stakes) ffg.stakes.set(s.outpoint, s);
    for (const auto& u : p.ffg.unbonding) ffg.unbonding.set(u.outpoint, u);
    for (const auto& v : p.ffg.proven) ffg.proven.set(v.key, v.count);
    for (const auto& k : p.ffg.banned) ffg.banned.insert(k);
  }
  std::vector<sr::SumItem> items;
  for (const StakeEntry& e : voting) items.push_back({sr::stake_leaf(e), e.amount});
  EXPECT_EQ(sr::stake_chunks(items), h.stake_chunks);
  EXPECT_EQ(sr::rest_list(remaining), h.rest);
  const auto registry_summary = consensus::delegation::registry_summary(reg);
  EXPECT_EQ(registry_summary, h.registry);
  const auto [registry_root, registry_count] = consensus::delegation::registry_root(registry_summary);
  EXPECT_EQ(consensus::ffg_state::full_component_roots(ffg), h.ffg_lists);
  const Hash32 ffg_root = consensus::ffg_state::state_root(h.ffg_checkpoint, h.ffg_lists);
  const auto again = sr::summary_after_block(
      voting, remaining, h.stake_root.active,
      consensus::RegistryPart{registry_root, ffg_root, h.stake_root.minted, registry_count});
  ASSERT_TRUE(again);
  EXPECT_EQ(sr::stake_root(*again), root);
}

TEST(StakePages, ItemsOfExactlyAMillionBytesFitOnePage) {
  // 360 bytes a stake, 37 a tombstone: 11 x 360 + 26,920 x 37 = 1,000,000.
  const auto one = pages_of(stakes(11), tombstones(26'920));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].last);
  EXPECT_EQ(one[0].registry.tombstones.size(), 26'920u);
  // 22 x 360 + 26,813 x 37 = 1,000,001: the last item opens page 1.
  const auto two = pages_of(stakes(22), tombstones(26'813));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].registry.tombstones.size(), 26'812u);
  ASSERT_EQ(two[1].registry.tombstones.size(), 1u);
  EXPECT_EQ(two[1].registry.tombstones[0].key, key33(26'812));
  EXPECT_TRUE(two[1].voting.empty());
  for (const auto& pages : {one, two}) {
    const auto summary = pages[0].header->stake_root;
    expect_pages_prove(pages, sr::stake_root(summary));
    for (const StakePage& p : pages) EXPECT_EQ(StakePage::decode(p.encoded()).value(), p);
  }
  // Built again, byte for byte the same.
  EXPECT_EQ(pages_of(stakes(22), tombstones(26'813)), two);
}

TEST(StakePages, AnEmptySnapshotIsOneLastPage) {
  const auto pages = pages_of({}, {});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].last);
  EXPECT_TRUE(pages[0].header);
}

TEST(StakePages, StoredValuesThatAreRefused) {
  const StakePage page = pages_of(stakes(2), tombstones(1))[0];
  const Bytes good = page.encoded();
  Bytes bad_header = good;
  // The header flag sits right after the five lists.
  Bytes lists;
  StakePage bare = page;
  bare.header.reset();
  lists = bare.encoded();
  bad_header[lists.size() - 1] = 2;
  Bytes long_list;
  common::codec::write_u8(long_list, 1);
  common::codec::write_u32(long_list, 4'630);
  Bytes trailing = good;
  trailing.push_back(0);
  const std::pair<Bytes, std::string> cases[] = {
      {bad_header, "invalid value: index flag"},
      {long_list, "length 4630 exceeds maximum 4629"},
      {trailing, "trailing bytes after value"},
      {Bytes(good.begin(), good.end() - 1), "unexpected end of input"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = StakePage::decode(bytes);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(StakePages, BothStakeListsShareOneBudget) {
  const StakePage page = pages_of(stakes(2), tombstones(1))[0];
  ASSERT_EQ(page.voting.size(), 2u);
  common::codec::testing::round_trip(page);
  Bytes over;
  common::codec::write_u8(over, 0);
  common::codec::write_len(over, page.voting.size());
  for (const auto& e : page.voting) common::codec::write(over, e);
  common::codec::write_u32(over, 4'628);
  auto r = StakePage::decode(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "length 4628 exceeds maximum 4627");
}

TEST(StakePages, SummariesDecodeWholeAndCanonical) {
  Bytes v;
  sr::empty_summary().encode(v);
  ASSERT_EQ(v.size(), 157u);
  EXPECT_EQ(decode_stake_summary(v).value(), sr::empty_summary());
  Bytes longer = v;
  longer.push_back(0);
  Bytes flag = v;
  flag[44] = 2;
  const std::pair<Bytes, std::string> cases[] = {
      {longer, "trailing bytes after value"},
      {flag, "invalid value: active must be 0 or 1"},
      {Bytes(v.begin(), v.end() - 1), "unexpected end of input"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = decode_stake_summary(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(StakePages, TheKeptWindow) {
  const auto& p = testing::regtest_params();
  const auto& main = consensus::Params::for_network(consensus::Network::Mainnet);
  EXPECT_EQ(kept_pages_depth(p), 10u);
  EXPECT_EQ(kept_pages_depth(main), 1'151u);
  const std::pair<uint64_t, std::vector<uint64_t>> windows[] = {
      {0, {0}}, {9, {0}}, {10, {0, 10}}, {19, {0, 10}}, {25, {10, 20}}, {262, {250, 260}}};
  for (const auto& [t, want] : windows) EXPECT_EQ(kept_page_heights(t, p), want) << t;
  EXPECT_EQ(kept_page_heights(1'440, main),
            (std::vector<uint64_t>{288, 432, 576, 720, 864, 1008, 1152, 1296, 1440}));
  const std::pair<uint64_t, std::optional<uint64_t>> pruned[] = {
      {20, std::nullopt}, {29, std::nullopt}, {30, 10}, {120, 100}, {262, 240}};
  for (const auto& [h, want] : pruned) EXPECT_EQ(pruned_page_height(h, p), want) << h;
  EXPECT_EQ(pruned_page_height(1'440, main), 144u);
  EXPECT_EQ(pruned_page_height(1'584, main), 288u);
}

TEST(StakeSummaries, SummaryOfAHeightsPeriod) {
  ASSERT_EQ(main_blocks().size(), kTip);
  Chain c = chain_through(kTip);
  const auto empty = sr::empty_summary();
  const std::pair<uint64_t, uint64_t> periods[] = {{0, 0},     {9, 0},     {10, 10},
                                                   {125, 120}, {260, 260}, {kTip, 260}};
  for (const auto& [h, start] : periods) {
    auto s = c.stake_summary_at(h);
    ASSERT_TRUE(s && *s) << h;
    if (start == 0) {
      EXPECT_EQ(**s, empty);
    } else {
      // The block that starts the period carries the summary's root.
      EXPECT_EQ(sr::stake_root(**s), c.index_entry(c.active()[start])->header.stake_root) << h;
      EXPECT_EQ(c.period_stake_summary(c.active()[h], h).value(), **s);
    }
  }
  auto above = c.stake_summary_at(kTip + 1);
  ASSERT_TRUE(above);
  EXPECT_FALSE(*above);
  // The summaries hold the stakes as they grow.
  EXPECT_EQ(c.stake_summary_at(100).value()->count, 0u);
  EXPECT_EQ(c.stake_summary_at(120).value()->count, 3u);

  // A summary not stored yet comes from the overlay.
  const std::map<BlockId, sr::StakeRoot> overlay = {{c.active()[120], empty}};
  EXPECT_EQ(c.period_stake_summary(c.active()[125], 125, &overlay).value(), empty);
  BlockId unknown{};
  unknown[0] = 1;
  auto gap = c.period_stake_summary(unknown, 125);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text(), "chain data is corrupt: block index has a gap");

  // A missing record is corrupt data; so is one byte too many.
  const BlockId start = c.active()[250];
  ASSERT_TRUE(c.store().write({BatchOp::del(cf::kMeta, meta::key(meta::kStakeRootPrefix, start))}));
  for (auto r : {c.stake_summary_at(255), c.stake_summary_at(250)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "chain data is corrupt: voter period has no stake root");
  }
  Bytes v;
  empty.encode(v);
  v.push_back(0);
  ASSERT_TRUE(c.store().write({BatchOp::put(cf::kMeta, meta::key(meta::kStakeRootPrefix, start), v)}));
  auto trailing = c.period_stake_summary(c.active()[251], 251);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "chain data is corrupt: trailing bytes after value");
}

TEST(StakeSummaries, ServedPagesProveTheStakeRoot) {
  Chain c = chain_through(kTip);
  for (uint64_t h : {250u, 260u}) {
    const auto summary = c.stake_summary_at(h).value().value();
    const Hash32 root = sr::stake_root(summary);
    std::vector<StakePage> pages;
    for (uint32_t i = 0;; ++i) {
      auto p = c.stake_page(root, i).value();
      if (!p) break;
      pages.push_back(std::move(*p));
    }
    expect_pages_prove(pages, root);
    EXPECT_EQ(pages.front().voting.size(), summary.count);
    EXPECT_EQ(c.stake_chain_state(root).value(), pages.front().header);
  }
  // The chain after 260 has the registered node and its delegation.
  const auto at260 = c.stake_page(sr::stake_root(*c.stake_summary_at(260).value()), 0).value();
  EXPECT_FALSE(at260->registry.nodes.empty());
  EXPECT_FALSE(at260->ffg.validators.empty() && at260->ffg.stakes.empty());
}

TEST(StakeSummaries, OnlyTheKeptPeriodsAreServed) {
  Chain c = chain_through(kTip);
  const Hash32 empty_root = sr::stake_root(sr::empty_summary());
  // The empty chain's page 0 is answered on any chain; there is no page 1.
  auto empty = c.stake_page(empty_root, 0).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->last && empty->header && empty->voting.empty());
  EXPECT_EQ(empty->header->registry.min_self_stake, consensus::delegation::min_self_stake());
  EXPECT_FALSE(c.stake_page(empty_root, 1).value());
  // Older than the window: its summary is still in "meta", its pages are not served.
  const Hash32 old_root = sr::stake_root(*c.stake_summary_at(240).value());
  EXPECT_FALSE(c.stake_page(old_root, 0).value());
  EXPECT_FALSE(c.stake_chain_state(old_root).value());
  Hash32 unknown{};
  unknown[0] = 7;
  EXPECT_FALSE(c.stake_page(unknown, 0).value());
  // A period start without its summary is passed over for the next one.
  const Hash32 root260 = sr::stake_root(*c.stake_summary_at(260).value());
  ASSERT_TRUE(c.store().write({BatchOp::del(cf::kMeta, meta::key(meta::kStakeRootPrefix, c.active()[250]))}));
  EXPECT_TRUE(c.stake_page(root260, 0).value());
  // A page that does not decode is corrupt data.
  ASSERT_TRUE(c.store().write(
      {BatchOp::put(cf::kServe, serve::page_key(serve::kStakePage, c.active()[260], 0), Bytes{1, 0})}));
  auto bad = c.stake_page(root260, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "chain data is corrupt: unexpected end of input");
}

// Heights whose blocks have stake pages in the store.
std::vector<uint64_t> heights_with_pages(Chain& c) {
  std::vector<uint64_t> out;
  for (uint64_t h = 0; h <= c.tip_height(); ++h)
    if (c.store().get(cf::kServe, serve::page_key(serve::kStakePage, c.active()[h], 0)).value())
      out.push_back(h);
  return out;
}

TEST(StakeSummaries, PruningKeepsTheWindowAndARollBackBuildsPagesAgain) {
  Chain c = chain_through(kTip);
  EXPECT_EQ(heights_with_pages(c), (std::vector<uint64_t>{250, 260}));
  // Transaction pages stay; the pruned counts say there are no stake pages.
  const auto counts = ServeCounts::decode(
      c.store().get(cf::kServe, serve::key(serve::kCounts, c.active()[120])).value().value());
  EXPECT_EQ(counts.value(), (ServeCounts{1, 0}));

  // Back to 235: the pages of 220 and 230 come back as they were built.
  SwitchOutcome out = connect_block(c, c.active()[235]);
  ASSERT_EQ(out.kind, SwitchOutcome::Kind::Planned);
  ASSERT_TRUE(commit_plan(c, std::move(*out.plan)));
  Chain w = chain_through(235);
  EXPECT_EQ(heights_with_pages(c), (std::vector<uint64_t>{220, 230}));
  EXPECT_TRUE(testing::dump(c.store())[cf::kServe] == testing::dump(w.store())[cf::kServe]);
  const Hash32 root = sr::stake_root(*c.stake_summary_at(220).value());
  EXPECT_EQ(c.stake_page(root, 0).value(), w.stake_page(root, 0).value());
}

// A chain through the main branch whose parameters carry a release
// checkpoint at `height`, naming the block `id`.
Chain chain_with_checkpoint(uint64_t height, const BlockId& id) {
  static std::deque<consensus::Params> kept;
  consensus::Params& p = kept.emplace_back(testing::regtest_params());
  static const sr::StakeRoot none = sr::empty_summary();
  p.assumed_checkpoint = consensus::AssumedCheckpoint{height, id, &none, 0};
  Chain c = testing::memory_chain(p);
  for (const Block& b : main_blocks()) {
    auto r = store_block(c, b, b.header.time);
    if (!r) ADD_FAILURE() << r.error().text();
  }
  return c;
}

// A light client starting from the release's checkpoint downloads the stakes
// of its period start and of the one before: the store keeps and serves
// those pages past the window, and only on the checkpoint's branch.
TEST(StakeSummaries, TheCheckpointsPeriodPagesOutliveTheWindow) {
  const uint64_t cp = 200;
  const BlockId id = main_blocks()[cp - 1].id();
  Chain c = chain_with_checkpoint(cp, id);
  EXPECT_EQ(heights_with_pages(c), (std::vector<uint64_t>{190, 200, 250, 260}));
  for (uint64_t h : {190u, 200u}) {
    const Hash32 root = sr::stake_root(*c.stake_summary_at(h).value());
    auto page = c.stake_page(root, 0).value();
    ASSERT_TRUE(page) << h;
    EXPECT_TRUE(c.stake_chain_state(root).value()) << h;
  }
  EXPECT_FALSE(c.stake_page(sr::stake_root(*c.stake_summary_at(240).value()), 0).value());

  // A checkpoint naming another block keeps and serves nothing extra.
  Chain other = chain_with_checkpoint(cp, Hash32{9});
  EXPECT_EQ(heights_with_pages(other), (std::vector<uint64_t>{250, 260}));
  EXPECT_FALSE(other.stake_page(sr::stake_root(*other.stake_summary_at(cp).value()), 0).value());

  // Rolled back to 235 and forward again, the checkpoint's pages are the same bytes.
  const auto before = testing::dump(c.store())[cf::kServe];
  SwitchOutcome back = connect_block(c, c.active()[235]);
  ASSERT_EQ(back.kind, SwitchOutcome::Kind::Planned);
  ASSERT_TRUE(commit_plan(c, std::move(*back.plan)));
  EXPECT_EQ(heights_with_pages(c), (std::vector<uint64_t>{190, 200, 220, 230}));
  SwitchOutcome forward = connect_block(c, main_blocks().back().id());
  ASSERT_EQ(forward.kind, SwitchOutcome::Kind::Planned);
  ASSERT_TRUE(commit_plan(c, std::move(*forward.plan)));
  EXPECT_TRUE(testing::dump(c.store())[cf::kServe] == before);
}

TEST(StakeSummaries, LoadingStakesFollowsTheKeyBytes) {
  Chain c = testing::memory_chain();
  // Index 256 is stored as 00 01 00 00 and so sorts before index 1.
  const StakeEntry one = stake(5, 1), big = stake(5, 256);
  std::vector<BatchOp> ops;
  for (const StakeEntry& e : {one, big}) {
    Bytes v;
    consensus::StakeSet::encode_stake(v, e);
    ops.push_back(BatchOp::put(cf::kStakes, outpoint_key(e.outpoint), v));
  }
  ASSERT_TRUE(c.store().write(std::move(ops)));
  EXPECT_EQ(c.load_stakes().value(), (std::vector<StakeEntry>{big, one}));
  Bytes v;
  consensus::StakeSet::encode_stake(v, one);
  v.push_back(0);
  ASSERT_TRUE(c.store().write({BatchOp::put(cf::kStakes, outpoint_key(one.outpoint), v)}));
  auto r = c.load_stakes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain data is corrupt: trailing bytes after value");
}

}  // namespace
}  // namespace tallwick::node::chain
