/*
 * Pins the byte layouts of the stored chain records as well as their round trips. The tests encode
 * a filled record, compare its length or single bytes with fixed expectations, then decode it,
 * often after changing one byte to reach a particular error. Offsets are added up by hand from the
 * widths of the preceding fields, so a reordered or resized field fails here even when encoder and
 * decoder still agree with each other. The exact error texts are part of what is checked.
 */
#include "components/node/store/records.h"

#include <gtest/gtest.h>

#include "components/common/testing/codec.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/chain.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {
namespace {

// Builds on the genesis entry so that the header is a real one. With all_options false the
// optional ids stay absent, which gives the shortest encoding; with true all five are set, which
// gives the longest.
IndexEntry sample_entry(bool all_options) {
  IndexEntry e = genesis_entry(consensus::genesis::genesis_block(testing::regtest()));
  e.height = 7;
  // Sets one bit far above 64 bits and two low ones, so a codec that dropped either end of the
  // number would fail the round trip.
  e.chain_work = (uint512_t(1) << 300) + 5;
  if (all_options) {
    for (std::size_t i = 0; i < 4; ++i) e.last_by_algo[i] = BlockId{static_cast<uint8_t>(i + 1)};
    e.seed_state_at = BlockId{9};
    e.has_proof = true;
  }
  return e;
}

TEST(IndexEntry, SizesAndRoundTrip) {
  for (bool all : {false, true}) {
    const IndexEntry e = sample_entry(all);
    const Bytes enc = e.encoded();
    EXPECT_EQ(enc.size(), all ? kIndexEntryMaxBytes : kIndexEntryMinBytes);
    auto back = IndexEntry::decode(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
}

TEST(IndexEntry, ChainWorkIsBigEndian) {
  IndexEntry e = sample_entry(false);
  e.chain_work = 1;
  const Bytes enc = e.encoded();
  // The work field follows the header and the 8-byte height.
  const std::size_t at = consensus::kHeaderBytes + 8;
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(enc[at + i], 0) << i;
  EXPECT_EQ(enc[at + 63], 1);
  // Only the top bit and the two lowest bytes are set: the first stored byte must be 0x80, and 02
  // 03 must come back in the right order at the far end.
  e.chain_work = (uint512_t(1) << 511) | 0x0203;
  auto back = IndexEntry::decode(e.encoded());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->chain_work, e.chain_work);
  EXPECT_EQ(e.encoded()[at], 0x80);
  // The edges of the 64 bytes: none set, and every one.
  for (const uint512_t& work : {uint512_t(0), ~uint512_t(0)}) {
    e.chain_work = work;
    const Bytes edge = e.encoded();
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(edge[at + i], work == 0 ? 0 : 0xff) << i;
    auto again = IndexEntry::decode(edge);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chain_work, work);
  }
}

TEST(IndexEntry, FlagBytes) {
  // Header, 8 bytes of height and 64 of work come before the invalid byte. In the short sample
  // each absent option takes one byte, so the four back-pointer flags sit at +1 to +4, the proof
  // flag at +5 and the seed flag at +6.
  const std::size_t invalid_at = consensus::kHeaderBytes + 8 + 64;
  Bytes enc = sample_entry(false).encoded();
  // Any nonzero byte means invalid, so 2 is accepted here, unlike in the table below.
  enc[invalid_at] = 2;
  auto v = IndexEntry::decode(enc);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->invalid);

