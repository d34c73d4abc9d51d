/*
 * Pins the transaction wire format from both directions. Small builders make sample transactions,
 * encode and decode wrap the codec, and the tests compare the result with hex literals, computed
 * sizes, hashes or exact error values. The layout runs version, inputs, outputs, lock time, then
 * (for version 3) extensions, and last the witnesses, so the encoding without witnesses is a
 * prefix of the full one. Later tests drive the decoder to its length caps, one past them, and
 * through truncated and padded input. The builders are shared between tests, so a change to one of
 * them moves the bytes that several tests rely on.
 */
#include "components/consensus/model/tx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "components/common/hash.h"
#include "components/consensus/model/tx_testing.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using testing::filled32;

Bytes encode(const Transaction& t) {
  Bytes b;
  t.encode(b);
  return b;
}

Bytes encode_bare(const Transaction& t) {
  Bytes b;
  t.encode_without_witnesses(b);
  return b;
}

// Goes through decode_all, which also demands that the whole view is consumed; calling
// Transaction::decode on a Reader would leave extra bytes unread instead of failing.
codec::CodecResult<Transaction> decode(ByteView b) { return codec::decode_all(b, Transaction::decode); }

Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

// Builds keys that differ in their second byte alone, so key 2 is 02 02 00 and so on, and all-zero
// signatures numbered 0, 1, 2. The three arguments are not checked against each other: the cap
// tests ask for signatures with no keys at all. Both casts to one byte would wrap from 256 entries
// on.
Witness::Plain plain_witness(uint8_t threshold, std::size_t keys, std::size_t sigs) {
  Witness::Plain p;
  p.threshold = threshold;
  for (std::size_t i = 0; i < keys; ++i) {
    Key33 k{};
    k[0] = 0x02;
    k[1] = static_cast<uint8_t>(i);
    p.keys.push_back(k);
  }
  for (std::size_t i = 0; i < sigs; ++i) p.signatures.push_back({static_cast<uint8_t>(i), Sig64{}});
  return p;
}

// Gives each field its own fill byte, so that two fields swapped in the encoding show up as wrong
// bytes at known offsets in the payload order test.
OutputKind stake_kind() {
  OutputKind::Stake s;
  s.voting_key.fill(0x02);
  s.reward_lock.fill(0x03);
  s.finality_key.fill(0x04);
  s.deposit_signature.fill(0x05);
  return s;
}

// A version 3 transaction with every output kind and every witness form.
Transaction rich_v3() {
  Transaction t;
  t.version = 3;
  t.lock_time = 0x01020304;
  t.inputs.push_back({{filled32(0xA1), 0}, plain_witness(2, 3, 2)});
  Witness::Branch b;
  b.position = 1;
  b.wait = 144;
  b.siblings = {filled32(0xB1), filled32(0xB2)};
  b.threshold = 1;
  b.keys = plain_witness(1, 1, 0).keys;
  b.signatures = {{0, Sig64{}}};
  // The branch's one signature has index 0 and its one key comes from plain_witness, so threshold,
  // keys and signatures agree.
  t.inputs.push_back({{filled32(0xA2), 7}, b});
  // One empty item and one of two bytes, so a zero-length item goes through the round trip and
  // truncation tests as well.
  t.inputs.push_back({{filled32(0xA3), 1}, Witness::Program{5, Bytes{1, 2, 3}, {Bytes{}, Bytes{9, 9}}}});
  t.outputs.push_back({1000, filled32(0x10), OutputKind{}});
  t.outputs.push_back({2000, filled32(0x11), stake_kind()});
  t.outputs.push_back({3000, filled32(0x12), OutputKind::Unbonding{}});
  // Dereferencing is valid because the builder accepts up to 80 bytes and this payload has two.
  // The zero amount and zero hash show that the codec itself puts no demand on either.
  t.outputs.push_back({0, Hash32{}, *OutputKind::data(Bytes{'h', 'i'})});
  t.outputs.push_back({4000, filled32(0x13), *OutputKind::extension(200, Bytes{7, 7, 7})});
  t.extensions = {{2, Bytes{1}}, {3, Bytes{}}};
  return t;
}

