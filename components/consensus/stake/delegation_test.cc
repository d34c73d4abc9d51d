/*
 * Checks the byte layouts, tagged hashes, registry root, snapshots and vote weights of the
 * delegation code, mostly by rebuilding the expected value by hand and comparing. Small builders
 * make keys, outpoints and filled records, and two templates carry them through the codec in both
 * directions. The root tests hash the same encodings again from their definitions, while the
 * snapshot tests assemble raw bytes to reach the decoder's order and count checks. The weight
 * tests apply and undo stakes on a DelegationWeights object and compare it with an empty or
 * earlier one.
 */
#include "components/consensus/stake/delegation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using common::hash::sha256;
using testing::filled32;
using testing::sign;
using testing::test_key;

// Tagged hash written out from its definition, independent of the midstate code.
Hash32 tagged(std::string_view tag, ByteView data) {
  // The 32-byte digest of the tag goes in twice, which fills exactly one 64-byte SHA-256 block.
  // That is what makes a saved midstate per tag possible, and why the plain computation here must
  // agree with it.
  const Hash32 t = sha256(as_bytes(tag));
  return sha256(concat({t, t, data}));
}

// All 33 bytes are equal, so keys sort by b: key_of(1) comes before key_of(2). These serve as map
// keys and layout bytes; the signature test takes its keys from test_key instead.
Key33 key_of(uint8_t b) {
  Key33 k{};
  k.fill(b);
  return k;
}

OutPoint outpoint(uint8_t b, uint32_t index) { return OutPoint{filled32(b), index}; }

// The numbers have different bytes in each place, so a swapped byte order shows up in the layout
// test. The signature is only filler, which suits layout and hash tests but not signature
// verification.
NodeRecord sample_node_record() {
  NodeRecord r;
  r.action = NodeAction::Update;
  r.node_key = test_key(7).pub;
  r.sequence = 0x01020304;
  r.expiry = 0x0A0B0C0D;
  r.payout_lock = filled32(0x55);
  r.commission_bps = 0x0102;
  r.term_word = 0xDEADBEEF;
  r.name = {'h', 'e', 'l', 'p'};
  r.signature.fill(0x77);
  return r;
}

// Both optional parts are present. DecodersRefuseBadInput computes flag offsets from the four-byte
// name and the one-byte pending name set here, so changing either length means changing those sums
// too.
ServiceNodeEntry full_entry() {
  ServiceNodeEntry e;
  e.sequence = 9;
  e.payout_lock = filled32(0x11);
  e.commission_bps = 250;
  e.term_word = 3;
  e.name = {'n', 'o', 'd', 'e'};
  e.pending_terms = PendingTerms{filled32(0x22), 4, {'x'}};
  e.pending_commission = PendingCommission{300, 12960};
  e.joining = false;
  e.retiring = true;
  e.active = true;
  e.period_amount = 123456789;
  e.period_mark = 42;
  e.period_byte = 0xFE;
  e.seats = 17;
  e.carried = 16;
  e.commission_waived = true;
  e.period_byte_2 = 0x80;
  return e;
}

// encode appends to the buffer it is given. Starting from an empty one makes the offsets used in
// the tests count from the first byte of the value.
template <class T>
Bytes encoded(const T& v) {
  Bytes b;
  v.encode(b);
  return b;
}

// decode_all wants the whole input used up, so a leftover byte is an error just as a missing one
// is.
template <class T>
codec::CodecResult<T> decode_bytes(const Bytes& b) {
  return codec::decode_all(b, T::decode);
}

// ---- record encodings ----

