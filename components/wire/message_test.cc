// Peer message payloads: every kind both ways, the exact bytes of the simple
// kinds, each list bound at its maximum and one past it, the shared stake
// budget, the value checks, truncation, trailing bytes, the version-dependent
// header list, and whole frames through the reader.
#include "components/wire/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/io_testing.h"
#include "components/wire/message_testing.h"

namespace tallwick::wire {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using M = Message;
using namespace testing;

const uint32_t kRegtest = magic_from_bytes({'T', 'L', 'W', 'R'});

using MemStream = MemoryStream;

// Calls the payload decoder directly, with no frame or size limit around it, so a refusal seen
// here comes from the payload rules alone. The protocol must match the one the bytes were encoded
// for, since kind 34 (Headers) has two forms.
WireResult<Message> decode(uint8_t kind, const Bytes& payload, uint32_t protocol = PROTOCOL_VERSION) {
  return Message::decode_payload(kind, payload, protocol);
}

WireError malformed(CodecError e) { return WireError::malformed(e); }

// ---- every kind ----

TEST(MessageKinds, EveryKindRoundTrips) {
  // The samples hold Status twice, so 50 messages give 49 distinct kinds. A set of 49 integers
  // whose least is 1 and greatest is 49 has no gap, so the three checks after the loop together
  // prove that each kind from 1 to 49 has a sample. A new kind needs a sample in
  // representative_messages() and new numbers here.
  std::set<uint8_t> kinds;
  for (const Message& m : representative_messages()) {
    SCOPED_TRACE(int(m.kind()));
    kinds.insert(m.kind());
    const Bytes payload = m.encode_payload(PROTOCOL_VERSION);
    auto back = decode(m.kind(), payload);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->value.index(), m.value.index());
    EXPECT_TRUE(*back == m);
    EXPECT_EQ(back->encode_payload(PROTOCOL_VERSION), payload);
    EXPECT_EQ(m.payload_len(), payload.size());
  }
  EXPECT_EQ(kinds.size(), 49u);
  EXPECT_EQ(*kinds.begin(), 1);
  EXPECT_EQ(*kinds.rbegin(), 49);
}

