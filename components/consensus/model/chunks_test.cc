/*
 * Checks chunked lists against a plain model that slices the items itself and hashes with sha256
 * alone, so the expected values do not come from the code under test. Lists made by build supply
 * the summaries for the root, wire form and download tests. The sizes sit on and around multiples
 * of 1,024, where a chunk closes, and the download tests also cover totals that end inside a
 * chunk.
 */
#include "components/consensus/model/chunks.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
namespace tags = common::tags;
using common::hash::sha256;

// Tagged hash written out from its definition, independent of the midstate code.
Hash32 tagged(std::string_view tag, ByteView data) {
  // The tag's hash goes in twice ahead of the data.
  const Hash32 t = sha256(as_bytes(tag));
  return sha256(concat({t, t, data}));
}

// Items of different lengths, so a chunk boundary in the wrong place shows.
Bytes item(uint32_t i) {
  Bytes b;
  codec::write_u32(b, i);
  // Lengths run from 4 to 8 bytes: item 1023 has 4 + 3 = 7 and item 1024 has 4 + 4 = 8.
  b.resize(4 + i % 5, static_cast<uint8_t>(i));
  return b;
}

// completed_at, when given, receives the one-based number of each push that closed a chunk; a
// partial chunk closed by finish is not among them.
ChunkSummary build(uint32_t n, std::vector<std::size_t>* completed_at = nullptr) {
  ChunkedList l(tags::kFfgBannedV2, tags::kFfgBannedChunkV1);
  for (uint32_t i = 0; i < n; ++i)
    if (l.push(item(i)) && completed_at) completed_at->push_back(i + 1);
  return std::move(l).finish();
}

// The chunk hashes a list of n items must have, from a plain model.
std::vector<Hash32> model_chunks(uint32_t n) {
  std::vector<Hash32> out;
  // For n = 1,025 the starts are 0 and 1,024, and the second chunk holds one item; for n = 0 the
  // loop never runs and there are no chunks.
  for (uint32_t start = 0; start < n; start += 1024) {
    Bytes buf;
    for (uint32_t i = start; i < std::min<uint32_t>(n, start + 1024); ++i) {
      Bytes it = item(i);
      buf.insert(buf.end(), it.begin(), it.end());
    }
    out.push_back(tagged(tags::kFfgBannedChunkV1, buf));
  }
  return out;
}

TEST(ChunkedList, ChunksAndRootsByListSize) {
  struct Case {
    uint32_t n;
    std::vector<std::size_t> completed_at;  // pushes that returned a chunk hash
  };
  // Lists of 1,023 and 1,025 items report no push for their last chunk, because only finish closes
  // it.
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {1023, {}},
      {1024, {1024}},
      {1025, {1024}},
      {2048, {1024, 2048}},
      {2049, {1024, 2048}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> at;
    const ChunkSummary s = build(c.n, &at);
    EXPECT_EQ(at, c.completed_at) << c.n;
    EXPECT_EQ(s.total, c.n);
    EXPECT_EQ(s.chunk_hashes, model_chunks(c.n)) << c.n;
    EXPECT_EQ(s.chunk_hashes.size(), (c.n + 1023) / 1024) << c.n;

    Bytes root_data;
    codec::write_u32(root_data, c.n);
    for (const auto& h : s.chunk_hashes) root_data.insert(root_data.end(), h.begin(), h.end());
    EXPECT_EQ(chunks::chunk_root(s, tags::kFfgBannedV2), tagged(tags::kFfgBannedV2, root_data)) << c.n;
  }
}

TEST(ChunkedList, EmptyListRootIsOverFourZeroBytes) {
  const ChunkSummary s = build(0);
  EXPECT_TRUE(s.chunk_hashes.empty());
  const uint8_t zero[4] = {};
  // With no chunk hashes to follow it, the u32 total is all the root covers.
  EXPECT_EQ(chunks::chunk_root(s, tags::kStakeRestV2), tagged(tags::kStakeRestV2, zero));
}

TEST(ChunkedList, LastChunkOfOneItemHashesThatItemAlone) {
  const ChunkSummary s = build(1025);
  ASSERT_EQ(s.chunk_hashes.size(), 2u);
  // Index 1024 is the 1,025th item; bytes left in the buffer from the first chunk would change
  // this hash.
  EXPECT_EQ(s.chunk_hashes[1], tagged(tags::kFfgBannedChunkV1, item(1024)));
}

Bytes encode(const ChunkSummary& s) {
  Bytes b;
  s.encode(b);
  return b;
}

TEST(ChunkSummary, RoundTripsItsWireForm) {
  for (uint32_t n : {0u, 1u, 1024u, 1025u}) {
    const ChunkSummary s = build(n);
    const Bytes b = encode(s);
    // Four bytes of total, four of list count, then 32 for each hash: 72 bytes for 1,025 items.
    EXPECT_EQ(b.size(), 8 + 32 * s.chunk_hashes.size());
    auto back = codec::decode_all(b, ChunkSummary::decode);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s);
  }
}

