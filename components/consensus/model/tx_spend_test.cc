/*
 * Checks lock ids, signature hashes, witness form rules and spend checks against byte layouts
 * written out by hand and tables of bad input. Expected hashes are built from hex and literal
 * tags, so a change of encoding or tag shows up as a mismatch. The spend tests start from a
 * correctly signed spend, change something and compare the exact error, which also fixes the order
 * in which the checks run. Signing follows one sequence: build the transaction, take its txid,
 * hash the input with the coin it spends, then put the signatures in the witness.
 */
#include "components/consensus/model/tx_spend.h"

#include <gtest/gtest.h>

#include <string>

#include "components/common/hash.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/tx_testing.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using K = TxRuleError::Kind;
using testing::filled32;
using testing::high_s_twin;
using testing::pubs;
using testing::sign;
using testing::sorted_keys;
using testing::TestKey;

constexpr uint32_t kMagic = 0x52574C54;  // "TLWR" read as a little-endian u32
const Params& regtest() { return Params::for_network(common::Network::Regtest); }

// The first byte, 0x54, becomes the lowest byte of the number, so 54 4c 57 52 reads as 0x52574C54.
TEST(Sighash, RegtestMagicIsReadLittleEndian) {
  EXPECT_EQ(hex::encode(regtest().magic), "544c5752");
  EXPECT_EQ(tx::magic_u32(regtest().magic), kMagic);
}

// The preimage is given in hex so that each test can show its fields one by one. Bad hex would
// make value() fail.
Hash32 tagged(std::string_view tag, const std::string& hex_data) {
  return common::hash::tagged_hash(tag, hex::decode(hex_data).value());
}

// The prefix is set after the fill, which would otherwise overwrite it. Layout tests use these as
// arbitrary bytes, while the validity tests choose values that do not parse.
Key33 bad_key(uint8_t prefix, uint8_t fill) {
  Key33 k;
  k.fill(fill);
  k[0] = prefix;
  return k;
}

// Form faults carry no input, while faults of a particular spend name the input, so the two
// helpers keep expected errors in the right shape.
TxRuleError err(K k) { return TxRuleError::of(k); }
TxRuleError err_at(K k, uint64_t i) { return TxRuleError::at(k, i); }

// ---- lock ids ----

TEST(LockIds, PreimagesFollowTheLayout) {
  // Lock ids are computed without checking the keys, so these need not be points on the curve.
  Key33 a = bad_key(0x02, 0xAA), b = bad_key(0x03, 0xBB);
  const std::string ka = hex::encode(a), kb = hex::encode(b);
  // The preimage is the threshold byte, the key count as a little-endian u32, then the keys in
  // order.
  EXPECT_EQ(tx::lock_id_v0(KeySet{2, {a, b}}), tagged("TLWK/lock/v0",
                                                      "02"
                                                      "02000000" +
                                                          ka + kb));
  // The wait of 0x90 blocks comes first as 90000000, followed by the same threshold, count and key
  // layout.
  EXPECT_EQ(tx::branch_hash(PolicyBranch{0x90, 1, {a}}), tagged("TLWK/branch/v1",
                                                                "90000000"
                                                                "01"
                                                                "01000000" +
                                                                    ka));
  Hash32 h1 = filled32(1), h2 = filled32(2);
  EXPECT_EQ(tx::lock_id_v1(std::vector<Hash32>{h1, h2}),
            tagged("TLWK/lock/v1", "02" + hex::encode(h1) + hex::encode(h2)));
  // The branch count byte saturates at 255.
  std::vector<Hash32> many(300, h1);
  // Only the count byte stops at ff; all 300 hashes still follow it in the preimage.
  std::string pre = "ff";
  for (const auto& h : many) pre += hex::encode(h);
  EXPECT_EQ(tx::lock_id_v1(many), tagged("TLWK/lock/v1", pre));
  EXPECT_EQ(tx::single_key_condition(a), (KeySet{1, {a}}));
}

