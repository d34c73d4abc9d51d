/*
 * Checks the light client's stake handling against a regtest chain grown in memory, from the page
 * builder alone up to a whole client. The builder tests turn a period state into the pages a node
 * would serve, feed them through `take`, and expect either the same state back or a named refusal.
 * The `StakePages` tests put those pages behind served nodes and let a `LightSource` fetch, follow
 * and judge blocks over them, counting requests and bans. Nearly all of them share one chain and
 * its cached states, so a test changes copies only. The last tests cover the cancellation verdict
 * and the checkpoint's age limit.
 */
#include <gtest/gtest.h>

#include <functional>

#include "components/light/headers_testing.h"
#include "components/light/period_chain_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"
#include "components/light/stake_pages_testing.h"
#include "components/light/stakes.h"

namespace tallwick::light {
namespace {

using testing::PeriodChain;
using testing::regtest;
using testing::ServedChain;
using testing::ServedFaults;
using testing::ServedStakeSet;
using testing::TempDir;
namespace sr = consensus::stake_root;

// Built on first use and kept until the process ends: the pointer is never deleted, so references
// into its blocks and summaries stay good in every test. The chain has to reach at least one
// period past kAt, because the first test derives that period too.
const PeriodChain& period_chain() {
  static const PeriodChain* c = [] {
    auto* made = new PeriodChain;
    made->grow_to(270);
    return made;
  }();
  return *c;
}

// The period start after the registered node, its delegation and the unstake.
constexpr uint64_t kAt = 260;

// Each height's state is made once. A std::map doesn't move its elements when others are added, so
// a caller may hold the returned reference while later calls ask for other heights.
const PeriodState& state_at(uint64_t h) {
  static std::map<uint64_t, PeriodState> states;
  auto it = states.find(h);
  if (it == states.end()) it = states.emplace(h, period_chain().state_at(h)).first;
  return it->second;
}

// The root comes from the block's header and not from the served state, so a state is measured
// against what the chain itself committed to.
Hash32 root_at(uint64_t h) { return period_chain().chain_const().at(h).block.header.stake_root; }

// Runs the builder in the order it needs: start, the pages as they stand in the vector, then
// finish. The first refusal ends the run and is returned. finish() uses up the builder, hence the
// move. `max` is a parameter so that a case can lower the limit instead of building millions of
// stakes.
Result<CheckedStakeSet, StakeSetError> take(const ServedStakeSet& s, const Hash32& root,
                                            std::size_t max = kMaxStakes) {
  auto b = StakeSetBuilder::start(s.state, root, max);
  if (!b) return fail(b.error());
  for (const auto& p : s.pages) TW_TRY(b->add_page(p));
  return std::move(*b).finish();
}

// The full round trip: state to pages, pages to checked set, checked set back to state. The
// assertions before it make sure the state has voters, nodes and pending entries and spans several
// pages; with an empty list, losing that list would go unnoticed.
TEST(StakeSet, ANodesPagesRebuildTheHeadersRootAndThePeriodStateDerivedFromThem) {
  ASSERT_EQ(period_chain().failures(), std::vector<std::string>{});
  const PeriodState& want = state_at(kAt);
  ASSERT_GE(want.voters.size(), 2u);
  ASSERT_FALSE(want.delegation.nodes.empty());
  ASSERT_FALSE(want.delegation.pending.empty());
  const ServedStakeSet served = testing::served_stake_set(want);
  ASSERT_GE(served.pages.size(), 3u);
  auto set = take(served, root_at(kAt));
  ASSERT_TRUE(set) << stake_set_error_text(set.error());

  // What the block at kAt mints is handed in from the expected state, since derive_from_pages
  // takes it as an argument and doesn't read it from the set.
  const PeriodState got = derive_from_pages(*set, kAt, want.carried, regtest());
  EXPECT_EQ(got.summary, want.summary);
  EXPECT_EQ(got.stakes, want.stakes);
  EXPECT_EQ(got.voters, want.voters);
  EXPECT_EQ(got.sit_out, want.sit_out);
  EXPECT_EQ(got.delegation, want.delegation);
  EXPECT_EQ(got.minted, want.minted);
  ASSERT_TRUE(got.ffg);
  EXPECT_EQ(got.ffg->root(), want.ffg->root());
  // The next period is derived from it to the root of its header.
  const Derivation next = period_chain().derive(kAt + regtest().stake_period, got);
  EXPECT_EQ(next.kind, Derivation::Kind::Derived) << next.text;
}

// Each kind of bad answer with the check that refuses it.
TEST(StakeSet, AStateOffItsRootIsRefusedWithItsReason) {
  // Never changed itself; each case below works on its own copy. The two assertions after it are
  // preconditions, as some cases call front() on the first page's voters and others need a
  // finality validator to move or drop.
  const ServedStakeSet good = testing::served_stake_set(state_at(kAt));
  ASSERT_FALSE(good.pages.front().first.empty());
  ASSERT_FALSE(state_at(kAt).ffg->validators.empty());
  const Hash32 root = root_at(kAt);
  struct Case {
    const char* name;
    std::function<void(ServedStakeSet&, Hash32&, std::size_t&)> change;
    StakeSetError error;
  };
  // Gives a reference into the set passed in, so a change made through it lands in the case's
  // copy. There is no page to return when no page has a rest stake, so it aborts; the set at
  // height 110 has two.
  auto rest_page = [](ServedStakeSet& s) -> wire::msg::StakePage& {
    for (auto& p : s.pages)
      if (!p.second.empty()) return p;
    std::abort();
  };
  // Each case breaks one thing and names the error expected for it. Where a change breaks more
  // than one rule, the expected error also fixes which check has to come first.
  const std::vector<Case> cases = {
      {"asked by another root", [](ServedStakeSet&, Hash32& r, std::size_t&) { r[0] ^= 1; },
       StakeSetError::RootMismatch},
      {"a summary that isn't the header's",
       [](ServedStakeSet& s, Hash32&, std::size_t&) { s.state.stake_root.minted += 1; },
       StakeSetError::RootMismatch},
      {"more stakes than can exist", [](ServedStakeSet&, Hash32&, std::size_t& m) { m = 1; },
       StakeSetError::TooManyStakes},
      {"finality lists too long to check",
       [](ServedStakeSet& s, Hash32&, std::size_t&) { s.state.ffg_lists.validators.total = 1'000'001; },
       StakeSetError::TooBig},
      {"a voter chunk that doesn't sum to the summary",
       [](ServedStakeSet& s, Hash32&, std::size_t&) { s.state.stake_chunks.at(0).amount += 1; },
       StakeSetError::RootMismatch},
      {"a voter's amount changed",
       [](ServedStakeSet& s, Hash32&, std::size_t&) { s.pages.front().first.front().amount += 1; },
       StakeSetError::RootMismatch},
      {"a voter twice",
       [](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Voters a, b become a, a, b. The second a doesn't come after the first, so it is refused
         // for its order, before the chunk's changed sum could be reported as a root mismatch.
         auto& f = s.pages.front().first;
         f.insert(f.begin() + 1, f.front());
       },
       StakeSetError::OutOfOrder},
      {"a finality item before the last voter",
       [](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Copies the first finality validator found onto the front page, which still carries
         // voters. The lists must come one after another, so an item of a later list is refused
         // while voters are outstanding.
         for (auto& p : s.pages)
           if (!p.ffg.validators.empty()) {
             s.pages.front().ffg.validators.push_back(p.ffg.validators.front());
             return;
           }
       },
       StakeSetError::OutOfOrder},
      // The next list starts before this one is whole.
      {"a finality validator left out",
       [](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Searches from the back to drop the list's very last validator. The ones that remain are
         // in order and match so far; only the start of the following list shows that one is
         // missing.
         for (auto it = s.pages.rbegin(); it != s.pages.rend(); ++it)
           if (!it->ffg.validators.empty()) {
             it->ffg.validators.pop_back();
             return;
           }
       },
       StakeSetError::OutOfOrder},
      // A download that looks complete but lacks its last item.
      {"the last item left out",
       [](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Tries the finality lists in reverse of the order they are sent, so what goes is the
         // final item of the whole download. Nothing follows it that could arrive out of order,
         // which leaves the shortfall for finish() to catch, and the error is RootMismatch. The
         // last branch relies on the final page holding a validator.
         auto& f = s.pages.back().ffg;
         if (!f.banned.empty())
           f.banned.pop_back();
         else if (!f.proven.empty())
           f.proven.pop_back();
         else if (!f.unbonding.empty())
           f.unbonding.pop_back();
         else if (!f.stakes.empty())
           f.stakes.pop_back();
         else
           f.validators.pop_back();
       },
       StakeSetError::RootMismatch},
      {"finality validators swapped",
       [](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Collects pointers over all pages because the first two validators may be on different
         // ones; no vector grows in between, so the pointers hold. With fewer than two the set
         // would stay good and the case would fail at the check that it was refused.
         std::vector<consensus::FfgValidator*> all;
         for (auto& p : s.pages)
           for (auto& v : p.ffg.validators) all.push_back(&v);
         if (all.size() >= 2) std::swap(*all[0], *all[1]);
       },
       StakeSetError::RootMismatch},
  };
  // Set, root and limit are fresh for each case, so one case's change can't cause the refusal of
  // the next.
  for (const Case& c : cases) {
    ServedStakeSet s = good;
    Hash32 r = root;
    std::size_t max = kMaxStakes;
    c.change(s, r, max);
    auto got = take(s, r, max);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << stake_set_error_text(got.error());
  }
  // At 110 the two new stakes are not yet mature: the rest list, no voters.
  const ServedStakeSet young = testing::served_stake_set(state_at(110));
  // The cases below count on exactly two rest stakes. The unchanged set is then taken once, which
  // shows that each later refusal comes from the change made and not from the set at this height.
  ASSERT_EQ(young.state.rest.total, 2u);
  ASSERT_TRUE(take(young, root_at(110)));
  const std::vector<Case> rest_cases = {
      {"one stake more than announced",
       [&](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Raising the index by 1000 makes the copy a different stake that sorts after the
         // original, so the order still holds and the count is what trips: three stakes arrive
         // where two were announced.
         auto& p = rest_page(s);
         p.second.push_back(p.second.back());
         p.second.back().outpoint.index += 1000;
       },
       StakeSetError::TooManyStakes},
      {"a rest stake twice",
       [&](ServedStakeSet& s, Hash32&, std::size_t&) {
         // Stakes a, b become a, a, b. That is also three against an announced two, but the second
         // a already breaks the order before a third item arrives, so the error is OutOfOrder and
         // not TooManyStakes.
         auto& p = rest_page(s);
         p.second.insert(p.second.begin(), p.second.front());
       },
       StakeSetError::OutOfOrder},
      {"a rest stake left out before the registry's lists",
       [&](ServedStakeSet& s, Hash32&, std::size_t&) {
         // One of the two announced rest stakes arrives, then an item of a later list: refused as
         // out of order, the same way as the missing finality validator above.
         for (auto it = s.pages.rbegin(); it != s.pages.rend(); ++it)
           if (!it->second.empty()) {
             it->second.pop_back();
             return;
           }
       },
       StakeSetError::OutOfOrder},
  };
  for (const Case& c : rest_cases) {
    ServedStakeSet s = young;
    Hash32 r = root_at(110);
    std::size_t max = kMaxStakes;
    c.change(s, r, max);
    auto got = take(s, r, max);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << stake_set_error_text(got.error());
  }
  // The text is only the end of a sentence; the client puts the node's address and "sent a stake
  // set" before it, as the dropped node's refusal further down shows.
  EXPECT_EQ(stake_set_error_text(StakeSetError::RootMismatch), "that doesn't rebuild its root");
}

// A chain whose every period carries stakes, served by nodes that also keep
// the stake states of its period starts.
struct StakePages : ::testing::Test {
  // Held by pointer so that a test can swap in an empty directory and open a second client that
  // inherits nothing from the first one's store.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  // The only time a client sees. It stands still unless `follow` moves it, so results don't depend
  // on how fast the test runs.
  SteadyTime clock = std::chrono::steady_clock::now();

