/*
 * Tests the byte encodings, decoder caps and list hashes of attestations and evidence, then the
 * structural checks on them. The small builders at the top make well-formed values, and a test
 * changes one aspect so that a single rule decides the outcome. The structural tests go through
 * `check`, which turns a result into its reason text and an empty string for a pass, and compare
 * that with a table. Several cases would break more than one rule, so the tables also fix the
 * order in which the rules are applied.
 */
#include "components/consensus/model/attestation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/stake/attestation_rules.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;

const Params& P() { return Params::for_network(Network::Mainnet); }

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The first byte decides the order, so key(0), key(1) and so on ascend. The last byte wraps from b
// = 0x60 onwards, which leaves that order intact.
BlsKey48 key(uint8_t b) {
  BlsKey48 k{};
  k[0] = b;
  k[47] = static_cast<uint8_t>(0xA0 + b);
  return k;
}

// Slot and source id are fixed, so two results differ only in the epochs and the target id.
AttestationData data(uint64_t source_epoch, uint64_t target_epoch, uint8_t target_byte = 0x22) {
  return {100, source_epoch, filled(0x11), target_epoch, filled(target_byte)};
}

// The source epoch is fixed at 1. Callers pass a target epoch of 1 as well, which the structural
// check accepts because it doesn't compare the two.
Attestation attestation(uint32_t committee, uint64_t target_epoch, uint8_t bits_byte = 0x0f) {
  Attestation a;
  a.committee = committee;
  a.data = data(1, target_epoch);
  a.bits = {bits_byte, 0x01};
  a.signature.fill(0x5a);
  return a;
}

// A well-formed double vote naming the given keys in both votes.
Evidence evidence(std::vector<BlsKey48> keys = {key(1), key(2)}) {
  Evidence e;
  // The votes 3->9 and 4->9 share target epoch 9 but differ in their data, which is enough for a
  // conflict. Both name the same keys, so the shared-key rule holds too.
  e.first = {keys, data(3, 9, 0x22), {}};
  e.second = {keys, data(4, 9, 0x33), {}};
  e.first.signature.fill(0x61);
  e.second.signature.fill(0x62);
  return e;
}

template <class T>
codec::CodecResult<T> decode_bytes(const Bytes& b) {
  return codec::decode_all(b, T::decode);
}

TEST(AttestationData, LayoutIsEightyEightLittleEndianBytes) {
  AttestationData d{0x0102030405060708, 9, filled(0xaa), 0x1122, filled(0xbb)};
  Bytes b = d.to_bytes();
  // The offsets tested below follow from the field widths: slot at 0, source epoch at 8, source id
  // at 16 to 47, target epoch at 48 and target id at 56 to 87, which makes 88 bytes.
  ASSERT_EQ(b.size(), kAttestationDataBytes);
  EXPECT_EQ(hex::encode(ByteView(b).subspan(0, 16)), "08070605040302010900000000000000");
  EXPECT_EQ(b[16], 0xaa);
  EXPECT_EQ(b[47], 0xaa);
  EXPECT_EQ(hex::encode(ByteView(b).subspan(48, 8)), "2211000000000000");
  EXPECT_EQ(b[56], 0xbb);
  EXPECT_EQ(b[87], 0xbb);
  EXPECT_EQ(decode_bytes<AttestationData>(b).value(), d);
  // The node's own vote encoder has to produce the same bytes as to_bytes, so the two can't drift
  // apart unnoticed.
  EXPECT_EQ(node::encode_vote_bytes(d.slot, d.source_epoch, d.source_id, d.target_epoch, d.target_id), b);
}

TEST(AttestationRecords, RoundTripAndEveryTruncationIsUnexpectedEnd) {
  Evidence e = evidence();
  e.proofs = {{key(1), {}}, {key(2), {}}};
  e.proofs[0].signature.fill(0x71);
  std::vector<Bytes> encodings = {codec::to_bytes(attestation(3, 7)), codec::to_bytes(e)};
  // Committee 4, data 88, a length of 4 with 2 bytes of bits, and signature 96 add up to 194.
  EXPECT_EQ(encodings[0].size(), 4 + 88 + 4 + 2 + 96u);
  // Each vote takes 4 for the key count, 96 for two keys, 88 for the data and 96 for the
  // signature, so 284. The proof count adds 4 more.
  EXPECT_EQ(encodings[1].size(), 2 * (4 + 2 * 48 + 88 + 96) + 4 + 2 * kInlineProofBytes);
  EXPECT_EQ(decode_bytes<Attestation>(encodings[0]).value(), attestation(3, 7));
  EXPECT_EQ(decode_bytes<Evidence>(encodings[1]).value(), e);
  // Runs from the empty input to one byte short of the whole, so a cut inside a length prefix and
  // a cut inside a fixed field must give the same error.
  for (std::size_t n = 0; n < encodings[0].size(); ++n) {
    Bytes cut(encodings[0].begin(), encodings[0].begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decode_bytes<Attestation>(cut).error(), CodecError::unexpected_end()) << n;
  }
  for (std::size_t n = 0; n < encodings[1].size(); ++n) {
    Bytes cut(encodings[1].begin(), encodings[1].begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decode_bytes<Evidence>(cut).error(), CodecError::unexpected_end()) << n;
  }
}

