/*
 * Tests the epoch rules over an in-memory chain whose block ids and draw seeds are hashes of the
 * height, so an expected checkpoint can be computed from its epoch alone. The helpers build
 * validators with real keys, sign attestations for a committee and serialize a state so that two
 * states can be compared whole. Tests of single rules set flags, checkpoints and stakes directly
 * and then call one function of ffg_state. The scenarios at the end instead run the epoch step,
 * the committee draw, the attestation and the new block in chain order, so the flags one height
 * sets are weighed by a later step.
 */
#include "components/consensus/stake/ffg_epoch.h"

#include <gtest/gtest.h>

#include <functional>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/stake/ffg_chain_view_testing.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_committees.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus {
namespace {

using namespace ffg_testing;
using common::hash::sha256;
using V = FfgValidator;

// Regtest: epochs of 5 blocks, committees at heights 2, 3 and 4 of each epoch.
constexpr uint64_t L = 5;

// Hashes the height as eight little-endian bytes plus a letter. draw_seed differs only in that
// letter, so an id and a seed of the same height never share a preimage, and code that mixed them
// up would fail the comparisons.
BlockId block_id(uint64_t h) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(h >> (8 * i));
  b.push_back('b');
  return sha256(b);
}
Hash32 draw_seed(uint64_t h) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(h >> (8 * i));
  b.push_back('s');
  return sha256(b);
}

// Blocks 0 .. tip with their ids and draw seeds.
MemoryChainView chain_to(uint64_t tip) {
  // Pushing from height 0 upwards without a gap makes the push order the height. The tip is
  // included, so chain_to(9) holds ten blocks and ends at the last block of epoch 1.
  MemoryChainView v;
  for (uint64_t h = 0; h <= tip; ++h) v.push(block_id(h), draw_seed(h));
  return v;
}

// The serialized form stands in for the state when a test claims that nothing changed, so a change
// in any encoded field shows up, not just in the fields a test would think to compare.
Bytes encoded(const FfgState& s) {
  Bytes b;
  ffg_state::encode_state(b, s);
  return b;
}

// An epoch's checkpoint is its first block, so checkpoint(4, 44) names the block at height 20. The
// settled height is part of equality, which is why tests pass it explicitly where it matters.
FfgCheckpoint checkpoint(uint64_t epoch, uint32_t settled = 0) {
  return {block_id(epoch * L), epoch, settled};
}

// Validators 0 .. n-1 with real keys and one active stake each.
struct Validators {
  // keys[i] belongs to validator position i. of() and attest rely on this, so a test that adds a
  // validator to the state directly must not expect to sign for it through this struct.
  std::vector<TestBlsKey> keys;
  FfgState state;

  explicit Validators(std::vector<uint64_t> amounts) {
    for (std::size_t i = 0; i < amounts.size(); ++i) {
      keys.push_back(bls_key(static_cast<uint32_t>(100 + i)));
      add_validator(state, keys.back().pub);
      // An amount of 0 creates the validator without a stake, which gives tests a position that
      // exists but carries no weight. Outpoints start at 1, so position 0 owns outpoint(1).
      if (amounts[i] != 0)
        put_stake(state, make_stake(outpoint(static_cast<uint8_t>(i + 1)), keys.back().pub, amounts[i]));
    }
  }
  // Takes validator positions, not indices within a committee; attest translates one into the
  // other before it calls this.
  std::vector<TestBlsKey> of(const std::vector<uint32_t>& positions) const {
    std::vector<TestBlsKey> out;
    for (uint32_t p : positions) out.push_back(keys[p]);
    return out;
  }
  // Overwrites the whole flag byte, so jail marks set earlier are lost unless they are passed
  // again.
  void set_flags(uint8_t flags) {
    for (std::size_t i = 0; i < state.validators.size(); ++i)
      state.validators.update(i, [&](FfgValidator& v) { v.flags = flags; });
  }
};

// An attestation by `signers` (positions within the committee) of committee c
// of epoch e, sourced from `source`, signed by their keys.
Attestation attest(const Validators& vs, const std::vector<uint32_t>& committee,
                   const std::vector<uint32_t>& signers, uint64_t e, uint32_t c,
                   const FfgCheckpoint& source) {
  // Committee c sits at offset 2 + c of its epoch: epoch 2, committee 0 gives slot 12 and target
  // block 10. The signers are indices into the committee, so {0, 2} in committee {4, 1, 7} sets
  // bits 0 and 2 and signs with the keys of validators 4 and 7.
  Attestation a;
  a.committee = c;
  a.data = AttestationData{e * L + 2 + c, source.epoch, source.block, e, block_id(e * L)};
  std::vector<uint64_t> idx(signers.begin(), signers.end());
  a.bits = ffg::bits_from_indices(committee.size(), idx);
  std::vector<uint32_t> positions;
  for (uint32_t i : signers) positions.push_back(committee[i]);
  a.signature = sign_vote(vs.of(positions), a.data);
  return a;
}

// Checks the error kind on the way, so each refusal that is compared by its text is also known to
// be of the finality kind.
const char* reason_of(const BlockRuleError& e) {
  EXPECT_EQ(e.kind, BlockRuleError::Kind::BadFinalityData);
  return e.reason;
}

// ---- Epoch seed ----

TEST(FfgEpochSeed, TaggedHashOfThePreviousEpochsFirstDrawSeed) {
  // Epoch 3 draws from the first block of epoch 2, height 10. Epoch 0 has no epoch before it and
  // must give no seed, even though the view holds plenty of blocks.
  const MemoryChainView view = chain_to(20);
  EXPECT_FALSE(ffg_state::epoch_seed(regtest(), 0, view));
  // Tagged hash written out from its definition.
  const Hash32 tag = sha256(as_bytes(std::string_view("TLWK/ffg/seed")));
  const Hash32 d = draw_seed(10);
  // The epoch number enters the hash as eight little-endian bytes. The tag's hash goes in twice
  // ahead of the data, the usual tagged hash construction.
  const Bytes epoch3 = {3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ffg_state::epoch_seed(regtest(), 3, view), sha256(concat({tag, tag, d, epoch3})));
  EXPECT_TRUE(ffg_state::epoch_seed(regtest(), 5, view));   // draws at height 20, the tip
  EXPECT_FALSE(ffg_state::epoch_seed(regtest(), 6, view));  // height 25 is above the tip

  // Here the block at height 10 exists but has no recorded seed. Epoch 3 must then have none
  // either, while epoch 2, which draws at height 5, is unaffected.
  MemoryChainView no_seed;
  for (uint64_t h = 0; h <= 20; ++h)
    no_seed.push(block_id(h), h == 10 ? std::nullopt : std::optional(draw_seed(h)));
  EXPECT_FALSE(ffg_state::epoch_seed(regtest(), 3, no_seed));
  EXPECT_TRUE(ffg_state::epoch_seed(regtest(), 2, no_seed));
}