TEST(DelegationRecords, NodeRecordLayoutFollowsTheFieldTable) {
  const NodeRecord r = sample_node_record();
  const Bytes b = encoded(r);
  // The terms are action, key, sequence, expiry, payout lock, commission, term word, name length,
  // name and signature, 152 bytes in all. Their running sums give the offsets below: 34 for the
  // sequence, 42 for the payout lock, 74 for the commission and 84 for the name.
  ASSERT_EQ(b.size(), 1u + 33 + 4 + 4 + 32 + 2 + 4 + 4 + 4 + 64);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(0, std::memcmp(&b[1], r.node_key.data(), 33));
  EXPECT_EQ((Bytes{b.begin() + 34, b.begin() + 42}), (Bytes{4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(b[42], 0x55);
  // Numbers go low byte first: 0x0102 becomes 02 01 and 0xDEADBEEF becomes EF BE AD DE. The
  // closing 4, 0, 0, 0 is the name's length as a 32-bit count.
  EXPECT_EQ((Bytes{b.begin() + 74, b.begin() + 84}), (Bytes{0x02, 0x01, 0xEF, 0xBE, 0xAD, 0xDE, 4, 0, 0, 0}));
  EXPECT_EQ((Bytes{b.begin() + 84, b.begin() + 88}), (Bytes{'h', 'e', 'l', 'p'}));
  EXPECT_EQ(b.back(), 0x77);
  auto back = decode_bytes<NodeRecord>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(DelegationRecords, DelegationRecordIs141BytesAndRoundTrips) {
  DelegationRecord d{outpoint(0xAB, 0x01000002), test_key(3).pub, 5, 600, {}};
  d.signature.fill(0x42);
  const Bytes b = encoded(d);
  ASSERT_EQ(b.size(), kDelegationRecordSize);
  // The index follows the 32-byte txid. 0x01000002 was picked because its end bytes differ: low
  // byte first gives 2, 0, 0, 1, the other order would give 1, 0, 0, 2.
  EXPECT_EQ((Bytes{b.begin() + 32, b.begin() + 36}), (Bytes{2, 0, 0, 1}));
  auto back = decode_bytes<DelegationRecord>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  std::vector<DelegationRecord> list(7, d);
  // Distinct indexes make the items differ, so a list decoded in the wrong order would fail the
  // comparison.
  for (uint32_t i = 0; i < 7; ++i) list[i].stake.index = i;
  Bytes lb;
  delegation::encode_delegation_list(lb, list);
  // A four-byte count comes before the items: 4 + 7 * 141 = 991 bytes.
  ASSERT_EQ(lb.size(), 4 + 7 * kDelegationRecordSize);
  auto lback = codec::decode_all(lb, delegation::decode_delegation_list);
  ASSERT_TRUE(lback);
  EXPECT_EQ(*lback, list);
}

// One bad input and the exact error it must give. Comparing the error as well as the failure
// catches an input that is refused for some other reason than the intended one.
struct DecodeFailure {
  const char* name;
  std::function<Bytes()> make;
  codec::CodecError want;
};

TEST(DelegationRecords, DecodersRefuseBadInput) {
  const Bytes node = encoded(sample_node_record());
  const Bytes entry = encoded(full_entry());
  // Offsets of the entry's flag bytes, for the sample entry above.
  const std::size_t name_end = 4 + 32 + 2 + 4 + 4 + 4;
  // The fixed fields and the four-byte name end at 50, where the pending terms flag sits. The
  // lock, term word, name length and one-byte name put the commission flag at 92; its 2-byte and
  // 8-byte values put joining at 103 and retiring at 104.
  const std::size_t terms_flag = name_end;
  const std::size_t commission_flag = terms_flag + 1 + 32 + 4 + 4 + 1;
  const std::size_t joining = commission_flag + 1 + 2 + 8;
  const std::size_t retiring = joining + 1;
  // Counted from the end, since only period_byte_2 comes after this flag.
  const std::size_t waived = entry.size() - 2;

  std::vector<DecodeFailure> cases = {
      {"node action 3",
       [&] {
         Bytes b = node;
         b[0] = 3;
         return b;
       },
       codec::CodecError::invalid("unknown node record action")},
      {"node name 65 bytes",
       [&] {
         NodeRecord r = sample_node_record();
         // The encoder writes an overlong name as it stands; the limit of 64 is enforced on
         // decoding, which lets the test build this input from a normal record.
         r.name.assign(65, 'a');
         return encoded(r);
       },
       codec::CodecError::too_long(65, 64)},
      {"node record short", [&] { return Bytes(node.begin(), node.end() - 1); },
       codec::CodecError::unexpected_end()},
      {"node record trailing byte",
       [&] {
         Bytes b = node;
         b.push_back(0);
         return b;
       },
       codec::CodecError::trailing_bytes()},
      {"entry retiring byte 2",
       [&] {
         Bytes b = entry;
         b[retiring] = 2;
         return b;
       },
       codec::CodecError::invalid("flag must be 0 or 1")},
      {"entry pending terms flag 2",
       [&] {
         Bytes b = entry;
         b[terms_flag] = 2;
         return b;
       },
       codec::CodecError::invalid("flag must be 0 or 1")},
      {"entry commission waived 2",
       [&] {
         Bytes b = entry;
         b[waived] = 2;
         return b;
       },
       codec::CodecError::invalid("flag must be 0 or 1")},
      {"entry name 65 bytes",
       [&] {
         ServiceNodeEntry e = full_entry();
         e.name.assign(65, 'a');
         return encoded(e);
       },
       codec::CodecError::too_long(65, 64)},
      {"entry pending name 65 bytes",
       [&] {
         ServiceNodeEntry e = full_entry();
         e.pending_terms->name.assign(65, 'a');
         return encoded(e);
       },
       codec::CodecError::too_long(65, 64)},
  };
  for (const auto& c : cases) {
    const Bytes b = c.make();
    codec::CodecError got;
    // The start of the case name chooses the decoder: "node" means NodeRecord, anything else
    // ServiceNodeEntry. A new case has to follow this naming or it is decoded as the wrong type.
    if (std::string_view(c.name).starts_with("node")) {
      auto r = decode_bytes<NodeRecord>(b);
      ASSERT_FALSE(r) << c.name;
      got = r.error();
    } else {
      auto r = decode_bytes<ServiceNodeEntry>(b);
      ASSERT_FALSE(r) << c.name;
      got = r.error();
    }
    EXPECT_EQ(got, c.want) << c.name << ": " << got.text();
  }
  EXPECT_EQ(codec::CodecError::invalid("flag must be 0 or 1").text(), "invalid value: flag must be 0 or 1");
}

TEST(DelegationRecords, DelegationListHoldsAtMostSeven) {
  DelegationRecord d{outpoint(1, 0), {}, 1, 1, {}};
  // Encoding does not check the length, so eight records can be written and the refusal comes from
  // the decoder. The error carries both the count found and the limit.
  std::vector<DelegationRecord> eight(8, d);
  Bytes b;
  delegation::encode_delegation_list(b, eight);
  auto r = codec::decode_all(b, delegation::decode_delegation_list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), codec::CodecError::too_long(8, 7));
}

// ---- entries ----

TEST(DelegationEntries, EntryRoundTripsWithAndWithoutOptionalParts) {
  ServiceNodeEntry bare;
  bare.sequence = 1;
  ServiceNodeEntry max_names = full_entry();
  // 64 bytes is the longest name that decodes; the 65-byte names in DecodersRefuseBadInput are the
  // first to fail.
  max_names.name.assign(64, 'n');
  max_names.pending_terms->name.assign(64, 'p');
  for (const ServiceNodeEntry& e : {bare, full_entry(), max_names}) {
    auto back = decode_bytes<ServiceNodeEntry>(encoded(e));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
  }
  // 4 + 32 + 2 + 4 + 4 (empty name) + 1 + 1 + 3 flags + 8 + 1 + 1 + 4 + 4 + 1 + 1
  EXPECT_EQ(encoded(bare).size(), 71u);
}

TEST(DelegationEntries, PeriodBytesTakeAnyValue) {
  ServiceNodeEntry e;
  Bytes b = encoded(e);
  // Ten bytes follow this one: seats and carried with four each, the waived flag and
  // period_byte_2. The value 2 would be refused in a flag, so decoding it shows that both period
  // bytes are read as plain numbers.
  b[b.size() - 11] = 2;  // period_byte
  b[b.size() - 1] = 2;   // period_byte_2
  auto back = decode_bytes<ServiceNodeEntry>(b);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->period_byte, 2);
  EXPECT_EQ(back->period_byte_2, 2);
}

TEST(DelegationEntries, FromRegisterTakesTermsAndSetsJoining) {
  NodeRecord r = sample_node_record();
  // The sample is an Update, so the action is switched first. The expected entry starts from
  // defaults and takes five fields from the record; its node key, expiry and signature leave no
  // trace in the entry.
  r.action = NodeAction::Register;
  const ServiceNodeEntry e = ServiceNodeEntry::from_register(r);
  ServiceNodeEntry want;
  want.sequence = r.sequence;
  want.payout_lock = r.payout_lock;
  want.commission_bps = r.commission_bps;
  want.term_word = r.term_word;
  want.name = r.name;
  want.joining = true;
  EXPECT_EQ(e, want);
}

// The rule under test ties the two fields together: change 1 needs a target, changes 0 and 2 must
// have none, and 3 is refused either way. Writing the bytes by hand allows pairs that break the
// rule.
TEST(DelegationEntries, PendingDelegationChecksChangeAgainstTarget) {
  struct Case {
    uint8_t change;
    bool target;
    bool ok;
  };
  const Case cases[] = {
      {0, false, true},  {1, true, true},  {2, false, true},  {0, true, false},
      {1, false, false}, {2, true, false}, {3, false, false}, {3, true, false},
  };
  for (const Case& c : cases) {
    Bytes b;
    codec::write_u32(b, 4);
    codec::write_array(b, key_of(9));
    b.push_back(c.change);
    codec::write_array(b, c.target ? key_of(5) : Key33{});
    // Sequence, current key, change and target: 4 + 33 + 1 + 33 = 71 bytes.
    ASSERT_EQ(b.size(), kPendingDelegationSize);
    auto r = decode_bytes<PendingDelegation>(b);
    EXPECT_EQ(r.has_value(), c.ok) << int(c.change) << " " << c.target;
    if (r) {
      // An accepted value must encode to the very bytes it came from, so decoding loses nothing.
      EXPECT_EQ(encoded(*r), b);
    } else {
      EXPECT_EQ(r.error(), codec::CodecError::invalid("bad pending delegation"));
    }
  }
}

TEST(DelegationEntries, RegistryMetaIsTwelveBytes) {
  const RegistryMeta m{0x0102030405060708, 0x0A0B0C0D};
  const Bytes b = encoded(m);
  // The eight-byte minimum stake comes first, then the four-byte node count, each low byte first.
  EXPECT_EQ(b, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  auto back = decode_bytes<RegistryMeta>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// ---- hashes and signatures ----

TEST(DelegationHashes, RecordHashesCoverMagicFirstInputAndFields) {
  const ByteArray<4> magic{'T', 'L', 'W', 'R'};
  const OutPoint first = outpoint(0x31, 7);
  const NodeRecord r = sample_node_record();

  Bytes pre = {'T', 'L', 'W', 'R'};
  tx::encode_outpoint(pre, first);
  Bytes body = encoded(r);
  // The signature is made over this hash and so cannot be part of it. It is the last field of both
  // record types, which is why cutting 64 bytes from the end works here and for the delegation
  // record below.
  pre.insert(pre.end(), body.begin(), body.end() - 64);  // all but the signature
  EXPECT_EQ(delegation::node_record_hash(r, magic, first), tagged("TLWK/sn-record/v1", pre));

  const DelegationRecord d{outpoint(0x44, 1), test_key(3).pub, 2, 900, {}};
  Bytes dpre = {'T', 'L', 'W', 'R'};
  tx::encode_outpoint(dpre, first);
  Bytes dbody = encoded(d);
  dpre.insert(dpre.end(), dbody.begin(), dbody.end() - 64);
  // 4 bytes of magic, 36 of outpoint and the 141-byte record without its 64-byte signature, which
  // is 77.
  ASSERT_EQ(dpre.size(), 117u);
  EXPECT_EQ(delegation::delegate_record_hash(d, magic, first), tagged("TLWK/delegate/v1", dpre));

  // Any change of magic or carrying transaction changes what is signed.
  EXPECT_NE(delegation::node_record_hash(r, {'T', 'L', 'W', 'T'}, first),
            delegation::node_record_hash(r, magic, first));
  // Only the output index differs, 8 against 7, so this shows that the index is hashed along with
  // the txid.
  EXPECT_NE(delegation::delegate_record_hash(d, magic, outpoint(0x31, 8)),
            delegation::delegate_record_hash(d, magic, first));
}

// The failing cases each change one part of a valid key, hash and signature, so a false result can
// be put down to that part. Unparsable input has to come back as false too, like an ordinary
// mismatch.
TEST(DelegationHashes, SignatureCheck) {
  const auto k = test_key(11);
  const Hash32 h = filled32(0x5A);
  const Sig64 good = sign(k, h);
  Key33 bad_key = k.pub;
  // Compressed points start with 0x02 or 0x03, so a key starting with 0x05 cannot be parsed.
  bad_key[0] = 0x05;
  Sig64 unparsable;
  unparsable.fill(0xFF);  // r and s above the group order
  struct Case {
    const char* name;
    Key33 key;
    Hash32 hash;
    Sig64 sig;
    bool ok;
  };
  // The high-s twin replaces s by the group order minus s. Plain ECDSA accepts that for the same
  // key and hash, so it takes a separate low-s rule to refuse it; without one, a record would have
  // two valid signatures.
  const Case cases[] = {
      {"valid", k.pub, h, good, true},
      {"other hash", k.pub, filled32(0x5B), good, false},
      {"other key", test_key(12).pub, h, good, false},
      {"unparsable key", bad_key, h, good, false},
      {"zero key", Key33{}, h, good, false},
      {"unparsable signature", k.pub, h, unparsable, false},
      {"high s", k.pub, h, testing::high_s_twin(good), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(delegation::verify_record_signature(c.key, c.hash, c.sig), c.ok) << c.name;
}

// ---- registry root and summary ----

Hash32 empty_list_root(std::string_view tag) { return tagged(tag, Bytes{0, 0, 0, 0}); }

// A list without items hashes to its tag over four zero bytes, a total of 0 with no chunk hashes
// after it. The three lists still differ, because each has its own tag.
TEST(DelegationRoot, EmptyRegistryRootFromItsDefinition) {
  Bytes pre;
  codec::write_array(pre, empty_list_root("TLWK/sn-nodes/v1"));
  codec::write_array(pre, empty_list_root("TLWK/sn-pending/v2"));
  codec::write_array(pre, empty_list_root("TLWK/sn-tombs/v2"));
  // This is the minimum self stake a default DelegationState starts with, so the root of an empty
  // registry depends on that default.
  codec::write_u64(pre, 10'000'000'000);
  codec::write_u32(pre, 0);
  const Hash32 want = tagged("TLWK/sn-registry/v2", pre);

  const auto [root, count] = delegation::registry_root(delegation::registry_summary(DelegationState{}));
  EXPECT_EQ(root, want);
  EXPECT_EQ(count, 0u);

  // The ready-made empty part has to agree with the root computed from an empty state, or a
  // chain's starting value would not match its registry.
  const RegistryPart part = delegation::empty_registry_part();
  EXPECT_EQ(part.registry, want);
  EXPECT_EQ(part.ffg, FfgState::new_().root());
  EXPECT_EQ(part.minted, 0u);
  EXPECT_EQ(part.registry_count, 0u);
}

// Entries and pending values are added out of key order on purpose: key 2 before key 1, and
// outpoint 9:1 before 9:0 and 3:5. The root test can then tell key order from insertion order.
DelegationState sample_state() {
  DelegationState s;
  s.min_self_stake = 20'000'000'000;
  // The count is set by hand because set_entry does not touch it; the root test expects exactly 2.
  s.node_count = 2;
  s.set_entry(key_of(2), full_entry());
  ServiceNodeEntry e;
  e.sequence = 1;
  e.joining = true;
  s.set_entry(key_of(1), e);
  s.set_pending(outpoint(9, 1), PendingDelegation{3, key_of(1), PendingChange::Delegate, key_of(2)});
  s.set_pending(outpoint(9, 0), PendingDelegation{1, Key33{}, PendingChange::None, Key33{}});
  s.set_pending(outpoint(3, 5), PendingDelegation{2, key_of(2), PendingChange::TakeBack, Key33{}});
  s.set_tombstone(key_of(7), 7);
  return s;
}

TEST(DelegationRoot, ListsAreBuiltInKeyOrderFromTheirItems) {
  const DelegationState s = sample_state();
  const RegistrySummary sum = delegation::registry_summary(s);

  // One chunk each: the chunk hash covers the items in key order.
  Bytes nodes;
  // A node's leaf is a zero byte, its key and its encoded entry, hashed under the leaf tag. Names
  // vary in length, but the hash gives the list items of a fixed 32 bytes.
  for (uint8_t k : {1, 2}) {
    Bytes leaf = {0};
    codec::write_array(leaf, key_of(k));
    const Bytes entry = encoded(*s.service_node(key_of(k)));
    leaf.insert(leaf.end(), entry.begin(), entry.end());
    const Hash32 h = tagged("TLWK/sn-node/v1", leaf);
    EXPECT_EQ(h, delegation::node_leaf_hash(key_of(k), *s.service_node(key_of(k))));
    nodes.insert(nodes.end(), h.begin(), h.end());
  }
  ChunkedList want_nodes("TLWK/sn-nodes/v1", "TLWK/sn-nodes-chunk/v1");
  want_nodes.push(ByteView(nodes).subspan(0, 32));
  want_nodes.push(ByteView(nodes).subspan(32, 32));
  // finish is called on an rvalue, so the list is used up here and must not be pushed to
  // afterwards.
  EXPECT_EQ(sum.nodes, std::move(want_nodes).finish());
  EXPECT_EQ(sum.nodes.total, 2u);

  ChunkedList want_pending("TLWK/sn-pending/v2", "TLWK/sn-pending-chunk/v1");
  // Expected order: txid 3 before 9, then index 0 before 1. Unlike node leaves, these go into the
  // list unhashed, as 36 bytes of outpoint and 71 of value.
  for (const OutPoint& o : {outpoint(3, 5), outpoint(9, 0), outpoint(9, 1)}) {
    const auto leaf = delegation::pending_leaf(o, *s.find_pending(o));
    Bytes want;
    tx::encode_outpoint(want, o);
    const Bytes v = encoded(*s.find_pending(o));
    want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(Bytes(leaf.begin(), leaf.end()), want);
    want_pending.push(leaf);
  }
  EXPECT_EQ(sum.pending, std::move(want_pending).finish());

  ChunkedList want_tombs("TLWK/sn-tombs/v2", "TLWK/sn-tombs-chunk/v1");
  // A tombstone item is also raw: the 33-byte key and its four-byte sequence.
  Bytes t;
  codec::write_array(t, key_of(7));
  codec::write_u32(t, 7);
  want_tombs.push(t);
  EXPECT_EQ(sum.tombstones, std::move(want_tombs).finish());

  Bytes pre;
  // The root's input is fixed in order: nodes, pending, tombstones, minimum self stake, node
  // count. Each list is first reduced to one hash under its own tag.
  codec::write_array(pre, chunks::chunk_root(sum.nodes, "TLWK/sn-nodes/v1"));
  codec::write_array(pre, chunks::chunk_root(sum.pending, "TLWK/sn-pending/v2"));
  codec::write_array(pre, chunks::chunk_root(sum.tombstones, "TLWK/sn-tombs/v2"));
  codec::write_u64(pre, 20'000'000'000);
  codec::write_u32(pre, 2);
  const auto [root, count] = delegation::registry_root(sum);
  EXPECT_EQ(root, tagged("TLWK/sn-registry/v2", pre));
  EXPECT_EQ(count, 2u);
}

TEST(DelegationRoot, EveryPartOfTheStateMovesTheRoot) {
  const Hash32 base = delegation::registry_root(delegation::registry_summary(sample_state())).first;
  std::vector<std::pair<const char*, std::function<void(DelegationState&)>>> edits = {
      {"min_self_stake", [](DelegationState& s) { s.min_self_stake += 1; }},
      {"node_count", [](DelegationState& s) { s.node_count += 1; }},
      {"entry field",
       [](DelegationState& s) {
         auto e = *s.service_node(key_of(1));
         e.seats += 1;
         s.set_entry(key_of(1), e);
       }},
      {"pending", [](DelegationState& s) { s.set_pending(outpoint(9, 0), std::nullopt); }},
      {"tombstone", [](DelegationState& s) { s.set_tombstone(key_of(7), 8); }},
  };
  for (auto& [name, edit] : edits) {
    // Each edit starts from a fresh sample, so a change that left the root alone could not hide
    // behind an earlier one.
    DelegationState s = sample_state();
    edit(s);
    EXPECT_NE(delegation::registry_root(delegation::registry_summary(s)).first, base) << name;
  }
}

TEST(DelegationRoot, SummaryRoundTripsAndChecksChunkCounts) {
  DelegationState s;
  // 1,025 items need two chunks, as the assertions below confirm. The number is spread over two
  // key bytes to keep the keys distinct and ascending: 1,024 gives 4, 0.
  for (uint32_t i = 0; i < 1025; ++i) {
    Key33 k{};
    k[0] = 2;
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = static_cast<uint8_t>(i);
    s.set_tombstone(k, i);
  }
  const RegistrySummary sum = delegation::registry_summary(s);
  ASSERT_EQ(sum.tombstones.total, 1025u);
  ASSERT_EQ(sum.tombstones.chunk_hashes.size(), 2u);
  const Bytes b = encoded(sum);
  auto back = decode_bytes<RegistrySummary>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sum);

  // Total 1,025 with one hash, in each of the three positions.
  for (int which = 0; which < 3; ++which) {
    RegistrySummary bad;
    // Pointers to the three lists let the same fault be placed in each in turn, with the other two
    // left empty and valid.
    ChunkSummary* lists[] = {&bad.nodes, &bad.pending, &bad.tombstones};
    lists[which]->total = 1025;
    lists[which]->chunk_hashes = {filled32(1)};
    auto r = decode_bytes<RegistrySummary>(encoded(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codec::CodecError::invalid("chunk count")) << which;
  }
}

// ---- snapshots ----

TEST(DelegationSnapshot, RoundTrip) {
  for (const DelegationState& s : {DelegationState{}, sample_state()}) {
    Bytes b;
    delegation::encode_registry_snapshot(b, s);
    auto back = codec::decode_all(b, delegation::decode_registry_snapshot);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
    Bytes again;
    delegation::encode_registry_snapshot(again, *back);
    // Equal bytes on the second pass show that the decoded state has the same encoding, not merely
    // equal fields.
    EXPECT_EQ(again, b);
  }
}

// Hand-written snapshot pieces, so order faults can be built that no state holds.
Bytes node_item(uint8_t key) {
  Bytes b;
  codec::write_array(b, key_of(key));
  ServiceNodeEntry().encode(b);
  return b;
}
// Only the outpoint matters to the order check, so the value is a default one.
Bytes pending_item(const OutPoint& o) {
  Bytes b;
  tx::encode_outpoint(b, o);
  PendingDelegation().encode(b);
  return b;
}
Bytes tomb_item(uint8_t key) {
  Bytes b;
  codec::write_array(b, key_of(key));
  codec::write_u32(b, 1);
  return b;
}
// Joins the pieces in snapshot order: each list as a count and its items, then the minimum self
// stake and the node count. The node count stays 0 even when nodes are given, and the ascending
// case still decodes, so the decoder does not compare the two.
Bytes snapshot(const std::vector<Bytes>& nodes, const std::vector<Bytes>& pending,
               const std::vector<Bytes>& tombs) {
  Bytes b;
  for (const auto* list : {&nodes, &pending, &tombs}) {
    codec::write_u32(b, static_cast<uint32_t>(list->size()));
    for (const Bytes& item : *list) b.insert(b.end(), item.begin(), item.end());
  }
  codec::write_u64(b, 1);
  codec::write_u32(b, 0);
  return b;
}

TEST(DelegationSnapshot, KeysMustStrictlyIncrease) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // Indexes compare as numbers, not as encoded bytes. 0x100 is stored as 00 01 00 00 and 2 as 02
  // 00 00 00, so a byte comparison would take the pair 0x100, 2 as ascending, while the right
  // answer is a refusal.
  const Case cases[] = {
      {"ascending",
       snapshot({node_item(1), node_item(2)}, {pending_item(outpoint(1, 1)), pending_item(outpoint(1, 2))},
                {tomb_item(1), tomb_item(2)}),
       true},
      {"nodes descending", snapshot({node_item(2), node_item(1)}, {}, {}), false},
      {"node twice", snapshot({node_item(2), node_item(2)}, {}, {}), false},
      {"same outpoint twice", snapshot({}, {pending_item(outpoint(1, 1)), pending_item(outpoint(1, 1))}, {}),
       false},
      {"index order within a txid",
       snapshot({}, {pending_item(outpoint(1, 0x100)), pending_item(outpoint(1, 2))}, {}), false},
      {"txid before index", snapshot({}, {pending_item(outpoint(1, 9)), pending_item(outpoint(2, 0))}, {}),
       true},
      {"tombstones descending", snapshot({}, {}, {tomb_item(3), tomb_item(1)}), false},
  };
  for (const Case& c : cases) {
    auto r = codec::decode_all(c.bytes, delegation::decode_registry_snapshot);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), codec::CodecError::invalid("delegation state out of order")) << c.name;
    }
  }
}

// Each list's count is capped: a count at the cap reads on (and runs out of
// input), one above is refused before any item is read.
TEST(DelegationSnapshot, CountCapsAtMaxAndMaxPlusOne) {
  for (int list = 0; list < 3; ++list) {
    for (uint32_t count : {uint32_t{2'200'000}, uint32_t{2'200'001}}) {
      Bytes b;
      // Empty lists ahead of the tested one move its count into place: none for nodes, one for
      // pending, two for tombstones.
      for (int i = 0; i < list; ++i) codec::write_u32(b, 0);
      codec::write_u32(b, count);
      auto r = codec::decode_all(b, delegation::decode_registry_snapshot);
      ASSERT_FALSE(r);
      if (count == 2'200'000) {
        EXPECT_EQ(r.error(), codec::CodecError::unexpected_end()) << list;
      } else {
        EXPECT_EQ(r.error(), codec::CodecError::too_long(2'200'001, 2'200'000)) << list;
      }
    }
  }
}

TEST(DelegationSnapshot, FullCountAtTheCapDecodes) {
  DelegationState s;
  for (uint32_t i = 0; i < kMaxSnapshotItems; ++i)
    s.tombstones.set(
        [&] {
          Key33 k{};
          // The counter goes into the last four key bytes, high byte first, so keys sort in the
          // order of i and each one is new.
          k[29] = static_cast<uint8_t>(i >> 24);
          k[30] = static_cast<uint8_t>(i >> 16);
          k[31] = static_cast<uint8_t>(i >> 8);
          k[32] = static_cast<uint8_t>(i);
          return k;
        }(),
        i);
  Bytes b;
  delegation::encode_registry_snapshot(b, s);
  auto r = codec::decode_all(b, delegation::decode_registry_snapshot);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->tombstones.size(), kMaxSnapshotItems);

  // One more item and the same bytes are refused by the count.
  uint32_t over = kMaxSnapshotItems + 1;
  // The empty node and pending lists take four bytes each, so the tombstone count starts at byte
  // 8. The copy is in host byte order, which matches the encoding on a little-endian machine.
  std::memcpy(&b[8], &over, 4);
  auto o = codec::decode_all(b, delegation::decode_registry_snapshot);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), codec::CodecError::too_long(over, kMaxSnapshotItems));
}

// ---- state ----

TEST(DelegationStateOps, SetAndRemove) {
  DelegationState s;
  EXPECT_EQ(s.meta(), (RegistryMeta{10'000'000'000, 0}));
  s.set_entry(key_of(1), full_entry());
  s.set_tombstone(key_of(1), 4);
  s.set_pending(outpoint(1, 1), PendingDelegation{1, {}, PendingChange::TakeBack, {}});
  // Taken while all three maps hold a value, before the removals. The same key has both an entry
  // and a tombstone here, as the maps are independent of each other.
  const DelegationState copy = s;
  EXPECT_EQ(s.service_node(key_of(1)), full_entry());
  EXPECT_EQ(s.tombstone(key_of(1)), 4u);
  EXPECT_EQ(s.find_pending(outpoint(1, 1))->sequence, 1u);
  s.set_entry(key_of(1), std::nullopt);
  s.set_tombstone(key_of(1), std::nullopt);
  s.set_pending(outpoint(1, 1), std::nullopt);
  EXPECT_FALSE(s.service_node(key_of(1)));
  EXPECT_FALSE(s.tombstone(key_of(1)));
  EXPECT_FALSE(s.find_pending(outpoint(1, 1)));
  // Copies are values: the earlier copy still holds everything.
  EXPECT_EQ(copy.entries().size(), 1u);
  EXPECT_EQ(copy.pending_from().size(), 1u);
  EXPECT_EQ(copy.tombstones_from().size(), 1u);
}

// ---- weights ----

constexpr auto kAdd = DelegationWeights::Direction::Add;
constexpr auto kRemove = DelegationWeights::Direction::Remove;

TEST(DelegationWeightsTest, PendingValuesCountWhereTheStakeVotes) {
  const Key33 v = key_of(1), a = key_of(2), b = key_of(3);
  const StakeInfo stake{1000, v};
  struct Case {
    const char* name;
    PendingDelegation p;
    uint64_t self_v, deleg_a, deleg_b;
  };
  // A stake votes as self weight while it has no current node, otherwise for that node, and a
  // delegation to another node adds its full amount there. Moving a to b thus gives 1000 to both,
  // while redelegating to the current node gives a 1000 once, not 2000.
  const Case cases[] = {
      {"no node", {0, {}, PendingChange::None, {}}, 1000, 0, 0},
      {"taken back, still current", {1, a, PendingChange::TakeBack, {}}, 0, 1000, 0},
      {"pending delegation", {1, {}, PendingChange::Delegate, a}, 1000, 1000, 0},
      {"moving a to b", {1, a, PendingChange::Delegate, b}, 0, 1000, 1000},
      {"redelegating to current", {1, a, PendingChange::Delegate, a}, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    DelegationWeights w;
    w.apply_pending(stake, c.p, kAdd);
    EXPECT_EQ(w.self_weight(v), c.self_v) << c.name;
    EXPECT_EQ(w.delegated_weight(a), c.deleg_a) << c.name;
    EXPECT_EQ(w.delegated_weight(b), c.deleg_b) << c.name;
    w.apply_pending(stake, c.p, kRemove);
    // Equality with a fresh object needs more than zero weights: the emptied keys must be gone
    // from the maps.
    EXPECT_EQ(w, DelegationWeights{}) << c.name;
  }
}

TEST(DelegationWeightsTest, MoveFromAToBKeepsAAndRaisesB) {
  const Key33 v = key_of(1), a = key_of(2), b = key_of(3);
  const StakeInfo stake{500, v};
  DelegationWeights w;
  const PendingDelegation old{2, a, PendingChange::None, {}};
  // An update takes the stake out under its old pending value and puts it back under the new one.
  // Skipping the removal would leave a with 1000 instead of 500.
  w.apply_pending(stake, old, kAdd);
  w.apply_pending(stake, old, kRemove);
  w.apply_pending(stake, {3, a, PendingChange::Delegate, b}, kAdd);
  EXPECT_EQ(w.delegated_weight(a), 500u);
  EXPECT_EQ(w.delegated_weight(b), 500u);
  EXPECT_EQ(w.self_weight(v), 0u);
}

// Sums stop at the largest value: UINT64_MAX - 1 plus 5 gives UINT64_MAX, and so does adding the
// delegated 3 in node_weight. Differences stop at zero: 5 less 8 gives 0.
TEST(DelegationWeightsTest, ArithmeticSaturates) {
  const Key33 v = key_of(1);
  DelegationWeights w;
  w.add_new_stake({UINT64_MAX - 1, v});
  w.add_new_stake({5, v});
  EXPECT_EQ(w.self_weight(v), UINT64_MAX);
  w.apply_pending({3, key_of(9)}, {1, v, PendingChange::None, {}}, kAdd);
  EXPECT_EQ(w.node_weight(v), UINT64_MAX);
  DelegationWeights small;
  small.add_new_stake({5, v});
  small.apply_pending({8, v}, {}, kRemove);
  EXPECT_EQ(small.self_weight(v), 0u);
}

// Several keys change more than once, which makes the undo order matter. The delegated weight of b
// goes 0, 700, 1000, logging 0 and then 700; undoing newest first ends at 0, while oldest first
// would leave 700.
TEST(DelegationWeightsTest, RollbackRestoresEveryWeightExactly) {
  const Key33 v1 = key_of(1), v2 = key_of(4), a = key_of(2), b = key_of(3);
  DelegationWeights w;
  w.add_new_stake({700, v1});
  w.add_new_stake({300, v2});
  w.apply_pending({300, v2}, {}, kRemove);
  w.apply_pending({300, v2}, {1, a, PendingChange::None, {}}, kAdd);
  const DelegationWeights before = w;

  w.begin_changes();
  EXPECT_TRUE(w.logging());
  w.apply_pending({700, v1}, {}, kRemove);
  w.apply_pending({700, v1}, {1, {}, PendingChange::Delegate, b}, kAdd);
  w.apply_pending({300, v2}, {1, a, PendingChange::None, {}}, kRemove);
  w.apply_pending({300, v2}, {2, a, PendingChange::Delegate, b}, kAdd);
  // Self weight and delegated weight of b are logged apart, so this saturating sum in node_weight
  // does not disturb the rollback of either.
  w.add_new_stake({UINT64_MAX, b});
  w.add_new_stake({9, key_of(8)});
  ASSERT_NE(w, before);
  w.rollback_changes();
  EXPECT_FALSE(w.logging());
  EXPECT_EQ(w, before);
  EXPECT_EQ(w.self_weight(v1), 700u);
  EXPECT_EQ(w.delegated_weight(a), 300u);
  EXPECT_EQ(w.node_weight(b), 0u);
  EXPECT_EQ(w.self_weight(key_of(8)), 0u);
}

// Commit drops the log and keeps the weights, so the rollback after it changes nothing. A second
// begin starts an empty log: 10 + 5 stays as 15, and only the last 1 is undone.
TEST(DelegationWeightsTest, CommitKeepsAndBeginDropsAnEarlierLog) {
  const Key33 v = key_of(1);
  DelegationWeights w;
  w.begin_changes();
  w.add_new_stake({10, v});
  w.commit_changes();
  EXPECT_FALSE(w.logging());
  w.rollback_changes();  // no log: nothing to undo
  EXPECT_EQ(w.self_weight(v), 10u);

  w.begin_changes();
  w.add_new_stake({5, v});
  w.begin_changes();  // the earlier changes are now beyond reach
  w.add_new_stake({1, v});
  w.rollback_changes();
  EXPECT_EQ(w.self_weight(v), 15u);
}

}  // namespace
}  // namespace tallwick::consensus
