// The two passes over a peer's branch, with the regtest blocks of the main
// test branch as the peer's chain and a shorter copy of it as ours.
#include "components/node/sync/presync.h"

#include <gtest/gtest.h>

#include "components/consensus/pow/pow.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node {
namespace {

using consensus::HeaderWithHash;
using consensus::HeaderWithProof;
namespace ct = chain::testing;

// Later than the blocks' times, so no header counts as too new unless a test passes another clock.
constexpr uint64_t kNow = 4'000'000'000;

// Both ends are included. Heights start at 1 and the vector at 0, hence h - 1; from must be at
// least 1.
std::vector<HeaderWithProof> peer_entries(uint64_t from, uint64_t to) {
  std::vector<HeaderWithProof> out;
  for (uint64_t h = from; h <= to; ++h) {
    const consensus::Block& b = ct::main_blocks()[h - 1];
    out.push_back({b.header, b.proof});
  }
  return out;
}

// The first-pass form of the same headers: the proof is replaced by its hash.
std::vector<HeaderWithHash> hashes_of(const std::vector<HeaderWithProof>& entries) {
  std::vector<HeaderWithHash> out;
  for (const auto& e : entries) out.push_back({e.header, e.proof.hash()});
  return out;
}

std::vector<BlockId> ids_of(const std::vector<HeaderWithProof>& entries) {
  std::vector<BlockId> out;
  for (const auto& e : entries) out.push_back(consensus::block::block_id_of_entry(e));
  return out;
}

// Our chain ends at height 100, so entries from 101 on fork at our tip. Tests that need other
// limits must set them before first_pass, as start copies them into the session.
struct Fixture {
  chain::Chain chain = ct::chain_through(100);
  PresyncLimits limits;

  // Runs start, prepare_answer and follow_headers in the order they need. The parent comes from
  // the first entry, so entries must not be empty.
  PresyncSession first_pass(const std::vector<HeaderWithProof>& entries) {
    auto s = presync::start(chain, entries.front().header.prev_id, limits, kNow);
    EXPECT_TRUE(s) << s.error().text();
    presync::prepare_answer(*s, chain, ids_of(entries));
    auto r = presync::follow_headers(*s, hashes_of(entries), false, chain.params(), kNow);
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*s);
  }

  // Enters the proof phase through the planner.
  void plan_proofs(PresyncSession& s) {
    // The call matters as much as the check: until the session has its proof phase, handle_headers
    // refuses the answer.
    const auto plan = chain::plan_sync_from_peer(s, chain);
    ASSERT_TRUE(std::holds_alternative<chain::plan::GetProofHeaders>(plan));
  }

  Result<void, PresyncError> proofs(PresyncSession& s, const std::vector<HeaderWithProof>& entries) {
    // Needed before each answer, since the known flags must match these entries by index.
    presync::prepare_answer(s, chain, ids_of(entries));
    return presync::handle_headers(s, entries, chain.pow_engines(), chain.spare_pow_engines(), chain.params(),
                                   kNow);
  }
};

TEST(Presync, BothPassesConfirmTheBranchAndThePlannerAsksForItsBlocks) {
  Fixture f;
  const auto entries = peer_entries(101, 180);
  PresyncSession s = f.first_pass(entries);
  EXPECT_EQ(s.branch.tip_id, ids_of(entries).back());
  EXPECT_EQ(s.branch.tip_height, 180u);
  EXPECT_EQ(s.recorded, ids_of(entries));
  f.plan_proofs(s);
  ASSERT_TRUE(f.proofs(s, entries));
  // None of the 80 blocks is held or cached yet, so each proof is checked once.
  EXPECT_EQ(s.proofs_verified, entries.size());
  EXPECT_EQ(std::vector<BlockId>(s.proof->confirmed.begin(), s.proof->confirmed.end()), ids_of(entries));
  const auto plan = chain::plan_sync_from_peer(s, f.chain);
  ASSERT_TRUE(std::holds_alternative<chain::plan::GetBlocks>(plan));
  EXPECT_EQ(std::get<chain::plan::GetBlocks>(plan).ids, ids_of(entries));
}

