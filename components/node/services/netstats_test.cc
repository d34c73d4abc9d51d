#include "components/node/services/netstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "components/common/codec.h"
#include "components/common/hash.h"

namespace tallwick::node {

namespace codec = common::codec;
namespace fs = common::fs;
namespace hash = common::hash;
namespace {

using netstats::Key;

Key key_of(uint32_t n) {
  Key k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

TEST(NetStats, SlotTakesTwelveIndexBitsAndRanksTheNext52) {
  struct Case {
    std::string hash_hex;  // first 8 bytes; the rest is zero
    std::size_t index;
    uint8_t rank;
  };
  const Case cases[] = {
      {"0008000000000000", 0, 1},      // twelve zero bits, then a one
      {"0000000000000000", 0, 53},     // 52 zero bits after the index
      {"fff0000000000001", 4095, 52},  // only the last rest bit set
      {"abc4000000000000", 0xabc, 2}, {"0010000000000000", 1, 53},
  };
  for (const auto& c : cases) {
    Hash32 h{};
    auto head = hex::decode(c.hash_hex).value();
    std::copy(head.begin(), head.end(), h.begin());
    auto slot = netstats::hll_slot(h);
    EXPECT_EQ(slot.index, c.index) << c.hash_hex;
    EXPECT_EQ(slot.rank, c.rank) << c.hash_hex;
  }
}

TEST(NetStats, AddHashesTheProductPrefixAndKeepsTheMaximum) {
  Key k = key_of(7);
  auto slot = netstats::hll_slot(hash::sha256(concat({as_bytes("tallwick-hll-v1"), k})));
  netstats::Sketch s{};
  netstats::hll_add(s, k);
  EXPECT_EQ(s[slot.index], slot.rank);
  auto before = s;
  netstats::hll_add(s, k);
  EXPECT_EQ(s, before);
  s[slot.index] = 60;
  netstats::hll_add(s, k);
  EXPECT_EQ(s[slot.index], 60);
}

TEST(NetStats, Labels) {
  for (const char* c : {"de", "De", "DE"}) EXPECT_EQ(netstats::country_label(std::string_view(c)), "DE");
  for (const char* c : {"D1", "DEU", "", "d\xc3"})
    EXPECT_EQ(netstats::country_label(std::string_view(c)), "??");
  EXPECT_EQ(netstats::country_label(std::nullopt), "??");
  for (const char* v : {"0.2.4", "10.20.300"}) EXPECT_EQ(netstats::version_label(as_bytes(v)), v);
  for (const char* v : {"1.2", "1.2.3.4", "1.2.x", "1234.0.0", "", "1..2", ".1.2", "1.2.3.", "\xff.1.1"})
    EXPECT_EQ(netstats::version_label(as_bytes(v)), "other") << v;
}

TEST(NetStats, LabelMapsOverflowIntoTheirCatchAllLabel) {
  auto s = NetStats::new_(20000);
  for (int i = 0; i < 300; ++i) {
    std::string code{char('A' + i / 26 % 26), char('A' + i % 26)};
    s.observe_located(key_of(i), code, "0.1.0");
  }
  ASSERT_EQ(s.countries.size(), 300u);
  s.observe_located(key_of(1000), "ZZ", "0.1.0");
  EXPECT_EQ(s.countries.count("ZZ"), 0u);
  EXPECT_EQ(s.countries.count("??"), 1u);
  s.observe_located(key_of(1001), "AB", "0.1.0");
  EXPECT_EQ(s.countries.size(), 301u);
  EXPECT_EQ(*s.counter, 302u);

  for (int i = 0; i < 70; ++i) s.observe(key_of(i), "0.0." + std::to_string(i));
  EXPECT_EQ(s.versions.size(), 65u);  // "0.1.0" + 63 more + "other"
  EXPECT_EQ(s.versions.count("other"), 1u);
  s.observe_other(key_of(5));
  EXPECT_EQ(*s.counter, 372u);
}

TEST(NetStats, FreshStatisticsEncodeTo12330Bytes) {
  Bytes body = NetStats::new_(19999).encode();
  ASSERT_EQ(body.size(), 12330u);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 8), "TLWKNS1\n");
  codec::Reader r(ByteView(body).subspan(8));
  EXPECT_EQ(codec::read_u64(r).value(), 19999u);
  EXPECT_EQ(codec::read_u32(r).value(), 4u);
  for (uint8_t kind : {0, 3, 4}) {
    EXPECT_EQ(codec::read_u8(r).value(), kind);
    EXPECT_EQ(codec::read_u8(r).value(), 0);
    EXPECT_EQ(codec::read_u8(r).value(), 1);
    EXPECT_EQ(codec::read_u8(r).value(), 12);
    auto regs = codec::read_slice(r, 4096).value();
    EXPECT_TRUE(std::all_of(regs.begin(), regs.end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(codec::read_u8(r).value(), 5);
  EXPECT_EQ(codec::read_u8(r).value(), 0);
  EXPECT_EQ(codec::read_u64(r).value(), 0u);
  EXPECT_TRUE(r.empty());
}

TEST(NetStats, LabelledRecordsFollowInLabelOrder) {
  auto s = NetStats::new_(1);
  s.observe_located(key_of(1), "US", "0.2.4");
  s.observe_located(key_of(2), "DE", "0.2.4");
  Bytes body = s.encode();
  EXPECT_EQ(body.size(), 8u + 8 + 4 + 3 * 4100 + (4100 + 2) * 2 + (4100 + 5) + 10);
  std::size_t first = 20 + 3 * 4100;
  EXPECT_EQ(body[first], 1);
  EXPECT_EQ(body[first + 1], 2);
  EXPECT_EQ(std::string(body.begin() + first + 2, body.begin() + first + 4), "DE");
}

class DayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-netstats-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::set<std::string> left_in_dir() const {
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) left.insert(e.path().filename());
    return left;
  }
  std::filesystem::path dir_;
};

TEST_F(DayFiles, WriteReplacesTheDayFileThroughATemporaryName) {
  auto s = NetStats::new_(20100);
  ASSERT_TRUE(netstats::write_day_file(dir_, s).has_value());
  s.observe(key_of(3), "1.0.0");
  ASSERT_TRUE(netstats::write_day_file(dir_, s).has_value());
  std::ifstream in(dir_ / "day-20100.counts", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, s.encode());
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"day-20100.counts"}));
  auto missing = netstats::write_day_file(dir_ / "missing", s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, fs::FsError::Kind::NotFound);
}

