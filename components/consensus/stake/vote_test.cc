/*
 * Checks stake voting from the byte layout of a vote up to the choice of absent voters. Stakes,
 * outpoints and keys all derive from one small number, so a helper can go from a drawn stake back
 * to the key that signs for it. The draw is compared with a slow reference built here from the
 * tagged hash. Its order carries into the block tests: the fixture keeps the drawn list, votes are
 * made by position in that list, and the block check draws again from the same seed and set. The
 * tables give expected results as literals, so a change to a limit or to the order of checks shows
 * up as a named case.
 */
#include "components/consensus/stake/vote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/consensus/model/tx_testing.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using Kind = BlockRuleError::Kind;
using testing::high_s_twin;
using testing::sign;
using testing::test_key;
using testing::TestKey;

const Params& P() { return Params::for_network(Network::Mainnet); }

// Hashing the number gives well-spread seeds that are the same on each run, so a failing case can
// be repeated from its number.
Hash32 seed_of(uint32_t n) {
  Bytes b;
  codec::write_u32(b, n);
  return common::hash::sha256(b);
}

// The high byte comes first, so outpoints sort in the order of i up to 65,535. For example, 300
// gives txid bytes 1 and 44 and index 0.
OutPoint outpoint_of(uint32_t i) {
  OutPoint o;
  o.txid[0] = static_cast<uint8_t>(i >> 8);
  o.txid[1] = static_cast<uint8_t>(i);
  o.index = i % 3;
  return o;
}

// Stakes with the given amounts, sorted by outpoint; stake i votes with key i + 1.
StakeSet stakes(const std::vector<uint64_t>& amounts, bool snapshot = true) {
  // The set's total is not filled in here; tests that need the sum call total_stake, which adds up
  // the entries.
  StakeSet s;
  s.snapshot = snapshot;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    StakeEntry e;
    e.outpoint = outpoint_of(static_cast<uint32_t>(i));
    e.amount = amounts[i];
    e.voting_key = test_key(static_cast<uint32_t>(i + 1)).pub;
    // Both keys start out equal, as for a stake that is not delegated. The delegation test
    // replaces vote_key alone.
    e.vote_key = e.voting_key;
    s.entries.push_back(e);
  }
  return s;
}

// Inverts outpoint_of and the key numbering of stakes(): txid bytes 1 and 44 give 300, so the key
// is test_key(301). It holds only for outpoints made by outpoint_of, and it ignores a vote_key
// changed later.
TestKey key_of_stake(const StakeEntry& e) {
  uint32_t i = static_cast<uint32_t>(e.outpoint.txid[0]) << 8 | e.outpoint.txid[1];
  return test_key(i + 1);
}

// The first x of the draw hash for draw k: its first 16 bytes, big-endian.
uint128_t draw_x(const Hash32& seed, uint32_t k) {
  Bytes msg(seed.begin(), seed.end());
  codec::write_u32(msg, k);
  Hash32 h = common::hash::tagged_hash("TLWK/vote-draw/v1", msg);
  uint128_t x = 0;
  // Each step shifts the earlier bytes up, so leading bytes 01 02 alone would read as 258.
  for (int i = 0; i < 16; ++i) x = x << 8 | h[i];
  return x;
}

// The draw by a plain scan over cumulative ranges, removing each drawn entry.
std::vector<std::size_t> reference_draw(const std::vector<uint64_t>& amounts, const Hash32& seed,
                                        uint64_t n) {
  std::vector<uint64_t> left = amounts;
  std::vector<std::size_t> out;
  uint128_t w = 0;
  for (auto a : left) w += a;
  // Stops at n draws, at one draw per stake, or once the remaining weight is zero, which also
  // keeps the modulo below from dividing by zero. With 0, 5, 0, 6, 0 and n = 5 it ends after two
  // draws.
  for (uint32_t k = 0; k < std::min<uint64_t>(n, left.size()) && w > 0; ++k) {
    uint128_t r = draw_x(seed, k) % w;
    uint128_t acc = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      // The entry whose range holds r wins. With amounts 1 and 3, r = 0 falls in the first range
      // and r = 1 to 3 in the second. A zero amount has an empty range, so it cannot be picked.
      if (r < acc + left[i]) {
        out.push_back(i);
        w -= left[i];
        // The entry is zeroed, not erased, so later indices still refer to the original list.
        left[i] = 0;
        break;
      }
      acc += left[i];
    }
  }
  return out;
}