// The small counterpart to rich_v3: one input, one output, one key and one signature. Tests copy
// it and change a single property, such as the version or lock time.
Transaction simple_v2() {
  Transaction t;
  t.version = 2;
  t.lock_time = 7;
  t.inputs.push_back({{filled32(0x11), 1}, plain_witness(1, 1, 1)});
  t.outputs.push_back({5000, filled32(0x22), OutputKind{}});
  return t;
}

// ---- exact layout ----

TEST(TxEncoding, Version2LayoutByteForByte) {
  Transaction t;
  t.version = 2;
  t.lock_time = 7;
  Witness::Plain w;
  w.threshold = 1;
  Key33 key;
  key.fill(0x33);
  key[0] = 0x02;
  w.keys = {key};
  Sig64 sig;
  sig.fill(0x44);
  w.signatures = {{0, sig}};
  t.inputs.push_back({{filled32(0x11), 1}, w});
  t.outputs.push_back({5000, filled32(0x22), OutputKind{}});

  // Integers are little-endian: the amount 5000 is 0x1388 and appears as 8813 followed by six zero
  // bytes. Counts take four bytes. A plain witness under version 2 has no form byte, so the
  // witness part starts directly with the threshold.
  const std::string bare =
      "02000000"  // version
      "01000000" +
      std::string(64, '1') +
      "01000000"  // one input: txid, index
      "01000000"
      "8813000000000000" +
      std::string(64, '2') +
      "00"         // pay output
      "07000000";  // lock time
  const std::string witness =
      "01"
      "01000000"
      "02" +
      std::string(64, '3') +  // threshold, one key
      "01000000"
      "00" +
      std::string(128, '4');  // one signature
  EXPECT_EQ(hex::encode(encode_bare(t)), bare);
  EXPECT_EQ(hex::encode(encode(t)), bare + witness);
  // The two ids differ in both tag and input: txid covers the bytes without witnesses, wtxid the
  // full encoding. Hashing the literals instead of the encoder's output ties the ids to the
  // written layout.
  EXPECT_EQ(tx::txid(t), common::hash::tagged_hash("TLWK/txid/v1", hexb(bare)));
  EXPECT_EQ(tx::wtxid(t), common::hash::tagged_hash("TLWK/wtxid/v1", hexb(bare + witness)));
  // Two hex digits make one byte: 186 digits of bare and 214 of witness give 93 + 107 = 200 bytes.
  EXPECT_EQ(tx::encoded_size(t), (bare.size() + witness.size()) / 2);
}

TEST(TxEncoding, Version3FormsAndKindsByteForByte) {
  Transaction t;
  t.version = 3;
  t.inputs.push_back({{filled32(0x00), 0}, Witness::Program{9, Bytes{0xAB}, {Bytes{0xCD}}}});
  Witness::Branch b;
  b.position = 2;
  b.wait = 0x0100;
  b.siblings = {filled32(0x55)};
  b.threshold = 0;
  t.inputs.push_back({{filled32(0x00), 2}, b});
  t.outputs.push_back({1, filled32(0x66), *OutputKind::data(Bytes{0xEE})});
  t.outputs.push_back({2, filled32(0x66), *OutputKind::extension(4, Bytes{})});
  t.extensions = {{0x0A, Bytes{0xFF, 0xFE}}};
  const std::string z32 = std::string(64, '0');
  // Both outpoints come first and both witnesses last, in input order. Each witness opens with a
  // form byte: 09 is the program's own version, 01 marks the branch. In the branch, position takes
  // one byte and wait four, so 0x0100 reads 00010000. The empty extension output still carries its
  // four-byte zero length.
  const std::string expect =
      "03000000"
      "02000000" +
      z32 + "00000000" + z32 + "02000000" +
      "02000000"
      "0100000000000000" +
      std::string(64, '6') +
      "03"
      "01000000"
      "ee" +
      "0200000000000000" + std::string(64, '6') +
      "04"
      "00000000" +
      "00000000" +  // lock time
      "01000000"
      "0a000000"
      "02000000"
      "fffe" +  // extensions
      "09"
      "01000000"
      "ab"
      "01000000"
      "01000000"
      "cd" +  // program witness, version 9
      "01"
      "02"
      "00010000"
      "01000000" +
      std::string(64, '5') +
      "00"
      "00000000"
      "00000000";  // branch
  EXPECT_EQ(hex::encode(encode(t)), expect);
  EXPECT_EQ(tx::encoded_size(t), expect.size() / 2);
}