  // The cast is allowed because the chain was created as a non-const object. It is still the one
  // all tests share: a change made through this reference would reach every test that runs later.
  PeriodChain& chain() { return const_cast<PeriodChain&>(period_chain()); }
  // Keyed by the stake root in the block's header, the same value a client asks by.
  std::map<Hash32, ServedStakeSet> sets(std::initializer_list<uint64_t> heights) {
    std::map<Hash32, ServedStakeSet> out;
    for (uint64_t h : heights) out.emplace(root_at(h), testing::served_stake_set(state_at(h)));
    return out;
  }
  // Every node serves the blocks and finality roots; stake states are served only for the heights
  // listed, so the default is a node that has none of them.
  std::unique_ptr<ServedChain> node(const consensus::Params& p, ServedFaults f = {},
                                    std::initializer_list<uint64_t> heights = {}) {
    auto n = std::make_unique<ServedChain>(p, chain().blocks(), f);
    n->serve_periods(p.stake_period, chain().finality_roots());
    n->serve_stake_sets(sets(heights));
    return n;
  }
  // Opens the store in the current `dir` and syncs the headers before returning. The time function
  // captures the fixture, so a client mustn't outlive it. Failures use EXPECT because googletest's
  // ASSERT macros need a function that returns void.
  std::unique_ptr<LightSource> client(const consensus::Params& p,
                                      const std::vector<wire::SocketAddr>& nodes) {
    auto s = HeaderStore::open(dir->db(), p);
    EXPECT_TRUE(s) << s.error().text();
    auto c = std::make_unique<LightSource>(std::move(*s), nodes, [this] { return clock; });
    auto r = c->sync_headers();
    EXPECT_TRUE(r) << r.error().text();
    return c;
  }
  // Steps until the active tip stays put for one round, at most eight times, and returns the tip.
  // UINT64_MAX can't equal a first height, so there are always two rounds unless a step fails:
  // tips of 250, 270, 270 would stop at the third. The clock moves 11 seconds after each round
  // that made progress.
  uint64_t follow(LightSource& c) {
    uint64_t last = UINT64_MAX;
    for (int i = 0; i < 8; ++i) {
      auto r = c.follow_step();
      EXPECT_TRUE(r) << r.error().text();
      if (!r) break;
      const uint64_t h = c.active_tip()->first;
      if (h == last) break;
      last = h;
      clock += std::chrono::seconds(11);
    }
    return c.active_tip()->first;
  }
};

TEST_F(StakePages, NoNodeOrNoStateGivesNoneAndOneMachineCountsOnce) {
  {
    // With no nodes at all the fetch still succeeds and holds an empty optional: having no answer
    // is not an error. The block closes this store before its directory is replaced.
    auto s = HeaderStore::open(dir->db(), regtest());
    ASSERT_TRUE(s);
    LightSource c(std::move(*s), {});
    auto got = c.fetch_stake_pages(root_at(kAt));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
  dir = std::make_unique<TempDir>();
  ServedFaults none;
  none.no_stake_state = true;
  auto a = node(regtest(), none), b = node(regtest(), none);
  auto c = client(regtest(), {a->addr(), b->addr()});
  auto got = c->fetch_stake_pages(root_at(kAt));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  // Both answered from 127.0.0.1: one machine, so the light client still checks stakes.
  EXPECT_EQ(a->requests(wire::msg::GetChainState::kKind) + b->requests(wire::msg::GetChainState::kKind), 2);
  EXPECT_FALSE(c->work_only());
  EXPECT_TRUE(c->banned_nodes().empty());
}

// Every fetch has to succeed, including one that starts at the bad node, since the good node then
// supplies the set. One bad node costs only its own place and must not turn the client to work
// only.
TEST_F(StakePages, ANodeWhosePageIsOffTheRootIsDroppedAndAnotherServes) {
  ServedFaults off;
  off.stake_page_off_root = true;
  auto bad = node(regtest(), off, {kAt});
  auto good = node(regtest(), {}, {kAt});
  auto c = client(regtest(), {bad->addr(), good->addr()});
  // The start is random: ask until the bad node has been asked once.
  for (int i = 0; i < 40 && c->banned_nodes().empty(); ++i) {
    auto got = c->fetch_stake_pages(root_at(kAt));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->header.stake_root, *period_chain().chain_const().at(kAt).summary);
  }
  EXPECT_EQ(c->banned_nodes(), std::vector<wire::SocketAddr>{bad->addr()});
  EXPECT_EQ(c->last_stake_refusal(),
            bad->addr().to_string() + " sent a stake set that doesn't rebuild its root");
  EXPECT_FALSE(c->work_only());
}

// Page numbers run to 5,075: a node still not done there is dropped.
TEST_F(StakePages, TheLastPageIsAtMost5075) {
  // Both sides of the limit: 5,076 pages with the last one marked are accepted, and the same pages
  // without the mark get the node dropped.
  for (const bool last_marked : {true, false}) {
    dir = std::make_unique<TempDir>();
    auto n = node(regtest(), {}, {kAt});
    auto served = sets({kAt});
    auto& pages = served.begin()->second.pages;
    // The real last page loses its mark, otherwise the client would stop there and never ask for
    // the filler pages.
    pages.back().flag = false;
    while (pages.size() < kStakePageLimit) {
      wire::msg::StakePage empty;
      empty.stake_root = root_at(kAt);
      // The size before the push is the next free number: after three real pages, numbered 0 to 2,
      // the first filler is page 3. The loop ends with page 5,075.
      empty.page = static_cast<uint32_t>(pages.size());
      pages.push_back(empty);
    }
    pages.back().flag = last_marked;
    n->serve_stake_sets(std::move(served));
    auto c = client(regtest(), {n->addr()});
    auto got = c->fetch_stake_pages(root_at(kAt));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->has_value(), last_marked);
    // The same count in both rounds: even when the last page isn't marked, the client doesn't ask
    // for page 5,076.
    EXPECT_EQ(n->requests(wire::msg::GetStakePage::kKind), static_cast<int>(kStakePageLimit));
    if (!last_marked) {
      EXPECT_EQ(c->last_stake_refusal(), n->addr().to_string() + " sent a stake set with too many pages");
      EXPECT_EQ(c->banned_nodes(), std::vector<wire::SocketAddr>{n->addr()});
    }
  }
}

TEST_F(StakePages, AStateTooBigToCheckTurnsTheClientToWorkOnly) {
  auto n = node(regtest(), {}, {kAt});
  auto served = sets({kAt});
  auto& banned = served.begin()->second.state.ffg_lists.banned;
  banned.total = 1'000'001;
  // Keeps the number of hashes in step with the raised total, rounding up so that a partly filled
  // last chunk has one too. The size is then the only thing wrong with the state.
  banned.chunk_hashes.resize((banned.total + consensus::kChunkItems - 1) / consensus::kChunkItems);
  n->serve_stake_sets(std::move(served));
  auto c = client(regtest(), {n->addr()});
  auto got = c->fetch_stake_pages(root_at(kAt));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  // A state too big to check isn't held against the node: the client gives up checking stakes and
  // bans no one. The chain state alone settles this, so not one page is requested.
  EXPECT_TRUE(c->work_only());
  EXPECT_TRUE(c->banned_nodes().empty());
  EXPECT_EQ(n->requests(wire::msg::GetStakePage::kKind), 0);
}

// Regtest with a checkpoint at a period start of the test chain.
const consensus::Params& with_checkpoint(uint64_t c) {
  // One set of parameters per height, kept until the process ends. The checkpoint holds a pointer
  // to the block's summary inside the shared chain, which is sound because that chain is never
  // deleted.
  static std::map<uint64_t, std::unique_ptr<consensus::Params>> made;
  auto& p = made[c];
  if (!p) {
    p = std::make_unique<consensus::Params>(regtest());
    const auto& at = period_chain().chain_const().at(c);
    p->assumed_checkpoint = consensus::AssumedCheckpoint{c, at.id, &*at.summary, 0};
  }
  return *p;
}

// The nodes serve the states of the checkpoint and of the two period starts before it. From there
// the client must derive each later period itself.
TEST_F(StakePages, AClientGivenACheckpointStartsThereAndDerivesOnToTheTip) {
  constexpr uint64_t C = 250;
  const consensus::Params& p = with_checkpoint(C);
  const uint64_t P = p.stake_period;
  auto a = node(p, {}, {C - 2 * P, C - P, C});
  auto b = node(p, {}, {C - 2 * P, C - P, C});
  auto c = client(p, {a->addr(), b->addr()});
  const uint64_t tip = chain().chain().height();
  EXPECT_EQ(follow(*c), tip);
  EXPECT_EQ(c->started_from().value(), std::optional<uint64_t>(C));
  EXPECT_FALSE(c->work_only());
  const auto& pc = chain().chain();
  // Walks the period starts after the checkpoint. Each must have a stored state whose summary
  // equals the chain's own, and no derivation record left beside it.
  for (uint64_t h = C + P; h <= tip; h += P) {
    auto st = *c->with_store([&](HeaderStore& s) { return s.period(pc.at(h).id); });
    ASSERT_TRUE(st) << h;
    EXPECT_EQ(st->summary, *pc.at(h).summary) << h;
    EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(pc.at(h).id); })) << h;
  }
  // Nothing below the checkpoint was derived from the chain's start.
  EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.period(pc.at(P).id); }));
  EXPECT_EQ(c->active_hash_at(tip).value(), std::optional<consensus::BlockId>(pc.at(tip).id));
}