TEST(LockIds, SpendPolicyEncodingAndVersion2) {
  Key33 a = bad_key(0x02, 0xAA), b = bad_key(0x03, 0xBB);
  // Claim and refund hold different keys, so swapping the two sets in the encoding would change
  // the expected bytes.
  SpendPolicy p{filled32(0x0F), KeySet{1, {a}}, 0x20, KeySet{1, {b}}};
  const std::string enc = hex::encode(filled32(0x0F)) +
                          "01"
                          "01000000" +
                          hex::encode(a) +
                          "20000000"
                          "01"
                          "01000000" +
                          hex::encode(b);
  EXPECT_EQ(hex::encode(p.encode()), enc);
  EXPECT_EQ(tx::lock_id_v2(p), tagged("TLWK/lock/v2", enc));
  // Reading the bytes back must give an equal policy, so encode and parse agree on the order and
  // width of the fields.
  auto back = SpendPolicy::parse(p.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // A version 2 program reveals the same lock id as the policy it encodes.
  EXPECT_EQ(tx::condition_lock_id(Witness::Program{2, p.encode(), {}}), tx::lock_id_v2(p));
}

TEST(LockIds, ProgramTagsCarryTheDecimalVersion) {
  const Bytes prog{1, 2, 3};
  // The values cover one, two and three digits, with 9 and 10 on either side of the first change
  // in length. The program bytes are hashed as they are, whatever the version.
  for (unsigned v : {2u, 3u, 9u, 10u, 99u, 255u}) {
    const std::string tag = "TLWK/lock/v" + std::to_string(v);
    EXPECT_EQ(tx::condition_lock_id(Witness::Program{static_cast<uint8_t>(v), prog, {}}),
              common::hash::tagged_hash(tag, prog))
        << v;
  }
}

TEST(LockIds, PlainWitnessRevealsVersion0) {
  auto ks = sorted_keys(3);
  // The signature list is left empty because signatures are not part of the lock id.
  Witness::Plain w{2, pubs(ks), {}};
  EXPECT_EQ(tx::condition_lock_id(w), tx::lock_id_v0(KeySet{2, pubs(ks)}));
}

// Waits and key counts differ between the branches, so a mix-up of position, wait or keys changes
// the lock. The signers of branch 1 can be made again with sorted_keys(2, 20), as the branch spend
// test does.
BranchPolicy four_branch_policy() {
  BranchPolicy p;
  p.branches.push_back({0, 1, pubs(sorted_keys(1, 10))});
  p.branches.push_back({100, 2, pubs(sorted_keys(2, 20))});
  p.branches.push_back({0, 1, pubs(sorted_keys(3, 30))});
  p.branches.push_back({5000, 1, pubs(sorted_keys(1, 40))});
  return p;
}

TEST(LockIds, EveryBranchWitnessRevealsThePolicyLock) {
  const BranchPolicy p = four_branch_policy();
  ASSERT_TRUE(tx::check_policy_branches(p));
  const Hash32 lock = tx::policy_lock_id(p);
  // Each witness holds one branch in full and only the hashes of the other three, yet all four
  // must lead back to the same lock.
  for (std::size_t i = 0; i < 4; ++i) {
    auto w = tx::branch_at(p, i);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->position, i);
    EXPECT_EQ(w->siblings.size(), 3u);
    EXPECT_EQ(w->wait, p.branches[i].wait);
    EXPECT_TRUE(w->signatures.empty());
    EXPECT_EQ(tx::condition_lock_id(*w), lock) << i;
  }
  EXPECT_FALSE(tx::branch_at(p, 4));
  // The revealed branch at a wrong position names another lock.
  auto w = *tx::branch_at(p, 1);
  // The siblings are branches 0, 2 and 3, so inserting at 2 gives the order 0, 2, 1, 3, which
  // hashes differently.
  w.position = 2;
  EXPECT_NE(tx::condition_lock_id(w), lock);
  // A position past the siblings inserts at the end, as position 3 would.
  auto last = *tx::branch_at(p, 3);
  // The lock id alone does not refuse this position; the form rules do, as the case with position
  // 4 and three siblings in RulesInOrder shows.
  last.position = 200;
  EXPECT_EQ(tx::condition_lock_id(last), lock);
}

TEST(LockIds, OneBranchPolicy) {
  BranchPolicy p;
  p.branches.push_back({7, 1, pubs(sorted_keys(1))});
  auto w = tx::branch_at(p, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->position, 0);
  EXPECT_TRUE(w->siblings.empty());
  // Even a single branch is hashed again with its count byte in front, so the lock id is not the
  // branch hash itself.
  const Hash32 bh = tx::branch_hash(p.branches[0]);
  EXPECT_EQ(tx::policy_lock_id(p), tagged("TLWK/lock/v1", "01" + hex::encode(bh)));
  EXPECT_EQ(tx::condition_lock_id(*w), tx::policy_lock_id(p));
}

// ---- key sets and policies ----

TEST(KeySets, ValidityRules) {
  auto k3 = pubs(sorted_keys(3));
  std::vector<Key33> desc(k3.rbegin(), k3.rend());
  std::vector<Key33> dup{k3[0], k3[0]};
  // Sixteen is one more than a set may hold, and fifteen is the largest that passes.
  std::vector<Key33> sixteen = pubs(sorted_keys(16));
  std::vector<Key33> fifteen = pubs(sorted_keys(15));
  std::vector<Key33> off_curve{bad_key(0x02, 0xFF)};  // x >= p
  std::vector<Key33> bad_prefix{bad_key(0x05, 0x01)};
  // Prefix 04 belongs to the 65-byte uncompressed form, so a 33-byte key that starts with it
  // cannot be parsed.
  std::vector<Key33> uncompressed_prefix{bad_key(0x04, 0x01)};
  struct Case {
    const char* name;
    KeySet set;
    bool ok;
  };
  const Case cases[] = {
      {"1 of 1", {1, {k3[0]}}, true},
      {"2 of 3 sorted", {2, k3}, true},
      {"3 of 3", {3, k3}, true},
      {"15 of 15", {15, fifteen}, true},
      {"threshold 0", {0, k3}, false},
      {"no keys", {1, {}}, false},
      {"16 keys", {1, sixteen}, false},
      {"threshold above keys", {4, k3}, false},
      {"descending", {2, desc}, false},
      {"duplicate", {1, dup}, false},
      {"x not a field element", {1, off_curve}, false},
      {"prefix 05", {1, bad_prefix}, false},
      {"prefix 04", {1, uncompressed_prefix}, false},
  };
  for (const auto& c : cases) {
    auto r = tx::check_multisig(c.set);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // When a bad set is wrongly accepted, the second condition keeps error() from being called on
    // a result that holds no error.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), err(K::BadCondition)) << c.name;
    }
  }
}