TEST(TxEncoding, OutPointIs36Bytes) {
  Bytes b;
  tx::encode_outpoint(b, {filled32(0x99), 0x01020304});
  EXPECT_EQ(hex::encode(b), std::string(64, '9') + "04030201");
  codec::Reader r(b);
  auto o = tx::decode_outpoint(r);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->txid, filled32(0x99));
  EXPECT_EQ(o->index, 0x01020304u);
  EXPECT_TRUE(r.empty());
}

TEST(TxEncoding, OutputKindSizesAndNames) {
  struct Case {
    OutputKind kind;
    std::size_t output_size;
    uint8_t tag;
    std::string_view name;
  };
  // Every output starts with 8 bytes of amount, a 32-byte hash and the tag, 41 in total. Stake
  // adds 209 fixed bytes to reach 250; data and extension add a four-byte length and the payload,
  // so 80 bytes of data give 45 + 80 = 125.
  const Case cases[] = {
      {OutputKind{}, 41, 0, "pay"},
      {stake_kind(), 250, 1, "stake"},
      {OutputKind::Unbonding{}, 41, 2, "unbonding"},
      {*OutputKind::data(Bytes(80, 1)), 45 + 80, 3, "data"},
      {*OutputKind::data(Bytes{}), 45, 3, "data"},
      {*OutputKind::extension(4, Bytes(64, 1)), 45 + 64, 4, "extension"},
      {*OutputKind::extension(255, Bytes{}), 45, 255, "extension"},
  };
  for (const auto& c : cases) {
    Bytes b;
    tx::encode_output(b, TxOutput{1, filled32(1), c.kind});
    EXPECT_EQ(b.size(), c.output_size) << c.name;
    // Offset 40 follows the 8-byte amount and 32-byte hash, which makes it the tag.
    EXPECT_EQ(b[40], c.tag) << c.name;
    EXPECT_EQ(c.kind.tag(), c.tag);
    EXPECT_EQ(c.kind.short_name(), c.name);
    codec::Reader r(b);
    auto back = TxOutput::decode(r);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->kind, c.kind);
    EXPECT_TRUE(r.empty());
  }
}

TEST(TxEncoding, StakePayloadOrder) {
  Bytes b;
  stake_kind().encode(b);
  // One tag byte plus 33 + 32 + 48 + 96 = 209 payload bytes. Index 209 is therefore the last byte
  // and still belongs to the deposit signature.
  ASSERT_EQ(b.size(), 1u + 209u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0x02);        // voting key, 33 bytes
  EXPECT_EQ(b[1 + 33], 0x03);   // reward lock, 32 bytes
  EXPECT_EQ(b[1 + 65], 0x04);   // finality key, 48 bytes
  EXPECT_EQ(b[1 + 113], 0x05);  // deposit signature, 96 bytes
  EXPECT_EQ(b[209], 0x05);
}

// The builders refuse bad values by returning an empty optional: data over 80 bytes, extension
// payloads over 64, and kind 3, which is the data tag. The lowest extension kind accepted
// elsewhere in these tests is 4.
TEST(TxEncoding, DataAndExtensionBuilders) {
  EXPECT_FALSE(OutputKind::data(Bytes(81, 0)).has_value());
  auto d = OutputKind::data(Bytes(80, 0xAA));
  ASSERT_TRUE(d);
  EXPECT_EQ(OutputKind::data_len(*d->get<OutputKind::Data>()), 80u);
  EXPECT_FALSE(OutputKind::extension(3, Bytes{}).has_value());
  EXPECT_FALSE(OutputKind::extension(4, Bytes(65, 0)).has_value());
}

// ---- round trips and sizes ----

TEST(TxRoundTrip, EncodeDecodeGivesTheSameTransaction) {
  Transaction coinbase2;
  coinbase2.outputs.push_back({50, filled32(1), OutputKind{}});
  coinbase2.lock_time = 12;
  Transaction coinbase3 = coinbase2;
  coinbase3.version = 3;
  coinbase3.extensions = {{1, Bytes(1024, 3)}};
  // Version 7 with a plain witness round-trips, so the codec passes unknown versions through
  // instead of rejecting them.
  Transaction odd = simple_v2();
  odd.version = 7;
  for (const Transaction& t : {rich_v3(), simple_v2(), coinbase2, coinbase3, odd}) {
    const Bytes b = encode(t);
    auto back = decode(b);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
    // Encoding the decoded value again catches a decoder that yields an equal object from bytes
    // the encoder would not write.
    EXPECT_EQ(encode(*back), b);
    EXPECT_EQ(tx::encoded_size(t), b.size());
    // The full encoding extends the one without witnesses.
    const Bytes bare = encode_bare(t);
    EXPECT_TRUE(std::equal(bare.begin(), bare.end(), b.begin()));
  }
}