// Without the checkpoint's stake states the client derives every period
// from the chain's start, as it does without a checkpoint.
TEST_F(StakePages, WithoutTheCheckpointsStatesTheClientDerivesFromTheStart) {
  // The node serves blocks but none of the checkpoint's stake states. Reaching the tip with no
  // starting height recorded shows the fallback, and lacking the states doesn't get the node
  // banned.
  constexpr uint64_t C = 250;
  const consensus::Params& p = with_checkpoint(C);
  auto a = node(p, {}, {});
  auto c = client(p, {a->addr()});
  EXPECT_EQ(follow(*c), chain().chain().height());
  EXPECT_EQ(c->started_from().value(), std::nullopt);
  EXPECT_TRUE(c->banned_nodes().empty());
}

// Below the checkpoint the client holds no stakes to check votes with: a
// cancellation is the nodes' word, checked against the child's header and
// recorded as such.
TEST_F(StakePages, BelowTheCheckpointACancellationIsTheNodesCheckedWord) {
  constexpr uint64_t C = 250;
  const consensus::Params& p = with_checkpoint(C);
  const uint64_t P = p.stake_period;
  auto a = node(p, {}, {C - 2 * P, C - P, C});
  auto b = node(p, {}, {C - 2 * P, C - P, C});
  auto c = client(p, {a->addr(), b->addr()});
  ASSERT_EQ(follow(*c), chain().chain().height());
  const auto& pc = chain().chain();
  // The block at kCancelling votes against its parent, so the cancelled block is one lower, and
  // the one before that is an ordinary block to compare with.
  const consensus::BlockId cancelled = pc.at(PeriodChain::kCancelling - 1).id;
  const consensus::BlockId before = pc.at(PeriodChain::kCancelling - 2).id;
  const consensus::BlockId checked = pc.at(C).id;
  for (const auto& id : {cancelled, before, checked}) ASSERT_TRUE(c->block(id).has_value());
  // Adds up both nodes, because the test doesn't fix which of them is asked first.
  auto tails = [&] {
    return a->requests(wire::msg::GetTail::kKind) + b->requests(wire::msg::GetTail::kKind);
  };

  // At the checkpoint the client's own vote check answers; no node is asked.
  const int asked = tails();
  EXPECT_EQ(c->block_votes(checked).value(), false);
  EXPECT_EQ(tails(), asked);
  // Votes for the parent: one answer, no poll, nothing recorded.
  EXPECT_EQ(c->block_votes(before).value(), false);
  EXPECT_EQ(tails(), asked + 1);
  EXPECT_TRUE(c->uncertain_cancellations().value().empty());
  // Three votes against: every node is asked and the verdict recorded.
  EXPECT_EQ(c->block_votes(cancelled).value(), true);
  // A running total: one request for the block before and three more for this one.
  EXPECT_EQ(tails(), asked + 4);
  using Rows = std::vector<std::pair<uint64_t, consensus::BlockId>>;
  EXPECT_EQ(c->uncertain_cancellations().value(), (Rows{{PeriodChain::kCancelling - 1, cancelled}}));
  // A node whose votes its header doesn't commit to is dropped, its answer not counted.
  ServedFaults off;
  // Only `b` turns bad here. The verdict must stay true in every round, as the answer of `a` is
  // enough, and the loop ends once `b` has been asked and banned.
  off.tail_off_block = true;
  b->set_faults(off);
  for (int i = 0; i < 40 && c->banned_nodes().empty(); ++i)
    EXPECT_EQ(c->block_votes(cancelled).value(), true);
  EXPECT_EQ(c->banned_nodes(), std::vector<wire::SocketAddr>{b->addr()});
  // With no node left that answers, the call says so and records nothing new.
  a->set_faults(off);
  auto none = c->block_votes(cancelled);
  ASSERT_FALSE(none);
  EXPECT_EQ(c->uncertain_cancellations().value(), (Rows{{PeriodChain::kCancelling - 1, cancelled}}));
}

