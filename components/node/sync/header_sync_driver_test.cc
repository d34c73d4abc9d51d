// The header sync driver over a link that records what it was told to do,
// with the regtest main branch as the peer's chain and a shorter copy of it
// as ours.
#include "components/node/sync/header_sync_driver.h"

#include <gtest/gtest.h>

#include "components/node/store/lock_order.h"
#include "components/node/switch/regtest_chain_testing.h"
#include "components/node/sync/block_download.h"

namespace tallwick::node {
namespace {

namespace ct = chain::testing;
using consensus::HeaderWithHash;
using consensus::HeaderWithProof;

constexpr uint64_t kNow = 4'000'000'000;

// The node's blocks in flight, as two connections of one node share them.
struct SharedNode {
  explicit SharedNode(uint64_t height) : chain(locks::kChain, ct::chain_through(height)) {}
  Guarded<chain::Chain> chain;
  BlockDownload download;
};

class FakeLink final : public SyncLink {
 public:
  explicit FakeLink(uint64_t height) : own_(std::make_unique<SharedNode>(height)), node_(*own_) {}
  FakeLink(SharedNode& node, uint64_t peer) : node_(node), peer_(peer) {}

  SyncState& sync_state() override { return state; }
  Guarded<chain::Chain>& chain() override { return node_.chain; }
  Instant mono_now() override { return mono; }
  uint64_t unix_now() override { return kNow; }
  bool client_peer() const override { return client; }
  bool send(const wire::Message& m) override {
    sent.push_back(m);
    return true;
  }
  void ban(std::string_view) override { ended = true; }
  void ban_for_bad_proof() override { banned = ended = true; }
  void end() override { ended = true; }
  bool allow_sync_restart() override {
    ++restart_checks;
    return restarts_left > 0 && restarts_left-- > 0;
  }
  void raise_presync_height(uint64_t h) override { presync_height = std::max(presync_height, h); }
  std::vector<BlockId> claim_blocks(const std::vector<BlockId>& ids) override {
    return node_.download.claim(peer_, ids, mono);
  }
  void park(bool on) override {
    if (on)
      node_.download.park(peer_);
    else
      node_.download.unpark(peer_);
  }
  PresyncSlot begin_presync() override {
    if (unproven_charged > unproven_limit) return PresyncSlot::Spent;
    if (group_full) return PresyncSlot::GroupFull;
    ++presyncs;
    return PresyncSlot::Taken;
  }
  bool end_presync(uint64_t unproven) override {
    --presyncs;
    unproven_charged += unproven;
    return unproven_charged <= unproven_limit;
  }

  SyncState state;
  Instant mono{};
  bool client = false;
  std::vector<wire::Message> sent;
  bool ended = false, banned = false;
  int restart_checks = 0;
  int restarts_left = 6;
  uint64_t presync_height = 0;
  bool group_full = false;
  int presyncs = 0;  // sessions begun and not ended
  uint64_t unproven_charged = 0;
  uint64_t unproven_limit = 1'000'000;

 private:
  std::unique_ptr<SharedNode> own_;
  SharedNode& node_;
  uint64_t peer_ = 1;
};

std::vector<HeaderWithProof> peer_entries(uint64_t from, uint64_t to) {
  std::vector<HeaderWithProof> out;
  for (uint64_t h = from; h <= to; ++h)
    out.push_back({ct::main_blocks()[h - 1].header, ct::main_blocks()[h - 1].proof});
  return out;
}

wire::msg::Headers headers_answer(uint32_t id, const std::vector<HeaderWithProof>& entries) {
  wire::msg::Headers m{id, {}};
  for (const auto& e : entries) m.headers.push_back({e.header, e.proof.hash()});
  return m;
}

// The last request sent, taken out of the pending slot as the loop does.
SyncRequest answered(FakeLink& l) {
  EXPECT_TRUE(l.state.pending);
  SyncRequest r = *l.state.pending;
  l.state.pending.reset();
  return r;
}

TEST(HeaderSyncDriver, RequestsAreNumberedFromOneAndOneIsPendingAtATime) {
  FakeLink l(100);
  start_header_sync(l);
  ASSERT_EQ(l.sent.size(), 1u);
  EXPECT_EQ(l.sent[0].get<wire::msg::GetHeaders>()->request_id, 1u);
  start_header_sync(l);
  EXPECT_EQ(l.sent.size(), 1u) << "a request is pending";
  l.state.pending.reset();
  start_header_sync(l);
  ASSERT_EQ(l.sent.size(), 2u);
  EXPECT_EQ(l.sent[1].get<wire::msg::GetHeaders>()->request_id, 2u);

  FakeLink client(100);
  client.client = true;
  start_header_sync(client);
  EXPECT_TRUE(client.sent.empty());
  FakeLink halted(100);
  halted.state.halted = true;
  start_header_sync(halted);
  EXPECT_TRUE(halted.sent.empty());
}

// Headers, then the same headers with proofs, then the blocks, then a new
// header request once the branch is ours.
TEST(HeaderSyncDriver, AnswersLeadFromHeadersToProofsToBlocks) {
  FakeLink l(100);
  start_header_sync(l);
  const auto entries = peer_entries(101, 160);
  handle_headers(l, headers_answer(answered(l).request_id, entries));
  ASSERT_EQ(l.sent.size(), 2u);
  const auto* proofs = l.sent[1].get<wire::msg::GetProvenHeaders>();
  ASSERT_TRUE(proofs);
  EXPECT_EQ(proofs->locator.front(), ct::main_blocks()[99].id()) << "from the fork";

  const SyncRequest asked = answered(l);
  handle_proven_headers(l, wire::msg::ProvenHeaders{asked.request_id, entries}, asked);
  ASSERT_EQ(l.sent.size(), 3u);
  const auto* blocks = l.sent[2].get<wire::msg::GetData>();
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->ids.size(), 60u);
  EXPECT_EQ(blocks->ids.front(), ct::main_blocks()[100].id());
  EXPECT_EQ(l.state.in_flight.size(), 60u);
  EXPECT_EQ(l.presync_height, 160u);
  EXPECT_TRUE(presync_requested(l.state, blocks->ids.back(), kNow));