// Nothing is decoded here, so the test makes no promise that branch or program witnesses survive a
// round trip under version 2.
TEST(TxRoundTrip, SizeMatchesEncodingForVersion2WithOtherForms) {
  // The rules refuse these, but size and encoding must still agree.
  Transaction t = rich_v3();
  t.version = 2;
  EXPECT_EQ(tx::encoded_size(t), encode(t).size());
}

TEST(TxRoundTrip, SizesFollowTheLayout) {
  struct Case {
    uint8_t threshold;
    std::size_t keys, sigs;
  };
  for (const Case c : {Case{1, 1, 1}, Case{2, 3, 2}, Case{0, 0, 0}, Case{15, 15, 15}}) {
    Transaction t;
    t.inputs.push_back({{}, plain_witness(c.threshold, c.keys, c.sigs)});
    Transaction none;
    const uint64_t with_input = encode(t).size(), without = encode(none).size();
    // The difference is what one input costs: 36 bytes of outpoint, 9 for threshold and two
    // four-byte counts, 33 per key, and 65 per signature (index byte plus 64). For threshold 2, 3
    // keys and 2 signatures that is 36 + 9 + 99 + 130 = 274.
    EXPECT_EQ(with_input - without, 36 + 9 + 33 * c.keys + 65 * c.sigs);
  }
}

// ---- edge cases of the model ----

TEST(TxEdgeCases, Version3IsLongerByFourPlusOnePerInput) {
  Transaction v2 = simple_v2();
  v2.inputs.push_back(v2.inputs[0]);
  Transaction v3 = v2;
  v3.version = 3;
  // The 4 is the empty extension count and the 2 is one form byte for each of the two inputs.
  EXPECT_EQ(encode(v3).size(), encode(v2).size() + 4 + 2);
}

TEST(TxEdgeCases, UnknownVersionDecodesWithPlainWitnesses) {
  Transaction t = simple_v2();
  t.version = 7;
  auto back = decode(encode(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 7u);
  EXPECT_TRUE(back->extensions.empty());
  EXPECT_NE(back->inputs[0].witness.get<Witness::Plain>(), nullptr);
}

TEST(TxEdgeCases, WitnessesChangeWtxidOnly) {
  Transaction a = simple_v2();
  Transaction b = a;
  // One flipped signature bit is enough to change wtxid, while txid stays because witnesses are
  // left out of its input.
  std::get<Witness::Plain>(b.inputs[0].witness.form).signatures[0].signature[5] ^= 1;
  EXPECT_EQ(tx::txid(a), tx::txid(b));
  EXPECT_NE(tx::wtxid(a), tx::wtxid(b));
  Transaction c = a;
  c.lock_time += 1;
  EXPECT_NE(tx::txid(a), tx::txid(c));
}

TEST(TxEdgeCases, HighFormByteAndTagDecode) {
  // Form byte 5 becomes a program of version 5; tag 200 an extension of kind 200.
  Transaction t;
  t.version = 3;
  t.inputs.push_back({{}, Witness::Program{5, Bytes{1}, {}}});
  t.outputs.push_back({1, filled32(1), *OutputKind::extension(200, Bytes{})});
  Bytes b = encode(t);
  auto back = decode(b);
  ASSERT_TRUE(back);
  const auto* g = back->inputs[0].witness.get<Witness::Program>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->version, 5);
  const auto* e = back->outputs[0].kind.get<OutputKind::Extension>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, 200);
}

