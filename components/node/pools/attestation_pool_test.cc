// The attestation pool: one member's vote at a time, its bounds and pruning,
// and the aggregates a template keeps: only those that still check at the
// tip with the same members and bring a vote the tip does not count.
#include "components/node/pools/attestation_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "components/common/clock.h"
#include "components/node/services/node.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

namespace nt = chain::testing;

// The maker stays with the result because tests still need its wallet, its chain and its list of
// failures after the blocks are made.
struct Attested {
  std::unique_ptr<nt::BranchMaker> maker;
  std::vector<consensus::Block> blocks;
  std::optional<consensus::Attestation> attestation;  // on the tip, by every signer the maker holds
  std::map<BlsKey48, BlsSig96> signed_by;             // each member's own signature of it
};

// Built on the first call and never freed, so the tests share one chain and one attestation. Tests
// that alter an attestation or a vote do so on a copy.
const Attested& attested() {
  static Attested* a = [] {
    auto* out = new Attested;
    out->maker = std::make_unique<nt::BranchMaker>();
    out->maker->grow_to(162);
    out->blocks = out->maker->active_blocks();
    const nt::Wallet& w = out->maker->wallet();
    out->attestation = out->maker->chain().make_attestation([&](const BlsKey48& k, const Hash32& m) {
      auto s = w.sign_finality(k, m);
      // The finished attestation carries only one joined signature, so each member's own is noted
      // here as it is made; member_votes needs them to take the attestation apart again.
      if (s) out->signed_by[k] = *s;
      return s;
    });
    return out;
  }();
  return *a;
}

// A fresh chain in memory holding the same blocks, so that a test can add to it without changing
// the shared one. Each block is stored with its own header time as the current time, which keeps
// the result independent of the real clock. A block that fails to store ends the process, as no
// later check would mean anything.
chain::Chain fed() {
  chain::Chain c = nt::memory_chain(nt::regtest_params());
  for (const auto& b : attested().blocks)
    if (!chain::store_block(c, b, b.header.time)) std::abort();
  return c;
}

// The attestation's members one by one, as finality votes arrive.
struct MemberVote {
  consensus::Attestation single;
  BlsKey48 key{};
  uint64_t position = 0;
};
// Takes the shared attestation apart into votes with one bit each. The chain given must have the
// attested tip, as the signers are read from a check at its tip; if that check fails the list is
// empty, which callers assert against.
std::vector<MemberVote> member_votes(chain::Chain& c) {
  const consensus::Attestation& whole = *attested().attestation;
  auto signers = chain::check_attestation_at_tip(c, whole);
  std::vector<MemberVote> out;
  if (!signers) return out;
  std::size_t i = 0;
  for (uint64_t p = 0; p < whole.bits.size() * 8; ++p) {
    if (!(whole.bits[p / 8] >> (p % 8) & 1)) continue;
    // Signers are listed in bit order, so the index moves on only at a set bit: for the byte 0x05,
    // positions 0 and 2 take signers 0 and 1.
    MemberVote v{whole, (*signers)[i++].key, p};
    v.single.bits.assign(whole.bits.size(), 0);
    v.single.bits[p / 8] = static_cast<uint8_t>(1u << (p % 8));
    v.single.signature = attested().signed_by.at(v.key);
    out.push_back(std::move(v));
  }
  return out;
}

// Data that differ for each epoch the tests use. Epoch 0 has itself as source, since one less
// would wrap around.
consensus::AttestationData data_at(uint64_t target_epoch, uint64_t slot = 0) {
  consensus::AttestationData d;
  d.slot = slot;
  d.source_epoch = target_epoch == 0 ? 0 : target_epoch - 1;
  d.target_epoch = target_epoch;
  d.target_id[0] = static_cast<uint8_t>(target_epoch);
  return d;
}

// The bit is the same whatever position a test passes to insert, which takes the position as an
// argument and does not read the bits. The signature stays empty, so these votes serve for
// counting and pruning, not for aggregates.
consensus::Attestation single(const consensus::AttestationData& d, uint32_t slot = 0) {
  consensus::Attestation a;
  a.committee = slot;
  a.data = d;
  a.bits = {0x01};
  return a;
}