TEST(KeySets, PolicyBranchCounts) {
  BranchPolicy p = four_branch_policy();
  EXPECT_TRUE(tx::check_policy_branches(p));
  BranchPolicy five = p;
  // A fifth branch is one over the limit. It repeats a valid branch, so the count is the only
  // reason for refusal.
  five.branches.push_back(p.branches[0]);
  EXPECT_EQ(tx::check_policy_branches(five).error(), err(K::BadCondition));
  EXPECT_EQ(tx::check_policy_branches(BranchPolicy{}).error(), err(K::BadCondition));
  BranchPolicy bad = p;
  // The fault is in the third branch, which shows that the check goes beyond the first.
  bad.branches[2].threshold = 0;
  EXPECT_EQ(tx::check_policy_branches(bad).error(), err(K::BadCondition));
}

TEST(KeySets, HashLockPolicyChecks) {
  auto k = pubs(sorted_keys(15));
  SpendPolicy ok{filled32(1), {1, {k[0]}}, 10, {1, {k[1]}}};
  EXPECT_TRUE(tx::check_policy(ok));
  EXPECT_TRUE(SpendPolicy::decode_checked(ok.encode()));
  // 15 claim keys and 15 refund keys encode to 1,036 bytes: over the cap.
  SpendPolicy big{filled32(1), {1, k}, 10, {1, k}};
  EXPECT_EQ(big.encode().size(), 1036u);
  EXPECT_EQ(tx::check_policy(big).error(), err(K::BadHashLock));
  // parse looks at the layout only, so the oversized policy still decodes; the cap applies once
  // decode_checked runs check_policy.
  EXPECT_TRUE(SpendPolicy::parse(big.encode()));
  EXPECT_EQ(SpendPolicy::decode_checked(big.encode()).error(), err(K::BadHashLock));
  // 15 + 14 keys encode to 1,003 bytes: within it.
  SpendPolicy near{filled32(1), {1, k}, 10, {1, std::vector<Key33>(k.begin(), k.end() - 1)}};
  EXPECT_TRUE(tx::check_policy(near));
  // Both keys are valid and the threshold fits, so the descending order alone makes this policy
  // fail.
  SpendPolicy unsorted{filled32(1), {2, {k[1], k[0]}}, 10, {1, {k[1]}}};
  EXPECT_EQ(tx::check_policy(unsorted).error(), err(K::BadHashLock));
}

TEST(KeySets, PolicyParseRefusesEveryMalformedProgram) {
  auto k = pubs(sorted_keys(2));
  SpendPolicy p{filled32(1), {1, {k[0]}}, 10, {1, {k[1]}}};
  Bytes good = p.encode();
  Bytes trailing = good;
  trailing.push_back(0);
  // The first 33 bytes are the hash and the claim threshold, so the count written next lands where
  // the claim key count belongs.
  Bytes sixteen_keys(good.begin(), good.begin() + 33);
  codec::write_len(sixteen_keys, 16);
  // Cutting the program at each length, from empty to one byte short, covers a break inside every
  // field as well as between fields.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(SpendPolicy::parse(ByteView(good).first(n)).error(), err(K::BadHashLock)) << n;
  }
  EXPECT_EQ(SpendPolicy::parse(trailing).error(), err(K::BadHashLock));
  EXPECT_EQ(SpendPolicy::parse(sixteen_keys).error(), err(K::BadHashLock));
}

// ---- witness form rules ----

Witness::Plain plain(uint8_t t, std::vector<Key33> keys, std::vector<uint8_t> sig_indices) {
  Witness::Plain p{t, std::move(keys), {}};
  // The signatures are all zero, which is enough here because the form rules look at their number
  // and indices and do not verify them.
  for (uint8_t i : sig_indices) p.signatures.push_back({i, Sig64{}});
  return p;
}

Witness::Branch branch(uint8_t position, std::size_t siblings, Witness::Plain body) {
  Witness::Branch b;
  b.position = position;
  // The sibling hashes are filler, since the form rules count them and do not compare the lock id.
  b.siblings.assign(siblings, filled32(3));
  b.threshold = body.threshold;
  b.keys = body.keys;
  b.signatures = body.signatures;
  return b;
}

