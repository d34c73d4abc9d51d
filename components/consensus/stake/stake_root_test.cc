/*
 * Checks the stake commitment level by level: the bytes of one leaf, the sum tree over the top
 * stakes, the chunked list of the rest, and the summary whose hash is the root. Expected values
 * come from hex strings in a JSON fixture or from preimages and nodes that a test builds by hand.
 * The fixture helpers turn the JSON into entries and a registry part, while numbered and items
 * make larger synthetic sets with known order and amounts. The parsed fixture is shared between
 * tests, which only read it.
 */
#include "components/consensus/stake/stake_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "components/common/codec.h"
#include "components/common/hash.h"

namespace tallwick::consensus::stake_root {
namespace {

using nlohmann::json;

// A string that is not N bytes of hex records a non-fatal failure and yields zeros, so the running
// test goes on and its later comparisons show which value was affected.
template <std::size_t N>
ByteArray<N> arr(const json& j) {
  auto v = hex::decode_array<N>(j.get<std::string>());
  EXPECT_TRUE(v.has_value());
  return v.value_or(ByteArray<N>{});
}

// The JSON object is const, so operator[] cannot add a missing key: each key named here has to
// exist in the fixture.
StakeEntry entry_from(const json& j) {
  StakeEntry e;
  e.outpoint = {arr<32>(j["txid"]), j["index"].get<uint32_t>()};
  e.amount = j["amount"].get<uint64_t>();
  e.lock_id = arr<32>(j["lock_id"]);
  e.voting_key = arr<33>(j["voting_key"]);
  e.reward_lock = arr<32>(j["reward_lock"]);
  e.finality_key = arr<48>(j["finality_key"]);
  e.deposit_signature = arr<96>(j["deposit_signature"]);
  e.created_height = j["created_height"].get<uint64_t>();
  e.vote_key = arr<33>(j["vote_key"]);
  e.commission = j["commission"].get<uint16_t>();
  e.node_reward_lock = arr<32>(j["node_reward_lock"]);
  return e;
}

// Cases computed by an independent script from the layouts; see the file's "source".
const json& cases() {
  // A function-local static is parsed once, on first use, and then shared. If the file cannot be
  // opened, json::parse sees empty input and throws, which fails the calling test.
  static const json j = [] {
    std::ifstream in(std::string(TW_TESTDATA) + "/stake_root_cases.json");
    return json::parse(in);
  }();
  return j;
}

std::vector<StakeEntry> fixture_entries() {
  std::vector<StakeEntry> out;
  for (const auto& e : cases()["entries"]) out.push_back(entry_from(e));
  return out;
}

RegistryPart fixture_registry() {
  const auto& r = cases()["registry_part"];
  // Aggregate initialisation goes by position. The first two members have the same type, so
  // swapping registry and ffg would still compile and show up only as wrong roots.
  return {arr<32>(r["registry"]), arr<32>(r["ffg"]), r["minted"].get<uint64_t>(),
          r["registry_count"].get<uint32_t>()};
}

// A distinct stake per number.
StakeEntry numbered(uint32_t i, uint64_t amount) {
  StakeEntry e;
  // The number is written high byte first, so comparing txids byte by byte orders them as numbers:
  // 1025 gives 00 00 04 01, which sorts after 1024 as 00 00 04 00. Tests that hash a list in the
  // order it was built rely on this.
  e.outpoint.txid[0] = static_cast<uint8_t>(i >> 24);
  e.outpoint.txid[1] = static_cast<uint8_t>(i >> 16);
  e.outpoint.txid[2] = static_cast<uint8_t>(i >> 8);
  e.outpoint.txid[3] = static_cast<uint8_t>(i);
  e.amount = amount;
  e.created_height = i;
  e.finality_key[0] = 0xa0;
  return e;
}

// Item i carries the same amount, 1000 + i, that went into its leaf, so the sums in the tree agree
// with the hashed entries.
std::vector<SumItem> items(std::size_t n) {
  std::vector<SumItem> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({stake_leaf(numbered(static_cast<uint32_t>(i), 1000 + i)), 1000 + i});
  return out;
}

TEST(StakeLeaf, MatchesIndependentlyComputedLeaves) {
  const auto entries = fixture_entries();
  const auto& leaves = cases()["leaves"];
  // The sizes have to match before the loop, since it indexes both lists with the same i.
  ASSERT_EQ(entries.size(), leaves.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(hex::encode(stake_leaf(entries[i])), leaves[i]) << i;
}

TEST(StakeLeaf, UsesTheLeafOrderAndOnlyTheLowHeightBits) {
  StakeEntry e = fixture_entries()[1];
  const auto b = leaf_bytes(e);
  // Offsets of the leaf's own order: height right after the index, keys of
  // the vote before the finality key.
  EXPECT_TRUE(std::equal(e.outpoint.txid.begin(), e.outpoint.txid.end(), b.begin()));
  // The index ends at byte 36 and numbers are little-endian, so this is the lowest byte of the
  // height. In the stored entry the amount begins at this offset instead.
  EXPECT_EQ(b[36], static_cast<uint8_t>(e.created_height));
  EXPECT_TRUE(std::equal(e.vote_key.begin(), e.vote_key.end(), b.begin() + 145));
  EXPECT_TRUE(std::equal(e.finality_key.begin(), e.finality_key.end(), b.begin() + 212));
  EXPECT_TRUE(std::equal(e.deposit_signature.begin(), e.deposit_signature.end(), b.begin() + 260));

  StakeEntry high = e;
  // Adding 7 * 2^32 changes only bits 32 and up. A height of 5 becomes 30,064,771,077 with the
  // same low 32 bits, so equal leaves show that the upper half is left out.
  high.created_height = e.created_height + (uint64_t{7} << 32);
  EXPECT_EQ(stake_leaf(high), stake_leaf(e));
  // The leaf is not the hash of the stored 360-byte entry.
  Bytes stored;
  StakeSet::encode_stake(stored, e);
  EXPECT_NE(stake_leaf(e), common::hash::tagged_hash("TLWK/stake-leaf/v3", stored));
}

TEST(StakeSummary, MatchesIndependentlyComputedCases) {
  const auto entries = fixture_entries();
  const auto reg = fixture_registry();
  for (const auto& c : cases()["cases"]) {
    std::vector<StakeEntry> top, rest;
    // Cases name stakes by their index in the entries array, so one entry can serve in several
    // cases, as a top stake in one and in the rest in another.
    for (const auto& i : c["top"]) top.push_back(entries[i.get<std::size_t>()]);
    for (const auto& i : c["rest"]) rest.push_back(entries[i.get<std::size_t>()]);
    const auto s = summary_after_block(top, rest, c["active"].get<uint8_t>(), reg);
    ASSERT_TRUE(s.has_value()) << c["name"];
    EXPECT_EQ(hex::encode(common::codec::to_bytes(*s)), c["summary"]) << c["name"];
    EXPECT_EQ(hex::encode(stake_root(*s)), c["root"]) << c["name"];
  }
}

TEST(StakeSummary, EncodesEveryFieldAtItsOffset) {
  // Each number is made of different bytes and each hash has its own fill. A field that is moved,
  // swapped or written high byte first therefore puts a wrong byte at one of the checked offsets.
  StakeRoot s;
  s.top.fill(0x01);
  s.total = 0x0203040506070809;
  s.count = 0x0a0b0c0d;
  s.active = 1;
  s.rest.fill(0x0e);
  s.rest_count = 0x0f101112;
  s.minted = 0x1314151617181920;
  s.registry.fill(0x21);
  s.registry_count = 0x22232425;
  s.ffg.fill(0x26);
  const Bytes b = common::codec::to_bytes(s);
  ASSERT_EQ(b.size(), kStakeRootBytes);
  struct Field {
    std::size_t offset;
    uint8_t first;
  };
  // The second value is the first byte written, which for a number is its lowest: total
  // 0x0203040506070809 starts with 0x09. Offsets add up from the widths, so total at 32 takes 8
  // bytes and count follows at 40. The last field starts at 125 and takes 32 bytes, ending at 157.
  const Field fields[] = {{0, 0x01},  {32, 0x09}, {40, 0x0d}, {44, 0x01},  {45, 0x0e},
                          {77, 0x12}, {81, 0x20}, {89, 0x21}, {121, 0x25}, {125, 0x26}};
  for (const auto& f : fields) EXPECT_EQ(b[f.offset], f.first) << f.offset;
  EXPECT_EQ(stake_root(s), common::hash::tagged_hash("TLWK/stake-root/v3", b));
}

TEST(StakeSummary, EmptyChain) {
  const StakeRoot s = empty_summary();
  EXPECT_EQ(hex::encode(common::codec::to_bytes(s)), cases()["empty_summary"]);
  EXPECT_EQ(hex::encode(stake_root(s)), cases()["empty_root"]);
  // An empty rest list still has a real hash, taken over four zero bytes, whereas an empty top
  // tree is plain zeros. The two empty cases must not be treated alike.
  EXPECT_EQ(s.rest, common::hash::tagged_hash("TLWK/stake-rest/v2", Bytes(4, 0)));
  EXPECT_EQ(s.top, Hash32{});
  EXPECT_EQ(s.total + s.count + s.active + s.rest_count + s.minted + s.registry_count, 0u);
  const auto reg = delegation::empty_registry_part();
  EXPECT_EQ(s.registry, reg.registry);
  EXPECT_EQ(s.ffg, reg.ffg);
  // No stakes and the empty registry part give the same summary.
  EXPECT_EQ(summary_after_block({}, {}, 0, reg), s);
}

TEST(StakeSummary, EdgeCasesOfTheTopTree) {
  const auto e = fixture_entries();
  const RegistryPart reg = fixture_registry();
  // The expected hashes pair the leaves as 0, 1, 2, so they hold while the first three fixture
  // entries are in the order in which the tree places them.
  const SumItem l0{stake_leaf(e[0]), e[0].amount}, l1{stake_leaf(e[1]), e[1].amount},
      l2{stake_leaf(e[2]), e[2].amount};
  // The parent of the first two leaves. With three leaves the last has no partner on the first
  // level, moves up unhashed and is then joined to this node.
  const SumItem n01{node_hash(l0, l1), l0.amount + l1.amount};
  struct Case {
    const char* name;
    std::vector<StakeEntry> top;
    Hash32 want_top;
    uint64_t want_total;
  };
  const Case table[] = {
      {"empty", {}, Hash32{}, 0},
      {"one stake is its own leaf", {e[1]}, l1.hash, l1.amount},
      {"three: the third leaf carried up once",
       {e[0], e[1], e[2]},
       node_hash(n01, l2),
       l0.amount + l1.amount + l2.amount},
  };
  for (const auto& c : table) {
    const auto s = summary_after_block(c.top, {}, 1, reg);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->top, c.want_top) << c.name;
    EXPECT_EQ(s->total, c.want_total) << c.name;
    EXPECT_EQ(s->count, c.top.size()) << c.name;
    EXPECT_EQ(s->active, 1) << c.name;
    EXPECT_EQ(s->minted, reg.minted) << c.name;
    EXPECT_EQ(s->registry, reg.registry) << c.name;
    EXPECT_EQ(s->registry_count, reg.registry_count) << c.name;
    EXPECT_EQ(s->ffg, reg.ffg) << c.name;
  }
}

TEST(StakeSummary, RefusesInconsistentLists) {
  const auto e = fixture_entries();
  StakeEntry big1 = e[0], big2 = e[1];
  // With 6 in the other stake the sum is one more than a u64 can hold; with 5 it is exactly the
  // largest value. The outpoints differ, so only the amount check can refuse this pair.
  big1.amount = std::numeric_limits<uint64_t>::max() - 5;
  big2.amount = 6;
  StakeEntry same_outpoint = e[3];
  same_outpoint.amount = 1;  // a different entry under an outpoint already listed
  same_outpoint.outpoint = e[2].outpoint;
  struct Case {
    const char* name;
    std::vector<StakeEntry> top, rest;
  };
  // The repeated outpoint belongs to entries that differ elsewhere, and in two of the rows they
  // are not neighbours as passed. Comparing whole entries, or only adjacent input, would miss
  // them.
  const Case table[] = {
      {"one outpoint in top and rest", {e[0], e[2]}, {e[1], same_outpoint}},
      {"one outpoint twice in top", {e[2], e[0], same_outpoint}, {}},
      {"one outpoint twice in rest", {}, {same_outpoint, e[1], e[2]}},
      {"top amounts past the largest u64", {big1, big2}, {}},
  };
  for (const auto& c : table) EXPECT_FALSE(summary_after_block(c.top, c.rest, 0, RegistryPart{})) << c.name;

  // Rest amounts are not summed, so they cannot overflow.
  EXPECT_TRUE(summary_after_block({}, std::vector<StakeEntry>{big1, big2}, 0, RegistryPart{}));
  // The boundary itself is accepted: (max - 5) + 5 = max.
  big2.amount = 5;
  const auto edge = summary_after_block(std::vector<StakeEntry>{big1, big2}, {}, 0, RegistryPart{});
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->total, std::numeric_limits<uint64_t>::max());
}

TEST(StakeSummary, DoesNotDependOnTheOrderPassed) {
  std::vector<StakeEntry> all;
  // 7919 is prime and does not divide 2100, so i * 7919 % 2100 visits each number below 2100 once,
  // in scattered order: 0, 1619, 1138 and so on. No outpoint repeats, which would make the summary
  // fail. The largest product, about 16.6 million, fits in 32 bits.
  for (uint32_t i = 0; i < 2100; ++i) all.push_back(numbered(i * 7919 % 2100, 5000 + i));
  std::vector<StakeEntry> top(all.begin(), all.begin() + 1500), rest(all.begin() + 1500, all.end());
  const auto want = summary_after_block(top, rest, 1, RegistryPart{});
  ASSERT_TRUE(want.has_value());
  // A fixed seed gives the same generator output on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(top.begin(), top.end(), rng);
    std::shuffle(rest.begin(), rest.end(), rng);
    const auto got = summary_after_block(top, rest, 1, RegistryPart{});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(stake_root(*got), stake_root(*want));
  }
}