TEST(MessageKinds, VariantsCarryTheirKinds) {
  struct Case {
    Message m;
    uint8_t kind;
  };
  const Case cases[] = {
      {M::Hello{}, 1},           {M::HeaderProofs{}, 12},  {M::GetHeaders{}, 33}, {M::FinalityVote{}, 38},
      {M::Evidence{}, 41},       {M::GetFinality{}, 39},   {M::Finality{}, 40},   {M::GetExtensions{}, 13},
      {M::Tail{}, 16},           {M::GetTxPage{}, 29},     {M::StakePage{}, 32},  {M::GetAddr{}, 44},
      {M::ReachableReply{}, 49}, {M::GetChainState{}, 42}, {M::ChainState{}, 43}, {M::GetIdList{}, 17},
      {M::RelayDelete{}, 28},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.kind(), c.kind);
  // The variant index order is the declared order of kinds.
  const uint8_t declared[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 33, 34, 35, 36, 37,
                              38, 41, 39, 40, 13, 14, 15, 16, 29, 30, 31, 32, 44, 45, 46, 47, 48,
                              49, 42, 43, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  // Index and kind part ways early: indices 0 to 11 hold kinds 1 to 12, index 12 holds 33, and 41
  // comes before 39. Reordering the variant's alternatives without the table would give messages
  // the wrong kind byte. The size check stops the test first because the loop indexes declared by
  // the length of kKindOfVariant.
  ASSERT_EQ(std::size(declared), kKindOfVariant.size());
  for (std::size_t i = 0; i < kKindOfVariant.size(); ++i) EXPECT_EQ(kKindOfVariant[i], declared[i]) << i;
}

TEST(MessageKinds, ExactBytesOfSimpleKinds) {
  struct Case {
    Message m;
    std::string hex;
  };
  const std::string id = hex::encode(h32(0xab));
  // Integers are written low byte first, so 0x5457001f00000001 becomes 01 00 00 00 1f 00 57 54,
  // but ports go high byte first: 19333 is 0x4b85 and is written 4b 85. Hello's role shares one
  // byte with its absence: 00 for none, 01 for role 0, 02 for role 1. A Status without its pair
  // just ends at the flag, whereas an absent RelayInfo or ChainState body is written as 00. An
  // IPv4 address fills 16 bytes in its IPv6-mapped form.
  const Case cases[] = {
      {M::Hello{29, 5, 0x5457001f00000001ull, std::nullopt},
       "1d000000"
       "0500000000000000"
       "010000001f005754"
       "00"},
      {M::Hello{29, 0, 2, uint8_t{0}},
       "1d000000"
       "0000000000000000"
       "0200000000000000"
       "01"},
      {M::Hello{29, 0, 2, uint8_t{1}},
       "1d000000"
       "0000000000000000"
       "0200000000000000"
       "02"},
      {M::HelloAck{}, ""},
      {M::Inventory{{h32(0xab)}}, "01000000" + id},
      {M::Ping{0x0102030405060708ull}, "0807060504030201"},
      {M::GetExtensions{0x10, 0x20},
       "1000000000000000"
       "20000000"},
      {M::GetHeaders{9, {h32(0xab)}},
       "09000000"
       "01000000" +
           id},
      {M::TipNotice{h32(0xab), 7}, id + "0700000000000000"},
      {M::ListenPort{19333}, "4b85"},
      {M::CheckReachable{0x0102}, "0102"},
      {M::ReachableReply{true}, "01"},
      {M::StatsToken{filled<16>(0xcd), {'v', '1'}}, hex::encode(filled<16>(0xcd)) + "02000000"
                                                                                    "7631"},
      {M::RelayInfo{std::nullopt}, "00"},
      {M::RelayInfo{M::RelayInfoBody{h32(0xab), h32(0xab), 20, 21'504, 1}}, "01" + id + id +
                                                                                "14"
                                                                                "00540000"
                                                                                "0100000000000000"},
      {M::PostResult{h32(0xab), h32(0xab), 9}, id + id + "09"},
      {M::RelayPost{h32(0xab), {0xee}, 2}, id + "01000000"
                                                "ee"
                                                "0200000000000000"},
      {M::Status{h32(0xab), {1, 2, 3, 4, 5}, true, std::nullopt}, id + "0100000000000000"
                                                                       "0200000000000000"
                                                                       "0300000000000000"
                                                                       "0400000000000000"
                                                                       "0500000000000000"
                                                                       "01"},
      {M::ChainState{h32(0xab), std::nullopt}, id + "00"},
      {M::Addr{{sample_addr(false)}},
       "01000000"
       "00000000000000000000ffff0a000001"
       "4b85"
       "0000000000000000"},
      {M::Extensions{3, {{h32(0xab), 5, {0xee, 0xff}}}},
       "0300000000000000"
       "01000000" +
           id +
           "05000000"
           "02000000"
           "eeff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex::encode(c.m.encode_payload(PROTOCOL_VERSION)), c.hex);
    // The bytes decoded are the literal ones from the table, so a mistake made alike in both
    // directions can't cancel out.
    auto back = decode(c.m.kind(), *hex::decode(c.hex));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(*back == c.m);
  }
}

TEST(MessageKinds, KeyedBlobIsTheExtensionsItem) {
  Bytes direct;
  encode_keyed_blob(direct, h32(1), 7, Bytes{1, 2});
  Bytes via = M(M::Extensions{0, {{h32(1), 7, {1, 2}}}}).encode_payload(PROTOCOL_VERSION);
  // The 12 bytes skipped are the 8-byte first field and the 4-byte item count; with a single item,
  // the rest is that item. The two encoders therefore have to change together.
  EXPECT_EQ(Bytes(via.begin() + 12, via.end()), direct);
}

TEST(MessageKinds, UnknownKindsRefused) {
  // 0 and 50 are the nearest values outside the range 1 to 49, and 255 is the largest a kind byte
  // can hold. The payload is empty, yet the error names the kind and not the end of input, so an
  // unknown kind is refused before its payload matters.
  for (int kind : {0, 50, 51, 200, 255}) {
    auto r = decode(static_cast<uint8_t>(kind), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WireError::unknown_command(static_cast<uint8_t>(kind)));
  }
}

// ---- bounds ----

std::vector<Hash32> ids(std::size_t n) { return std::vector<Hash32>(n, h32(7)); }

TEST(MessageBounds, EachListAtItsMaximumAndOnePast) {
  // Declared outside the table because two of the makers capture it by reference and run later, in
  // the loop.
  consensus::HeaderWithProof hp{sample_header(4), consensus::PowProof::native()};
  struct Case {
    const char* name;
    std::size_t max;
    // Builds a message in which the list or byte string under test has the given length and the
    // rest stays small, so no other limit is met first. The encoder has to write the over-long
    // value for the refusal to come from the decoder.
    std::function<Message(std::size_t)> make;
  };
  const Case cases[] = {
      {"inventory", 64, [](std::size_t n) { return M::Inventory{ids(n)}; }},
      {"tx inventory", 500, [](std::size_t n) { return M::TxInventory{ids(n)}; }},
      {"get data", 500, [](std::size_t n) { return M::GetData{ids(n)}; }},
      {"header proof locator", 64, [](std::size_t n) { return M::GetHeaderProofs{ids(n)}; }},
      {"header proofs", 2000, [&](std::size_t n) { return M::HeaderProofs{std::vector(n, hp)}; }},
      {"get headers", 64,
       [](std::size_t n) {
         return M::GetHeaders{1, ids(n)};
       }},
      {"headers", 2000,
       [](std::size_t n) {
         return M::Headers{1, std::vector(n, consensus::HeaderWithHash{sample_header(5), h32(1)})};
       }},
      {"get proven headers", 64,
       [](std::size_t n) {
         return M::GetProvenHeaders{1, ids(n)};
       }},
      {"proven headers", 2000,
       [&](std::size_t n) {
         return M::ProvenHeaders{1, std::vector(n, hp)};
       }},
      {"extensions", 500,
       [](std::size_t n) {
         return M::Extensions{0, std::vector(n, KeyedBlob{})};
       }},
      {"extension bytes", 1'000'000,
       [](std::size_t n) {
         return M::Extensions{0, {{h32(1), 0, Bytes(n, 1)}}};
       }},
      {"tail votes", 5,
       [](std::size_t n) {
         return M::Tail{h32(1), std::vector(n, sample_vote()), {}, false};
       }},
      {"id list", 5000, [](std::size_t n) { return M::IdList{ids(n)}; }},
      {"id query", 500, [](std::size_t n) { return M::IdQuery{ids(n)}; }},
      {"relay post", 21'504,
       [](std::size_t n) {
         return M::RelayPost{h32(1), Bytes(n, 1), 0};
       }},
      {"relay fetch", 64,
       [](std::size_t n) {
         return M::RelayFetch{std::vector(n, M::MailboxAuth{}), 0};
       }},
      {"relay items", 500,
       [](std::size_t n) {
         return M::RelayItems{std::vector(n, M::RelayItem{}), false};
       }},
      {"relay item bytes", 21'504,
       [](std::size_t n) {
         return M::RelayItems{{M::RelayItem{h32(1), 1, 1, Bytes(n, 1)}}, false};
       }},
      {"relay delete", 500,
       [](std::size_t n) {
         return M::RelayDelete{h32(1), {}, ids(n)};
       }},
      {"tx page", 31'250,
       [](std::size_t n) {
         // 31,250 default entries of 32 bytes are exactly 1,000,000 bytes, which is the page's sum
         // limit too, so this case passes both checks at their edge. With 31,251 both are broken,
         // and the expected error shows that the count is checked first.
         return M::TxPage{h32(1), 0, false, h32(2), std::vector(n, TxEntry{})};
       }},
      {"tx entry branch", 32,
       [](std::size_t n) {
         return M::TxPage{h32(1), 0, false, h32(2), {TxEntry{1, {}, 0, ids(n)}}};
       }},
      {"finality attestations", 64,
       [](std::size_t n) {
         return M::Finality{h32(1), std::vector(n, sample_attestation()), {}};
       }},
      {"finality evidence", 4,
       [](std::size_t n) {
         return M::Finality{h32(1), {}, std::vector(n, sample_evidence())};
       }},
      {"addr", 1000, [](std::size_t n) { return M::Addr{std::vector(n, sample_addr(true))}; }},
      {"stats version", 16,
       [](std::size_t n) {
         return M::StatsToken{{}, Bytes(n, 'x')};
       }},
      {"stake chunk items", 8192,
       [](std::size_t n) {
         // Only the chunk list is replaced. The sample's stake_root.total stays 1,000 while the
         // chunk counts now add up to 8,192, and the message is still accepted: decoding doesn't
         // compare the two.
         ChainState c = sample_chain_state();
         c.stake_chunks.assign(n, {h32(3), 1});
         return M::ChainState{h32(1), c};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message at = c.make(c.max);
    auto ok = decode(at.kind(), at.encode_payload(PROTOCOL_VERSION));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(*ok == at);
    const Message over = c.make(c.max + 1);
    auto bad = decode(over.kind(), over.encode_payload(PROTOCOL_VERSION));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), malformed(CodecError::too_long(c.max + 1, c.max)));
  }
}

TEST(MessageBounds, CountRefusedBeforeAnyItemIsRead) {
  // Only the count is there: reading an item would end in UnexpectedEnd.
  struct Case {
    uint8_t kind;
    std::string hex;
    uint64_t count, max;
  };
  // Counts are little-endian: 41000000 is 65 and 16120000 is 0x1216, or 4,630. The StakePage row
  // needs 37 bytes ahead of its first count: a 32-byte hash, a 4-byte number and the flag.
  const Case cases[] = {
      {3, "41000000", 65, 64},
      {18, "89130000", 5001, 5000},
      {12, "d1070000", 2001, 2000},
      {32,
       std::string(64, '0') + "00000000"
                              "00"
                              "16120000",
       4630, 4629},
      {45, "e9030000", 1001, 1000},
  };
  for (const auto& c : cases) {
    auto r = decode(c.kind, *hex::decode(c.hex));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), malformed(CodecError::too_long(c.count, c.max))) << int(c.kind);
  }
}

// Each list repeats one sample, a different one per list, so entries that land in the wrong list
// break the comparison. The repeats also require the decoder to accept duplicates.
M::StakePage stake_page(std::size_t first, std::size_t second) {
  M::StakePage p;
  p.first.assign(first, sample_stake(1));
  p.second.assign(second, sample_stake(2));
  return p;
}

TEST(MessageBounds, StakeListsShareOneBudget) {
  struct Case {
    std::size_t first, second;
    bool ok;
    uint64_t len, max;  // of the refusal
  };
  // The first list may use the whole budget of 4,629 and the second gets what is left. After 4,000
  // entries 629 remain, so 630 is refused with a maximum of 629. After 4,629 nothing remains, so a
  // single entry is refused with a maximum of 0, while an empty second list still passes.
  const Case cases[] = {
      {4629, 0, true, 0, 0},        {0, 4629, true, 0, 0},  {4000, 629, true, 0, 0},
      {4000, 630, false, 630, 629}, {4629, 1, false, 1, 0}, {4630, 0, false, 4630, 4629},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "+" << c.second);
    const Message m = stake_page(c.first, c.second);
    auto r = decode(32, m.encode_payload(PROTOCOL_VERSION));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(*r == m);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), malformed(CodecError::too_long(c.len, c.max)));
    }
  }
}