TEST(WitnessForm, RulesInOrder) {
  auto k = pubs(sorted_keys(3));
  std::vector<Key33> desc(k.rbegin(), k.rend());
  std::vector<Key33> with_bad{k[0], k[1], bad_key(0x03, 0xFF)};
  // Sorting again puts the unparseable key in its proper place, so the case fails on parsing and
  // not on order.
  std::sort(with_bad.begin(), with_bad.end());
  struct Case {
    const char* name;
    Witness w;
    // No value means that the witness must pass.
    std::optional<K> fails;
  };
  // The "program ok" case sits on three limits at once: a program of 1024 bytes, 16 items, and 16
  // * 256 = 4096 bytes of data. The later cases go one past each of them.
  const Case cases[] = {
      {"2 of 3 with keys 0 and 2", plain(2, k, {0, 2}), std::nullopt},
      {"descending keys", plain(2, desc, {0, 1}), K::BadCondition},
      {"threshold 0", plain(0, k, {}), K::BadCondition},
      {"no keys", plain(1, {}, {0}), K::BadCondition},
      {"16 keys", plain(1, pubs(sorted_keys(16)), {0}), K::BadCondition},
      {"fewer keys than threshold", plain(4, k, {0, 1, 2}), K::BadCondition},
      {"unparseable key", plain(1, with_bad, {0}), K::BadCondition},
      {"three signatures for threshold 2", plain(2, k, {0, 1, 2}), K::BadSignatureList},
      {"one signature for threshold 2", plain(2, k, {0}), K::BadSignatureList},
      {"indices 2 then 0", plain(2, k, {2, 0}), K::BadSignatureList},
      {"repeated index", plain(2, k, {1, 1}), K::BadSignatureList},
      {"index past the keys", plain(2, k, {0, 3}), K::BadSignatureList},
      {"branch position 4 with 3 siblings", branch(4, 3, plain(1, {k[0]}, {0})), K::BadWitness},
      {"branch position 3 with 3 siblings", branch(3, 3, plain(1, {k[0]}, {0})), std::nullopt},
      {"branch with 4 siblings", branch(0, 4, plain(1, {k[0]}, {0})), K::BadWitness},
      {"branch with bad body", branch(0, 1, plain(2, desc, {0, 1})), K::BadCondition},
      {"program ok", Witness::Program{2, Bytes(1024, 0), std::vector<Bytes>(16, Bytes(256, 0))},
       std::nullopt},
      {"program version 1", Witness::Program{1, {}, {}}, K::BadWitness},
      {"program version 0", Witness::Program{0, {}, {}}, K::BadWitness},
      {"program of 1025 bytes", Witness::Program{3, Bytes(1025, 0), {}}, K::BadWitness},
      {"17 data items", Witness::Program{3, {}, std::vector<Bytes>(17, Bytes{})}, K::BadWitness},
      {"data of 4097 bytes", Witness::Program{3, {}, {Bytes(4096, 0), Bytes(1, 0)}}, K::BadWitness},
  };
  for (const auto& c : cases) {
    auto r = tx::check_witness_keys(c.w);
    if (!c.fails) {
      // The message is built only when the expectation fails, so error() is not called on a
      // passing result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), err(*c.fails)) << c.name;
    }
  }
}

// ---- signature hashes ----

