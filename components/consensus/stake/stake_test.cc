/*
 * Pins the stored byte layout of stake entries and snapshots, in both directions, along with three
 * rules that depend on heights, times and fees. Tables hold inputs beside expected results, with
 * rows on each side of a limit and near the largest u64. The layout tests share one sample entry,
 * and the timing test builds its headers with header_at. The network-dependent tests take their
 * limits from the network's Params.
 */
#include "components/consensus/stake/stake.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;

template <std::size_t N>
ByteArray<N> filled(uint8_t b) {
  ByteArray<N> a;
  a.fill(b);
  return a;
}

// Each number holds different bytes and each array has its own fill, so a swapped field or
// reversed byte order shows in the encoding. The tag changes only the txid, which lets tags 1 and
// 2 stand for two different stakes.
StakeEntry sample_entry(uint8_t tag = 1) {
  StakeEntry e;
  e.outpoint = {filled<32>(tag), 0x01020304};
  e.amount = 0x1112131415161718;
  e.lock_id = filled<32>(0x21);
  e.voting_key = filled<33>(0x22);
  e.reward_lock = filled<32>(0x23);
  e.finality_key = filled<48>(0x24);
  e.deposit_signature = filled<96>(0x25);
  e.created_height = 0x3132333435363738;
  e.vote_key = filled<33>(0x26);
  e.commission = 0x0a0b;
  e.node_reward_lock = filled<32>(0x27);
  return e;
}

TEST(StakeEntry, FieldsSitAtTheirOffsetsInThreeHundredSixtyBytes) {
  Bytes b;
  StakeSet::encode_stake(b, sample_entry());
  ASSERT_EQ(b.size(), kStakeEntryBytes);
  struct Field {
    const char* name;
    std::size_t offset, width;
    std::string hex;  // the field's bytes, or empty for a run of one repeated byte
    uint8_t fill;
  };
  // Each offset is the one before plus its width, up to 328 + 32 = 360. Numbers are little-endian,
  // so commission 0x0a0b appears as 0b0a.
  const Field fields[] = {
      {"txid", 0, 32, "", 0x01},
      {"index", 32, 4, "04030201", 0},
      {"amount", 36, 8, "1817161514131211", 0},
      {"lock id", 44, 32, "", 0x21},
      {"voting key", 76, 33, "", 0x22},
      {"reward lock", 109, 32, "", 0x23},
      {"finality key", 141, 48, "", 0x24},
      {"deposit signature", 189, 96, "", 0x25},
      {"created height", 285, 8, "3837363534333231", 0},
      {"vote key", 293, 33, "", 0x26},
      {"commission", 326, 2, "0b0a", 0},
      {"node reward lock", 328, 32, "", 0x27},
  };
  for (const auto& f : fields) {
    ByteView got = ByteView(b).subspan(f.offset, f.width);
    // A hex string means the exact bytes are compared; without one the field must be a run of the
    // fill byte.
    if (!f.hex.empty()) {
      EXPECT_EQ(hex::encode(got), f.hex) << f.name;
    } else {
      EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(f.width, f.fill)) << f.name;
    }
  }
  EXPECT_EQ(codec::decode_all(b, StakeSet::decode_stake).value(), sample_entry());
  // Cuts the entry at each length from 0 to 359. Each must report an unexpected end, which shows
  // that a missing tail is never filled with defaults.
  for (std::size_t n = 0; n < b.size(); ++n) {
    Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(codec::decode_all(cut, StakeSet::decode_stake).error(), CodecError::unexpected_end()) << n;
  }
}

TEST(StakeSet, SnapshotRoundTripFlagAndCount) {
  // The 77 is not the sum of the two amounts. The round trip thus also shows that the carried
  // number is stored and read as it is, not recomputed from the entries.
  StakeSet s{{sample_entry(1), sample_entry(2)}, 77, true};
  Bytes b = codec::to_bytes(s);
  ASSERT_EQ(b.size(), 4 + 2 * kStakeEntryBytes + 8 + 1);
  EXPECT_EQ(hex::encode(ByteView(b).subspan(0, 4)), "02000000");
  // The last nine bytes are 77 as a little-endian u64, with lowest byte 0x4d, followed by the flag
  // byte 01.
  EXPECT_EQ(hex::encode(ByteView(b).subspan(b.size() - 9)), "4d0000000000000001");
  EXPECT_EQ(codec::decode_all(b, StakeSet::decode_snapshot).value(), s);

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CodecError> want;  // nothing: decodes
  };
  // An empty set: the count, the carried u64 (5), then the flag byte.
  auto empty_with_flag = [](uint8_t flag) { return Bytes{0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, flag}; };
  Bytes flag0 = empty_with_flag(0), flag2 = empty_with_flag(2), flag255 = empty_with_flag(255);
  EXPECT_EQ((codec::to_bytes(StakeSet{{}, 5, false})), flag0);
  // The count is little-endian: 0x00989680 is 10,000,000. At the cap the decoder accepts the count
  // and fails only because no entries follow. One above, the error is about the count itself, so a
  // huge announced length is refused before entries are read.
  Bytes at_cap = {0x80, 0x96, 0x98, 0x00};    // 10,000,000 entries announced, none present
  Bytes over_cap = {0x81, 0x96, 0x98, 0x00};  // 10,000,001
  const Case cases[] = {
      {"empty set, flag 0", flag0, std::nullopt},
      {"flag 2", flag2, CodecError::invalid("snapshot flag must be 0 or 1")},
      {"flag 255", flag255, CodecError::invalid("snapshot flag must be 0 or 1")},
      {"no flag byte", Bytes(flag0.begin(), flag0.end() - 1), CodecError::unexpected_end()},
      {"count at the cap is read", at_cap, CodecError::unexpected_end()},
      {"count over the cap", over_cap, CodecError::too_long(10'000'001, 10'000'000)},
  };
  for (const auto& c : cases) {
    auto r = codec::decode_all(c.bytes, StakeSet::decode_snapshot);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      // error() may be read only when decoding failed, so a wrong success has to stop the test
      // here.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    }
  }
  EXPECT_EQ(CodecError::invalid("snapshot flag must be 0 or 1").text(),
            "invalid value: snapshot flag must be 0 or 1");
}