// Without inputs there is no witness section, not even a count, so both encodings are equal.
// Version 2 then ends with the lock time, and version 3 with the lock time and a zero extension
// count.
TEST(TxEdgeCases, CoinbaseHasNoWitnesses) {
  Transaction t;
  t.outputs.push_back({50, filled32(1), OutputKind{}});
  t.lock_time = 0xAABBCCDD;
  Bytes b2 = encode(t);
  EXPECT_EQ(hex::encode(ByteView(b2).last(4)), "ddccbbaa");
  EXPECT_EQ(b2, encode_bare(t));
  t.version = 3;
  Bytes b3 = encode(t);
  EXPECT_EQ(hex::encode(ByteView(b3).last(8)), "ddccbbaa00000000");
  EXPECT_EQ(b3, encode_bare(t));
}

TEST(TxEdgeCases, OutPointsOrderByTxidBytesThenIndex) {
  Hash32 low = filled32(0x00), high = filled32(0x00);
  low[0] = 0x7F;
  high[0] = 0x80;  // unsigned comparison: 0x80 sorts after 0x7f
  Hash32 late = filled32(0x00);
  late[31] = 1;
  // The larger index on the left shows that txid decides first. The third comparison does the same
  // with the maximum index against a txid that differs in its last byte alone.
  EXPECT_LT((OutPoint{low, 5}), (OutPoint{high, 0}));
  EXPECT_LT((OutPoint{high, 1}), (OutPoint{high, 2}));
  EXPECT_LT((OutPoint{filled32(0), 0xFFFFFFFF}), (OutPoint{late, 0}));
  EXPECT_EQ((OutPoint{high, 3}), (OutPoint{high, 3}));
}

// ---- decode caps: each at its maximum and one above ----

// Hand-built transaction bytes with no inputs and one output whose kind is given raw.
Bytes coinbase_with_raw_kind(const Bytes& kind) {
  Bytes b;
  codec::write_u32(b, 2);
  codec::write_len(b, 0);
  codec::write_len(b, 1);
  codec::write_u64(b, 1);
  codec::write_array(b, filled32(1));
  codec::write_raw(b, kind);
  codec::write_u32(b, 0);
  return b;
}

// Tag, four-byte length, then n filler bytes, with no limit on n.
Bytes raw_payload_kind(uint8_t tag, std::size_t n) {
  Bytes k{tag};
  codec::write_bytes(k, Bytes(n, 0x5A));
  return k;
}

Transaction one_input_v3(Witness w) {
  Transaction t;
  t.version = 3;
  t.inputs.push_back({{}, std::move(w)});
  return t;
}