  // The blocks arrive (stored as block acceptance would); the planner ends
  // the session and a new sync starts from our own tip.
  l.chain().with_lock([&](chain::Chain& c) {
    for (uint64_t h = 101; h <= 160; ++h) ASSERT_TRUE(store_block(c, ct::main_blocks()[h - 1], kNow));
  });
  l.state.in_flight.clear();
  drive_sync(l);
  EXPECT_FALSE(l.state.presync);
  ASSERT_EQ(l.sent.size(), 4u);
  const auto* again = l.sent[3].get<wire::msg::GetHeaders>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->locator.front(), ct::main_blocks()[159].id());
  EXPECT_FALSE(l.ended);
}

TEST(HeaderSyncDriver, KnownHeadersStartNothingAndAnEmptyAnswerIsTheEnd) {
  FakeLink l(100);
  start_header_sync(l);
  handle_headers(l, headers_answer(answered(l).request_id, peer_entries(90, 100)));
  EXPECT_FALSE(l.state.presync);
  EXPECT_EQ(l.sent.size(), 1u);
  start_header_sync(l);
  handle_headers(l, headers_answer(answered(l).request_id, {}));
  EXPECT_FALSE(l.state.presync);
  EXPECT_FALSE(l.ended);
}

// Each outcome of a failed step, one row each: what the link was told and
// whether the restart allowance was asked.
TEST(HeaderSyncDriver, EachErrorHasItsOutcome) {
  struct Case {
    const char* what;
    PresyncErrorKind kind;
    uint64_t session_headers;  // 0: no session
    bool ended, banned, halted;
    int checks;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"a failed proof", PresyncErrorKind::ProofFailed, 10, true, true, false, 0, false},
      {"a rejected answer", PresyncErrorKind::Rejected, 10, true, false, false, 0, false},
      {"a contradiction", PresyncErrorKind::Contradicted, 3, false, false, false, 1, true},
      {"unusable without a session", PresyncErrorKind::Unusable, 0, false, false, true, 0, false},
      {"unusable after 6 headers", PresyncErrorKind::Unusable, 6, false, false, true, 0, false},
      {"unusable after 7 headers", PresyncErrorKind::Unusable, 7, false, false, true, 1, false},
  };
  for (const Case& c : cases) {
    FakeLink l(100);
    if (c.session_headers) {
      start_header_sync(l);
      handle_headers(l, headers_answer(answered(l).request_id, peer_entries(101, 100 + c.session_headers)));
      ASSERT_TRUE(l.state.presync) << c.what;
      l.state.pending.reset();
    }
    l.sent.clear();
    drive_sync(l, PresyncError::of(c.kind, "x"));
    EXPECT_EQ(l.ended, c.ended) << c.what;
    EXPECT_EQ(l.banned, c.banned) << c.what;
    EXPECT_EQ(l.state.halted, c.halted) << c.what;
    EXPECT_EQ(l.restart_checks, c.checks) << c.what;
    EXPECT_EQ(!l.sent.empty() && l.sent.back().get<wire::msg::GetHeaders>(), c.restarted) << c.what;
    EXPECT_FALSE(l.state.presync) << c.what;
  }
}