TxOutput stake_output() {
  // Each field gets its own fill so that fields in the wrong order would give a different hash.
  // The deposit signature is not verified when signature hashes are computed.
  OutputKind::Stake s;
  s.voting_key = testing::test_key(5).pub;
  s.reward_lock = filled32(0x77);
  s.finality_key.fill(0x88);
  s.deposit_signature.fill(0x99);
  return TxOutput{1'000'000'000, filled32(0x66), s};
}

TEST(Sighash, PreimagesFollowTheLayout) {
  const Txid txid = filled32(0xAB);
  // The eight bytes of the amount all differ, so the preimage shows their order: 0807060504030201
  // is the little-endian form.
  const TxOutput spent = testing::pay_output(0x0102030405060708, filled32(0xCD));
  // In order: magic, txid, input index 5, amount, lock, and 00 for the kind of a plain payment.
  const std::string prefix = "544c5752" + hex::encode(txid) +
                             "05000000"
                             "0807060504030201" +
                             hex::encode(filled32(0xCD)) + "00";
  EXPECT_EQ(tx::sighash_v1(kMagic, txid, 5, spent), tagged("TLWK/sighash/v1", prefix));
  // Versions 2 and 3 share the version 1 preimage and add one byte: the branch position or the
  // path.
  EXPECT_EQ(tx::sighash_v2(kMagic, txid, 5, spent, 3), tagged("TLWK/sighash/v2", prefix + "03"));
  EXPECT_EQ(tx::sighash_v3(kMagic, txid, 5, spent, 1), tagged("TLWK/sighash/v3", prefix + "01"));
  // The spent coin's kind and payload are covered.
  Bytes kind;
  stake_output().kind.encode(kind);
  const TxOutput st = stake_output();
  // The amount 1,000,000,000 is 0x3B9ACA00, hence 00ca9a3b00000000. The kind bytes come from the
  // kind's own encoder, so this case tests where they go and not how they are laid out.
  EXPECT_EQ(tx::sighash_v1(kMagic, txid, 0, st),
            tagged("TLWK/sighash/v1", "544c5752" + hex::encode(txid) +
                                          "00000000"
                                          "00ca9a3b00000000" +
                                          hex::encode(st.lock) + hex::encode(kind)));
}

TEST(Sighash, EveryFieldChangesTheHash) {
  const Txid txid = filled32(1);
  const TxOutput spent = testing::pay_output(5, filled32(2));
  const Hash32 base = tx::sighash_v1(kMagic, txid, 0, spent);
  TxOutput other_kind = spent;
  other_kind.kind = OutputKind::Unbonding{};
  TxOutput other_amount = spent;
  other_amount.amount = 6;
  // The first five change one input of the version 1 hash. The last two keep those inputs but move
  // to another version, with a zero byte added.
  const Hash32 variants[] = {
      tx::sighash_v1(kMagic + 1, txid, 0, spent),    tx::sighash_v1(kMagic, filled32(9), 0, spent),
      tx::sighash_v1(kMagic, txid, 1, spent),        tx::sighash_v1(kMagic, txid, 0, other_kind),
      tx::sighash_v1(kMagic, txid, 0, other_amount), tx::sighash_v2(kMagic, txid, 0, spent, 0),
      tx::sighash_v3(kMagic, txid, 0, spent, 0),
  };
  for (const auto& v : variants) EXPECT_NE(v, base);
  // Both preimages are identical, including the final zero byte, so only the tags keep these
  // hashes apart.
  EXPECT_NE(tx::sighash_v2(kMagic, txid, 0, spent, 0), tx::sighash_v3(kMagic, txid, 0, spent, 0));
}

// ---- satisfying plain and branch witnesses ----

struct PlainSpend {
  // The coin is carried beside the transaction because an input only names it, while the lock and
  // signature checks need its full contents.
  Transaction t;
  Txid txid;
  TxOutput spent;
};

// Input 1 of a two-input transaction spends a 2-of-3 coin with keys 0 and 2.
PlainSpend two_of_three_spend(const std::vector<TestKey>& ks) {
  PlainSpend s;
  s.t.version = 2;
  s.t.outputs.push_back(testing::pay_output(900, filled32(0x42)));
  // Input 0 is filler. It puts the tested input at index 1, so an error that named the wrong input
  // would be noticed.
  s.t.inputs.push_back({{filled32(0x01), 0}, Witness::Plain{}});
  s.t.inputs.push_back({{filled32(0x02), 3}, Witness::Plain{2, pubs(ks), {}}});
  s.spent = testing::pay_output(1000, tx::lock_id_v0(KeySet{2, pubs(ks)}));
  // The txid can be taken before the signatures exist because it does not cover them, and they in
  // turn sign it.
  s.txid = tx::txid(s.t);
  const Hash32 h = tx::sighash_v1(kMagic, s.txid, 1, s.spent);
  auto& w = std::get<Witness::Plain>(s.t.inputs[1].witness.form);
  // The indices name positions in the sorted key list, so the second signature, by the third key,
  // has index 2.
  w.signatures = {{0, sign(ks[0], h)}, {2, sign(ks[2], h)}};
  return s;
}

// Gives write access to the witness in place; std::get throws if the input holds another form.
Witness::Plain& plain_of(Transaction& t, std::size_t i) {
  return std::get<Witness::Plain>(t.inputs[i].witness.form);
}

TEST(InputSpend, SignedPlainSpendVerifies) {
  auto ks = sorted_keys(3);
  PlainSpend s = two_of_three_spend(ks);
  // The form check and the spend check are separate calls, and a good spend has to pass both.
  ASSERT_TRUE(tx::check_witness_keys(s.t.inputs[1].witness));
  EXPECT_TRUE(validate::check_input_spend(s.t, s.txid, 1, s.spent, regtest()));
  // Signing leaves the txid unchanged.
  EXPECT_EQ(tx::txid(s.t), s.txid);
}

TEST(InputSpend, RefusalsOfPlainSpends) {
  auto ks = sorted_keys(3);
  const PlainSpend base = two_of_three_spend(ks);
  // This is the correct hash for the input, so the wrong-key case differs from a good signature
  // only in who signed it.
  const Hash32 h = tx::sighash_v1(kMagic, base.txid, 1, base.spent);
  struct Case {
    const char* name;
    std::function<void(PlainSpend&)> change;
    TxRuleError expect;
  };
  // Changing the lock or the revealed threshold breaks the lock comparison, which comes before
  // signatures. Changing the coin's amount does not affect the lock id, so that case gets past the
  // comparison and fails on the signed hash.
  const Case cases[] = {
      {"coin under another lock", [](PlainSpend& s) { s.spent.lock[0] ^= 1; }, err_at(K::WrongCondition, 1)},
      {"other threshold revealed", [](PlainSpend& s) { plain_of(s.t, 1).threshold = 1; },
       err_at(K::WrongCondition, 1)},
      {"high-S twin",
       [](PlainSpend& s) {
         auto& sig = plain_of(s.t, 1).signatures[1].signature;
         // The twin satisfies the same ECDSA equation with the other value of s. Only the low form
         // is accepted, so a signature cannot be swapped for its twin.
         sig = high_s_twin(sig);
       },
       err_at(K::BadSignature, 1)},
      {"flipped bit", [](PlainSpend& s) { plain_of(s.t, 1).signatures[0].signature[10] ^= 1; },
       err_at(K::BadSignature, 1)},
      {"r not below the order", [](PlainSpend& s) { plain_of(s.t, 1).signatures[0].signature.fill(0xFF); },
       err_at(K::BadSignature, 1)},
      {"zero signature", [](PlainSpend& s) { plain_of(s.t, 1).signatures[0].signature.fill(0); },
       err_at(K::BadSignature, 1)},
      {"signed by the wrong key",
       [&](PlainSpend& s) { plain_of(s.t, 1).signatures[0].signature = sign(ks[1], h); },
       err_at(K::BadSignature, 1)},
      {"signed for another input",
       [&](PlainSpend& s) {
         // The key and the coin are right and only the signed index is 0 instead of 1, so a
         // signature cannot be moved between inputs.
         plain_of(s.t, 1).signatures[0].signature = sign(ks[0], tx::sighash_v1(kMagic, s.txid, 0, s.spent));
       },
       err_at(K::BadSignature, 1)},
      {"signed on another network",
       [&](PlainSpend& s) {
         plain_of(s.t, 1).signatures[0].signature =
             sign(ks[0], tx::sighash_v1(kMagic + 1, s.txid, 1, s.spent));
       },
       err_at(K::BadSignature, 1)},
      {"spent amount differs", [](PlainSpend& s) { s.spent.amount += 1; }, err_at(K::BadSignature, 1)},
      {"outputs changed after signing",
       [](PlainSpend& s) {
         s.t.outputs[0].amount += 1;
         // The txid is taken again so that it matches the changed outputs. The signatures still
         // cover the old one and fail.
         s.txid = tx::txid(s.t);
       },
       err_at(K::BadSignature, 1)},
      {"key index past the keys", [](PlainSpend& s) { plain_of(s.t, 1).signatures[1].key_index = 3; },
       err(K::BadSignatureList)},
      {"index past the inputs", [](PlainSpend& s) { s.t.inputs.pop_back(); }, err_at(K::MissingInput, 1)},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so one change does not carry over into the next.
    PlainSpend s = base;
    c.change(s);
    auto r = validate::check_input_spend(s.t, s.txid, 1, s.spent, regtest());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expect) << c.name << ": " << r.error().debug();
  }
}