// ---- Checking one attestation ----

struct AttestationCase {
  const char* name;
  // The height of the block that carries the attestation. The view ends one below it, so 13 means
  // a tip at 12, which is also the slot of the default attestation.
  uint64_t height = 13;
  // Runs after the default attestation has been built and signed. An edit that changes the data
  // therefore leaves a stale signature, and must either sign again or switch verification off to
  // reach the rule it is aimed at.
  std::function<void(Attestation&, FfgState&, MemoryCommitteeSource&, MemoryChainView&)> edit = nullptr;
  bool verify = true;
  const char* text = nullptr;  // the refusal expected
};

class AttestationCheck : public ::testing::Test {
 protected:
  // Ten validators make 9 the highest valid position. The committee is out of order and has gaps,
  // so a mix-up between a member's index and its validator position gives a different result.
  Validators vs{{100, 100, 100, 100, 100, 100, 100, 100, 100, 100}};
  const std::vector<uint32_t> committee{4, 1, 7};

  // Epoch 2 (heights 10 to 14); the state's justified checkpoints are 1 and 0.
  void SetUp() override {
    // The two checkpoints differ in epoch and block, so an attestation that uses the wrong one of
    // them as its source can be told apart.
    vs.state.current_justified = checkpoint(1, 9);
    vs.state.previous_justified = checkpoint(0, 3);
  }

  Result<std::vector<uint32_t>, BlockRuleError> run(const AttestationCase& c) {
    // Default: committee 0 of epoch 2 (slot 12), two of three members signing.
    Attestation a = attest(vs, committee, {0, 2}, 2, 0, vs.state.current_justified);
    // Three committees for each of epochs 0 to 2, matching the three committee heights of an
    // epoch. Cases replace or clear these to reach the committee refusals.
    MemoryCommitteeSource cs;
    cs.set(2, {committee, committee, committee});
    cs.set(1, {committee, committee, committee});
    cs.set(0, {committee, committee, committee});
    // The height must be at least 1, because 0 - 1 wraps to the largest value and chain_to would
    // never finish its loop.
    MemoryChainView view = chain_to(c.height - 1);
    // The edit works on a copy of the state, so one case cannot influence the next. The
    // attestation above was still built from the unedited checkpoint, and an edit that moves the
    // checkpoint has to account for that.
    FfgState s = vs.state;
    if (c.edit) c.edit(a, s, cs, view);
    return ffg_state::check_attestation(s, regtest(), c.height, a, view, cs, c.verify);
  }
};

TEST_F(AttestationCheck, AcceptedForms) {
  auto ok = run({"current epoch"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<uint32_t>{4, 7}));

  auto prev = run({"previous epoch, last committee", 13, [&](Attestation& a, FfgState& s, auto&, auto&) {
                     // Committee 2 of epoch 1 is slot 9, still within five blocks of height 13. An
                     // attestation for the previous epoch must name the previous justified
                     // checkpoint as its source.
                     a = attest(vs, committee, {1}, 1, 2, s.previous_justified);
                   }});
  ASSERT_TRUE(prev) << prev.error().text();
  EXPECT_EQ(*prev, (std::vector<uint32_t>{1}));

  // The inclusion window's far end: slot 12 included at 17.
  auto late = run({"slot h - L", 17, [&](Attestation&, FfgState& s, auto&, auto&) {
                     // Height 17 lies in epoch 3, so target epoch 2 is now the previous one and
                     // its source is compared with previous_justified. Copying the checkpoint
                     // there leaves the window's edge, 17 - 5 = 12, as the only thing tested.
                     s.previous_justified = s.current_justified;
                   }});
  EXPECT_TRUE(late) << late.error().text();

  // Below one epoch, target epoch 0 is the one accepted.
  auto first = run({"epoch 0", 3, [&](Attestation& a, FfgState& s, auto&, auto&) {
                      // At height 3 the target is epoch 0 and the slot is 2. Both the state and
                      // the attestation move to epoch 0's checkpoint, since the default source is
                      // epoch 1, which lies in the future here.
                      s.current_justified = checkpoint(0);
                      a = attest(vs, committee, {0}, 0, 0, s.current_justified);
                    }});
  EXPECT_TRUE(first) << first.error().text();

  // The settled height of the justified checkpoint is not compared.
  auto settled = run({"settled height differs", 13, [](Attestation&, FfgState& s, auto&, auto&) {
                        s.current_justified.settled_height = 12345;
                      }});
  EXPECT_TRUE(settled);

  // Without verification a wrong signature passes.
  auto unsigned_ok =
      run({"unverified", 13, [](Attestation& a, auto&, auto&, auto&) { a.signature = BlsSig96{}; }, false});
  EXPECT_TRUE(unsigned_ok);
  auto unsigned_bad =
      run({"verified", 13, [](Attestation& a, auto&, auto&, auto&) { a.signature = BlsSig96{}; }, true});
  EXPECT_FALSE(unsigned_bad);
}

TEST_F(AttestationCheck, EightMembersTakeOneByte) {
  const std::vector<uint32_t> eight{0, 1, 2, 3, 4, 5, 6, 7};
  // Eight members fill exactly one byte, so a length computed as size / 8 + 1 would wrongly ask
  // for two. Signers 0 and 7 touch both ends of that byte.
  for (std::size_t bytes : {1u, 2u}) {
    auto r = run({"eight", 13, [&](Attestation& a, FfgState& s, MemoryCommitteeSource& cs, auto&) {
                    cs.set(2, {eight});
                    a = attest(vs, eight, {0, 7}, 2, 0, s.current_justified);
                    // The extra byte is all zero and the signature covers only the data, so the
                    // length rule alone must refuse the two-byte form.
                    a.bits.resize(bytes, 0);
                  }});
    EXPECT_EQ(r.has_value(), bytes == 1);
    if (r) {
      EXPECT_EQ(*r, (std::vector<uint32_t>{0, 7}));
    }
  }
}