TEST(Presync, TheSameProofsAgainAreNotCheckedTwice) {
  Fixture f;
  const auto entries = peer_entries(101, 130);
  PresyncSession a = f.first_pass(entries);
  f.plan_proofs(a);
  ASSERT_TRUE(f.proofs(a, entries));
  // 101 to 130 is 30 headers; their keys are now in the cache that sessions on this chain share.
  EXPECT_EQ(a.proofs_verified, 30u);
  // A second peer with the same branch: every key is in the cache.
  PresyncSession b = f.first_pass(entries);
  f.plan_proofs(b);
  ASSERT_TRUE(f.proofs(b, entries));
  EXPECT_EQ(b.proofs_verified, 0u);
  // The cache spares the proof check, not the comparison with the first pass, so the ids are
  // confirmed all the same.
  EXPECT_EQ(b.proof->confirmed.size(), 30u);
}

TEST(Presync, ProofAnswersThatBreakTheFirstPassAreRefusedAndChangeNothing) {
  Fixture f;
  const auto entries = peer_entries(101, 140);
  struct Case {
    const char* what;
    std::vector<HeaderWithProof> answer;
    PresyncErrorKind kind;
    std::string text;
  };
  // A header of another branch at 101: a proof answer that differs from the ids shown.
  consensus::BlockHeader other = entries[0].header;
  // A new time gives a new id, while prev_id still links to our tip. The link check therefore
  // passes and the record of the first pass is what catches it.
  other.time += 1;
  std::vector<HeaderWithProof> liar = entries;
  liar[0].header = other;
  // Starts at 102, whose prev_id is block 101 and not the tip at 100. The link is tested before
  // the records, so the kind is Rejected and not Contradicted.
  std::vector<HeaderWithProof> gap(entries.begin() + 1, entries.end());
  const std::vector<Case> cases = {
      {"ids that differ", liar, PresyncErrorKind::Contradicted,
       "headers that differ from the ones it sent before"},
      {"an empty answer below the branch tip",
       {},
       PresyncErrorKind::Contradicted,
       "no more headers of the branch it sent"},
      {"headers that skip one", gap, PresyncErrorKind::Rejected, "headers that don't follow one another"},
  };
  for (const Case& c : cases) {
    PresyncSession s = f.first_pass(entries);
    f.plan_proofs(s);
    // Copied after the planner opened the phase, to show that a refused answer leaves its branch
    // and confirmed ids alone.
    const chain::ProofPhase before = *s.proof;
    auto r = f.proofs(s, c.answer);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_EQ(s.proof->branch, before.branch) << c.what;
    EXPECT_EQ(s.proof->confirmed, before.confirmed) << c.what;
  }
}

// A header that the first pass takes (no proof is checked there) and whose
// proof of work misses its target.
TEST(Presync, AProofThatMissesItsTargetFailsTheProofPhase) {
  Fixture f;
  // A single entry, because changing its nonce changes its id and would break the link of a header
  // after it.
  auto entries = peer_entries(101, 101);
  consensus::BlockHeader& h = entries[0].header;
  ASSERT_EQ(h.algo, consensus::Algo::Sha256d);
  // The loop below raises the nonce until the hash misses this target. It must run before
  // first_pass, so that both passes see the same id and only the proof is at fault.
  const uint256_t target = consensus::pow::target_for(h.bits, 0, f.chain.params()).value();
  while (consensus::pow::hash_meets_target(h.hash(), false, target)) ++h.nonce;
  PresyncSession s = f.first_pass(entries);
  f.plan_proofs(s);
  auto r = f.proofs(s, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PresyncErrorKind::ProofFailed);
  EXPECT_TRUE(s.proof->confirmed.empty());
}