TEST(InputSpend, UnparseableKeyIsReported) {
  // A coin locked to a condition holding a key that is not on the curve.
  auto ks = sorted_keys(1);
  std::vector<Key33> keys{ks[0].pub, bad_key(0x03, 0xFF)};
  PlainSpend s;
  s.t.outputs.push_back(testing::pay_output(1, filled32(1)));
  // The one signature has index 1, which picks the bad key. Parsing fails before the zero
  // signature is looked at, hence BadPubkey.
  s.t.inputs.push_back({{}, Witness::Plain{1, keys, {{1, Sig64{}}}}});
  s.spent = testing::pay_output(2, tx::lock_id_v0(KeySet{1, keys}));
  s.txid = tx::txid(s.t);
  EXPECT_EQ(validate::check_input_spend(s.t, s.txid, 0, s.spent, regtest()).error(), err_at(K::BadPubkey, 0));
}

TEST(InputSpend, BranchSpendUsesTheBranchHash) {
  const BranchPolicy p = four_branch_policy();
  // The same arguments as branch 1 of the policy, so these are its private keys.
  auto signer = sorted_keys(2, 20);
  Transaction t;
  t.version = 3;
  t.outputs.push_back(testing::pay_output(10, filled32(5)));
  Witness::Branch w = *tx::branch_at(p, 1);
  t.inputs.push_back({{filled32(7), 0}, w});
  const TxOutput spent = testing::pay_output(20, tx::policy_lock_id(p));
  // Taken while the witness still has no signatures, and reused below because changing the witness
  // does not change it.
  const Txid txid = tx::txid(t);
  // The last argument is the branch position, which the verifier reads from the witness and must
  // find to be the same.
  const Hash32 h2 = tx::sighash_v2(kMagic, txid, 0, spent, 1);
  w.signatures = {{0, sign(signer[0], h2)}, {1, sign(signer[1], h2)}};
  t.inputs[0].witness = w;
  ASSERT_TRUE(tx::check_witness_keys(t.inputs[0].witness));
  EXPECT_TRUE(validate::check_input_spend(t, txid, 0, spent, regtest()));

  // The same spend signed over the version 1 hash does not verify.
  const Hash32 h1 = tx::sighash_v1(kMagic, txid, 0, spent);
  // The condition still matches the lock, so the failure comes from the signatures alone.
  w.signatures = {{0, sign(signer[0], h1)}, {1, sign(signer[1], h1)}};
  t.inputs[0].witness = w;
  EXPECT_EQ(validate::check_input_spend(t, txid, 0, spent, regtest()).error(), err_at(K::BadSignature, 0));

  // Revealed at the wrong position, the condition no longer matches.
  w.position = 0;
  t.inputs[0].witness = w;
  EXPECT_EQ(validate::check_input_spend(t, txid, 0, spent, regtest()).error(), err_at(K::WrongCondition, 0));
}