TEST_F(AttestationCheck, ApplyingSetsTheTargetEpochsFlag) {
  MemoryCommitteeSource cs;
  cs.set(1, {committee, committee, committee});
  cs.set(2, {committee, committee, committee});
  const MemoryChainView view = chain_to(13);
  FfgState s = vs.state;
  // At height 14 this is slot 13 of the current epoch, and the one below is slot 9, the oldest
  // slot still allowed (14 - 5). The target epoch, not the slot's age, decides which of the two
  // flags is set.
  const Attestation cur = attest(vs, committee, {0, 2}, 2, 1, s.current_justified);
  const Attestation prev = attest(vs, committee, {1}, 1, 2, s.previous_justified);
  ASSERT_TRUE(ffg_state::apply_attestation(s, regtest(), 14, cur, view, cs, true));
  ASSERT_TRUE(ffg_state::apply_attestation(s, regtest(), 14, prev, view, cs, true));
  for (uint32_t p = 0; p < 10; ++p) {
    const uint8_t want = (p == 4 || p == 7 ? V::ATTESTED_CURRENT : 0) | (p == 1 ? V::ATTESTED_PREVIOUS : 0);
    EXPECT_EQ(s.validators[p].flags, want) << p;
  }
  // A repeat changes nothing and is no error.
  const Bytes before = encoded(s);
  ASSERT_TRUE(ffg_state::apply_attestation(s, regtest(), 14, cur, view, cs, true));
  EXPECT_EQ(encoded(s), before);
  // A refused one changes nothing either.
  Attestation bad = cur;
  // With verification off, the changed target is what causes the refusal. The state must stay
  // untouched because the check finishes before any flag is written.
  bad.data.target_id[0] ^= 1;
  EXPECT_FALSE(ffg_state::apply_attestation(s, regtest(), 14, bad, view, cs, false));
  EXPECT_EQ(encoded(s), before);
}

TEST_F(AttestationCheck, EveryRefusal) {
  // Rebuilds the signer list from the bits, lowest bit first: 0x05 means members 0 and 2, so
  // validators 4 and 7. Needed wherever a case changes the bits but still wants a signature that
  // matches them.
  auto resign = [&](Attestation& a) {
    std::vector<uint32_t> pos;
    for (std::size_t i = 0; i < committee.size(); ++i)
      if ((a.bits[i / 8] >> (i % 8)) & 1) pos.push_back(committee[i]);
    a.signature = sign_vote(vs.of(pos), a.data);
  };
  // Nine members need two bytes, and only bit 0 of the second one belongs to a member. The callers
  // vary the byte count to test the length rule, and pass 0x02 or 0x80 to set a bit that no member
  // owns.
  auto nine = [&](std::size_t bytes, uint8_t last) {
    return [bytes, last](Attestation& a, FfgState&, MemoryCommitteeSource& cs, MemoryChainView&) {
      cs.set(2, {std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}});
      a.bits.assign(bytes, 0);
      a.bits[0] = 1;
      if (bytes == 2) a.bits[1] = last;
    };
  };
  // Cases that break more than one rule also fix the order of the checks. At height 10 the target
  // block is above the view's tip as well, yet the inclusion window must be the reason given.
  const std::vector<AttestationCase> cases = {
      {"next epoch", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.target_epoch = 3; }, false,
       "attestation for another epoch"},
      {"two epochs back", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.target_epoch = 0; }, false,
       "attestation for another epoch"},
      {"below one epoch only epoch 0", 3,
       [](Attestation& a, auto&, auto&, auto&) { a.data.target_epoch = 1; }, false,
       "attestation for another epoch"},
      {"below one epoch, wrapped previous", 3,
       [](Attestation& a, auto&, auto&, auto&) { a.data.target_epoch = ~uint64_t{0}; }, false,
       "attestation for another epoch"},
      {"committee index too high", 13, [](Attestation& a, auto&, auto&, auto&) { a.committee = 3; }, false,
       "attestation slot isn't its committee's"},
      {"slot of another committee", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.slot = 13; }, false,
       "attestation slot isn't its committee's"},
      {"own epoch in its first block", 10, nullptr, false, "attestation outside its inclusion window"},
      {"slot at the including height", 12, nullptr, false, "attestation outside its inclusion window"},
      {"slot h - L - 1", 18,
       [&](Attestation& a, FfgState& s, auto&, auto&) {
         // Height 18 is in epoch 3, so the source is compared with previous_justified. Aligning it
         // leaves slot 12 < 18 - 5 as the one broken rule.
         s.previous_justified = s.current_justified;
         a.data.source_epoch = 1;
       },
       false, "attestation outside its inclusion window"},
      {"wrong target", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.target_id[0] ^= 1; }, false,
       "attestation target isn't this chain's checkpoint"},
      {"target unknown to the view", 13,
       [](Attestation&, auto&, auto&, MemoryChainView& v) { v.truncate_above(9); }, false,
       "attestation target isn't this chain's checkpoint"},
      {"source epoch", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.source_epoch = 0; }, false,
       "attestation source isn't the justified checkpoint"},
      {"source block", 13, [](Attestation& a, auto&, auto&, auto&) { a.data.source_id[0] ^= 1; }, false,
       "attestation source isn't the justified checkpoint"},
      {"previous epoch with the current source", 13,
       [&](Attestation& a, FfgState& s, auto&, auto&) {
         // Same slot and committee as the accepted previous-epoch form; only the source differs.
         // It shows that the current checkpoint isn't accepted for both epochs.
         a = attest(vs, committee, {1}, 1, 2, s.current_justified);
       },
       false, "attestation source isn't the justified checkpoint"},
      {"no committees for the epoch", 13,
       [](Attestation&, auto&, MemoryCommitteeSource& cs, auto&) { cs = MemoryCommitteeSource{}; }, false,
       "no committees for the target"},
      {"index beyond the committees", 13,
       [](Attestation&, auto&, MemoryCommitteeSource& cs, auto&) { cs.set(2, {}); }, false,
       "no committees for the target"},
      {"empty committee", 13,
       [](Attestation& a, auto&, MemoryCommitteeSource& cs, auto&) {
         // Zero members would need zero bytes, so the cleared bits have the length a plain
         // rounding gives. An empty committee must be refused all the same.
         cs.set(2, {std::vector<uint32_t>{}});
         a.bits.clear();
       },
       false, "attestation bits the wrong length"},
      {"bits too long", 13, [](Attestation& a, auto&, auto&, auto&) { a.bits.push_back(0); }, false,
       "attestation bits the wrong length"},
      {"nine members, one byte", 13, nine(1, 0), false, "attestation bits the wrong length"},
      {"nine members, three bytes", 13, nine(3, 0), false, "attestation bits the wrong length"},
      {"nine members, bit 9 set", 13, nine(2, 0x02), false, "attestation bits padded with ones"},
      {"nine members, top bit set", 13, nine(2, 0x80), false, "attestation bits padded with ones"},
      {"three members, bit 3 set", 13, [](Attestation& a, auto&, auto&, auto&) { a.bits[0] |= 0x08; }, false,
       "attestation bits padded with ones"},
      {"no bit set", 13, [](Attestation& a, auto&, auto&, auto&) { a.bits[0] = 0; }, false,
       "attestation with no bit set"},
      {"unknown validator", 13,
       [](Attestation&, auto&, MemoryCommitteeSource& cs, auto&) {
         // Positions end at 9, so 10 is the first that doesn't exist. It is the third member,
         // whose bit the default attestation sets, so the unknown validator is one of the signers.
         cs.set(2, {std::vector<uint32_t>{4, 7, 10}});
       },
       false, "a committee names an unknown validator"},
      {"signature of other data", 13,
       [&](Attestation& a, auto&, auto&, auto&) {
         // Signed by the right two keys over data that differs only in the slot, so nothing but
         // the signed message is wrong.
         AttestationData other = a.data;
         other.slot += 1;
         a.signature = sign_vote(vs.of({4, 7}), other);
       },
       true, "attestation signature"},
      {"one signer missing from the aggregate", 13,
       [&](Attestation& a, auto&, auto&, auto&) {
         // Signs with member 0 alone and then claims members 0 and 2. The signature is valid for
         // validator 4, but not for the set {4, 7} that the bits name.
         a.bits[0] = 0x01;
         resign(a);
         a.bits[0] = 0x05;
       },
       true, "attestation signature"},
  };
  for (const AttestationCase& c : cases) {
    auto r = run(c);
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(reason_of(r.error()), c.text) << c.name;
  }
}