// The first staker's finality key attests nothing for epoch 48 but did for
// 47, and its stake votes in the checkpoint block 250: whether that vote is
// rewarded rests on flags of the state before 250, which the epoch step at
// 250 drops and no node serves. The reading the next period's header
// confirms is the one kept, and the client follows to the tip.
TEST_F(StakePages, ThePeriodAfterTheCheckpointSettlesWhatTheCheckpointMints) {
  // Needs a chain of its own: one staker's finality key stays silent from 240 to 249, which would
  // change the states the other tests rely on.
  constexpr uint64_t C = 250;
  PeriodChain pc;
  pc.keep_silent(0, 240, 249);
  pc.grow_to(270);
  ASSERT_EQ(pc.failures(), std::vector<std::string>{});
  const auto& chain = pc.chain_const();
  const auto& before = chain.at(C - 1).state.ffg;
  const auto pos = before.validator_position(consensus::ffg_testing::bls_key(21).pub);
  ASSERT_TRUE(pos);
  using V = consensus::FfgValidator;
  // The mask keeps two flags, and equality with one of them means that ATTESTED_OLDER is set and
  // ATTESTED_PREVIOUS is clear.
  EXPECT_EQ(before.validators[*pos].flags & (V::ATTESTED_OLDER | V::ATTESTED_PREVIOUS), V::ATTESTED_OLDER);
  // Finds each voter's stake in the state before the checkpoint and compares its finality key; a
  // voter with no stake there gives null and is passed over. Without this vote in block 250 the
  // case under test wouldn't arise.
  const bool votes = std::any_of(
      chain.at(C).block.votes.begin(), chain.at(C).block.votes.end(), [&](const consensus::Vote& v) {
        const auto* e = consensus::vote::find_stake(chain.at(C - 1).state.stakes, v.voter);
        return e && e->finality_key == consensus::ffg_testing::bls_key(21).pub;
      });
  ASSERT_TRUE(votes);

  consensus::Params p = regtest();
  // The checkpoint points at a summary inside `pc`, so `pc` and `p` are declared before the node
  // and the client and outlive both.
  p.assumed_checkpoint = consensus::AssumedCheckpoint{C, chain.at(C).id, &*chain.at(C).summary, 0};
  const uint64_t P = p.stake_period;
  ServedChain n(p, pc.blocks());
  n.serve_periods(P, pc.finality_roots());
  std::map<Hash32, ServedStakeSet> served;
  for (uint64_t h : {C - 2 * P, C - P, C})
    served.emplace(chain.at(h).block.header.stake_root, testing::served_stake_set(pc.state_at(h)));
  n.serve_stake_sets(std::move(served));
  auto c = client(p, {n.addr()});
  EXPECT_EQ(follow(*c), chain.height());
  EXPECT_EQ(c->started_from().value(), std::optional<uint64_t>(C));
  // Includes the checkpoint itself, unlike the earlier walk. Its minted amount isn't in the pages,
  // so `carried` matching the chain's own value shows that the right reading was kept.
  for (uint64_t h : {C, C + P, C + 2 * P}) {
    EXPECT_FALSE(*c->with_store([&](HeaderStore& s) { return s.derivation(chain.at(h).id); })) << h;
    const auto st = *c->with_store([&](HeaderStore& s) { return s.period(chain.at(h).id); });
    ASSERT_TRUE(st) << h;
    EXPECT_EQ(st->summary, *chain.at(h).summary) << h;
    EXPECT_EQ(st->carried, pc.state_at(h).carried) << h;
  }
}