TEST(AttestationRecords, DecoderCapsAtMaxAndOneMore) {
  // The std::function members hide whether a row decodes an Attestation or an Evidence, so that
  // both fit in one table.
  struct Case {
    std::string name;
    std::size_t max;
    std::function<Bytes(std::size_t)> build;  // an encoding with n items
    std::function<bool(const Bytes&)> decodes;
    std::function<CodecError(const Bytes&)> error;
  };
  auto attestation_with_bits = [](std::size_t n) {
    Attestation a = attestation(0, 1);
    a.bits.assign(n, 0xff);
    return codec::to_bytes(a);
  };
  auto evidence_with_keys = [](std::size_t n) {
    Evidence e = evidence();
    e.second.keys.clear();
    // Only the second vote is resized. The first keeps its two keys, so the cap is met in the
    // second vote alone.
    for (std::size_t i = 0; i < n; ++i) e.second.keys.push_back(key(static_cast<uint8_t>(i)));
    return codec::to_bytes(e);
  };
  auto evidence_with_proofs = [](std::size_t n) {
    Evidence e = evidence();
    // These proofs all carry the same default key and are still expected to decode: order and
    // repetition are left to the structural check, not the decoder.
    e.proofs.assign(n, InlineProof{});
    return codec::to_bytes(e);
  };
  auto att_ok = [](const Bytes& b) { return decode_bytes<Attestation>(b).has_value(); };
  auto att_err = [](const Bytes& b) { return decode_bytes<Attestation>(b).error(); };
  auto ev_ok = [](const Bytes& b) { return decode_bytes<Evidence>(b).has_value(); };
  auto ev_err = [](const Bytes& b) { return decode_bytes<Evidence>(b).error(); };
  std::vector<Case> cases = {
      {"attestation bits", kMaxAttestationBits, attestation_with_bits, att_ok, att_err},
      {"evidence vote keys", kMaxEvidenceVoteKeys, evidence_with_keys, ev_ok, ev_err},
      {"inline proofs", kMaxInlineProofs, evidence_with_proofs, ev_ok, ev_err},
  };
  // Literal values here make a change of a cap fail visibly; the loop below would simply follow
  // the new constant.
  EXPECT_EQ(kMaxAttestationBits, 1'000'000u);
  EXPECT_EQ(kMaxEvidenceVoteKeys, 64u);
  EXPECT_EQ(kMaxInlineProofs, 128u);
  for (const auto& c : cases) {
    EXPECT_TRUE(c.decodes(c.build(c.max))) << c.name;
    // The error must carry the length found and the cap, for instance 65 and 64 for vote keys.
    EXPECT_EQ(c.error(c.build(c.max + 1)), CodecError::too_long(c.max + 1, c.max)) << c.name;
  }
}