TEST(InputSpend, ProgramWitnessOnlyHasToMatch) {
  for (uint8_t v : {uint8_t{2}, uint8_t{9}}) {
    Transaction t;
    t.version = 3;
    t.outputs.push_back(testing::pay_output(1, filled32(1)));
    // These two bytes are not a valid policy and there is no data, yet the spend passes even for
    // version 2: satisfying a program is left to check_hash_lock_spend.
    Witness::Program g{v, Bytes{0xDE, 0xAD}, {}};
    t.inputs.push_back({{}, g});
    TxOutput spent = testing::pay_output(2, tx::condition_lock_id(g));
    EXPECT_TRUE(validate::check_input_spend(t, tx::txid(t), 0, spent, regtest())) << int{v};
    // One changed bit in the lock is enough to refuse the spend, so matching is the one thing
    // asked of a program here.
    spent.lock[3] ^= 1;
    EXPECT_EQ(validate::check_input_spend(t, tx::txid(t), 0, spent, regtest()).error(),
              err_at(K::WrongCondition, 0));
  }
}

// ---- hash locks ----

struct HashLockCase {
  std::vector<TestKey> claim = sorted_keys(2, 50);
  std::vector<TestKey> refund = sorted_keys(1, 60);
  Hash32 secret = filled32(0x5E);
  SpendPolicy policy;
  // An arbitrary txid will do, since check_hash_lock_spend takes it as given and sees no
  // transaction.
  Txid txid = filled32(0x71);
  TxOutput spent;
  static constexpr uint64_t kCoinHeight = 1000;
  static constexpr uint32_t kTimeout = 144;

  // The lock is computed from the finished policy, so the policy has to be filled in first. The
  // claim needs both of its keys and the refund needs its one.
  HashLockCase() {
    policy = SpendPolicy{common::hash::sha256(secret), {2, pubs(claim)}, kTimeout, {1, pubs(refund)}};
    spent = testing::pay_output(5000, tx::lock_id_v2(policy));
  }
  // Passing the other path gives signatures that are sound but made for the wrong path, which the
  // refusal cases use.
  std::vector<KeySignature> claim_sigs(uint8_t path = 0) const {
    const Hash32 h = tx::sighash_v3(kMagic, txid, 2, spent, path);
    return {{0, sign(claim[0], h)}, {1, sign(claim[1], h)}};
  }
  std::vector<KeySignature> refund_sigs(uint8_t path = 1) const {
    return {{0, sign(refund[0], tx::sighash_v3(kMagic, txid, 2, spent, path))}};
  }
  // The default height gives the coin an age of 10, enough for a claim, which has no wait, but
  // short of the 144 a refund needs. The witness must be a program, as the pointer is used
  // unchecked.
  Result<HashLockPath, TxRuleError> check(const Witness& w, uint64_t height = kCoinHeight + 10) const {
    const auto& g = *w.get<Witness::Program>();
    return tx::check_hash_lock_spend(txid, 2, spent, kCoinHeight, height, kMagic, g.program, g.data);
  }
};

TEST(HashLock, ClaimAndRefundPass) {
  HashLockCase c;
  const Witness claim = tx::hash_lock_claim_witness(c.policy, c.secret, c.claim_sigs());
  ASSERT_TRUE(tx::check_witness_keys(claim));
  // Matching the lock is tested on its own because check_hash_lock_spend does not compare the
  // program with the coin.
  EXPECT_EQ(tx::condition_lock_id(claim), c.spent.lock);
  EXPECT_EQ(c.check(claim).value(), (HashLockPath{HashLockData::Path::Claim, 0}));

  const Witness refund = tx::hash_lock_refund_witness(c.policy, c.refund_sigs());
  // At exactly the timeout the refund passes; one block before, it is too soon.
  EXPECT_EQ(c.check(refund, c.kCoinHeight + c.kTimeout).value(),
            (HashLockPath{HashLockData::Path::Refund, c.kTimeout}));
  EXPECT_EQ(c.check(refund, c.kCoinHeight + c.kTimeout - 1).error(), err_at(K::TooSoon, 2));
  // A height below the coin's counts as age 0.
  EXPECT_EQ(c.check(refund, 5).error(), err_at(K::TooSoon, 2));
}

TEST(HashLock, WitnessBuildersLayout) {
  HashLockCase c;
  const auto sigs = c.refund_sigs();
  const Witness w = tx::hash_lock_refund_witness(c.policy, sigs);
  const auto* g = w.get<Witness::Program>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->version, 2);
  EXPECT_EQ(g->program, c.policy.encode());
  ASSERT_EQ(g->data.size(), 2u);
  EXPECT_EQ(g->data[0], Bytes{0x01});
  // A count of one as a little-endian u32, key index 00, then the signature bytes.
  EXPECT_EQ(hex::encode(g->data[1]),
            "01000000"
            "00" +
                hex::encode(sigs[0].signature));
  // The reader must give back the path and the signatures that the builder was handed.
  auto parsed = Witness::parse_signatures(g->data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, HashLockData::Path::Refund);
  EXPECT_EQ(parsed->signatures, sigs);
  // Carried by a version 3 transaction, it survives the byte encoding.
  Transaction t;
  t.version = 3;
  t.inputs.push_back({{}, w});
  Bytes b;
  t.encode(b);
  EXPECT_EQ(codec::decode_all(b, Transaction::decode).value(), t);
}