  struct Case {
    std::size_t offset;
    const char* text;
  } table[] = {
      {invalid_at + 1, "invalid value: a back-pointer flag"},
      {invalid_at + 4, "invalid value: a back-pointer flag"},
      {invalid_at + 5, "invalid value: a proof flag"},
      {invalid_at + 6, "invalid value: a merged-seed back-pointer flag"},
  };
  for (const auto& c : table) {
    // A fresh copy for each case, so that only one byte is wrong and the error can come from that
    // flag alone.
    Bytes bad = sample_entry(false).encoded();
    bad[c.offset] = 2;
    auto r = IndexEntry::decode(bad);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(MetaRecords, FormatTotalsAndConflict) {
  EXPECT_EQ(meta::format_value(26), (Bytes{0x1a, 0, 0, 0}));
  EXPECT_EQ(meta::read_format(meta::format_value(26)), std::make_pair(true, 26u));
  // The same number 26 in eight bytes. The length decides, so it must not pass for a format value.
  Bytes as_u64 = {0x1a, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(meta::read_format(as_u64).first);
  EXPECT_FALSE(meta::read_format(std::nullopt).first);

  Totals t{5, 6};
  EXPECT_EQ(t.encoded().size(), 16u);
  EXPECT_EQ(*Totals::decode(t.encoded()), t);

  const BlockId tip{1}, other{2};
  FundTotals f{1, 2, 3};
  const Bytes rec = f.encoded(tip);
  EXPECT_EQ(rec.size(), 56u);
  auto mine = FundTotals::for_tip(rec, tip);
  // Two layers are checked: the optional says that the record belongs to this tip, the result
  // inside it says that the three values decoded.
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ(**mine, f);
  EXPECT_FALSE(FundTotals::for_tip(rec, other));
  // A value that holds the matching id and nothing else is too short, and gives no totals instead
  // of a decode error.
  EXPECT_FALSE(FundTotals::for_tip(Bytes(tip.begin(), tip.end()), tip));

  ConflictRecord c{1, BlockId{2}, 3, BlockId{4}, BlockId{5}, 6, true};
  Bytes enc = c.encoded();
  EXPECT_EQ(enc.size(), kConflictRecordBytes);
  // The flag byte 7 reads as true, so the decoded record still equals the one written with 1.
  enc.back() = 7;
  auto back = ConflictRecord::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(UndoRecord, RoundTripAndRanges) {
  BlockUndo u;
  u.spent.push_back({consensus::OutPoint{Hash32{1}, 2}, consensus::CoinEntry{{10, Hash32{3}, {}}, 4, true}});
  u.minted = 1;
  u.recipients.push_back(consensus::RewardedVoter{Hash32{1}, Hash32{2}, 300});
  u.vote_share = VoteShare{3, 5};
  u.cancels_parent = true;
  u.records_diff.tombstones.push_back({Key33{1}, std::nullopt, 4u});
  u.burned.push_back({consensus::OutPoint{Hash32{9}, 0}, consensus::CoinEntry{}, true});
  u.burns_diff.counter = deleg::CounterChange{{1, 2}, {3, 4}};
  auto back = BlockUndo::decode(u.encoded());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, u);

  // The vote share sits right after the recipients.
  BlockUndo plain;
  const Bytes enc = plain.encoded();
  // Four bytes of spent count, six 8-byte values and four bytes of recipient count come first,
  // which puts the share flag at 56 in an empty record.
  const std::size_t share_at = 4 + 6 * 8 + 4;
  EXPECT_EQ(enc[share_at], 0);
  struct Case {
    uint8_t flag, votes, expected;
    // A present share needs votes no greater than expected, and expected from 1 to 5. The round
    // trip above shows that 3 of 5 is accepted; here 6 of 5, 1 of 0 and 1 of 6 are refused.
    const char* text;
  } table[] = {
      {2, 0, 0, "invalid value: vote share flag"},
      {1, 6, 5, "invalid value: vote share out of range"},
      {1, 1, 0, "invalid value: vote share out of range"},
      {1, 1, 6, "invalid value: vote share out of range"},
  };
  for (const auto& c : table) {
    Bytes bad(enc.begin(), enc.begin() + share_at);
    bad.push_back(c.flag);
    if (c.flag == 1) {
      bad.push_back(c.votes);
      bad.push_back(c.expected);
    }
    // The + 1 skips the old zero flag, which the bytes pushed above replace; the rest of the
    // record follows unchanged.
    bad.insert(bad.end(), enc.begin() + share_at + 1, enc.end());
    auto r = BlockUndo::decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  Bytes too_many = enc;
  // The count is stored lowest byte first, so 82 6c reads as 0x6c82. That is one above the limit,
  // and the length is refused before the missing elements matter.
  too_many[0] = 0x82;
  too_many[1] = 0x6c;  // 27,778
  EXPECT_EQ(BlockUndo::decode(too_many).error().text(), "length 27778 exceeds maximum 27777");
}

TEST(ServeRecords, KeysCountsAndPages) {
  const BlockId id{0xab};
  Bytes k = serve::page_key(serve::kTxPage, id, 1);
  // One kind byte, the 32-byte id and a 4-byte page number. The number is big-endian, so pages of
  // one block sort in numeric order.
  ASSERT_EQ(k.size(), 37u);
  EXPECT_EQ(k[0], 'd');
  EXPECT_EQ(Bytes(k.begin() + 33, k.end()), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(serve::key(serve::kVotes, id).size(), 33u);

  // 2^40 does not fit the 4-byte field. It must come back as the largest 32-bit number, where
  // plain truncation would give 0.
  ServeCounts c{3, uint64_t(1) << 40};
  Bytes enc = c.encoded();
  EXPECT_EQ(enc.size(), 8u);
  EXPECT_EQ(ServeCounts::decode(enc)->stake_pages, 0xffffffffu);
  enc.push_back(0);
  EXPECT_EQ(ServeCounts::decode(enc).error().text(), "trailing bytes after value");

  TxPage p;
  p.last = true;
  p.reference = Hash32{5};
  p.entries.push_back({7, consensus::Transaction{}, 1, {Hash32{1}, Hash32{2}}});
  auto back = TxPage::decode(p.encoded());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// Each stored record with every part set: the size its list counts is the
// length it writes, and no shorter value and no longer one reads back.
TEST(NodeRecords, EveryPartRoundTripsAtItsCountedSize) {
  using common::codec::testing::round_trip;
  EXPECT_EQ(round_trip(sample_entry(true)).size(), kIndexEntryMaxBytes);
  EXPECT_EQ(round_trip(ConflictRecord{1, BlockId{2}, 3, BlockId{4}, BlockId{5}, 6, true}).size(),
            kConflictRecordBytes);
  round_trip(Totals{5, 6});
  round_trip(FundTotals{1, 2, 3});
  round_trip(ServeCounts{3, 4});

  BlockUndo u;
  u.spent.push_back({consensus::OutPoint{Hash32{1}, 2}, consensus::CoinEntry{{10, Hash32{3}, {}}, 4, true}});
  u.minted = 1;
  u.net_reward = 2;
  u.recipients.push_back(consensus::RewardedVoter{Hash32{1}, Hash32{2}, 300});
  u.vote_share = VoteShare{3, 5};
  u.cancels_parent = true;
  u.consensus_diff.pending.push_back(
      {consensus::OutPoint{Hash32{4}, 1}, std::nullopt, consensus::PendingDelegation{}});
  u.records_diff.tombstones.push_back({Key33{1}, std::nullopt, 4u});
  u.burned.push_back({consensus::OutPoint{Hash32{9}, 0}, consensus::CoinEntry{}, true});
  u.burns_diff.counter = deleg::CounterChange{{1, 2}, {3, 4}};
  round_trip(u);

  TxPage p;
  p.last = true;
  p.reference = Hash32{5};
  p.entries.push_back({7, consensus::Transaction{}, 1, {Hash32{1}, Hash32{2}}});
  round_trip(p);

  VotePage v;
  v.votes.push_back(consensus::Vote{});
  v.cancels_parent = true;
  // The separate page writer must produce the same bytes as the record's own encoder, since both
  // forms are read by one decoder.
  EXPECT_EQ(round_trip(v), vote_page_value(v.votes, v.tail, true));
}

}  // namespace
}  // namespace tallwick::node::chain