TEST(AttestationRecords, ListHashesCommitToTheCountAndEveryEncoding) {
  std::vector<Attestation> atts = {attestation(0, 1), attestation(1, 1)};
  // The hashed bytes are the item count as four little-endian bytes, followed by the items'
  // encodings in list order.
  Bytes pre = {2, 0, 0, 0};
  for (const auto& a : atts) {
    Bytes b = codec::to_bytes(a);
    pre.insert(pre.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ffg::attestations_hash(atts), common::hash::tagged_hash("TLWK/ffg-attestations/v1", pre));
  // An empty list is not a special case: it hashes a count of zero.
  EXPECT_EQ(ffg::attestations_hash({}),
            common::hash::tagged_hash("TLWK/ffg-attestations/v1", Bytes{0, 0, 0, 0}));

  std::vector<Evidence> ev = {evidence()};
  Bytes epre = {1, 0, 0, 0};
  Bytes eb = codec::to_bytes(ev[0]);
  epre.insert(epre.end(), eb.begin(), eb.end());
  EXPECT_EQ(ffg::evidence_hash(ev), common::hash::tagged_hash("TLWK/ffg-evidence/v1", epre));
  EXPECT_EQ(ffg::evidence_hash({}), common::hash::tagged_hash("TLWK/ffg-evidence/v1", Bytes{0, 0, 0, 0}));
  // Both empty lists hash the same four zero bytes, so the tag alone keeps these two hashes apart.
  EXPECT_NE(ffg::evidence_hash({}), ffg::attestations_hash({}));
}

// Outcome of the structural check as text; "" for a pass.
std::string check(const std::vector<Attestation>& a, const std::vector<Evidence>& e, uint64_t extra = 0) {
  auto r = ffg::check_evidence_list(a, e, extra, P());
  return r ? std::string() : std::string(r.error());
}

std::vector<Attestation> ascending_attestations(std::size_t n) {
  std::vector<Attestation> out;
  // The committee grows while the target epoch stays at 1, so the keys are strictly ascending and
  // each run has one member.
  for (std::size_t i = 0; i < n; ++i) out.push_back(attestation(static_cast<uint32_t>(i), 1));
  return out;
}

Evidence with_proofs(Evidence e, std::size_t n) {
  // Proofs are for key(0) to key(n-1), whether or not the votes name those keys.
  for (std::size_t i = 0; i < n; ++i) e.proofs.push_back({key(static_cast<uint8_t>(i)), {}});
  return e;
}

// Evidence naming keys 0..n-1 in both votes with proofs for all of them.
Evidence wide_evidence(std::size_t keys, std::size_t proofs) {
  // The two counts are independent: 64 keys with 128 proofs leaves the proofs for keys 64 to 127
  // without a vote that names them.
  std::vector<BlsKey48> ks;
  for (std::size_t i = 0; i < keys; ++i) ks.push_back(key(static_cast<uint8_t>(i)));
  return with_proofs(evidence(ks), proofs);
}

TEST(EvidenceList, CountsAndSignatureBudget) {
  // The totals in the table are worked out from these limits, so the test stops at once if they
  // change.
  ASSERT_EQ(P().max_block_attestations, 64u);
  ASSERT_EQ(P().max_block_evidence, 4u);
  ASSERT_EQ(P().max_block_signatures, 512u);
  struct Case {
    const char* name;
    std::size_t attestations;
    std::size_t evidence;
    std::size_t proofs_each;
    uint64_t stake_outputs;
    std::string want;
  };
  // The budget limit is inclusive: 64 + 448 = 512 passes and 449 stakes make 513. The row with 128
  // proofs each reaches 64 + 8 + 512 = 584 and fails on the budget before its unnamed proof keys
  // are looked at. In the last row a wrapping sum of 1 and UINT64_MAX would be 0 and pass.
  const Case cases[] = {
      {"64 attestations and 4 evidence pass", 64, 4, 0, 0, ""},
      {"65 attestations", 65, 0, 0, 0, "too many"},
      {"5 evidence", 0, 5, 0, 0, "too many"},
      {"64 + 8 + 512 signatures", 64, 4, 128, 0, "over the signature budget"},
      {"64 attestations and 448 stakes make 512", 64, 0, 0, 448, ""},
      {"449 stakes", 64, 0, 0, 449, "over the signature budget"},
      {"extra count saturates", 1, 0, 0, UINT64_MAX, "over the signature budget"},
  };
  for (const auto& c : cases) {
    std::vector<Evidence> ev(c.evidence, wide_evidence(64, c.proofs_each));
    EXPECT_EQ(check(ascending_attestations(c.attestations), ev, c.stake_outputs), c.want) << c.name;
  }
}

TEST(EvidenceList, AttestationOrderAndRepetition) {
  struct Case {
    const char* name;
    std::vector<Attestation> list;
    std::string want;
  };
  Attestation a = attestation(5, 3);
  Attestation other_bits = a;
  other_bits.bits = {0x10};
  Attestation other_sig = a;
  // The signature isn't part of the sort key, so this value stays in the same run as `a` without
  // being a repeat.
  other_sig.signature[95] ^= 1;
  Attestation lower_epoch = attestation(9, 2);  // a higher committee does not outrank a lower epoch
  Attestation later_slot = a;
  later_slot.data.slot += 1;
  Attestation earlier_slot = a;
  earlier_slot.data.slot -= 1;
  Attestation bigger_target_id = a;
  // The usual target id begins with 0x22, so 0xff sorts this one after `a` with the other key
  // fields equal.
  bigger_target_id.data.target_id[0] = 0xff;
  // The row with a repeat apart needs the pairwise search, as its equal members aren't neighbours.
  // In the final row `a` does repeat, but its run would be examined only once a larger key follows
  // or the list ends, so the descent to the lower epoch is reported first.
  const Case cases[] = {
      {"empty", {}, ""},
      {"single", {a}, ""},
      {"same key, different bits", {a, other_bits}, ""},
      {"same key, different signature", {a, other_sig}, ""},
      {"identical pair", {a, a}, "an attestation repeats"},
      {"repeat apart inside a run", {a, other_bits, a}, "an attestation repeats"},
      {"repeat in the last run", {lower_epoch, a, other_bits, other_bits}, "an attestation repeats"},
      {"target epoch orders first", {a, lower_epoch}, "attestations out of order"},
      {"then committee", {attestation(6, 3), a}, "attestations out of order"},
      {"then slot", {later_slot, a}, "attestations out of order"},
      {"ascending by slot", {earlier_slot, a, later_slot}, ""},
      {"target id last", {bigger_target_id, a}, "attestations out of order"},
      {"out of order after a run", {a, a, lower_epoch}, "attestations out of order"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.list, {}), c.want) << c.name;
}

TEST(EvidenceList, EvidenceItems) {
  struct Case {
    const char* name;
    Evidence item;
    std::string want;
  };
  // Applies one change to a fresh well-formed double vote, so rows can't affect each other.
  auto edit = [](auto f) {
    Evidence e = evidence();
    f(e);
    return e;
  };
  // One key above the limit; the row that drops the last key tests the limit itself.
  std::vector<BlsKey48> many;
  for (int i = 0; i < 65; ++i) many.push_back(key(static_cast<uint8_t>(i)));
  const Case cases[] = {
      {"double vote", evidence(), ""},
      {"first names no key", edit([](Evidence& e) { e.first.keys.clear(); }),
       "evidence names too few or too many keys"},
      {"second names 65 keys", edit([&](Evidence& e) { e.second.keys = many; }),
       "evidence names too few or too many keys"},
      {"64 keys pass", edit([&](Evidence& e) { e.second.keys.assign(many.begin(), many.end() - 1); }), ""},
      {"first names a key twice", edit([](Evidence& e) {
         // Order must be strict, so a repeated key is reported as an order failure.
         e.first.keys = {key(1), key(1)};
       }),
       "evidence keys out of order"},
      {"second descending", edit([](Evidence& e) {
         e.second.keys = {key(2), key(1)};
       }),
       "evidence keys out of order"},
      {"identical data", edit([](Evidence& e) { e.second.data = e.first.data; }),
       "evidence votes don't conflict"},
      {"same target epoch, other target id", edit([](Evidence& e) {
         // One changed bit in the target id makes the data differ at the same target epoch, which
         // is a double vote.
         e.second.data = e.first.data;
         e.second.data.target_id[5] ^= 1;
       }),
       ""},
      {"first surrounds second", edit([](Evidence& e) {
         // 5->9 encloses 6->8: the source is earlier and the target later, and both comparisons
         // are strict.
         e.first.data = data(5, 9);
         e.second.data = data(6, 8);
       }),
       ""},
      {"surround presented the other way", edit([](Evidence& e) {
         // The same two votes swapped. Only `first` may surround, and 6 < 5 is false.
         e.first.data = data(6, 8);
         e.second.data = data(5, 9);
       }),
       "evidence votes don't conflict"},
      {"same source, nested target", edit([](Evidence& e) {
         // The targets nest, but 5 < 5 is false, so a common source epoch isn't a surround.
         e.first.data = data(5, 9);
         e.second.data = data(5, 8);
       }),
       "evidence votes don't conflict"},
      {"no shared key", edit([](Evidence& e) {
         // The keys interleave, so the walk has to advance on both sides before it can tell that
         // nothing matches.
         e.first.keys = {key(1), key(3)};
         e.second.keys = {key(2), key(4)};
       }),
       "evidence votes share no key"},
      {"one shared key at the end", edit([](Evidence& e) {
         // The match is the last key of both lists, which a walk that stopped one step early would
         // miss.
         e.first.keys = {key(1), key(4)};
         e.second.keys = {key(2), key(3), key(4)};
       }),
       ""},
      {"129 proofs", wide_evidence(64, 129), "too many inline proofs"},
      {"128 proofs pass the count; the last 64 name no key", wide_evidence(64, 128),
       "an inline proof for a key the evidence doesn't name"},
      {"64 proofs for 64 keys", wide_evidence(64, 64), ""},
      {"proofs out of order", edit([](Evidence& e) {
         // Both votes name these keys, so the order alone can cause the failure.
         e.proofs = {{key(2), {}}, {key(1), {}}};
       }),
       "inline proofs out of order"},
      {"proof for an unnamed key", edit([](Evidence& e) {
         e.proofs = {{key(9), {}}};
       }),
       "an inline proof for a key the evidence doesn't name"},
      {"proof for a key named only by second", edit([](Evidence& e) {
         // Key 1 is shared to satisfy the shared-key rule; the proof's key 7 then has to be found
         // in the second vote.
         e.first.keys = {key(1)};
         e.second.keys = {key(1), key(7)};
         e.proofs = {{key(7), {}}};
       }),
       ""},
      {"proof for a key named only by first", edit([](Evidence& e) {
         e.first.keys = {key(1), key(6)};
         e.second.keys = {key(1)};
         e.proofs = {{key(1), {}}, {key(6), {}}};
       }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check({}, {c.item}), c.want) << c.name;
}

TEST(EvidenceList, FirstFailingItemDecidesAndItemsAfterAreNotRead) {
  Evidence bad_keys = evidence();
  bad_keys.first.keys.clear();
  Evidence no_conflict = evidence();
  no_conflict.second.data = no_conflict.first.data;
  // Two items are faulty. The reported reason belongs to the earlier one, although the later one
  // fails a rule that comes sooner within an item.
  EXPECT_EQ(check({}, {evidence(), no_conflict, bad_keys}), "evidence votes don't conflict");
  EXPECT_EQ(check({}, {bad_keys, no_conflict}), "evidence names too few or too many keys");
  // Attestations are checked before evidence.
  EXPECT_EQ(check({attestation(1, 1), attestation(0, 1)}, {bad_keys}), "attestations out of order");
}

// A block whose transactions carry `stakes` stake outputs beside ordinary ones.
Block block_with(std::size_t attestations, std::size_t stakes) {
  // The plain outputs, one in the coinbase and one in each further transaction, must not count as
  // signatures; if they did, the cases that land exactly on the budget would fail.
  Block b;
  b.attestations = ascending_attestations(attestations);
  Transaction coinbase;
  coinbase.outputs.push_back(TxOutput{50, filled(1), OutputKind::Pay{}});
  b.transactions.push_back(coinbase);
  // The inner loop advances `done`, up to 100 stakes per transaction. 448 stakes become four
  // transactions of 100 and one of 48, so the count has to add up across transactions.
  for (std::size_t done = 0; done < stakes;) {
    Transaction t;
    t.outputs.push_back(TxOutput{1, filled(2), OutputKind::Pay{}});
    for (int i = 0; i < 100 && done < stakes; ++i, ++done)
      t.outputs.push_back(TxOutput{1000, filled(3), OutputKind::Stake{}});
    b.transactions.push_back(t);
  }
  return b;
}

TEST(BlockEvidence, StakeOutputsCountAgainstTheBudget) {
  struct Case {
    std::size_t attestations, stakes;
    std::string want;
  };
  // Each stake output spends one signature: 64 + 448 = 512 fits and 449 doesn't. Without
  // attestations the limit falls between 512 and 513.
  const Case cases[] = {
      {64, 0, ""},
      {64, 448, ""},
      {64, 449, "invalid finality data: over the signature budget"},
      {0, 512, ""},
      {0, 513, "invalid finality data: over the signature budget"},
      {65, 0, "invalid finality data: too many"},
  };
  for (const auto& c : cases) {
    auto r = ffg::check_block_evidence(block_with(c.attestations, c.stakes), P());
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want) << c.attestations << " " << c.stakes;
    if (!r) {
      EXPECT_EQ(r.error().kind, BlockRuleError::Kind::BadFinalityData);
    }
  }
  // Shows that a reason other than the budget also comes through wrapped as BadFinalityData.
  Block repeated = block_with(2, 0);
  repeated.attestations[1] = repeated.attestations[0];
  EXPECT_EQ(ffg::check_block_evidence(repeated, P()).error(),
            BlockRuleError::with_reason(BlockRuleError::Kind::BadFinalityData, "an attestation repeats"));
}

}  // namespace
}  // namespace tallwick::consensus