TEST(HeaderSyncDriver, TheSeventhContradictionInAnHourEndsTheConnection) {
  FakeLink l(100);
  for (int i = 0; i < 6; ++i) {
    l.state.pending.reset();
    drive_sync(l, PresyncError::of(PresyncErrorKind::Contradicted, "its answer forks elsewhere"));
    ASSERT_FALSE(l.ended) << i;
    EXPECT_FALSE(l.state.halted) << i;
  }
  l.state.pending.reset();
  drive_sync(l, PresyncError::of(PresyncErrorKind::Contradicted, "its answer forks elsewhere"));
  EXPECT_TRUE(l.ended);
}

TEST(HeaderSyncDriver, ABlockRequestStampsTheDownloadOnlyWhenNothingWasInFlight) {
  FakeLink l(100);
  l.mono = Instant{} + std::chrono::seconds(10);
  drive_sync(l, chain::PresyncPlan{chain::plan::GetBlocks{{ct::main_blocks()[100].id()}}});
  EXPECT_EQ(l.state.last_progress, l.mono);
  const Instant first = l.mono;
  l.mono += std::chrono::seconds(5);
  drive_sync(l, chain::PresyncPlan{chain::plan::GetBlocks{{ct::main_blocks()[101].id()}}});
  EXPECT_EQ(l.state.last_progress, first);
  EXPECT_EQ(l.state.in_flight.size(), 2u);
}

// Two connections of one node follow the same branch: its blocks are
// asked of the first only; the second waits parked, asks for them once the
// first drops out, and ends its session once they are stored.
TEST(HeaderSyncDriver, TwoConnectionsAskEachBlockOfOnePeerAtATime) {
  SharedNode node(100);
  FakeLink a(node, 1), b(node, 2);
  const auto entries = peer_entries(101, 160);
  auto to_blocks = [&](FakeLink& l) {
    start_header_sync(l);
    handle_headers(l, headers_answer(answered(l).request_id, entries));
    const SyncRequest asked = answered(l);
    handle_proven_headers(l, wire::msg::ProvenHeaders{asked.request_id, entries}, asked);
  };
  to_blocks(a);
  to_blocks(b);
  ASSERT_EQ(a.sent.size(), 3u);
  ASSERT_TRUE(a.sent[2].get<wire::msg::GetData>());
  EXPECT_EQ(a.sent[2].get<wire::msg::GetData>()->ids.size(), 60u);
  EXPECT_EQ(b.sent.size(), 2u) << "no block request to the second";
  EXPECT_TRUE(b.state.parked);
  EXPECT_TRUE(b.state.presync);

  // Looking again changes nothing while the first fetches them.
  drive_sync(b);
  EXPECT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(node.download.take_parked(), std::vector<uint64_t>{2});

  // The first delivers ten, then drops out: the second asks for the rest.
  node.chain.with_lock([&](chain::Chain& c) {
    for (uint64_t h = 101; h <= 110; ++h) ASSERT_TRUE(store_block(c, ct::main_blocks()[h - 1], kNow));
  });
  for (uint64_t h = 101; h <= 110; ++h) node.download.arrived(1, ct::main_blocks()[h - 1].id(), a.mono);
  EXPECT_TRUE(node.download.release(1));
  drive_sync(b);
  ASSERT_EQ(b.sent.size(), 3u);
  const auto* rest = b.sent[2].get<wire::msg::GetData>();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->ids.size(), 50u);
  EXPECT_EQ(rest->ids.front(), ct::main_blocks()[110].id());
  EXPECT_FALSE(b.state.parked);
  EXPECT_EQ(node.download.in_flight_with(2), 50u);

  // They come; the second's session ends and it syncs from its tip again.
  node.chain.with_lock([&](chain::Chain& c) {
    for (uint64_t h = 111; h <= 160; ++h) ASSERT_TRUE(store_block(c, ct::main_blocks()[h - 1], kNow));
  });
  b.state.in_flight.clear();
  drive_sync(b);
  EXPECT_FALSE(b.state.presync);
  ASSERT_EQ(b.sent.size(), 4u);
  EXPECT_TRUE(b.sent[3].get<wire::msg::GetHeaders>());
  EXPECT_FALSE(b.ended);
}