// Three bytes of n keep the keys distinct up to 2^24, well past the 50,000 votes that fill the
// pool.
BlsKey48 key_of(uint32_t n) {
  BlsKey48 k{};
  k[0] = static_cast<uint8_t>(n >> 16);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[2] = static_cast<uint8_t>(n);
  return k;
}

// Two set bits are tried both across bytes (01 01) and within one (03), as single_member refuses
// them by different conditions. The byte 0x80 gives 7, the last position of the first byte.
TEST(AttestationPoolBits, OnlyOneSetBitNamesAMember) {
  const std::vector<std::pair<Bytes, std::optional<uint64_t>>> cases = {
      {{0x00, 0x04}, 10}, {{0x01, 0x01}, std::nullopt}, {{0x00, 0x00}, std::nullopt}, {{}, std::nullopt},
      {{0x80}, 7},        {{0x03}, std::nullopt},
  };
  for (const auto& [bits, want] : cases) EXPECT_EQ(single_member(bits), want) << bits.size();
}

TEST(AttestationPoolBounds, FiftyThousandVotesThenNoMoreUntilABlockIncludesSome) {
  AttestationPool pool;
  const consensus::AttestationData d = data_at(3);
  EXPECT_TRUE(pool.insert(single(d), key_of(0), 0, 8));
  EXPECT_FALSE(pool.insert(single(d), key_of(0), 0, 8));  // the same member
  EXPECT_EQ(pool.total(), 1u);
  // Starts at 1, as member 0 is in already. The last position is 49,999, within the 65,536
  // committee bits given.
  for (uint32_t i = 1; i < AttestationPool::kMaxVotes; ++i)
    ASSERT_TRUE(pool.insert(single(d), key_of(i), i, 65'536));
  EXPECT_EQ(pool.total(), AttestationPool::kMaxVotes);
  // Full even for a new group.
  EXPECT_FALSE(pool.insert(single(data_at(4)), key_of(1), 0, 8));
  // The refused vote was for other data, yet left no empty group behind.
  EXPECT_EQ(pool.groups(), 1u);
  pool.remove_included(key_of(7), d);
  EXPECT_EQ(pool.total(), AttestationPool::kMaxVotes - 1);
  EXPECT_TRUE(pool.insert(single(data_at(4)), key_of(1), 0, 8));
}

TEST(AttestationPoolBounds, AnIncludedVoteLeavesEveryGroupOfItsDataWhateverTheSlot) {
  AttestationPool pool;
  const consensus::AttestationData d = data_at(3);
  ASSERT_TRUE(pool.insert(single(d, 1), key_of(5), 0, 8));
  ASSERT_TRUE(pool.insert(single(d, 2), key_of(5), 3, 8));
  ASSERT_TRUE(pool.insert(single(d, 2), key_of(6), 4, 8));
  ASSERT_TRUE(pool.insert(single(data_at(4), 1), key_of(5), 0, 8));
  // Key 5 loses its votes at slots 1 and 2. What stays is key 6 at slot 2 and key 5's own vote for
  // epoch 4, which is other data.
  pool.remove_included(key_of(5), d);
  EXPECT_EQ(pool.total(), 2u);
  EXPECT_EQ(pool.groups(), 2u);  // the emptied slot-1 group went
  EXPECT_FALSE(pool.contains(2, d, 3));
  EXPECT_TRUE(pool.contains(2, d, 4));
}

TEST(AttestationPoolBounds, PruningKeepsTheLastEpochAndHistoryFourBack) {
  AttestationPool pool;
  for (uint64_t e = 0; e < 8; ++e) {
    ASSERT_TRUE(pool.insert(single(data_at(e)), key_of(1), 0, 8));
    pool.record_history(key_of(1), data_at(e));
  }
  // Votes are kept from target epoch 6 - 1 = 5 and history from 6 - 4 = 2, so the two bounds are
  // seen apart in one call.
  pool.prune(6);
  EXPECT_EQ(pool.groups(), 3u);  // epochs 5, 6 and 7
  EXPECT_EQ(pool.total(), 3u);
  const auto h = pool.history_of(key_of(1));
  ASSERT_EQ(h.size(), 6u);  // epochs 2 to 7
  EXPECT_EQ(h.front().target_epoch, 2u);
  pool.prune(100);
  EXPECT_EQ(pool.total(), 0u);
  EXPECT_TRUE(pool.history_of(key_of(1)).empty());
}

TEST(AttestationPoolBounds, HistoryHoldsSixteenPerKeyDroppingTheSmallest) {
  AttestationPool pool;
  // The slot is 0 throughout, so the entries sort by their epochs. Of 0 to 19, the four smallest
  // go one at a time from the seventeenth entry on, leaving 4 to 19.
  for (uint64_t e = 0; e < 20; ++e) pool.record_history(key_of(2), data_at(e));
  const auto h = pool.history_of(key_of(2));
  ASSERT_EQ(h.size(), AttestationPool::kHistoryPerKey);
  EXPECT_EQ(h.front().target_epoch, 4u);
  EXPECT_EQ(h.back().target_epoch, 19u);
}

// The next block opens an epoch: the pool follows that block's epoch, so
// votes of the epoch before it stay for the template.
TEST(AttestationPoolBounds, TheTemplatePrunesToTheEpochOfTheBlockBeingBuilt) {
  Node node(nt::memory_chain(nt::regtest_params()));
  const uint64_t len = nt::regtest_params().ffg_epoch_length;
  node.chain.with_lock([&](chain::Chain& c) { chain::testing::grow(c, 2 * len); });
  node.attestation_pool.with_lock([&](AttestationPool& pool) {
    for (uint64_t e = 0; e < 3; ++e) ASSERT_TRUE(pool.insert(single(data_at(e)), key_of(1), 0, 8));
  });
  // Tip at 2 * len: the block built is in epoch 2, whose predecessor is 1.
  node.chain.with_lock([&](chain::Chain& c) { return node.attestations_for_template(c); });
  // With the pool pruned to epoch 2, votes are kept from target epoch 1. A prune to the tip's
  // epoch 1 would have kept epoch 0 as well.
  node.attestation_pool.with_lock([&](AttestationPool& pool) {
    EXPECT_FALSE(pool.contains(0, data_at(0), 0));
    EXPECT_TRUE(pool.contains(0, data_at(1), 0));
    EXPECT_TRUE(pool.contains(0, data_at(2), 0));
  });
}

TEST(TemplateAttestations, OnlyThoseThatStillCheckWithTheSameMembers) {
  ASSERT_TRUE(attested().maker->failures().empty()) << attested().maker->failures().front();
  ASSERT_TRUE(attested().attestation);
  chain::Chain c = fed();
  const auto votes = member_votes(c);
  ASSERT_FALSE(votes.empty());
  AttestationPool pool;
  // The committee size is given as whole bytes times eight, so that aggregate makes a bit field as
  // long as the original and the two can be compared for equality.
  for (const MemberVote& v : votes)
    ASSERT_TRUE(pool.insert(v.single, v.key, v.position, v.single.bits.size() * 8));
  const auto all = pool.aggregate([](const BlsKey48&) { return true; });
  ASSERT_EQ(all.size(), 1u);
  // Taking the attestation apart and joining the votes again must give the same bits and the same
  // signature.
  EXPECT_EQ(all[0].attestation, *attested().attestation);

  std::vector<PoolAttestation> none;
  EXPECT_TRUE(attestation_pool::keep_for_template(none, c, 64).empty());
  // Here the attestation itself still checks at the tip, and only the changed key tells it from
  // the good one.
  PoolAttestation other_keys = all[0];
  other_keys.keys.front()[0] ^= 1;
  PoolAttestation broken = all[0];
  // The reverse case: the keys are unchanged, but the data no longer match what the tip accepts.
  broken.attestation.data.target_epoch += 3;
  EXPECT_EQ(attestation_pool::keep_for_template({other_keys, all[0], broken}, c, 64),
            (std::vector<consensus::Attestation>{all[0].attestation}));
  // Equal aggregates are not merged, so 70 copies all qualify and only the limit of 64 cuts the
  // list.
  EXPECT_EQ(attestation_pool::keep_for_template(std::vector<PoolAttestation>(70, all[0]), c, 64).size(), 64u);
  // Leaving a member out gives an attestation of the others.
  const BlsKey48 left_out = votes[0].key;
  const auto fewer = pool.aggregate([&](const BlsKey48& k) { return k != left_out; });
  // If the member left out was the only one, its group has no signature to join and gives no
  // attestation at all.
  ASSERT_EQ(fewer.size(), votes.size() > 1 ? 1u : 0u);
}

// Runs the whole path, from votes in the node's pool through the template to a stored block, and
// then reads the signers back from that block.
TEST(TemplateAttestations, TheNodesTemplateAggregatesTheVotesAndItsStoreAcceptsIt) {
  Node node(fed());
  const auto votes = node.chain.with_lock([](chain::Chain& c) { return member_votes(c); });
  ASSERT_FALSE(votes.empty());
  node.attestation_pool.with_lock([&](AttestationPool& pool) {
    for (const MemberVote& v : votes) pool.insert(v.single, v.key, v.position, v.single.bits.size() * 8);
  });
  auto b = node.block_template(nt::lock_of(consensus::testing::test_key(1).pub));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->attestations, (std::vector<consensus::Attestation>{*attested().attestation}));
  // The template comes without a valid proof of work, so a nonce has to be found before the block
  // can be stored.
  ASSERT_TRUE(consensus::pow::grind_nonce(b->header, nt::regtest_params()));
  const uint64_t now = common::unix_now();
  // Held to the end of the test, as the tip and the signers are read from the same chain after the
  // store.
  Guarded<chain::Chain>::Lock c(node.chain);
  auto r = chain::store_block(*c, *b, now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c->tip(), b->id());
  auto signers = chain::block_attestation_signers(*c, b->id());
  ASSERT_TRUE(signers) << signers.error().text();
  EXPECT_EQ(signers->size(), 1u);
}

// The vote pool holds votes on the tip only: the first vote cast on a new
// tip clears those on any other block.
TEST(StakeVotes, ADrawnVoterVotesOnceAndOnlyOnTheTip) {
  Node node(fed());
  const nt::Wallet& w = attested().maker->wallet();
  const auto votes = attested().maker->chain().make_votes(
      0, [&](const Key33& k, const Hash32& m) { return w.sign_vote(k, m); });
  ASSERT_GE(votes.size(), 2u);
  consensus::Vote stale = votes[1];
  // The block before the tip. Only the block id is changed, so the voter is still one that was
  // drawn.
  stale.block_id = attested().blocks[attested().blocks.size() - 2].id();
  // Put straight into the pool, since cast_vote refuses a vote for another block, as the check
  // further down shows.
  node.vote_pool.with_lock([&](Node::VotePool& pool) { pool[{stale.block_id, stale.voter}] = stale; });

  auto first = node.cast_vote(votes[0]);
  ASSERT_TRUE(first) << static_cast<int>(first.error().kind);
  EXPECT_TRUE(*first);
  EXPECT_EQ(node.cast_vote(votes[0]).value(), false);  // known: not new, not relayed
  // One entry means both that the stale vote was cleared and that the repeated vote was not stored
  // twice.
  EXPECT_EQ(node.vote_pool.with_lock([](const Node::VotePool& pool) { return pool.size(); }), 1u);

  EXPECT_EQ(node.cast_vote(stale).error().kind, VoteRejection::Kind::NotForTip);
  // Another voter's signature under a drawn voter's name, with the block id still that of the tip,
  // so that the signature is the one thing wrong.
  consensus::Vote forged = votes[1];
  forged.signature = votes[0].signature;
  EXPECT_EQ(node.cast_vote(forged).error().kind, VoteRejection::Kind::BadSignature);
  consensus::Vote stranger = votes[1];
  // Moves the voter to an index outside those drawn, and the vote is refused for that reason
  // although it names the tip.
  stranger.voter.index += 1'000;
  EXPECT_EQ(node.cast_vote(stranger).error().kind, VoteRejection::Kind::NotDrawn);
}

}  // namespace
}  // namespace tallwick::node
