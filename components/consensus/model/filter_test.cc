/*
 * Tests the filter code from the bottom up: the Golomb-Rice coder and range mapping against
 * published vectors and hand-worked bit strings, then the items of a block filter, its matching,
 * its id, the header chain and the key. The vector test walks raw Bitcoin blocks with a small
 * reader and hands the scripts it finds to the coder. The later tests build tiny transactions from
 * helpers and work out the expected hashes separately, from plain SHA-256.
 */
#include "components/consensus/model/filter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {
namespace {

namespace tags = common::tags;
using common::hash::sha256;

// The tag's own hash goes in twice ahead of the data, the construction BIP-340 uses.
Hash32 tagged(std::string_view tag, ByteView data) {
  const Hash32 t = sha256(as_bytes(tag));
  return sha256(concat({t, t, data}));
}

// Bad hex fails the test and gives empty bytes, so the caller carries on.
Bytes unhex(const std::string& s) {
  auto b = hex::decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// A minimal reader of Bitcoin's block serialisation, enough to list the
// output scripts of a block for the BIP-158 vectors.
class BtcReader {
 public:
  explicit BtcReader(ByteView b) : b_(b) {}
  ByteView take(std::size_t n) {
    EXPECT_LE(pos_ + n, b_.size());
    ByteView v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  uint8_t byte() { return take(1)[0]; }
  // Starts at the last byte so that the first ends up lowest: bytes 34 12 give 0x12, then 0x1234.
  // At most 8 bytes fit the result.
  uint64_t le(std::size_t n) {
    ByteView v = take(n);
    uint64_t x = 0;
    for (std::size_t i = n; i-- > 0;) x = (x << 8) | v[i];
    return x;
  }
  // A first byte below 0xfd is the number itself; 0xfd, 0xfe and 0xff announce 2, 4 or 8 bytes. So
  // fd 00 01 reads as 256.
  uint64_t compact_size() {
    const uint8_t c = byte();
    if (c < 0xfd) return c;
    return le(c == 0xfd ? 2 : c == 0xfe ? 4 : 8);
  }
  uint8_t peek(std::size_t ahead) const { return b_[pos_ + ahead]; }

 private:
  // Borrowed: the bytes must outlive the reader and the views that take returns.
  ByteView b_;
  std::size_t pos_ = 0;
};

std::vector<Bytes> output_scripts(ByteView block) {
  BtcReader r(block);
  // The block header has a fixed size of 80 bytes; the transaction count follows it.
  r.take(80);
  std::vector<Bytes> scripts;
  const uint64_t txs = r.compact_size();
  for (uint64_t t = 0; t < txs; ++t) {
    r.take(4);
    // A segwit transaction has a zero marker and a flag of 1 where the input count would be. A
    // transaction in a block has at least one input, so a zero there cannot be a count.
    const bool segwit = r.peek(0) == 0 && r.peek(1) == 1;
    if (segwit) r.take(2);
    const uint64_t ins = r.compact_size();
    for (uint64_t i = 0; i < ins; ++i) {
      // An input is a 36-byte outpoint, a script with its length in front and a 4-byte sequence.
      r.take(36);
      r.take(r.compact_size());
      r.take(4);
    }
    const uint64_t outs = r.compact_size();
    for (uint64_t i = 0; i < outs; ++i) {
      r.take(8);
      ByteView s = r.take(r.compact_size());
      scripts.emplace_back(s.begin(), s.end());
    }
    // Witnesses come after all the outputs, one stack for each input: a count of elements, then
    // each element with its length. They must be stepped over to reach the lock time and the next
    // transaction.
    if (segwit)
      for (uint64_t i = 0; i < ins; ++i)
        for (uint64_t k = r.compact_size(); k > 0; --k) r.take(r.compact_size());
    r.take(4);
  }
  return scripts;
}

// testdata/bip158.json: BIP-158 basic filters of testnet3 blocks (source in
// the file). The items and keys are Bitcoin's; the Golomb-Rice coder and the
// range mapping are ours and must reproduce the published filters bit for bit.
TEST(FilterCoder, ReproducesBip158BasicFilters) {
  std::ifstream in(std::string(TW_TESTDATA) + "/bip158.json");
  const auto doc = nlohmann::json::parse(in);
  int n = 0;
  for (const auto& c : doc["cases"]) {
    const Bytes block = unhex(c["block"]);
    // The digest is already in the order the key needs, so unlike a printed hash it is not
    // reversed.
    const Hash32 block_hash = common::hash::sha256d(ByteView(block).first(80));
    filter::FilterKey key;
    for (int i = 7; i >= 0; --i) {
      key.k0 = (key.k0 << 8) | block_hash[i];
      key.k1 = (key.k1 << 8) | block_hash[8 + i];
    }

    std::set<Bytes> items;
    for (auto& s : output_scripts(block))
      if (!s.empty() && s[0] != 0x6a) items.insert(s);
    // The block names the outputs it spends only by outpoint, so the vectors supply their scripts.
    for (const auto& s : c["prev_output_scripts"]) {
      Bytes b = unhex(s);
      if (!b.empty()) items.insert(b);
    }
    const uint64_t f = filter::range(static_cast<uint32_t>(items.size()));
    std::vector<uint64_t> values;
    for (const auto& it : items) values.push_back(filter::hash_to_range(key, it, f));
    std::sort(values.begin(), values.end());

    const Bytes published = unhex(c["basic_filter"]);
    BtcReader pr(published);
    const uint64_t count = pr.compact_size();
    // A count below 0xfd takes one byte; the next form is 0xfd and two bytes, enough for counts up
    // to 65,535.
    const std::size_t prefix = count < 0xfd ? 1 : 3;
    const Bytes gcs(published.begin() + prefix, published.end());
    const int height = c["block_height"];
    EXPECT_EQ(count, items.size()) << "height " << height;
    EXPECT_EQ(hex::encode(filter::encode_values(values)), hex::encode(gcs)) << "height " << height;
    auto decoded = filter::decode_values(gcs, static_cast<uint32_t>(count));
    ASSERT_TRUE(decoded.has_value()) << "height " << height;
    EXPECT_EQ(*decoded, values) << "height " << height;
    ++n;
  }
  // Fails if cases go missing from the file; a case added there must be counted here.
  EXPECT_EQ(n, 7);
}

TEST(FilterCoder, EncodesDifferences) {
  struct Case {
    std::vector<uint64_t> values;
    const char* hex;
  };
  // A difference below 2^19 takes a zero bit and 19 remainder bits, and four padding bits fill
  // three bytes: 1 becomes 00001 and then 0 in hex. For (2 << 19) + 5 the quotient 2 gives the
  // bits 110, then come the 19 bits of 5; two padding bits after those 22 turn the final 101 into
  // hex 14.
  const Case cases[] = {
      {{}, ""},
      {{0}, "000000"},
      {{1}, "000010"},
      {{1u << 19}, "800000"},  // one bit 1, a bit 0, nineteen zero bits
      {{(2u << 19) + 5}, "c00014"},
      {{7, 7}, "0000700000"},  // a repeat is a difference of 0
      {{(1u << 19) - 1}, "7ffff0"},
  };
  for (const auto& c : cases) {
    const Bytes b = filter::encode_values(c.values);
    EXPECT_EQ(hex::encode(b), c.hex);
    // The count has to be passed in, because the padding cannot be told from the start of another
    // value.
    auto back = filter::decode_values(b, static_cast<uint32_t>(c.values.size()));
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(*back, c.values) << c.hex;
  }
}

TEST(FilterCoder, DecodeRefusesMalformedData) {
  struct Case {
    const char* hex;
    uint32_t n;
    // nullopt is a refusal, while an empty vector is a good answer for a count of 0.
    std::optional<std::vector<uint64_t>> want;
  };
  // The first and sixth cases fail the length check, as 16 / 20 = 0 and 24 / 20 = 1 values fit.
  // The other refusals pass it and fail in the reader: 0000080000 has 40 bits, enough for 2, but
  // the first value uses 20 and the second's quotient bits 10 leave 18 for a 19-bit remainder.
  const Case cases[] = {
      {"0000", 1, std::nullopt},          // 16 bits cannot hold one value
      {"00001f", 1, {{1}}},               // bits after the value are ignored
      {"ffffff", 1, std::nullopt},        // the unary part never ends
      {"00000fffffff", 2, std::nullopt},  // the second unary part runs off the end
      {"0000080000", 2, std::nullopt},    // the second remainder is cut short
      {"000000", 2, std::nullopt},        // too short for its count
      {"", 0, {{}}},
      {"ff", 0, {{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter::decode_values(unhex(c.hex), c.n), c.want) << c.hex << " n=" << c.n;
  }
}

Hash32 h32(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

// The amount plays no part in a filter; a default OutputKind is not data, so the lock becomes an
// item.
TxOutput pay(uint8_t lock) { return TxOutput{1000, h32(lock), OutputKind{}}; }

Transaction tx(std::vector<OutPoint> spends, std::vector<TxOutput> outs) {
  Transaction t;
  for (auto& o : spends) t.inputs.push_back(TxInput{o, Witness{}});
  t.outputs = std::move(outs);
  return t;
}

// Must give the same 36 bytes as outpoint_item in filter.cc: the txid, then the index in
// little-endian order.
Bytes outpoint_bytes(const OutPoint& o) {
  Bytes b(o.txid.begin(), o.txid.end());
  common::codec::write_u32(b, o.index);
  return b;
}

TEST(BlockFilter, EmptyBlockHasNoItems) {
  const Hash32 prev = h32(9);
  const Transaction data_only = tx({}, {TxOutput{0, h32(1), *OutputKind::data(as_bytes("x"))}});
  for (const std::vector<Transaction>& txs :
       {std::vector<Transaction>{}, std::vector<Transaction>{data_only}}) {
    const BlockFilter f = filter::block_filter(prev, txs);
    EXPECT_EQ(f.n, 0u);
    EXPECT_TRUE(f.data.empty());
    // Four zero bytes for n, then four for the length of the empty data.
    const uint8_t eight_zeros[8] = {};
    EXPECT_EQ(filter::filter_id(f), tagged(tags::kFilterV1, eight_zeros));
  }
}

TEST(BlockFilter, ItemsAreDistinctLockIdsAndSpentOutpoints) {
  const Hash32 prev = h32(0x42);
  const OutPoint a{h32(0xa0), 0}, b{h32(0xa0), 1};
  const std::vector<Transaction> txs = {
      tx({}, {pay(1), pay(1)}),                                          // one lock id paid twice
      tx({a, b}, {pay(2), TxOutput{0, h32(3), *OutputKind::data({})}}),  // data lock not an item
      tx({a}, {pay(2)}),                                                 // repeats count once
  };
  const BlockFilter f = filter::block_filter(prev, txs);
  ASSERT_EQ(f.n, 4u);

  // The range follows the distinct count, here 4 * 784,931 = 3,139,724, so one item too many or
  // too few would move every value.
  const uint64_t range = 4 * filter::kFilterM;
  std::vector<uint64_t> want = {
      filter::item_hash(prev, h32(1), range), filter::item_hash(prev, h32(2), range),
      filter::item_hash(prev, outpoint_bytes(a), range), filter::item_hash(prev, outpoint_bytes(b), range)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filter::decode_values(f), want);
  // The high 64 bits of h * f are below f, because h is below 2^64.
  for (uint64_t v : want) EXPECT_LT(v, range);

  const Bytes lock2(32, 2), lock3(32, 3), other(32, 7), a_bytes = outpoint_bytes(a);
  auto match = [&](std::vector<ByteView> items) { return filter::match_any(f, prev, items); };
  EXPECT_EQ(match({lock2}), true);
  EXPECT_EQ(match({other, a_bytes}), true);
  // A false positive is possible in principle, but the key and items are fixed, so the answer is
  // the same in every run.
  EXPECT_EQ(match({lock3}), false);
  EXPECT_EQ(match({other}), false);
  EXPECT_EQ(match({}), false);
  // Under another parent the key differs, so the filter does not carry over.
  EXPECT_NE(filter::block_filter(h32(0x43), txs), f);
}

TEST(BlockFilter, MatchRefusesMalformedFilter) {
  // 24 bits pass the length check for one value, but they are all ones, so the quotient never
  // ends.
  const BlockFilter bad{{0xff, 0xff, 0xff}, 1};
  const Bytes item(32, 1);
  const ByteView items[] = {item};
  EXPECT_EQ(filter::match_any(bad, h32(0), items), std::nullopt);
}

TEST(FilterHeader, ChainsFilterIdsFromZeroAtGenesis) {
  const std::vector<Transaction> genesis = {tx({}, {pay(5)})};
  const Hash32 zero{};
  const BlockFilter f = filter::block_filter(zero, genesis);
  Bytes id_data;
  common::codec::write_u32(id_data, f.n);
  common::codec::write_bytes(id_data, f.data);
  const Hash32 id = tagged(tags::kFilterV1, id_data);
  EXPECT_EQ(filter::filter_id(f), id);

  const Hash32 gh = filter::filter_header(zero, genesis, zero);
  EXPECT_EQ(gh, tagged(tags::kFilterHeaderV1, concat({id, zero})));
  EXPECT_EQ(filter::chain_filter_header(id, zero), gh);

  // The same transactions under another parent get another key and so another id, and the new
  // header also takes in the previous one.
  const Hash32 next = filter::filter_header(h32(0x11), genesis, gh);
  EXPECT_EQ(next, tagged(tags::kFilterHeaderV1,
                         concat({filter::filter_id(filter::block_filter(h32(0x11), genesis)), gh})));
}

TEST(FilterKey, IsTheTaggedHashOfTheParentAsTwoLittleEndianWords) {
  const Hash32 prev = h32(0x5c);
  const Hash32 k = tagged(tags::kFilterKeyV1, prev);
  uint64_t k0 = 0, k1 = 0;
  // Byte 0 of the hash ends up lowest in k0, and byte 8 lowest in k1.
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | k[i];
    k1 = (k1 << 8) | k[8 + i];
  }
  const auto key = filter::filter_key(prev);
  EXPECT_EQ(key.k0, k0);
  EXPECT_EQ(key.k1, k1);
}

}  // namespace
}  // namespace tallwick::consensus