TEST(ChunkSummary, RefusesACountThatDoesNotFitTheTotal) {
  struct Case {
    uint32_t total;
    std::size_t hashes;
    codec::CodecError want;
  };
  // The total alone decides the count: 1,024 wants exactly 1 hash and 0xffffffff wants 4,194,304,
  // more than kMaxChunks allows. In the last case the list's length limit fails before the counts
  // are compared.
  const Case cases[] = {
      {1025, 1, codec::CodecError::invalid("chunk count")},
      {0, 1, codec::CodecError::invalid("chunk count")},
      {1024, 2, codec::CodecError::invalid("chunk count")},
      {1, 0, codec::CodecError::invalid("chunk count")},
      // The largest total: its count is computed without wrapping.
      {0xffffffffu, 1, codec::CodecError::invalid("chunk count")},
      {0xffffffffu, 8193, codec::CodecError::too_long(8193, 8192)},
  };
  for (const auto& c : cases) {
    // Zeroed hashes will do, since decode checks how many there are and not what they hold.
    ChunkSummary s{std::vector<Hash32>(c.hashes), c.total};
    auto r = codec::decode_all(encode(s), ChunkSummary::decode);
    ASSERT_FALSE(r.has_value()) << c.total;
    EXPECT_EQ(r.error(), c.want) << c.total << ": " << r.error().text();
  }
  auto r = codec::decode_all(encode({std::vector<Hash32>(1), 1025}), ChunkSummary::decode);
  EXPECT_EQ(r.error().text(), "invalid value: chunk count");
}

// Runs a download of `sent` items against an announced summary; returns the
// outcome of every push up to the first that is not accepted.
std::vector<VerifyOutcome> download(const ChunkSummary& announced, uint32_t sent,
                                    uint32_t bad_item = UINT32_MAX) {
  auto l = ChunkedList::expecting(tags::kFfgBannedV2, tags::kFfgBannedChunkV1, announced);
  std::vector<VerifyOutcome> out;
  for (uint32_t i = 0; i < sent; ++i) {
    Bytes it = item(i);
    // Flips one bit and keeps the length, so only the chunk's hash can reveal it. The default
    // bad_item is never reached, as i stays below sent.
    if (i == bad_item) it[0] ^= 1;
    out.push_back(l.verify_push(it));
    if (out.back() != VerifyOutcome::Accepted) break;
  }
  return out;
}

TEST(ChunkedListVerify, OutcomesOfDownloads) {
  using V = VerifyOutcome;
  struct Case {
    const char* name;
    ChunkSummary announced;
    uint32_t sent;
    uint32_t bad_item;
    std::size_t pushes;  // pushes made until the first non-accepted outcome
    V last;
  };
  const ChunkSummary s2048 = build(2048);
  const ChunkSummary s1500 = build(1500);
  // A bad item shows only when its chunk closes: item 5 at push 1,024, and item 1200 at push
  // 1,500, where the announced total closes the partial chunk. In the last case the second chunk
  // closes at push 2,048 with index 1, but only one hash was announced.
  const Case cases[] = {
      {"empty announcement refuses the first item", build(0), 1, UINT32_MAX, 1, V::Refused},
      {"exact download", s2048, 2048, UINT32_MAX, 2048, V::Accepted},
      {"one item more than announced", s2048, 2049, UINT32_MAX, 2049, V::Refused},
      {"bad item seen when its chunk completes", s2048, 2048, 5, 1024, V::Mismatch},
      {"bad item in the partial last chunk", s1500, 1500, 1200, 1500, V::Mismatch},
      {"chunk beyond the announced hashes",
       {{s2048.chunk_hashes[0]}, 2048},
       2048,
       UINT32_MAX,
       2048,
       V::Mismatch},
  };
  for (const auto& c : cases) {
    auto got = download(c.announced, c.sent, c.bad_item);
    ASSERT_EQ(got.size(), c.pushes) << c.name;
    EXPECT_EQ(got.back(), c.last) << c.name;
  }
}

TEST(ChunkedListVerify, LastChunkIsComparedOnceAndNothingFollows) {
  // Totals of 1 and 1,500 end in a partial chunk that verify_push closes itself; at 2,048 push has
  // already closed the full one.
  for (uint32_t n : {1u, 1500u, 2048u}) {
    const ChunkSummary announced = build(n);
    auto l = ChunkedList::expecting(tags::kFfgBannedV2, tags::kFfgBannedChunkV1, announced);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(l.verify_push(item(i)), VerifyOutcome::Accepted);
    // A completed download already holds every chunk: finishing adds none.
    EXPECT_EQ(std::move(l).finish(), announced) << n;
  }
}

}  // namespace
}  // namespace tallwick::consensus