TEST_F(DayFiles, WriteNeverWritesThroughALinkPlantedAtTheOldTemporaryName) {
  touch("victim");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "day-20100.tmp");
  std::filesystem::create_hard_link(dir_ / "victim", dir_ / "day-20100.counts.tmp");
  ASSERT_TRUE(netstats::write_day_file(dir_, NetStats::new_(20100)).has_value());
  std::ifstream in(dir_ / "victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "x");
}

TEST(DayFileName, DigitsAfterAnOptionalPlusWithin64Bits) {
  const struct {
    const char* name;
    std::optional<uint64_t> day;
  } cases[] = {
      {"day-20000.counts", 20000},
      {"day-+19998.counts", 19998},
      {"day-007.counts", 7},
      {"day-18446744073709551615.counts", UINT64_MAX},
      {"day-18446744073709551616.counts", std::nullopt},  // past 64 bits
      {"day-.counts", std::nullopt},
      {"day-+.counts", std::nullopt},
      {"day-++5.counts", std::nullopt},
      {"day--5.counts", std::nullopt},
      {"day-1a.counts", std::nullopt},
      {"day- 5.counts", std::nullopt},
      {"day-5.counts.bak", std::nullopt},
      {"day-5.tmp", std::nullopt},
      {"Day-5.counts", std::nullopt},
      {"day-\xff.counts", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(netstats::day_of_file_name(c.name), c.day) << c.name;
}

TEST_F(DayFiles, PruneKeepsTheCurrentAndPreviousDayAndForeignNames) {
  for (const char* n : {"day-19998.counts", "day-+19997.counts", "day-19999.counts", "day-20000.counts",
                        "day-20001.counts", "day-18446744073709551615.counts", "day-7.tmp", "day-x.counts",
                        "notes.txt", "day-.counts", "day-+.counts", "day--5.counts", "day-5.counts.bak"})
    touch(n);
  netstats::prune_day_files(dir_, 20000);
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"day-19999.counts", "day-20000.counts", "day-20001.counts",
                                                  "day-18446744073709551615.counts", "day-7.tmp",
                                                  "day-x.counts", "notes.txt", "day-.counts", "day-+.counts",
                                                  "day--5.counts", "day-5.counts.bak"}));
}

TEST_F(DayFiles, PruneGoesOnPastAFailedDeletion) {
  // Folders under day-file names cannot be unlinked; every old file around
  // them still goes.
  std::set<std::string> want;
  for (int d = 10; d < 30; ++d) {
    std::string name = "day-" + std::to_string(d) + ".counts";
    if (d % 2) {
      std::filesystem::create_directory(dir_ / name);
      want.insert(name);
    } else {
      touch(name);
    }
  }
  netstats::prune_day_files(dir_, 100);
  EXPECT_EQ(left_in_dir(), want);
}

TEST_F(DayFiles, PruneOfAMissingOrEmptyFolderOrAnEarlyDayDoesNothing) {
  netstats::prune_day_files(dir_ / "missing", 100);
  netstats::prune_day_files(dir_, 100);
  touch("day-0.counts");
  netstats::prune_day_files(dir_, 1);
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"day-0.counts"}));
  netstats::prune_day_files(dir_, 2);
  EXPECT_TRUE(left_in_dir().empty());
}

}  // namespace
}  // namespace tallwick::node