// Half is enough: 2 of 3 and 1 of 2 cancel, 1 of 3 doesn't. No answers at all is an error and not
// a verdict, since 0 of 0 would otherwise meet the rule of half.
TEST(CancellationVerdict, HalfTheClaimsOrMoreCancel) {
  struct Case {
    uint64_t answers, claims;
    bool cancelled;
  };
  for (const Case& k : std::vector<Case>{{3, 2, true}, {2, 1, true}, {3, 1, false}, {1, 0, false}})
    EXPECT_EQ(cancellation_verdict(k.answers, k.claims).value(), k.cancelled) << k.answers << " " << k.claims;
  EXPECT_EQ(cancellation_verdict(0, 0).error().text(),
            "no node could say whether a block was cancelled; trying again");
}

TEST(CheckpointOutdated, NinetyDaysAfterTheCheckpointHeaderOrTheRelease) {
  TempDir dir;
  // Never on regtest.
  {
    auto s = HeaderStore::open(dir.db(), regtest());
    ASSERT_TRUE(s);
    LightSource c(std::move(*s), {});
    EXPECT_FALSE(c.checkpoint_outdated(UINT64_MAX).value());
  }
  const auto& testnet = consensus::Params::for_network(consensus::Network::Testnet);
  TempDir dir2;
  auto s = HeaderStore::open(dir2.db(), testnet);
  ASSERT_TRUE(s) << s.error().text();
  LightSource c(std::move(*s), {});
  // 90 days of 86,400 seconds. Exactly that long after the release still passes and one second
  // more is outdated; a time of 0, before the release, must not wrap round into a huge age.
  constexpr uint64_t kDays90 = 7'776'000;
  EXPECT_FALSE(c.checkpoint_outdated(kReleaseTime + kDays90).value());
  EXPECT_TRUE(c.checkpoint_outdated(kReleaseTime + kDays90 + 1).value());
  EXPECT_FALSE(c.checkpoint_outdated(0).value());
}

}  // namespace
}  // namespace tallwick::light