// ---- Justification ----

TEST(FfgJustify, ShiftOnlyWhileFinalityIsOffOrEarly) {
  // The shift moves each epoch's bit one place up and drops the oldest: 0x0f becomes 0x1e, cut to
  // four bits 0x0e. Every validator attested here, so any weighing would have set bit 0.
  Validators vs({100, 100, 100});
  vs.set_flags(V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT);
  vs.state.justification_bits = 0x0f;
  vs.state.current_justified = checkpoint(3, 7);
  const MemoryChainView view = chain_to(40);
  // Finality off: nothing is weighed.
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 6, view), (Justification{checkpoint(3, 7), 0x0e}));
  // On, but S <= 2.
  vs.state.finality_active = 1;
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 2, view), (Justification{checkpoint(3, 7), 0x0e}));
}

TEST(FfgJustify, TwoThirdsOfTheWeightExactly) {
  // Position 0 attests; the stakes set the ratio. Epoch 6 weighs epoch 5 by ATTESTED_CURRENT.
  struct Case {
    // The bound is inclusive: 200 of 300 gives 3 * 200 = 2 * 300 and passes, while 199 of 299
    // gives 597 against 598 and fails. The small pairs 2 of 3 and 1 of 2 would expose a rounded
    // division.
    uint64_t attesting, other;
    bool justified;
  } cases[] = {{200, 100, true}, {199, 100, false}, {2, 1, true}, {1, 1, false}, {300, 0, true}};
  const MemoryChainView view = chain_to(40);
  for (const Case& c : cases) {
    Validators vs({c.attesting, c.other});
    vs.state.finality_active = 1;
    // The justified checkpoint takes its settled height from the state's value for the epoch being
    // weighed, here 55 for epoch 5, whose checkpoint block is at height 25.
    vs.state.settled_height_current = 55;
    vs.state.validators.update(0, [](FfgValidator& v) { v.flags = V::ATTESTED_CURRENT; });
    const Justification j = ffg_state::justify(vs.state, regtest(), 6, view);
    if (c.justified) {
      EXPECT_EQ(j, (Justification{checkpoint(5, 55), 0x01})) << c.attesting << "/" << c.other;
    } else {
      EXPECT_EQ(j, (Justification{FfgCheckpoint{}, 0x00})) << c.attesting << "/" << c.other;
    }
  }
}

TEST(FfgJustify, ZeroWeightAndMissingCheckpointsJustifyNothing) {
  const MemoryChainView view = chain_to(40);
  // With no stake at all, 0 of 0 would satisfy the two-thirds comparison, so a zero total needs a
  // refusal of its own.
  Validators none({0, 0});
  none.state.finality_active = 1;
  none.set_flags(V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT);
  EXPECT_EQ(ffg_state::justify(none.state, regtest(), 6, view).bits, 0);

  // Jailed and banned validators weigh nothing.
  Validators vs({100, 100});
  vs.state.finality_active = 1;
  // All validators carry the flag and the jail mark, so none is left to be weighed. The ban below
  // is kept by key in the state, not as a flag, which is why the flags are reset before it is
  // tested.
  vs.set_flags(V::ATTESTED_CURRENT | V::JAILED);
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 6, view).bits, 0);
  vs.set_flags(V::ATTESTED_CURRENT);
  vs.state.banned.insert(vs.keys[0].pub);
  vs.state.banned.insert(vs.keys[1].pub);
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 6, view).bits, 0);

  // Enough weight, but the view does not know the checkpoint block.
  Validators ok({100});
  ok.state.finality_active = 1;
  ok.set_flags(V::ATTESTED_CURRENT);
  // Epoch 5's checkpoint is block 25. A tip at 24 doesn't reach it, a tip at 25 does, and only the
  // second view can justify.
  EXPECT_EQ(ffg_state::justify(ok.state, regtest(), 6, chain_to(24)).bits, 0);
  EXPECT_EQ(ffg_state::justify(ok.state, regtest(), 6, chain_to(25)).bits, 1);
}