TEST(MessageBounds, SumLimitsOfRelayItemsAndTxPages) {
  // 24 envelopes of 21,504 bytes are 516,096; the last one brings the total
  // to the limit or one past it.
  auto items = [](std::size_t last) {
    // 25 items are far below the limit of 500, and the last envelope is under its own 21,504-byte
    // limit, so only the sum can refuse. A total of exactly 524,288 envelope bytes passes, which
    // means that an item's id and other fields don't count towards it.
    M::RelayItems m;
    m.items.assign(24, M::RelayItem{h32(1), 1, 2, Bytes(21'504, 3)});
    m.items.push_back(M::RelayItem{h32(1), 1, 2, Bytes(last, 3)});
    return m;
  };
  // The smallest entry is 32 bytes (8 + a 16-byte transaction + 4 + 4), so
  // 31,250 of them total 1,000,000; one branch hash pushes the total past.
  auto page = [](bool over) {
    M::TxPage m;
    m.entries.assign(31'250, TxEntry{});
    if (over) {
      // Swapping the last entry instead of adding one keeps the count at its maximum of 31,250, so
      // the refusal has to come from the sum, now 1,000,032 bytes.
      m.entries.pop_back();
      m.entries.push_back(TxEntry{0, {}, 0, {h32(1)}});
    }
    return m;
  };
  ASSERT_EQ(524'288u - 516'096u, 8'192u);
  struct Case {
    Message m;
    const char* refusal;  // null when accepted
  };
  const Case cases[] = {
      {items(8'192), nullptr},
      {items(8'193), "reply too large"},
      {page(false), nullptr},
      {page(true), "page too large"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.m.kind(), c.m.encode_payload(PROTOCOL_VERSION));
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(*r == c.m);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), malformed(CodecError::invalid(c.refusal)));
    }
  }
  auto r = decode(27, M(items(8'193)).encode_payload(PROTOCOL_VERSION));
  EXPECT_EQ(r.error().text(), "malformed payload: invalid value: reply too large");
}

TEST(MessageBounds, RelayItemsSumCheckedBeforeTheFlag) {
  Bytes payload = M(M::RelayItems{{M::RelayItem{h32(1), 1, 2, Bytes(21'504, 3)}}, false}).encode_payload(31);
  payload.pop_back();
  // Under the limit, the missing flag is what fails.
  EXPECT_EQ(decode(27, payload).error(), malformed(CodecError::unexpected_end()));
}

// ---- value checks ----

// A representative payload with one byte replaced.
struct Patch {
  const char* name;
  Message m;
  std::ptrdiff_t offset;  // from the end when negative
  uint8_t byte;
  const char* refusal;  // null when it decodes
};

TEST(MessageValues, ValueChecksAndTheirTexts) {
  // Offsets count the fixed fields ahead of the byte: the Status flag sits at 72, after a 32-byte
  // hash and five 8-byte numbers, and a page flag at 36, after a hash and a 4-byte number. The
  // rows without a refusal hold the highest accepted values, 9 for a post result and 2 for the
  // role byte; 10 and 3 are the first refused.
  const Patch cases[] = {
      {"hello role 3", M::Hello{}, -1, 3, "client role"},
      {"hello role 255", M::Hello{}, -1, 255, "client role"},
      {"status flag 2", M::Status{}, 72, 2, "flag"},
      {"post result 10", M::PostResult{}, -1, 10, "post result"},
      {"post result 255", M::PostResult{}, -1, 255, "post result"},
      {"tail flag", M::Tail{}, -1, 2, "flag"},
      {"tx page flag", M::TxPage{}, 36, 2, "flag"},
      {"stake page flag", M::StakePage{}, 36, 2, "flag"},
      {"reachable reply", M::ReachableReply{}, 0, 2, "flag"},
      {"relay info option", M::RelayInfo{}, 0, 2, "flag"},
      {"chain state option", M::ChainState{}, 32, 2, "flag"},
      {"relay items flag", M::RelayItems{}, -1, 2, "flag"},
      {"post result 9", M::PostResult{}, -1, 9, nullptr},
      {"hello role 2", M::Hello{}, -1, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.m.encode_payload(PROTOCOL_VERSION);
    // A negative offset becomes a huge unsigned number and the addition wraps round to the right
    // index: for the 21-byte Hello, -1 gives 20. at() throws when an offset misses the payload, so
    // an outdated offset fails the test instead of writing elsewhere.
    p.at(c.offset < 0 ? p.size() + static_cast<std::size_t>(c.offset) : static_cast<std::size_t>(c.offset)) =
        c.byte;
    auto r = decode(c.m.kind(), p);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), malformed(CodecError::invalid(c.refusal)));
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(MessageValues, HelloRoleByteTwoIsRoleOne) {
  Bytes p = M(M::Hello{}).encode_payload(PROTOCOL_VERSION);
  p.back() = 2;
  auto r = decode(1, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<M::Hello>()->role, std::optional<uint8_t>(1));
}

TEST(MessageValues, StatusPairOnlyWhenBytesRemain) {
  const Bytes full =
      M(M::Status{h32(1), {1, 2, 3, 4, 5}, true, std::pair<uint64_t, uint64_t>{6, 7}}).encode_payload(31);
  ASSERT_EQ(full.size(), 89u);
  struct Case {
    std::size_t len;
    bool ok;
    bool pair;
  };
  // No marker says whether the pair follows; the decoder goes by whether bytes are left after the
  // flag. At 73 none are, and the pair is absent. At 74 or 81 it starts on the pair and runs out,
  // so part of a pair isn't ignored. At 72 the flag itself is missing.
  const Case cases[] = {
      {73, true, false}, {89, true, true}, {81, false, false}, {74, false, false}, {72, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto r = decode(21, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.len)));
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), malformed(CodecError::unexpected_end()));
      continue;
    }
    ASSERT_TRUE(r.has_value());
    const auto* s = r->get<M::Status>();
    EXPECT_EQ(s->extra.has_value(), c.pair);
    if (c.pair) {
      EXPECT_EQ(s->extra->second, 7u);
    }
  }
}

// ---- truncation and trailing bytes ----

TEST(MessagePayloads, EveryTruncationRefused) {
  for (const Message& m : representative_messages()) {
    const Bytes p = m.encode_payload(PROTOCOL_VERSION);
    const bool status_pair = m.kind() == 21 && m.get<M::Status>()->extra;
    // A kind with an empty payload has no shorter form, so its loop runs zero times. The same
    // error is expected at each length, even inside a count, so a partly read value must not reach
    // the value checks.
    for (std::size_t cut = 0; cut < p.size(); ++cut) {
      if (status_pair && cut == 73) continue;  // the form without the pair
      auto r = decode(m.kind(), Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cut)));
      ASSERT_FALSE(r.has_value()) << int(m.kind()) << " cut at " << cut;
      EXPECT_EQ(r.error(), malformed(CodecError::unexpected_end())) << int(m.kind()) << " cut at " << cut;
    }
  }
}

TEST(MessagePayloads, TrailingBytesRefused) {
  for (const Message& m : representative_messages()) {
    Bytes p = m.encode_payload(PROTOCOL_VERSION);
    p.push_back(0);
    auto r = decode(m.kind(), p);
    ASSERT_FALSE(r.has_value()) << int(m.kind());
    // A Status without its pair reads on into the pair.
    const bool reads_pair = m.kind() == 21 && !m.get<M::Status>()->extra;
    EXPECT_EQ(r.error(), malformed(reads_pair ? CodecError::unexpected_end() : CodecError::trailing_bytes()))
        << int(m.kind());
  }
  // These five kinds have no fields: their only valid payload is empty, and a single zero byte is
  // already too much.
  for (uint8_t kind : {2, 17, 20, 22, 44}) {
    EXPECT_EQ(decode(kind, {}).has_value(), true);
    EXPECT_EQ(decode(kind, {0}).error(), malformed(CodecError::trailing_bytes())) << int(kind);
  }
}

// ---- headers by protocol ----

TEST(MessageHeaders, FormDependsOnTheProtocol) {
  // Both formats are below 5 and both hashes are zero. The zeros matter: protocol 29 doesn't carry
  // the hash, so the list comes back with zeros, and another hash here would break the comparison.
  const M::Headers old_form{3, {{sample_header(4), h32(0)}, {sample_header(3, 5), h32(0)}}};
  // One format-5 header is enough to make the whole message unsendable to protocol 29; the list
  // isn't sent in part.
  const M::Headers new_form{3, {{sample_header(4), h32(9)}, {sample_header(5, 5), h32(8)}}};
  // The first field and the count take 4 bytes each. At protocols 30 and 31 the two headers also
  // bring a 32-byte hash each, hence the extra 64 in the table.
  const std::size_t bare = 4 + 4 + 2 * consensus::kHeaderBytes;
  struct Case {
    M::Headers m;
    uint32_t protocol;
    bool sendable;
    std::size_t size;
  };
  const Case cases[] = {
      {old_form, 29, true, bare}, {old_form, 30, true, bare + 64}, {old_form, 31, true, bare + 64},
      {new_form, 29, false, 0},   {new_form, 30, true, bare + 64}, {new_form, 31, true, bare + 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto f = Message(c.m).encode_for_protocol(kRegtest, c.protocol);
    if (!c.sendable) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error(), WireError::unsupported("a format-5 header", c.protocol));
      EXPECT_EQ(f.error().text(), "a format-5 header can't be sent to a protocol-29 peer");
      continue;
    }
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->size(), kHeaderLen + c.size);
    MemStream s(*f);
    auto back = read_message(s, kRegtest, kMessageLimit, c.protocol);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Read bare, every header is paired with 32 zero bytes.
    EXPECT_TRUE(*back == Message(c.m));
  }
}

TEST(MessageHeaders, BareListFromAnOldPeer) {
  const M::Headers m{3, {{sample_header(4), h32(0)}, {sample_header(4, 7), h32(0)}}};
  const Bytes bare = Message(m).encode_payload(29);
  // The old form writes the headers alone.
  Bytes expected;
  codec::write_u32(expected, 3);
  codec::write_u32(expected, 2);
  for (const auto& h : m.headers) h.header.encode(expected);
  EXPECT_EQ(bare, expected);
  auto back = decode(34, bare, 29);
  ASSERT_TRUE(back.has_value());
  for (const auto& h : back->get<M::Headers>()->headers) EXPECT_EQ(h.hash, Hash32{});
  // Re-encoded for a newer peer each header carries its zero hash.
  Bytes with_hash = back->encode_payload(30);
  EXPECT_EQ(with_hash.size(), bare.size() + 64);
  EXPECT_TRUE(*decode(34, with_hash, 30) == *back);
  // The new form read as the old one leaves bytes over or misreads; a bare
  // list read as the new form runs out.
  EXPECT_FALSE(decode(34, bare, 30).has_value());
}

TEST(MessageHeaders, FormatFiveRefusedFromAnOldPeer) {
  // Formats 6 and 255 get the same refusal as 5, and its text says format-5 for them too. The
  // format-4 header in front shows that the check also reaches headers after the first.
  for (uint8_t format : {5, 6, 0xff}) {
    Bytes p;
    codec::write_u32(p, 1);
    codec::write_u32(p, 2);
    sample_header(4).encode(p);
    sample_header(format).encode(p);
    auto r = decode(34, p, 29);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), malformed(CodecError::invalid("a format-5 header from protocol 29")));
    // Read as protocol 30, the same bytes fail whatever the format, because the 64 bytes of hashes
    // are absent.
    EXPECT_FALSE(decode(34, p, 30).has_value());
  }
}

// ---- frames ----

TEST(MessageFrames, FramesThroughTheReader) {
  Bytes stream;
  const auto msgs = representative_messages();
  for (const Message& m : msgs) {
    // The frames are laid end to end in one stream, so the reader has to consume exactly one per
    // call; a byte too many or too few would put the next frame's magic out of place. The kind is
    // at index 4 because the magic takes the first four bytes.
    Bytes f = m.encode(kRegtest).value();
    EXPECT_EQ(f.size(), kHeaderLen + m.payload_len());
    EXPECT_EQ(f[4], m.kind());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  MemStream s(stream);
  for (const Message& m : msgs) {
    auto r = read_message(s, kRegtest, kMessageLimit, PROTOCOL_VERSION);
    ASSERT_TRUE(r.has_value()) << int(m.kind()) << ": " << r.error().text();
    EXPECT_TRUE(*r == m) << int(m.kind());
  }
}

TEST(MessageFrames, ReaderRefusals) {
  Bytes extra = M(M::Ping{1}).encode_payload(31);
  extra.push_back(0);
  struct Case {
    const char* name;
    Bytes frame;
    uint64_t limit;
    std::string text;
  };
  // encode_frame takes a bare kind and payload, which is how these frames get content that
  // Message::encode wouldn't produce. The Tx frame is well formed and fails only because it is
  // read under the smaller first-message limit; the text gives the payload length without the
  // frame header. The Hello row runs under that same limit and fails on its role, so its 21 bytes
  // fit.
  const Case cases[] = {
      {"trailing byte", encode_frame(kRegtest, 8, extra).value(), kMessageLimit,
       "malformed payload: trailing bytes after value"},
      {"over the first-message limit", M(M::Tx{sample_tx()}).encode(kRegtest).value(), kFirstMessageLimit,
       fmt::format("payload of {} bytes exceeds the limit", M(M::Tx{sample_tx()}).payload_len())},
      {"unknown kind", encode_frame(kRegtest, 50, Bytes{}).value(), kMessageLimit, "unknown command 50"},
      {"hello role",
       encode_frame(kRegtest, 1,
                    *hex::decode("1d000000"
                                 "0000000000000000"
                                 "0000000000000000"
                                 "03"))
           .value(),
       kFirstMessageLimit, "malformed payload: invalid value: client role"},
  };
  for (const auto& c : cases) {
    MemStream s(c.frame);
    auto r = read_message(s, kRegtest, c.limit, PROTOCOL_VERSION);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(MessageFrames, PayloadOverItsKindCapNotWritten) {
  // An IdList of 31,282 ids is 1,001,028 bytes, past the common cap.
  const Message m = M::IdList{ids(31'282)};
  auto f = m.encode(kRegtest);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), WireError::too_large(4 + 31'282 * 32));
  // 31,281 ids make 1,000,996 bytes and can be written, although the decoder would refuse the list
  // for holding more than 5,000. Writing checks the size, not the count.
  EXPECT_TRUE(M(M::IdList{ids(31'281)}).encode(kRegtest).has_value());
}

}  // namespace
}  // namespace tallwick::wire