TEST(TxDecodeCaps, EveryCapAtMaximumAndAbove) {
  struct Case {
    const char* field;
    std::size_t max;
    std::function<Bytes(std::size_t)> build;
    std::size_t reported_max;  // the max carried by TooLong (differs for the shared data budget)
    std::size_t over_by = 1;
  };
  const auto with_inputs = [](std::size_t n) {
    Transaction t = simple_v2();
    // Copies of one input are enough, because the decoder accepts duplicates; it checks counts and
    // lengths, not whether the transaction makes sense.
    t.inputs.assign(n, t.inputs[0]);
    return encode(t);
  };
  const auto with_outputs = [](std::size_t n) {
    Transaction t = simple_v2();
    t.outputs.assign(n, t.outputs[0]);
    return encode(t);
  };
  const auto with_extensions = [](std::size_t n) {
    Transaction t;
    t.version = 3;
    for (std::size_t i = 0; i < n; ++i) t.extensions.push_back({static_cast<uint32_t>(i), Bytes{}});
    return encode(t);
  };
  const auto with_extension_data = [](std::size_t n) {
    Transaction t;
    t.version = 3;
    t.extensions.push_back({1, Bytes(n, 1)});
    return encode(t);
  };
  const auto with_siblings = [](std::size_t n) {
    Witness::Branch b;
    b.siblings.assign(n, filled32(9));
    return encode(one_input_v3(b));
  };
  const auto with_keys = [](std::size_t n) { return encode(one_input_v3(plain_witness(1, n, 0))); };
  const auto with_sigs = [](std::size_t n) { return encode(one_input_v3(plain_witness(1, 0, n))); };
  const auto with_program = [](std::size_t n) {
    return encode(one_input_v3(Witness::Program{2, Bytes(n, 1), {}}));
  };
  const auto with_items = [](std::size_t n) {
    // One-byte items keep the total far below the 4096-byte data budget, so 17 items can fail on
    // the count cap alone.
    return encode(one_input_v3(Witness::Program{2, {}, std::vector<Bytes>(n, Bytes{1})}));
  };
  const auto with_single_item = [](std::size_t n) {
    return encode(one_input_v3(Witness::Program{2, {}, {Bytes(n, 1)}}));
  };
  const auto with_second_item = [](std::size_t n) {
    // The first item uses 4000 of the 4096 bytes shared by a program's items, which leaves 96 for
    // the second.
    return encode(one_input_v3(Witness::Program{2, {}, {Bytes(4000, 1), Bytes(n, 2)}}));
  };
  const Case cases[] = {
      {"input count", 2000, with_inputs, 2000},
      {"output count", 2000, with_outputs, 2000},
      {"extension count", 8, with_extensions, 8},
      {"extension data", 1024, with_extension_data, 1024},
      {"data payload", 80, [](std::size_t n) { return coinbase_with_raw_kind(raw_payload_kind(3, n)); }, 80},
      {"extension payload", 64,
       [](std::size_t n) { return coinbase_with_raw_kind(raw_payload_kind(200, n)); }, 64},
      {"sibling count", 3, with_siblings, 3},
      {"key count", 15, with_keys, 15},
      {"signature count", 15, with_sigs, 15},
      {"program length", 1024, with_program, 1024},
      {"data item count", 16, with_items, 16},
      {"single data item", 4096, with_single_item, 4096},
      {"data budget after 4000 bytes", 96, with_second_item, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The encoder applies no caps and will write max + 1 entries without complaint; the limits are
    // enforced on decoding. At the maximum the bytes must decode and encode back unchanged, and
    // one above must report both the offending length and the limit.
    const Bytes at_max = c.build(c.max);
    auto ok = decode(at_max);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(encode(*ok), at_max);
    auto over = decode(c.build(c.max + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), CodecError::too_long(c.max + 1, c.reported_max));
  }
}

// 4000 + 97 is one byte over the shared budget of 4096. The error names the second item's length
// and what was left, not the total.
TEST(TxDecodeCaps, ProgramItemsFourThousandAnd97Fail) {
  auto r = decode(encode(one_input_v3(Witness::Program{2, {}, {Bytes(4000, 1), Bytes(97, 2)}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "length 97 exceeds maximum 96");
}

TEST(TxDecodeCaps, OverlongCountFailsBeforeAnyItemIsRead) {
  // 2001 inputs announced and nothing after: the cap is reported, not the missing bytes.
  Bytes b;
  codec::write_u32(b, 2);
  codec::write_len(b, 2001);
  auto r = decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CodecError::too_long(2001, 2000));
  // A huge count within the cap but with no items behind it ends cleanly.
  Bytes c;
  codec::write_u32(c, 2);
  codec::write_len(c, 2000);
  EXPECT_EQ(decode(c).error(), CodecError::unexpected_end());
}

TEST(TxDecodeCaps, DataPayloadOf81FailsWithItsLength) {
  auto r = decode(coinbase_with_raw_kind(raw_payload_kind(3, 81)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CodecError::too_long(81, 80));
}

// ---- truncated and padded inputs ----

TEST(TxDecodeTruncation, EveryProperPrefixFailsWithUnexpectedEnd) {
  for (const Transaction& t : {rich_v3(), simple_v2()}) {
    const Bytes b = encode(t);
    // Stops one short of the full size, so the complete encoding is not tried. A cut at any point
    // must report missing bytes, never a shorter valid transaction or another error.
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto r = decode(ByteView(b).first(n));
      ASSERT_FALSE(r) << "prefix " << n;
      ASSERT_EQ(r.error(), CodecError::unexpected_end()) << "prefix " << n;
    }
  }
}

TEST(TxDecodeTruncation, ExtraByteIsTrailing) {
  Bytes b = encode(rich_v3());
  b.push_back(0);
  EXPECT_EQ(decode(b).error(), CodecError::trailing_bytes());
  // Read from the middle of a buffer, the transaction leaves the rest alone.
  codec::Reader r(b);
  // Decoding through a Reader takes just the transaction's own bytes, which lets it sit inside a
  // larger buffer; the one byte remaining is the zero appended above.
  ASSERT_TRUE(Transaction::decode(r));
  EXPECT_EQ(r.remaining(), 1u);
}

}  // namespace
}  // namespace tallwick::consensus