TEST(HashLock, Refusals) {
  HashLockCase c;
  const Witness claim = tx::hash_lock_claim_witness(c.policy, c.secret, c.claim_sigs());
  const auto program = [&](const Witness& w) { return w.get<Witness::Program>()->program; };
  const auto data = [&](const Witness& w) { return w.get<Witness::Program>()->data; };
  // Builds a version 2 witness from raw parts, so that a case can hold items the normal builders
  // would not produce.
  const auto with = [&](Bytes prog, std::vector<Bytes> d) { return Witness(Witness::Program{2, prog, d}); };
  Bytes list_trailing = tx::encode_signature_list(c.claim_sigs());
  list_trailing.push_back(0);
  Bytes list_16;
  codec::write_len(list_16, 16);
  // The entries are complete and their indices ascend, so the count of 16 is the only thing wrong
  // with the list.
  for (int i = 0; i < 16; ++i) {
    codec::write_u8(list_16, static_cast<uint8_t>(i));
    codec::write_array(list_16, Sig64{});
  }
  Bytes prog_trailing = program(claim);
  prog_trailing.push_back(0);
  SpendPolicy unsorted = c.policy;
  // The swap leaves the size and the secret's hash alone, so the spend gets past the secret and
  // fails on key order. The changed program no longer matches the coin's lock, but that is not
  // compared here.
  std::swap(unsorted.claim.keys[0], unsorted.claim.keys[1]);
  const Bytes secret(c.secret.begin(), c.secret.end());
  const Bytes sigs = tx::encode_signature_list(c.claim_sigs());
  auto high = c.claim_sigs();
  // Only the second signature is replaced, so the first one passes and the check has to reach the
  // last to refuse the spend.
  high[1].signature = high_s_twin(high[1].signature);
  auto other_secret = c.secret;
  other_secret[0] ^= 1;
  struct Case {
    const char* name;
    Witness w;
    TxRuleError expect;
  };
  // Layout faults give BadHashLock with no input, while a wrong secret or signature names input 2.
  // The signature count and order are tested before any signature is verified, so those cases give
  // BadSignatureList.
  const Case cases[] = {
      {"wrong secret", tx::hash_lock_claim_witness(c.policy, other_secret, c.claim_sigs()),
       err_at(K::WrongSecret, 2)},
      {"fourth data item", with(program(claim), {Bytes{0}, secret, sigs, Bytes{}}), err(K::BadHashLock)},
      {"secret of 31 bytes", with(program(claim), {Bytes{0}, Bytes(31, 0x5E), sigs}), err(K::BadHashLock)},
      {"path byte 2", with(program(claim), {Bytes{2}, sigs}), err(K::BadHashLock)},
      {"path item of two bytes", with(program(claim), {Bytes{1, 0}, sigs}), err(K::BadHashLock)},
      {"claim path with two items", with(program(claim), {Bytes{0}, sigs}), err(K::BadHashLock)},
      {"refund path with three items", with(program(claim), {Bytes{1}, secret, sigs}), err(K::BadHashLock)},
      {"no data", with(program(claim), {}), err(K::BadHashLock)},
      {"signature list with a trailing byte", with(program(claim), {Bytes{0}, secret, list_trailing}),
       err(K::BadHashLock)},
      {"signature list of 16", with(program(claim), {Bytes{0}, secret, list_16}), err(K::BadHashLock)},
      {"program with a trailing byte", with(prog_trailing, data(claim)), err(K::BadHashLock)},
      {"unsorted claim keys", tx::hash_lock_claim_witness(unsorted, c.secret, c.claim_sigs()),
       err(K::BadHashLock)},
      {"one claim signature of two", tx::hash_lock_claim_witness(c.policy, c.secret, {c.claim_sigs()[0]}),
       err(K::BadSignatureList)},
      {"claim signatures out of order",
       tx::hash_lock_claim_witness(c.policy, c.secret, {c.claim_sigs()[1], c.claim_sigs()[0]}),
       err(K::BadSignatureList)},
      {"claim signed for the refund path", tx::hash_lock_claim_witness(c.policy, c.secret, c.claim_sigs(1)),
       err_at(K::BadSignature, 2)},
      {"refund signed for the claim path", tx::hash_lock_refund_witness(c.policy, c.refund_sigs(0)),
       err_at(K::BadSignature, 2)},
      {"high-S claim signature", tx::hash_lock_claim_witness(c.policy, c.secret, high),
       err_at(K::BadSignature, 2)},
  };
  for (const auto& k : cases) {
    // At this height the refund is already allowed, so the refund case fails on its signature and
    // not with TooSoon.
    auto r = c.check(k.w, c.kCoinHeight + c.kTimeout);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.expect) << k.name << ": " << r.error().debug();
  }
}

}  // namespace
}  // namespace tallwick::consensus