TEST(FfgJustify, BothEpochsPassAndTheLaterWins) {
  Validators vs({100, 100, 100});
  vs.state.finality_active = 1;
  // Entering epoch 6 the old bit 0 stands for epoch 4 and shifts to bit 1, giving 0x02. In the
  // second half of the test the bit alone would thus prove nothing; the new checkpoint (4, 11)
  // shows that epoch 4 was weighed.
  vs.state.justification_bits = 0x01;
  vs.state.settled_height_previous = 11;
  vs.state.settled_height_current = 22;
  vs.set_flags(V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT);
  const MemoryChainView view = chain_to(40);
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 6, view), (Justification{checkpoint(5, 22), 0x03}));
  vs.set_flags(V::ATTESTED_PREVIOUS);
  EXPECT_EQ(ffg_state::justify(vs.state, regtest(), 6, view), (Justification{checkpoint(4, 11), 0x02}));
  // next_justification asks for the epoch after the height's.
  EXPECT_EQ(ffg_state::next_justification(vs.state, regtest(), 29, view),
            ffg_state::justify(vs.state, regtest(), 6, view));
}

// ---- The epoch step ----

TEST(FfgBeginEpoch, EpochsZeroAndOneChangeNothing) {
  Validators vs({100, 100, 100});
  vs.state.finality_active = 1;
  // Bits, checkpoint and flags are all non-zero, so a shift, a copy or a rotation that ran too
  // early would change the encoding.
  vs.state.justification_bits = 0x05;
  vs.state.current_justified = checkpoint(1);
  vs.set_flags(V::ATTESTED_CURRENT);
  const Bytes before = encoded(vs.state);
  for (uint64_t e : {0u, 1u}) {
    FfgState s = vs.state;
    ffg_state::begin_epoch(s, regtest(), e, chain_to(9));
    EXPECT_EQ(encoded(s), before) << e;
  }
}

TEST(FfgBeginEpoch, EpochTwoShiftsAndCopiesTheCheckpoint) {
  Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
  vs.state.finality_active = 1;
  vs.state.justification_bits = 0x05;
  vs.state.current_justified = checkpoint(1, 4);
  vs.state.previous_justified = checkpoint(0, 2);
  // Everyone attested, yet entering epoch 2 weighs nothing: 0x05 only shifts to 0x0a and no new
  // checkpoint appears. The previous checkpoint still takes over the current one.
  vs.set_flags(V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT);
  ffg_state::begin_epoch(vs.state, regtest(), 2, chain_to(9));
  EXPECT_EQ(vs.state.justification_bits, 0x0a);
  EXPECT_EQ(vs.state.previous_justified, checkpoint(1, 4));
  EXPECT_EQ(vs.state.current_justified, checkpoint(1, 4));
  EXPECT_EQ(vs.state.finalized, FfgCheckpoint{});
}

TEST(FfgBeginEpoch, FinalizationRules) {
  const MemoryChainView view = chain_to(60);
  struct Case {
    const char* name;
    uint64_t epoch;
    uint8_t old_bits;
    // The rules read both checkpoints as they stood before the step. In the first case the old
    // current is epoch 4, S - 2, and gets finalized while the step itself justifies epoch 5.
    uint64_t previous, current;  // old justified epochs
    uint8_t flags;               // of every validator
    uint8_t new_bits;
    // The epoch that must be finalized, or empty when the old checkpoint must stay. In the
    // wide-gap case the bits are 0x03 for epoch 7, but the old current is epoch 3 instead of 5, so
    // the bits alone aren't enough.
    std::optional<uint64_t> finalized;
  };
  const Case cases[] = {
      {"fourth rule: S-1 and S-2 on a current of S-2", 6, 0x01, 3, 4,
       V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT, 0x03, 4},
      {"third rule: 0x07 on a current of S-3", 7, 0x03, 2, 4, V::ATTESTED_CURRENT, 0x07, 4},
      {"second rule: 0x06 on a previous of S-3", 7, 0x03, 4, 5, V::ATTESTED_PREVIOUS, 0x06, 4},
      {"first rule: 0x0E on a previous of S-4", 8, 0x07, 4, 5, V::ATTESTED_PREVIOUS, 0x0e, 4},
      {"nothing justified", 6, 0x00, 3, 4, 0, 0x00, std::nullopt},
      {"gap too wide", 7, 0x00, 2, 3, V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT, 0x03, std::nullopt},
  };
  for (const Case& c : cases) {
    Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
    vs.state.finality_active = 1;
    vs.state.finality_since = 1;
    vs.state.justification_bits = c.old_bits;
    // Both old checkpoints carry non-zero settled heights, so the comparison further down shows
    // that finalizing drops them instead of copying them along.
    vs.state.previous_justified = checkpoint(c.previous, 33);
    vs.state.current_justified = checkpoint(c.current, 44);
    vs.state.finalized = checkpoint(1);
    vs.set_flags(c.flags);
    ffg_state::begin_epoch(vs.state, regtest(), c.epoch, view);
    EXPECT_EQ(vs.state.justification_bits, c.new_bits) << c.name;
    EXPECT_EQ(vs.state.previous_justified, checkpoint(c.current, 44)) << c.name;
    if (c.finalized) {
      EXPECT_EQ(vs.state.finalized, checkpoint(*c.finalized, 0)) << c.name;  // settled height always 0
    } else {
      EXPECT_EQ(vs.state.finalized, checkpoint(1)) << c.name;
    }
  }
}

TEST(FfgBeginEpoch, FinalityOffSkipsJustificationAndScores) {
  Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
  // Three validators with enough stake would switch finality on after two steps. Starting at 0,
  // this single step only begins the count, so finality is off throughout.
  vs.state.finality_switch_count = 0;
  vs.state.justification_bits = 0x01;
  vs.state.current_justified = checkpoint(4);
  vs.set_flags(V::ATTESTED_PREVIOUS | V::ATTESTED_CURRENT);
  vs.state.validators.update(0, [](FfgValidator& v) { v.inactivity_score = 9; });
  ffg_state::begin_epoch(vs.state, regtest(), 6, chain_to(29));
  EXPECT_EQ(vs.state.justification_bits, 0x02);
  EXPECT_EQ(vs.state.current_justified, checkpoint(4));
  EXPECT_EQ(vs.state.validators[0].inactivity_score, 9u);
}