TEST(Presync, ALongBranchKeepsSamplesAndConfirmsUpToTheLastOneCovered) {
  Fixture f;
  // The branch has 100 headers, so the 51st overflows the list and the samples take over.
  f.limits.max_recorded_ids = 50;
  f.limits.sample_interval = 20;
  const auto entries = peer_entries(101, 200);
  PresyncSession s = f.first_pass(entries);
  EXPECT_TRUE(s.overflow);
  EXPECT_TRUE(s.recorded.empty());
  ASSERT_EQ(s.samples.size(), 5u);  // at 120, 140, ..., 200
  f.plan_proofs(s);
  // 101 to 150: confirmed up to 140, the last sample it covers.
  ASSERT_TRUE(f.proofs(s, std::vector<HeaderWithProof>(entries.begin(), entries.begin() + 50)));
  // Samples at 120 and 140 match, so 101 to 140 are confirmed. 141 to 150 wait for the next
  // record, at 160.
  EXPECT_EQ(s.proof->confirmed.size(), 40u);
  EXPECT_EQ(s.proof->pending.size(), 10u);
  // The rest, and more than the branch holds: the tip confirms everything.
  auto rest = std::vector<HeaderWithProof>(entries.begin() + 50, entries.end());
  // Height 201 lies past the first pass's tip at 200, so it is dropped: 51 entries are sent and 50
  // are used.
  rest.push_back(peer_entries(201, 201)[0]);
  ASSERT_TRUE(f.proofs(s, rest));
  EXPECT_EQ(s.proof->confirmed.size(), 100u);
  EXPECT_TRUE(s.proof->pending.empty());
  EXPECT_EQ(s.proof->branch.tip_height, 200u);
  // At the branch height, an empty answer is fine.
  EXPECT_TRUE(f.proofs(s, {}));
}

TEST(Presync, FirstPassRefusals) {
  Fixture f;
  const auto entries = peer_entries(101, 110);
  {
    // An id that no block of our chain has, so the index lookup finds nothing.
    auto s = presync::start(f.chain, BlockId{7}, f.limits, kNow);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, PresyncErrorKind::Unusable);
    EXPECT_EQ(s.error().text(), "headers that connect to nothing we have");
  }
  {
    PresyncSession s = presync::start(f.chain, entries[0].header.prev_id, f.limits, kNow).value();
    presync::prepare_answer(s, f.chain, ids_of(entries));
    auto hashes = hashes_of(entries);
    // Swaps heights 104 and 105. 105 then arrives while the tip is 103 and fails the link check.
    std::swap(hashes[3], hashes[4]);
    auto r = presync::follow_headers(s, hashes, true, f.chain.params(), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "headers that don't follow one another");
    EXPECT_EQ(s.branch.tip_height, 103u);  // what came before stays applied
  }
  {
    // A header dated far ahead of our clock ends the answer quietly.
    PresyncSession s = presync::start(f.chain, entries[0].header.prev_id, f.limits, kNow).value();
    presync::prepare_answer(s, f.chain, ids_of(entries));
    // With the three hours taken off below, the clock stands 10,801 seconds before the time of
    // header 106, too far for it to be accepted.
    const uint64_t early = entries[5].header.time - 1;
    auto r = presync::follow_headers(s, hashes_of(entries), true, f.chain.params(), early - 3 * 3600);
    ASSERT_TRUE(r);
    EXPECT_TRUE(s.too_new);
    // False although the call passed true: a header that is too new ends the branch for now.
    EXPECT_FALSE(s.more_headers);
    EXPECT_LT(s.branch.tip_height, 110u);
  }
}

TEST(Presync, AnIdleSessionExpiresAfterItsTimeout) {
  PresyncSession s;
  s.last_progress = 1'000;
  // 360 seconds is exactly the default timeout, and the comparison is strict, so the session
  // expires one second later.
  EXPECT_FALSE(presync::idle_expired(s, 1'360));
  EXPECT_TRUE(presync::idle_expired(s, 1'361));
  // A clock behind the last progress must not wrap around into a huge idle time.
  EXPECT_FALSE(presync::idle_expired(s, 900));
}

TEST(Presync, TheVerifiedProofCacheLetsTheOldestKeyGo) {
  chain::VerifiedProofCache c;
  // Puts the number in the first bytes of a zeroed key, so different numbers give different keys.
  auto key = [](uint32_t i) {
    Hash32 k{};
    std::memcpy(k.data(), &i, sizeof i);
    return k;
  };
  for (uint32_t i = 0; i < chain::VerifiedProofCache::kCapacity; ++i) c.insert(key(i));
  // Inserting it again doesn't make key 0 newer, so it is still the oldest and the next new key
  // pushes it out.
  c.insert(key(0));  // present: nothing moves
  EXPECT_EQ(c.size(), chain::VerifiedProofCache::kCapacity);
  c.insert(key(100'000));
  EXPECT_FALSE(c.contains(key(0)));
  EXPECT_TRUE(c.contains(key(1)));
  EXPECT_TRUE(c.contains(key(100'000)));
}

}  // namespace
}  // namespace tallwick::node