// Maps drawn entries back to their indices in the set. The outer loop runs over the draw, so the
// result keeps draw order and a wrong order fails the comparison.
std::vector<std::size_t> positions(const StakeSet& set, const std::vector<StakeEntry>& drawn) {
  std::vector<std::size_t> out;
  for (const auto& d : drawn)
    for (std::size_t i = 0; i < set.entries.size(); ++i)
      if (set.entries[i].outpoint == d.outpoint) out.push_back(i);
  return out;
}

TEST(VoteRecord, LayoutRoundTripAndVoteByte) {
  // Each field gets its own byte pattern so that a shifted offset is noticed. The fields take 32 +
  // 4 + 32 + 1 + 4 bytes before the signature, which puts the vote byte at 68 and the signature at
  // 73.
  Vote v;
  v.voter = {Hash32{}, 0x01020304};
  v.voter.txid.fill(0xaa);
  v.block_id.fill(0xbb);
  v.vote = 0;
  v.extra = 0x0a0b0c0d;
  v.signature.fill(0xcc);
  Bytes b = codec::to_bytes(v);
  ASSERT_EQ(b.size(), kVoteBytes);
  EXPECT_EQ(hex::encode(ByteView(b).subspan(32, 4)), "04030201");
  EXPECT_EQ(b[36], 0xbb);
  EXPECT_EQ(b[68], 0x00);
  EXPECT_EQ(hex::encode(ByteView(b).subspan(69, 4)), "0d0c0b0a");
  EXPECT_EQ(b[73], 0xcc);
  EXPECT_EQ(codec::decode_all(b, Vote::decode).value(), v);
  // Values above 1 are a decoding error and are not read as a plain true, so a vote has one
  // encoding for each meaning.
  for (uint8_t byte : {0, 1, 2, 255}) {
    Bytes c = b;
    c[68] = byte;
    auto r = codec::decode_all(c, Vote::decode);
    if (byte <= 1) {
      EXPECT_EQ(r.value().vote, byte);
    } else {
      EXPECT_EQ(r.error(), CodecError::invalid("vote must be 0 or 1")) << int{byte};
    }
  }
  // The untouched record decodes, so running out of bytes is the one thing wrong with each shorter
  // prefix, down to the empty one.
  for (std::size_t n = 0; n < b.size(); ++n) {
    Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(codec::decode_all(cut, Vote::decode).error(), CodecError::unexpected_end()) << n;
  }
}