TEST(FfgBeginEpoch, InactivityScores) {
  // Entering epoch 10; the leak is on when 8 - finalized epoch > 4.
  struct Case {
    uint64_t finalized;
    bool attested;
    // Missing adds 4 and attesting takes off 1, with a floor at 0. Without the leak another 16
    // come off: 20 + 4 - 16 = 8, 30 - 1 - 16 = 13, and 3 + 4 - 16 stops at 0.
    uint64_t score, want;
  } cases[] = {
      {0, false, 0, 4},  {0, true, 10, 9}, {0, true, 0, 0},    // leak on
      {4, false, 20, 8}, {4, false, 3, 0}, {4, true, 30, 13},  // leak off
      {3, false, 0, 4},                                        // 8 - 3 = 5: on
  };
  for (const Case& c : cases) {
    Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
    vs.state.finality_active = 1;
    vs.state.finality_since = 1;
    vs.state.finalized = checkpoint(c.finalized);
    // At most one of three equal stakes attests, too little to justify anything, so the finalized
    // epoch each case sets still holds when the leak is decided.
    vs.state.validators.update(0, [&](FfgValidator& v) {
      v.inactivity_score = c.score;
      v.flags = c.attested ? V::ATTESTED_PREVIOUS : 0;
    });
    ffg_state::begin_epoch(vs.state, regtest(), 10, chain_to(49));
    EXPECT_EQ(vs.state.validators[0].inactivity_score, c.want)
        << c.finalized << " " << c.attested << " " << c.score;
  }
}