// What a presync costs its address when it ends: the headers its first
// pass followed that neither a proof pass nor a held block bore out. A
// group that runs its bound of presyncs starts none; an address whose
// allowance is spent loses the connection.
TEST(HeaderSyncDriver, APresyncIsChargedItsUnprovenHeadersAndBoundedByItsGroup) {
  enum class Until { FirstPass, ProofPass, Stored };
  struct Row {
    const char* name;
    Until until;
    uint64_t charged;
  };
  const Row rows[] = {
      {"headers alone", Until::FirstPass, 60},
      {"proofs for the first 20", Until::ProofPass, 40},
      {"a branch whose tip came as a block", Until::Stored, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeLink l(100);
    start_header_sync(l);
    handle_headers(l, headers_answer(answered(l).request_id, peer_entries(101, 160)));
    ASSERT_TRUE(l.state.presync);
    EXPECT_EQ(l.presyncs, 1);
    if (r.until == Until::ProofPass) {
      const SyncRequest asked = answered(l);
      handle_proven_headers(l, wire::msg::ProvenHeaders{asked.request_id, peer_entries(101, 120)}, asked);
    }
    if (r.until == Until::Stored)
      l.chain().with_lock([&](chain::Chain& c) {
        for (uint64_t h = 101; h <= 160; ++h) ASSERT_TRUE(store_block(c, ct::main_blocks()[h - 1], kNow));
      });
    drive_sync(l, PresyncError::of(PresyncErrorKind::Contradicted, "its answer forks elsewhere"));
    EXPECT_FALSE(l.state.presync);
    EXPECT_EQ(l.presyncs, 0);
    EXPECT_EQ(l.unproven_charged, r.charged);
    EXPECT_FALSE(l.ended);
  }

  FakeLink full(100);
  full.group_full = true;
  start_header_sync(full);
  handle_headers(full, headers_answer(answered(full).request_id, peer_entries(101, 160)));
  EXPECT_FALSE(full.state.presync);
  EXPECT_TRUE(full.state.halted);
  EXPECT_EQ(full.sent.size(), 1u) << "nothing asked after the answer";
  EXPECT_FALSE(full.ended);

  FakeLink spent(100);
  spent.unproven_limit = 59;
  start_header_sync(spent);
  handle_headers(spent, headers_answer(answered(spent).request_id, peer_entries(101, 160)));
  drive_sync(spent, PresyncError::of(PresyncErrorKind::Unusable, "x"));
  EXPECT_TRUE(spent.ended) << "60 unproven headers over an allowance of 59";
  FakeLink again(100);
  again.unproven_charged = 60;
  again.unproven_limit = 59;
  start_header_sync(again);
  handle_headers(again, headers_answer(answered(again).request_id, peer_entries(101, 160)));
  EXPECT_TRUE(again.ended) << "no new presync on a spent allowance";
  EXPECT_FALSE(again.state.presync);
}

// Proof answers that do not fit the request or the session.
TEST(HeaderSyncDriver, ProofAnswersThatForkElsewhereOrThatNobodyAskedFor) {
  FakeLink l(100);
  start_header_sync(l);
  const auto entries = peer_entries(101, 120);
  handle_headers(l, headers_answer(answered(l).request_id, entries));
  const SyncRequest asked = answered(l);
  // An answer whose first header follows neither the locator nor our tip.
  auto elsewhere = peer_entries(101, 101);
  elsewhere[0].header.prev_id.fill(0xab);
  handle_proven_headers(l, wire::msg::ProvenHeaders{asked.request_id, elsewhere}, asked);
  EXPECT_FALSE(l.state.presync);
  EXPECT_EQ(l.restart_checks, 1);
  EXPECT_TRUE(l.sent.back().get<wire::msg::GetHeaders>()) << "restarted from our own locator";

  FakeLink none(100);
  handle_proven_headers(none, wire::msg::ProvenHeaders{1, peer_entries(101, 101)},
                        SyncRequest{{ct::main_blocks()[99].id()}, {}, 1, true, 0});
  EXPECT_TRUE(none.ended) << "proofs nobody asked for";
}

// A liar: the proof pass shows other headers than the first pass did.
TEST(HeaderSyncDriver, APresyncLiarIsContradictedAndRestartedWithinItsAllowance) {
  FakeLink l(100);
  l.restarts_left = 0;
  start_header_sync(l);
  const auto entries = peer_entries(101, 120);
  handle_headers(l, headers_answer(answered(l).request_id, entries));
  const SyncRequest asked = answered(l);
  auto liar = entries;
  liar[3].header.time += 1;
  for (std::size_t i = 4; i < liar.size(); ++i)
    liar[i].header.prev_id = consensus::block::block_id_of_entry(liar[i - 1]);
  handle_proven_headers(l, wire::msg::ProvenHeaders{asked.request_id, liar}, asked);
  EXPECT_FALSE(l.state.presync);
  EXPECT_EQ(l.restart_checks, 1);
  EXPECT_TRUE(l.ended) << "no restarts left";
  EXPECT_FALSE(l.banned);
}

}  // namespace
}  // namespace tallwick::node