TEST(StakeLookups, FindTotalRetain) {
  StakeSet s = stakes({5, 7, 9, 11});
  for (uint32_t i = 0; i < 4; ++i) {
    const StakeEntry* e = vote::find_stake(s, outpoint_of(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->amount, s.entries[i].amount);
  }
  EXPECT_EQ(vote::find_stake(s, outpoint_of(4)), nullptr);
  // The txid is the same and only the index differs, so a lookup that compared txids alone would
  // wrongly find stake 1.
  OutPoint other_index = outpoint_of(1);
  other_index.index += 1;
  EXPECT_EQ(vote::find_stake(s, other_index), nullptr);
  EXPECT_EQ(vote::find_stake(StakeSet{}, outpoint_of(0)), nullptr);

  EXPECT_EQ(vote::total_stake(s), 32u);
  EXPECT_EQ(vote::total_stake(stakes({UINT64_MAX, 0})), UINT64_MAX);
  // One unit past the largest 64-bit value makes the sum 0, not a wrapped or clamped figure; the
  // absent voter rule below depends on this.
  EXPECT_EQ(vote::total_stake(stakes({UINT64_MAX, 1})), 0u);

  // 99 is deliberately not the sum. The kept stakes add up to 18, so seeing 99 afterwards shows
  // that the total is carried over and not recomputed.
  s.total = 99;
  // The second argument names the stakes to drop. Outpoint 8 is not in the set and has no effect.
  StakeSet kept = vote::retain_stakes(s, std::set<OutPoint>{outpoint_of(0), outpoint_of(2), outpoint_of(8)});
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(kept.entries[0].outpoint, outpoint_of(1));
  EXPECT_EQ(kept.entries[1].outpoint, outpoint_of(3));
  EXPECT_EQ(kept.total, 99u);
  EXPECT_TRUE(kept.snapshot);
  EXPECT_EQ(vote::retain_stakes(s, std::map<OutPoint, VoteCounter>{}), s);
}

TEST(VoterDraw, HandComputedSmallSets) {
  // One entry: drawn once, whatever the seed and n.
  for (uint32_t i = 0; i < 8; ++i) {
    auto d = vote::draw_voters(stakes({42}), seed_of(i), 5);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].outpoint, outpoint_of(0));
  }
  // Amounts 1 and 3: r = x mod 4; 0 draws the first, 1..3 the second; the
  // second draw returns the other one.
  int saw_first = 0, saw_second = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    Hash32 seed = seed_of(i);
    std::size_t want_first = (draw_x(seed, 0) % 4 == 0) ? 0 : 1;
    (want_first == 0 ? saw_first : saw_second)++;
    StakeSet s = stakes({1, 3});
    auto d = vote::draw_voters(s, seed, 2);
    EXPECT_EQ(positions(s, d), (std::vector<std::size_t>{want_first, 1 - want_first})) << i;
    // A shorter draw is a prefix of a longer one, because draw k depends on the seed, k and the
    // entries already removed, not on n.
    EXPECT_EQ(positions(s, vote::draw_voters(s, seed, 1)), (std::vector<std::size_t>{want_first})) << i;
  }
  // Both branches must have come up among the 64 seeds; otherwise the loop would have tested only
  // one of the two orders.
  EXPECT_GT(saw_first, 0);
  EXPECT_GT(saw_second, 0);

  struct Case {
    const char* name;
    std::vector<uint64_t> amounts;
    uint64_t n;
    std::size_t want_count;
  };
  // In the last case the sum is three times the largest 64-bit value, which needs 66 bits, so a
  // 64-bit running weight would wrap and draw wrongly.
  const Case cases[] = {
      {"all zero draws nobody", {0, 0, 0}, 3, 0},
      {"zero amounts are skipped", {0, 5, 0, 6, 0}, 5, 2},
      {"n caps the draw", {1, 1, 1, 1}, 2, 2},
      {"n = 0", {1, 2}, 0, 0},
      {"empty set", {}, 5, 0},
      {"huge amounts in 128 bits", {UINT64_MAX, UINT64_MAX, UINT64_MAX}, 3, 3},
  };
  for (const auto& c : cases) {
    StakeSet s = stakes(c.amounts);
    for (uint32_t i = 0; i < 8; ++i) {
      auto d = vote::draw_voters(s, seed_of(i), c.n);
      EXPECT_EQ(d.size(), c.want_count) << c.name;
      for (const auto& e : d) EXPECT_NE(e.amount, 0u) << c.name;
      EXPECT_EQ(positions(s, d), reference_draw(c.amounts, seed_of(i), c.n)) << c.name;
    }
  }
}

TEST(VoterDraw, MatchesAPlainScanOnRandomSets) {
  // The generator has a fixed seed, so round numbers in a failure message point to the same data
  // on each run.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::size_t c = 1 + rng() % 70;
    std::vector<uint64_t> amounts(c);
    for (auto& a : amounts) {
      // Mixes zeros, small amounts with many repeats, full 64-bit values and mid-sized ones, so
      // that empty ranges and sums beyond 64 bits meet in one set.
      switch (rng() % 4) {
        case 0:
          a = 0;
          break;
        case 1:
          a = rng() % 10;
          break;
        case 2:
          a = rng();
          break;
        default:
          a = rng() % 1'000'000'000;
          break;
      }
    }
    // n runs from 0 to 129 while a set has at most 70 stakes, so some rounds ask for more voters
    // than there are.
    uint64_t n = rng() % 130;
    Hash32 seed = seed_of(static_cast<uint32_t>(round));
    StakeSet s = stakes(amounts);
    auto d = vote::draw_voters(s, seed, n);
    ASSERT_EQ(positions(s, d), reference_draw(amounts, seed, n)) << round;
  }
}