TEST(FfgBeginEpoch, JailMarks) {
  // Position 0 holds most of the stake, more than one epoch's churn, so the
  // paced steps leave its marks pending. Regtest jails after 2 missed epochs.
  auto run = [](uint8_t flags, uint8_t missed) {
    Validators vs({9'000'000'000, 1'000'000'000, 1'000'000'000, 0});
    vs.state.finality_since = 1;
    vs.state.validators.update(0, [&](FfgValidator& v) {
      v.flags = flags;
      v.missed_epochs = missed;
    });
    vs.state.validators.update(3, [&](FfgValidator& v) {  // no live stake: untouched
      v.flags = flags;
      v.missed_epochs = missed;
    });
    ffg_state::begin_epoch(vs.state, regtest(), 5, chain_to(24));
    // The pair holds copies of both validators, which the caller needs because vs ends with the
    // lambda.
    return std::pair{vs.state.validators[0], vs.state.validators[3]};
  };
  {
    auto [v, idle] = run(0, 1);
    EXPECT_EQ(v.missed_epochs, 2);
    EXPECT_TRUE(v.flags & V::JAIL_PENDING);
    // The mark was set in this step and not acted on, which already counts as one epoch of
    // waiting.
    EXPECT_EQ(v.waiting_epochs, 1);
    EXPECT_EQ(idle.missed_epochs, 1);
    EXPECT_FALSE(idle.flags & V::JAIL_PENDING);
  }
  {
    auto [v, idle] = run(0, 0);
    EXPECT_EQ(v.missed_epochs, 1);
    EXPECT_FALSE(v.flags & V::JAIL_PENDING);
  }
  {
    auto [v, idle] = run(0, 255);
    // The counter is at its largest value and must stay there; wrapping to 0 would make a
    // validator that is long absent look newly missing.
    EXPECT_EQ(v.missed_epochs, 255);
  }
  {
    // A jailed validator that attests is marked for release; its count resets.
    auto [v, idle] = run(V::JAILED | V::ATTESTED_PREVIOUS | V::JAIL_PENDING, 5);
    EXPECT_EQ(v.missed_epochs, 0);
    EXPECT_TRUE(v.flags & V::UNJAIL_PENDING);
    EXPECT_FALSE(v.flags & V::JAIL_PENDING);
    EXPECT_TRUE(v.flags & V::WAS_JAILED);
  }
  {
    // A jailed validator that misses loses its release mark and is not marked again.
    auto [v, idle] = run(V::JAILED | V::UNJAIL_PENDING, 5);
    EXPECT_EQ(v.missed_epochs, 6);
    EXPECT_FALSE(v.flags & V::UNJAIL_PENDING);
    EXPECT_FALSE(v.flags & V::JAIL_PENDING);
    EXPECT_EQ(v.waiting_epochs, 0);
  }
}

TEST(FfgBeginEpoch, FlagRotation) {
  // Validators without live stake: only the rotation touches them.
  struct Case {
    // Each attestation flag ages by one epoch and then disappears, while JAILED stays and leaves
    // its own trail. Moving the flags in the wrong order would carry ATTESTED_CURRENT through two
    // places at once. The last two rows mix several flags to check that the moves don't disturb
    // one another.
    uint8_t before, after;
  } cases[] = {
      {V::ATTESTED_CURRENT, V::ATTESTED_PREVIOUS},
      {V::ATTESTED_PREVIOUS, V::ATTESTED_OLDER},
      {V::ATTESTED_OLDER, 0},
      {V::JAILED, V::JAILED | V::WAS_JAILED},
      {V::WAS_JAILED, V::WAS_JAILED_OLDER},
      {V::WAS_JAILED_OLDER, 0},
      {0x8b, 0xcd},
      {0xcf, 0xcd},
  };
  for (const Case& c : cases) {
    Validators vs({0});
    vs.state.validators.update(0, [&](FfgValidator& v) { v.flags = c.before; });
    ffg_state::begin_epoch(vs.state, regtest(), 4, chain_to(19));
    EXPECT_EQ(vs.state.validators[0].flags, c.after) << int(c.before);
  }
}

TEST(FfgBeginEpoch, SettledHeights) {
  struct Case {
    const char* name;
    bool active;
    // Epoch 0 means that nothing is finalized yet, so it sets no bound. Treated as a real epoch it
    // would give 0 * 5 - 1. Epoch 4 caps the height at 19, below the 20 that the depth rule
    // allows.
    uint64_t finalized;
    uint32_t settled_before;
    uint32_t want;
  } cases[] = {
      {"finality off: S*L - depth", false, 0, 0, 6 * 5 - 10},
      {"nothing finalized yet", true, 0, 0, 6 * 5 - 10},
      {"finalized epoch bounds it", true, 4, 0, 4 * 5 - 1},
      {"never moves back", true, 4, 25, 25},
  };
  for (const Case& c : cases) {
    Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
    vs.state.finality_active = c.active;
    vs.state.finality_since = 1;
    vs.state.finalized = checkpoint(c.finalized);
    vs.state.settled_height = c.settled_before;
    vs.state.settled_height_current = 7;
    // This justifies epoch 4 in the active cases, but bit 1 alone finalizes nothing, so the
    // finalized epoch stays as the case set it.
    vs.set_flags(V::ATTESTED_PREVIOUS);
    ffg_state::begin_epoch(vs.state, regtest(), 6, chain_to(29));
    EXPECT_EQ(vs.state.settled_height, c.want) << c.name;
    EXPECT_EQ(vs.state.settled_height_current, c.want) << c.name;
    EXPECT_EQ(vs.state.settled_height_previous, 7u) << c.name;
  }
  // Early epochs floor at 0.
  Validators vs({1'000'000'000});
  ffg_state::begin_epoch(vs.state, regtest(), 2, chain_to(9));
  EXPECT_EQ(vs.state.settled_height, 0u);
}

TEST(FfgBeginEpoch, SwitchingFinalityOnAndOff) {
  // Regtest: 3 validators and 3,000,000,000 units, held for 2 steps.
  Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
  const MemoryChainView view = chain_to(60);
  // While finality is off the count runs over steps that meet both thresholds, and while it is on
  // over steps that miss one. Reaching 2 flips the state and resets the count.
  ffg_state::begin_epoch(vs.state, regtest(), 2, view);
  EXPECT_EQ(vs.state.finality_active, 0);
  EXPECT_EQ(vs.state.finality_switch_count, 1);
  ffg_state::begin_epoch(vs.state, regtest(), 3, view);
  EXPECT_EQ(vs.state.finality_active, 1);
  EXPECT_EQ(vs.state.finality_switch_count, 0);
  EXPECT_EQ(vs.state.finality_since, 3u);

  // Too little stake for one step, then enough again: the count starts over.
  vs.state.stakes.update(outpoint(1), [](FfgStake& s) { s.amount = 999'999'999; });
  ffg_state::begin_epoch(vs.state, regtest(), 4, view);
  EXPECT_EQ(vs.state.finality_switch_count, 1);
  vs.state.stakes.update(outpoint(1), [](FfgStake& s) { s.amount = 1'000'000'000; });
  ffg_state::begin_epoch(vs.state, regtest(), 5, view);
  EXPECT_EQ(vs.state.finality_switch_count, 0);
  EXPECT_EQ(vs.state.finality_active, 1);

  // Too few validators for two steps: off, and finality_since stays.
  vs.state.stakes.erase(outpoint(1));
  ffg_state::begin_epoch(vs.state, regtest(), 6, view);
  EXPECT_EQ(vs.state.finality_active, 1);
  ffg_state::begin_epoch(vs.state, regtest(), 7, view);
  EXPECT_EQ(vs.state.finality_active, 0);
  EXPECT_EQ(vs.state.finality_switch_count, 0);
  EXPECT_EQ(vs.state.finality_since, 3u);
  ffg_state::begin_epoch(vs.state, regtest(), 8, view);
  EXPECT_EQ(vs.state.finality_switch_count, 0);

  // Back on: finality_since keeps the first switch.
  put_stake(vs.state, make_stake(outpoint(1), vs.keys[0].pub, 1'000'000'000));
  ffg_state::begin_epoch(vs.state, regtest(), 9, view);
  ffg_state::begin_epoch(vs.state, regtest(), 10, view);
  EXPECT_EQ(vs.state.finality_active, 1);
  EXPECT_EQ(vs.state.finality_since, 3u);
}

TEST(FfgBeginEpoch, Pruning) {
  Validators vs({1'000'000'000, 1'000'000'000, 1'000'000'000});
  // Two unstake transactions: one whose outputs all have a withdrawable epoch, and one with an
  // output still waiting. An exited stake can be pruned only when its own transaction has nothing
  // waiting.
  const Txid waiting_tx = fill32(0x51), done_tx = fill32(0x52);
  auto exited = [&](uint8_t id, uint64_t exit_epoch, const Txid& t) {
    FfgStake s = make_stake(outpoint(id), vs.keys[0].pub, 5, StakeStatus::Exited);
    s.exit_epoch = exit_epoch;
    s.withdrawable_epoch = exit_epoch + 4;
    s.unstake_txid = t;
    put_stake(vs.state, s);
  };
  exited(0x60, 4, done_tx);          // 4 + 2 <= 6: pruned
  exited(0x61, 5, done_tx);          // 5 + 2 > 6: kept
  exited(0x62, 3, waiting_tx);       // its unstake still has an output without a withdrawable epoch
  exited(0x63, kFfgUnset, done_tx);  // exit epoch + 2 saturates
  // The waiting unstake also spent a stake that has not exited, so its
  // outputs get no withdrawable epoch yet.
  FfgStake unstaking = make_stake(outpoint(0x64), vs.keys[0].pub, 5, StakeStatus::Unstaking);
  unstaking.unstake_txid = waiting_tx;
  unstaking.unstake_height = 1000;
  put_stake(vs.state, unstaking);
  vs.state.unbonding.set(outpoint(0x70),
                         FfgUnbonding{outpoint(0x70), waiting_tx, vs.keys[0].pub, 5, kFfgUnset});
  vs.state.unbonding.set(outpoint(0x71), FfgUnbonding{outpoint(0x71), done_tx, vs.keys[0].pub, 5, 6});
  vs.state.unbonding.set(outpoint(0x72), FfgUnbonding{outpoint(0x72), done_tx, vs.keys[0].pub, 5, 7});

  ffg_state::begin_epoch(vs.state, regtest(), 6, chain_to(29));
  EXPECT_FALSE(vs.state.stakes.contains(outpoint(0x60)));
  EXPECT_TRUE(vs.state.stakes.contains(outpoint(0x61)));
  EXPECT_TRUE(vs.state.stakes.contains(outpoint(0x62)));
  EXPECT_TRUE(vs.state.stakes.contains(outpoint(0x63)));
  EXPECT_TRUE(vs.state.unbonding.contains(outpoint(0x70)));
  EXPECT_FALSE(vs.state.unbonding.contains(outpoint(0x71)));
  EXPECT_TRUE(vs.state.unbonding.contains(outpoint(0x72)));

  // Once the unstake's outputs have their epoch, the stake goes at the next step.
  vs.state.unbonding.update(outpoint(0x70), [](FfgUnbonding& u) { u.withdrawable_epoch = 9; });
  ffg_state::begin_epoch(vs.state, regtest(), 7, chain_to(34));
  EXPECT_FALSE(vs.state.stakes.contains(outpoint(0x62)));
  EXPECT_FALSE(vs.state.unbonding.contains(outpoint(0x72)));
  EXPECT_TRUE(vs.state.unbonding.contains(outpoint(0x70)));
}

TEST(FfgBeginEpoch, AdmitsMaturedStakesAsValidators) {
  // A stake created at height 0 matures (20 blocks) by epoch 5's start bound.
  FfgState s;
  const TestBlsKey k = bls_key(1);
  auto diff = ffg_state::apply_block_stakes(
      s, regtest(), 0, std::vector{FfgStakeChange{FfgStakeChange::NewStake{outpoint(1), 5, k.pub}}});
  ASSERT_TRUE(diff);
  // Starts at 2 because the earlier epochs do nothing. Each step sees a view that ends just below
  // its first block, as on a real chain. The validator list is empty until one of these steps adds
  // the key.
  for (uint64_t e = 2; e <= 6; ++e) ffg_state::begin_epoch(s, regtest(), e, chain_to(e * L - 1));
  ASSERT_EQ(s.validators.size(), 1u);
  EXPECT_EQ(s.validators[0].key, k.pub);
  EXPECT_EQ(s.stakes.find(outpoint(1))->status, StakeStatus::Active);
}

// ---- A branch followed block by block ----

// Six validators attest every slot with real signatures; each block carries
// the attestations of the slot before it. Epochs justify one after another
// and finalize two behind.
TEST(FfgEpochScenario, JustifiesAndFinalizesWithSignedAttestations) {
  Validators vs(std::vector<uint64_t>(6, 1'000'000'000));
  FfgState& s = vs.state;
  s.finality_active = 1;
  s.finality_since = 0;
  MemoryChainView view;
  view.push(block_id(0), draw_seed(0));
  int applied = 0;
  for (uint64_t h = 1; h <= 40; ++h) {
    // The step must come before this height's attestation and before the block is pushed: it
    // weighs the flags gathered so far over a view that ends at h - 1, and it decides which
    // checkpoints the attestation is compared with.
    if (h % L == 0) ffg_state::begin_epoch(s, regtest(), h / L, view);
    const MemoryCommitteeSource cs = MemoryCommitteeSource::for_height(s, regtest(), h, view);
    // The attestation of slot h - 1, when that height carries a committee.
    const uint64_t slot = h - 1, e = slot / L, pos = slot % L;
    if (pos >= 2) {
      const uint32_t c = static_cast<uint32_t>(pos - 2);
      const std::optional<std::vector<uint32_t>> committee = cs.committee(e, c);
      if (committee && !committee->empty()) {
        // The last slot of an epoch is carried by the first block of the next one. At height 20,
        // slot 19 belongs to epoch 3, which is now the previous epoch, so its source is the
        // previous checkpoint.
        const FfgCheckpoint& source = e == h / L ? s.current_justified : s.previous_justified;
        std::vector<uint32_t> all(committee->size());
        for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
        const Attestation a = attest(vs, *committee, all, e, c, source);
        auto r = ffg_state::apply_attestation(s, regtest(), h, a, view, cs, true);
        ASSERT_TRUE(r) << "height " << h << ": " << r.error().text();
        ++applied;
      }
    }
    view.push(block_id(h), draw_seed(h));
    // Weighing starts at the step into epoch 3, so only from epoch 4 on do both checkpoints and
    // the finalized one follow the steady pattern. There epoch 3 is justified and epoch 2
    // finalized.
    if (h % L == 0 && h / L >= 4) {
      const uint64_t S = h / L;
      EXPECT_EQ(s.current_justified.epoch, S - 1) << "epoch " << S;
      EXPECT_EQ(s.current_justified.block, block_id((S - 1) * L));
      EXPECT_EQ(s.previous_justified.epoch, S - 2);
      EXPECT_EQ(s.finalized, checkpoint(S - 2, 0)) << "epoch " << S;
    }
  }
  // Epoch 0 has no seed; the three slots of each of epochs 1 to 7 are covered.
  EXPECT_EQ(applied, 21);
  EXPECT_EQ(s.finality_active, 1);
}

// The same branch with fewer committees attesting: two of the three (4 of 6
// equal stakes, exactly two thirds) still justify and finalize, one does not.
TEST(FfgEpochScenario, TwoThirdsOfTheCommitteesAreEnough) {
  struct Case {
    uint64_t committees;
    bool justified;
  } cases[] = {{2, true}, {1, false}};
  for (const Case& c : cases) {
    Validators vs(std::vector<uint64_t>(6, 1'000'000'000));
    FfgState& s = vs.state;
    s.finality_active = 1;
    s.finality_since = 0;
    MemoryChainView view;
    view.push(block_id(0), draw_seed(0));
    for (uint64_t h = 1; h <= 30; ++h) {
      if (h % L == 0) ffg_state::begin_epoch(s, regtest(), h / L, view);
      const MemoryCommitteeSource cs = MemoryCommitteeSource::for_height(s, regtest(), h, view);
      const uint64_t slot = h - 1, e = slot / L, pos = slot % L;
      // Only slots at offsets 2 and 3 are used at most, so each attestation is carried within its
      // own epoch. That is why current_justified is always the right source below.
      if (pos >= 2 && pos - 2 < c.committees) {
        const uint32_t cidx = static_cast<uint32_t>(pos - 2);
        const auto committee = cs.committee(e, cidx);
        // Six validators over three committees give two members each, so two committees carry 4 of
        // 6 equal stakes (12 against 12) and one carries 2 of 6 (6 against 12).
        if (committee && committee->size() == 2) {
          const Attestation a = attest(vs, *committee, {0, 1}, e, cidx, s.current_justified);
          ASSERT_TRUE(ffg_state::apply_attestation(s, regtest(), h, a, view, cs, true));
        }
      }
      view.push(block_id(h), draw_seed(h));
    }
    if (c.justified) {
      // The settled height is taken from the result itself, so only the epoch and the block are
      // compared here.
      EXPECT_EQ(s.current_justified, checkpoint(5, s.current_justified.settled_height));
      EXPECT_EQ(s.finalized, checkpoint(4, 0));
      // The steps into epochs 3 to 6 give 0x03, 0x07, 0x0f and 0x0f again, since the oldest bit
      // drops out as a new one comes in.
      EXPECT_EQ(s.justification_bits, 0x0f);
    } else {
      EXPECT_EQ(s.current_justified, FfgCheckpoint{});
      EXPECT_EQ(s.finalized, FfgCheckpoint{});
      EXPECT_EQ(s.justification_bits, 0x00);
    }
  }
}

}  // namespace
}  // namespace tallwick::consensus