TEST(StakePeriods, SnapshotHeightAndVotingStart) {
  struct Case {
    Network net;
    uint64_t height;
    bool active;
    uint64_t snapshot;
  };
  // The rows fit periods of 144 blocks, or 10 on Regtest. Before voting starts the snapshot is the
  // start of the height's own period; afterwards it is the start of the period before. Mainnet
  // 20303 lies in the period from 20160, so its voters come from 20016, and at 20304 the snapshot
  // moves on to 20160.
  const Case cases[] = {
      {Network::Mainnet, 0, false, 0},        {Network::Mainnet, 20159, false, 20016},
      {Network::Mainnet, 20160, true, 20016}, {Network::Mainnet, 20303, true, 20016},
      {Network::Mainnet, 20304, true, 20160}, {Network::Testnet, 2015, false, 1872},
      {Network::Testnet, 2016, true, 1872},   {Network::Regtest, 19, false, 10},
      {Network::Regtest, 20, true, 10},       {Network::Regtest, 29, true, 10},
      {Network::Regtest, 30, true, 20},
  };
  for (const auto& c : cases) {
    const Params& p = Params::for_network(c.net);
    auto got = stake::voting_snapshot_height(c.height, p);
    EXPECT_EQ(got, (stake::VotingSnapshot{c.active, c.snapshot})) << p.address_prefix << " " << c.height;
  }
  // The first voting height is the first at which the rule says true.
  for (Network n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    const Params& p = Params::for_network(n);
    uint64_t first = p.first_voting_height();
    EXPECT_TRUE(stake::voting_snapshot_height(first, p).active) << p.address_prefix;
    // Subtracting one needs a first voting height above 0, or the unsigned value would wrap.
    EXPECT_FALSE(stake::voting_snapshot_height(first - 1, p).active) << p.address_prefix;
  }
}

BlockHeader header_at(uint64_t time, uint32_t bits, Algo algo = Algo::Sha256d) {
  BlockHeader h;
  h.version = 5;
  h.time = time;
  h.bits = bits;
  h.algo = algo;
  return h;
}

TEST(TimingRule, OnlyAHeaderWithinSixHundredSecondsAddsWork) {
  const Params& p = Params::for_network(Network::Mainnet);
  const PowHistory history;
  const uint32_t bits = p.pow_limit_bits[0];
  const uint256_t normal = merged::normalized_work(0, bits, history, p).value();
  // If the normal work were 0, rows that add work and rows that do not would expect the same value
  // and the table would prove nothing.
  ASSERT_GT(normal, 0);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t parent_time, time, height;
    bool adds_work;
  };
  // The limit is strict: 599 seconds add work, 600 do not, and a header older than its parent
  // counts as within the window. Near the end of the u64 range, parent time plus 600 stops at the
  // maximum. Wrapping would turn (max - 10) + 600 into 589 and refuse the header at max - 1.
  const Case cases[] = {
      {"599 s", 1000, 1599, 100, true},
      {"600 s", 1000, 1600, 100, false},
      {"same second", 1000, 1000, 100, true},
      {"earlier than the parent", 1000, 900, 100, true},
      {"parent near the end of time", kMax - 10, kMax - 1, 100, true},
      {"the saturated window ends at the largest time", kMax - 10, kMax, 100, false},
      {"voting active, 599 s", 1000, 1599, 20160, true},
      {"voting active, an hour", 1000, 4600, 20160, false},
  };
  for (const auto& c : cases) {
    auto got =
        stake::timing_work(header_at(c.time, bits), header_at(c.parent_time, bits), c.height, history, p);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.adds_work ? normal : uint256_t{0}) << c.name;
  }
  // 1599 - 1000 = 599 keeps this header inside the window, so the unknown algorithm number is
  // reached and reported.
  auto bad =
      stake::timing_work(header_at(1599, bits, static_cast<Algo>(4)), header_at(1000, bits), 100, history, p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), BlockRuleError::bad_algo(4));
  // Past the window the algorithm is never looked at.
  EXPECT_EQ(
      stake::timing_work(header_at(1600, bits, static_cast<Algo>(4)), header_at(1000, bits), 100, history, p)
          .value(),
      0);
}

TEST(UnstakeFee, CapIsTheSmallerProduct) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t size, inputs, want;
  };
  // The rows fit the smaller of size * 1,000 and inputs * 250,000: for 300 and 1 that is 300,000
  // against 250,000. With both at the maximum the result must be the maximum too, which tells
  // products that saturate from products that wrap.
  const Case cases[] = {
      {300, 1, 250'000},  {200, 5, 200'000},  {0, 3, 0},          {250, 1, 250'000},
      {kMax, 2, 500'000}, {kMax, kMax, kMax}, {10, kMax, 10'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stake::max_unstake_fee(c.size, c.inputs), c.want) << c.size << " " << c.inputs;
}

}  // namespace
}  // namespace tallwick::consensus