TEST(VoterDraw, VoterCount) {
  struct Case {
    uint64_t parent_time, block_time, stakes, want;
  };
  // The expected values follow 5 + elapsed / 30, capped at 125 and at the number of stakes: 29 s
  // gives 5, 30 s gives 6, and 3,600 s gives 5 + 120 = 125. A block timed before its parent counts
  // as 0 s elapsed.
  const Case cases[] = {
      {1000, 1000, 100, 5},   {1000, 1029, 100, 5},     {1000, 1030, 100, 6},
      {1000, 4600, 200, 125}, {1000, 99999, 1000, 125}, {1000, 4600, 100, 100},
      {1000, 900, 100, 5},    {1000, 4600, 7, 7},       {1000, 1000, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vote::voter_count(c.parent_time, c.block_time, c.stakes, P()), c.want)
        << c.block_time - c.parent_time << " " << c.stakes;
}

TEST(VoteSignature, HashLayoutAndSecp256k1RoundTrip) {
  OutPoint voter{Hash32{}, 7};
  voter.txid.fill(0x31);
  BlockId block;
  block.fill(0x42);
  const uint32_t magic = vote::magic_u32(P());
  // The message is put together by hand, with integers as little-endian bytes, so the hash is
  // checked against a layout that does not come from the code under test. Its size is 4 + 32 + 4 +
  // 32 + 1 + 4 = 77.
  Bytes m(P().magic.begin(), P().magic.end());
  m.insert(m.end(), voter.txid.begin(), voter.txid.end());
  for (uint8_t b : {7, 0, 0, 0}) m.push_back(b);
  m.insert(m.end(), block.begin(), block.end());
  m.push_back(1);
  for (uint8_t b : {9, 0, 0, 0}) m.push_back(b);
  ASSERT_EQ(m.size(), 77u);
  EXPECT_EQ(vote::vote_sighash(magic, voter, block, 1, 9), common::hash::tagged_hash("TLWK/vote/v2", m));

  const TestKey k = test_key(11);
  Vote v{voter, block, 1, 9, {}};
  v.signature = sign(k, vote::vote_sighash(magic, v.voter, v.block_id, v.vote, v.extra));
  EXPECT_TRUE(vote::verify_vote_signature(v, k.pub, magic));

  // Any one byte of the record changed, other than in the signature, breaks it.
  Bytes enc = codec::to_bytes(v);
  for (std::size_t i = 0; i < kVoteBytes - 64; ++i) {
    Bytes c = enc;
    // Byte 68 is the vote, where only 0 and 1 decode, so its lowest bit is flipped: 1 becomes 0.
    // Flipping the top bit there would give 0x81 and fail in the decoder before the signature is
    // tried.
    c[i] ^= (i == 68) ? 1 : 0x80;
    auto changed = codec::decode_all(c, Vote::decode);
    ASSERT_TRUE(changed) << i;
    EXPECT_FALSE(vote::verify_vote_signature(*changed, k.pub, magic)) << i;
  }
  Vote bad_sig = v;
  bad_sig.signature[10] ^= 1;
  EXPECT_FALSE(vote::verify_vote_signature(bad_sig, k.pub, magic));
  // The high-s form is refused, so a vote cannot be given a second accepted signature in that way.
  Vote high = v;
  high.signature = high_s_twin(v.signature);
  EXPECT_FALSE(vote::verify_vote_signature(high, k.pub, magic));
  EXPECT_FALSE(vote::verify_vote_signature(v, test_key(12).pub, magic));
  EXPECT_FALSE(vote::verify_vote_signature(v, Key33{}, magic));
  // The network's magic is part of the signed message, so a mainnet vote does not verify on
  // testnet.
  EXPECT_FALSE(vote::verify_vote_signature(v, k.pub, vote::magic_u32(Params::for_network(Network::Testnet))));
}

// A block's vote rules over a fixed parent.
struct VoteScene {
  StakeSet set;
  BlockId parent;
  Hash32 seed;
  uint64_t parent_time = 1'000'000;
  // Voters in draw order. Tests name voters by position in this list, not by index in the set. It
  // is filled once in the constructor and does not follow later changes to set.
  std::vector<StakeEntry> drawn;

  explicit VoteScene(std::size_t n_stakes, uint64_t draw = 125) {
    std::vector<uint64_t> amounts;
    // The amounts are nonzero, so a draw at least as long as the set reaches each stake. With 20
    // stakes and the default of 125, drawn holds all 20, and the shorter draws made by the block
    // check are prefixes of it.
    for (std::size_t i = 0; i < n_stakes; ++i) amounts.push_back(1000 + 37 * i);
    set = stakes(amounts);
    parent.fill(0x77);
    seed = seed_of(99);
    drawn = vote::draw_voters(set, seed, draw);
  }

  // Builds a vote signed by the stake's own voting key, over extra = 0. A test that edits a field
  // afterwards leaves the old signature in place and has to sign again for the vote to verify.
  Vote vote_by(std::size_t position, uint8_t byte = 1) const {
    const StakeEntry& e = drawn.at(position);
    Vote v{e.outpoint, parent, byte, 0, {}};
    v.signature =
        sign(key_of_stake(e), vote::vote_sighash(vote::magic_u32(P()), v.voter, v.block_id, byte, 0));
    return v;
  }

  Result<VoteOutcome, BlockRuleError> check(const std::vector<Vote>& votes, uint64_t elapsed,
                                            bool active = true) const {
    return vote::check_block_votes(votes, parent, seed, parent_time, parent_time + elapsed, set, active, P());
  }
};

// Turns an error or an outcome into text so that one table column can hold either. In the cases
// below, 0 means no votes, 1 votes that leave the parent standing, and 2 a cancelled parent.
std::string outcome_text(const Result<VoteOutcome, BlockRuleError>& r) {
  if (!r) return r.error().text();
  return "outcome " + std::to_string(static_cast<int>(*r));
}

TEST(BlockVotes, RulesInOrder) {
  const VoteScene s(20);
  ASSERT_EQ(s.drawn.size(), 20u);
  // The signature still covers the right block id, yet the expected error is the wrong block, so
  // that check must come before the signature.
  auto wrong_block = [&](std::size_t pos) {
    Vote v = s.vote_by(pos);
    v.block_id[0] ^= 1;
    return v;
  };
  // This vote is unsigned and its stake is outside the set. Expecting VoteNotAdmissible pins the
  // admission check ahead of the signature check.
  Vote stranger{outpoint_of(500), s.parent, 1, 0, {}};
  Vote high = s.vote_by(1);
  high.signature = high_s_twin(high.signature);
  Vote tampered = s.vote_by(1);
  tampered.extra = 1;
  Vote garbage{s.drawn[0].outpoint, s.parent, 1, 0, {}};

  auto err = [](Kind k) { return BlockRuleError::of(k).text(); };
  struct Case {
    const char* name;
    std::vector<Vote> votes;
    uint64_t elapsed;
    bool active;
    std::string want;
  };
  // Under 3,600 s a block needs three votes, from 3,600 s it needs none, and six are too many at
  // any time shown. A vote byte of 0 asks to cancel; it takes three such votes from the first five
  // draw positions. Cancels by 0, 5 and 6 therefore count once, while 0, 3 and 4 are enough.
  const Case cases[] = {
      {"inactive, no votes", {}, 0, false, "outcome 0"},
      {"inactive, one vote", {s.vote_by(0)}, 4000, false, err(Kind::VotesNotAllowed)},
      {"six votes, before any signature", std::vector<Vote>(6, garbage), 4000, true, err(Kind::TooManyVotes)},
      {"2 votes at 3,599 s", {s.vote_by(0), s.vote_by(1)}, 3599, true, err(Kind::NotEnoughVotes)},
      {"no votes at 3,599 s", {}, 3599, true, err(Kind::NotEnoughVotes)},
      {"3 votes at 3,599 s", {s.vote_by(0), s.vote_by(1), s.vote_by(2)}, 3599, true, "outcome 1"},
      {"no votes at 3,600 s", {}, 3600, true, "outcome 0"},
      {"1 vote at 3,600 s", {s.vote_by(19)}, 3600, true, "outcome 1"},
      {"block earlier than its parent, 3 votes",
       {s.vote_by(0), s.vote_by(1), s.vote_by(4)},
       0,
       true,
       "outcome 1"},
      {"position 5 not drawn at 0 s",
       {s.vote_by(0), s.vote_by(1), s.vote_by(5)},
       0,
       true,
       err(Kind::VoteNotAdmissible)},
      {"position 5 drawn at 30 s", {s.vote_by(0), s.vote_by(1), s.vote_by(5)}, 30, true, "outcome 1"},
      {"positions 2 then 1", {s.vote_by(0), s.vote_by(2), s.vote_by(1)}, 0, true, err(Kind::VotesOutOfOrder)},
      {"same voter twice", {s.vote_by(0), s.vote_by(3), s.vote_by(3)}, 0, true, err(Kind::VotesOutOfOrder)},
      {"vote for another block",
       {s.vote_by(0), wrong_block(1), s.vote_by(2)},
       0,
       true,
       err(Kind::VoteForWrongBlock)},
      {"a stake not in the set",
       {s.vote_by(0), stranger, s.vote_by(2)},
       0,
       true,
       err(Kind::VoteNotAdmissible)},
      {"high s", {s.vote_by(0), high, s.vote_by(2)}, 0, true, err(Kind::BadVoteSignature)},
      {"signed other content", {s.vote_by(0), tampered, s.vote_by(2)}, 0, true, err(Kind::BadVoteSignature)},
      {"first failure decides", {s.vote_by(0), high, wrong_block(2)}, 0, true, err(Kind::BadVoteSignature)},
      {"cancels by positions 0, 3, 4",
       {s.vote_by(0, 0), s.vote_by(3, 0), s.vote_by(4, 0)},
       3600,
       true,
       "outcome 2"},
      {"cancels by 0, 5, 6 count once",
       {s.vote_by(0, 0), s.vote_by(5, 0), s.vote_by(6, 0)},
       3600,
       true,
       "outcome 1"},
      {"two cancels and an ordinary vote",
       {s.vote_by(0, 0), s.vote_by(1, 1), s.vote_by(2, 0)},
       3600,
       true,
       "outcome 1"},
      {"five votes, four cancel",
       {s.vote_by(0, 0), s.vote_by(1, 0), s.vote_by(2, 1), s.vote_by(3, 0), s.vote_by(4, 0)},
       3600,
       true,
       "outcome 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_text(s.check(c.votes, c.elapsed, c.active)), c.want) << c.name;
}

TEST(BlockVotes, DelegatedStakesVoteWithTheVoteKey) {
  VoteScene s(6);
  // Stake at draw position 1 is delegated: its votes must be signed by the node key.
  const TestKey node = test_key(4242);
  // The set is sorted by outpoint and drawn is in draw order, so the entry is found by outpoint.
  // Its amount stays the same, and with it the draw, so only the signature result can change.
  for (auto& e : s.set.entries)
    if (e.outpoint == s.drawn[1].outpoint) e.vote_key = node.pub;
  std::vector<Vote> votes = {s.vote_by(0), s.vote_by(1), s.vote_by(2)};
  EXPECT_EQ(s.check(votes, 0).error(), BlockRuleError::of(Kind::BadVoteSignature));
  Vote& v = votes[1];
  v.signature = sign(node, vote::vote_sighash(vote::magic_u32(P()), v.voter, v.block_id, v.vote, v.extra));
  EXPECT_EQ(s.check(votes, 0).value(), VoteOutcome::Votes);
}

TEST(BlockVotes, NobodyDrawn) {
  VoteScene s(3);
  // drawn still describes the old set, so the votes here are built by hand without vote_by.
  s.set = stakes({0, 0, 0});
  Vote v{outpoint_of(0), s.parent, 1, 0, {}};
  Vote other = v;
  other.block_id[3] ^= 1;
  // Three votes meet the minimum under 3,600 s, so the check gets as far as the first vote. It
  // fails as not admissible before its missing signature or the repeats matter.
  EXPECT_EQ(s.check({v, v, v}, 0).error(), BlockRuleError::of(Kind::VoteNotAdmissible));
  EXPECT_EQ(s.check({other, v, v}, 0).error(), BlockRuleError::of(Kind::VoteForWrongBlock));
  EXPECT_EQ(s.check({v}, 3600).error(), BlockRuleError::of(Kind::VoteNotAdmissible));
  s.set = StakeSet{};
  EXPECT_EQ(s.check({other}, 3600).error(), BlockRuleError::of(Kind::VoteForWrongBlock));
}

TEST(VoteCounters, TallyCountsDrawsShortBlocksAndVotes) {
  const VoteScene s(8, 5);
  VoteCounters counters;
  // Two votes make this block short, the three in the next call do not. Each drawn stake therefore
  // ends with two draws and one short draw, and position 0, which voted in both, with two votes.
  vote::tally_votes(counters, s.set, s.seed, std::vector<Vote>{s.vote_by(0), s.vote_by(2)});
  vote::tally_votes(counters, s.set, s.seed, std::vector<Vote>{s.vote_by(0), s.vote_by(1), s.vote_by(4)});
  ASSERT_EQ(counters.size(), 5u);
  for (std::size_t pos = 0; pos < 5; ++pos) {
    const VoteCounter& c = counters.at(s.drawn[pos].outpoint);
    uint32_t voted = pos == 0 ? 2 : (pos == 3 ? 0 : 1);
    EXPECT_EQ(c, (VoteCounter{2, 1, voted})) << pos;
  }
  // A vote from a stake that was not drawn is still counted for it.
  Vote stranger{outpoint_of(300), s.parent, 1, 0, {}};
  vote::tally_votes(counters, s.set, s.seed, std::vector<Vote>{stranger});
  EXPECT_EQ(counters.at(outpoint_of(300)), (VoteCounter{0, 0, 1}));
  // Counters stop at the top instead of wrapping.
  VoteCounters full{{s.drawn[0].outpoint, {UINT32_MAX, UINT32_MAX, UINT32_MAX}}};
  // A single vote makes the block short, so position 0 would gain in all three counters and each
  // limit is exercised.
  vote::tally_votes(full, s.set, s.seed, std::vector<Vote>{s.vote_by(0)});
  EXPECT_EQ(full.at(s.drawn[0].outpoint), (VoteCounter{UINT32_MAX, UINT32_MAX, UINT32_MAX}));
}

std::vector<std::size_t> absent_positions(const VoteCounters& counters, const StakeSet& set,
                                          const Params& p) {
  std::vector<std::size_t> out;
  for (const auto& o : vote::absent_voters(counters, set, p))
    for (std::size_t i = 0; i < set.entries.size(); ++i)
      if (set.entries[i].outpoint == o) out.push_back(i);
  // Sorting by position means that the tests check which stakes are chosen, not the order in which
  // they are returned.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AbsentVoters, Selection) {
  Params p = P();
  // The expected lists below are worked out from these three limits, so a changed parameter stops
  // the test here first.
  ASSERT_EQ(p.min_voting_stakes, 16u);
  ASSERT_EQ(p.absent_drawn_limit, 4u);
  ASSERT_EQ(p.absent_short_limit, 1u);
  auto counters_for = [](const StakeSet& set, const std::vector<std::pair<std::size_t, VoteCounter>>& c) {
    VoteCounters out;
    for (const auto& [i, v] : c) out[set.entries[i].outpoint] = v;
    return out;
  };
  std::vector<uint64_t> twenty(20, 100);
  struct Case {
    const char* name;
    std::vector<uint64_t> amounts;
    bool snapshot;
    std::vector<std::pair<std::size_t, VoteCounter>> counters;
    std::vector<std::size_t> want;
  };
  const VoteCounter short1{0, 1, 0}, drawn4{4, 0, 0};
  // A stake qualifies with no votes and either four draws or one short draw. At most four are
  // taken and 16 must remain, so 17 stakes give up one. In the last case the order is 9, 3, 7, 6,
  // 5: 9 has the most draws among those with a short draw, 3 and 7 tie and go by outpoint, and 5
  // is cut off.
  const Case cases[] = {
      {"five small candidates of 20 stakes, at most four",
       twenty,
       true,
       {{0, short1}, {1, short1}, {2, short1}, {3, short1}, {4, short1}},
       {0, 1, 2, 3}},
      {"not a snapshot", twenty, false, {{0, short1}}, {}},
      {"16 stakes is the minimum", std::vector<uint64_t>(16, 100), true, {{0, short1}}, {}},
      {"17 stakes leave one", std::vector<uint64_t>(17, 100), true, {{0, short1}, {1, short1}}, {0}},
      {"a vote cast keeps the stake", twenty, true, {{0, {9, 9, 1}}, {1, drawn4}}, {1}},
      {"3 draws and no short draw are not enough", twenty, true, {{0, {3, 0, 0}}, {1, drawn4}}, {1}},
      {"more short draws go first",
       twenty,
       true,
       {{0, drawn4}, {1, drawn4}, {2, {0, 2, 0}}, {3, short1}, {4, short1}, {5, {5, 1, 0}}},
       {2, 3, 4, 5}},
      {"then more draws, then outpoint",
       twenty,
       true,
       {{7, short1}, {3, short1}, {9, {6, 1, 0}}, {5, {4, 0, 0}}, {6, {5, 0, 0}}},
       {3, 6, 7, 9}},
  };
  for (const auto& c : cases) {
    StakeSet set = stakes(c.amounts, c.snapshot);
    EXPECT_EQ(absent_positions(counters_for(set, c.counters), set, p), c.want) << c.name;
  }

  // A third of the total stake at most: a large candidate is passed over and the walk goes on.
  std::vector<uint64_t> amounts(20, 10);  // total 1,000 with the three below
  amounts[0] = 300;
  amounts[1] = 340;
  amounts[2] = 190;
  StakeSet set = stakes(amounts);
  ASSERT_EQ(vote::total_stake(set), 1000u);
  // Short counts of 3, 2 and 1 fix the walk as stakes 1, 0 and 2, with stake 3 last because it has
  // draws only.
  VoteCounters c = counters_for(set, {{1, {0, 3, 0}}, {0, {0, 2, 0}}, {2, {0, 1, 0}}, {3, drawn4}});
  // 3 × 340 = 1,020 is over the total, so it is passed over; 300 fits (900);
  // 300 + 190 would make 1,470; 300 + 10 makes 930.
  EXPECT_EQ(absent_positions(c, set, p), (std::vector<std::size_t>{0, 3}));
  // Exactly a third fits.
  amounts = std::vector<uint64_t>(20, 0);
  // The total is 3, so 3 × 1 equals it and still fits. The zero stakes are there to keep the count
  // above 16.
  amounts[0] = 1;
  amounts[1] = 2;
  set = stakes(amounts);
  EXPECT_EQ(absent_positions(counters_for(set, {{0, drawn4}}), set, p), (std::vector<std::size_t>{0}));
  // A total that overflows counts as 0: nobody with an amount fits.
  amounts = std::vector<uint64_t>(20, UINT64_MAX);
  set = stakes(amounts);
  EXPECT_EQ(absent_positions(counters_for(set, {{0, drawn4}}), set, p), (std::vector<std::size_t>{}));
}

}  // namespace
}  // namespace tallwick::consensus