TEST(SumTree, ChunkRootsCombineToTheWholeTree) {
  // The sizes sit on both sides of the chunk limit of 1,024 items. As that is a power of two, a
  // full chunk is a complete subtree, and joining chunk roots pairs the same nodes as building the
  // tree in one go.
  for (std::size_t n : {1u, 2u, 1023u, 1024u, 1025u, 2048u, 3073u, 5000u}) {
    const auto all = items(n);
    const auto whole = sum_root(all);
    const auto chunked = stake_chunks(all);
    ASSERT_TRUE(whole && chunked) << n;
    // Division rounded up: 1,025 items give (1025 + 1023) / 1024 = 2 chunks, and 3,073 give 4.
    EXPECT_EQ(chunked->size(), (n + kChunkItems - 1) / kChunkItems) << n;
    EXPECT_EQ(stake_chunk_root(*chunked), whole) << n;
  }
  // 1,025 stakes: the second chunk is the last stake alone.
  const auto all = items(1025);
  const auto chunked = stake_chunks(all);
  ASSERT_TRUE(chunked.has_value());
  // A chunk of one item has that item as its root, with no hashing, just as a lone leaf is carried
  // up in the full tree.
  EXPECT_EQ((*chunked)[1], all[1024]);
}

TEST(SumTree, EdgeCases) {
  const auto it = items(3);
  EXPECT_EQ(sum_root({}), SumItem{});
  EXPECT_EQ(sum_root(std::span(it).first(1)), it[0]);
  const SumItem n01{node_hash(it[0], it[1]), it[0].amount + it[1].amount};
  EXPECT_EQ(sum_root(it), (SumItem{node_hash(n01, it[2]), n01.amount + it[2].amount}));

  // Both amounts are part of the node's preimage, after their hashes: 32 + 8 + 32 + 8 = 80 bytes.
  // Changing an amount therefore changes the node's hash even if the child hashes stay the same.
  Bytes pre;
  common::codec::write_array(pre, it[0].hash);
  common::codec::write_u64(pre, it[0].amount);
  common::codec::write_array(pre, it[1].hash);
  common::codec::write_u64(pre, it[1].amount);
  EXPECT_EQ(node_hash(it[0], it[1]), common::hash::tagged_hash("TLWK/stake-node/v1", pre));

  const SumItem big{Hash32{}, std::numeric_limits<uint64_t>::max()};
  const SumItem one{Hash32{}, 1};
  const std::vector<SumItem> over = {big, one};
  EXPECT_FALSE(sum_root(over));
  EXPECT_FALSE(stake_chunks(over));
  // An overflow higher up the tree is caught too.
  const std::vector<SumItem> late = {big, SumItem{}, one, SumItem{}};
  EXPECT_FALSE(sum_root(late));
}

TEST(RestList, ChunksOfLeafHashes) {
  for (std::size_t n : {0u, 1u, 1024u, 1025u}) {
    std::vector<StakeEntry> rest;
    for (std::size_t i = 0; i < n; ++i) rest.push_back(numbered(static_cast<uint32_t>(i), 1));
    const ChunkSummary s = rest_list(rest);
    EXPECT_EQ(s.total, n);
    ASSERT_EQ(s.chunk_hashes.size(), (n + kChunkItems - 1) / kChunkItems) << n;
    // With no stakes there is no chunk, so chunk_hashes[0] below must not be read.
    if (n == 0) continue;
    Bytes first;
    // The first chunk hashes up to 1,024 leaf hashes back to back, without amounts. For 1,025
    // stakes the last leaf is left to the second chunk, and the first keeps the hash it has for
    // 1,024.
    for (std::size_t i = 0; i < std::min(n, kChunkItems); ++i)
      common::codec::write_array(first, stake_leaf(rest[i]));
    EXPECT_EQ(s.chunk_hashes[0], common::hash::tagged_hash("TLWK/stake-rest-chunk/v1", first)) << n;
    const auto sum = summary_after_block({}, rest, 0, RegistryPart{});
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->rest, chunks::chunk_root(s, "TLWK/stake-rest/v2")) << n;
    EXPECT_EQ(sum->rest_count, n);
  }
}

}  // namespace
}  // namespace tallwick::consensus::stake_root
