/*
 * Exercises the day statistics from the bottom up: register selection, labels, the encoded body,
 * the day files, the node's own token and the recorder that ties the sketches to files. The sketch
 * and encoding tests work in memory, while the others run in a temporary folder made afresh for
 * each test. Time is always passed in as seconds, so a change of day is just a larger argument,
 * and most token tests draw from a predictable random source. Expected file contents are mostly
 * built by feeding the same keys to a second NetStats and comparing encodings byte for byte.
 */
#include "components/node/services/netstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/node/services/random_source.h"

namespace tallwick::node {

namespace codec = common::codec;
namespace fs = common::fs;
namespace hash = common::hash;
namespace {

using netstats::Key;

// Spreads n over the first four bytes, low byte first, and leaves the other twelve zero, so
// different numbers give different keys: 1000 (0x3e8) becomes e8 03 00 00 and then zeros.
Key key_of(uint32_t n) {
  Key k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

// The top 12 bits of the hash's first eight bytes choose the register; the rank is the number of
// leading zeros in the 52 bits after them, plus one. For abc4..., the index is 0xabc and the next
// digit, 4, is 0100 in binary: one zero, so rank 2. With all 52 bits zero the rank stops at 53.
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
    // The tail stays zero, so a slot that read past the eighth byte for its rank would give more
    // than 53 in the all-zero cases.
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
  // Works out the expected slot independently: the prefix comes before the key in the hashed
  // bytes. Changing the prefix or the order would move keys to other registers, and sketches made
  // before and after could no longer be merged.
  auto slot = netstats::hll_slot(hash::sha256(concat({as_bytes("tallwick-hll-v1"), k})));
  netstats::Sketch s{};
  netstats::hll_add(s, k);
  EXPECT_EQ(s[slot.index], slot.rank);
  auto before = s;
  // Adding a key twice changes nothing, which is what lets a sketch count distinct peers rather
  // than messages.
  netstats::hll_add(s, k);
  EXPECT_EQ(s, before);
  // 60 is above the highest rank a hash can give (53), so the next add must leave it alone: a
  // register only ever rises.
  s[slot.index] = 60;
  netstats::hll_add(s, k);
  EXPECT_EQ(s[slot.index], 60);
}

TEST(NetStats, Labels) {
  for (const char* c : {"de", "De", "DE"}) EXPECT_EQ(netstats::country_label(std::string_view(c)), "DE");
  // Wrong characters, wrong length, an empty code and a non-ASCII byte end in the same label as no
  // code at all.
  for (const char* c : {"D1", "DEU", "", "d\xc3"})
    EXPECT_EQ(netstats::country_label(std::string_view(c)), "??");
  EXPECT_EQ(netstats::country_label(std::nullopt), "??");
  // A version keeps its own label when it is exactly three dot-separated groups of one to three
  // digits; a fourth digit, an empty group or a trailing dot makes it "other". This bounds what a
  // peer's free text can put into the map.
  for (const char* v : {"0.2.4", "10.20.300"}) EXPECT_EQ(netstats::version_label(as_bytes(v)), v);
  for (const char* v : {"1.2", "1.2.3.4", "1.2.x", "1234.0.0", "", "1..2", ".1.2", "1.2.3.", "\xff.1.1"})
    EXPECT_EQ(netstats::version_label(as_bytes(v)), "other") << v;
}

TEST(NetStats, LabelMapsOverflowIntoTheirCatchAllLabel) {
  auto s = NetStats::new_(20000);
  // Fills the country map to its limit with distinct codes from "AA" to "LN": for i = 299, 299 /
  // 26 is 11 (L) with remainder 13 (N). "ZZ" is therefore still new afterwards, while "AB" (i = 1)
  // already has a sketch.
  for (int i = 0; i < 300; ++i) {
    std::string code{char('A' + i / 26 % 26), char('A' + i % 26)};
    s.observe_located(key_of(i), code, "0.1.0");
  }
  ASSERT_EQ(s.countries.size(), 300u);
  s.observe_located(key_of(1000), "ZZ", "0.1.0");
  EXPECT_EQ(s.countries.count("ZZ"), 0u);
  EXPECT_EQ(s.countries.count("??"), 1u);
  s.observe_located(key_of(1001), "AB", "0.1.0");
  // The catch-all comes on top of the 300 labels, and a known code still goes to its own sketch
  // when the map is full.
  EXPECT_EQ(s.countries.size(), 301u);
  // 300 codes, then "ZZ" and the second "AB": the counter counts observations, whichever label
  // they end up under.
  EXPECT_EQ(*s.counter, 302u);

  // "0.1.0" already takes one of the 64 places, so "0.0.0" to "0.0.62" fill the other 63 and the
  // last seven versions share "other".
  for (int i = 0; i < 70; ++i) s.observe(key_of(i), "0.0." + std::to_string(i));
  EXPECT_EQ(s.versions.size(), 65u);  // "0.1.0" + 63 more + "other"
  EXPECT_EQ(s.versions.count("other"), 1u);
  s.observe_other(key_of(5));
  // 302 + 70: observe_other fills its sketch without raising the counter.
  EXPECT_EQ(*s.counter, 372u);
}

// The size adds up as 8 bytes of magic, 8 of day and 4 of record count, three sketch records of 4
// + 4096 bytes, and a counter record of 10: 20 + 12300 + 10 = 12330.
TEST(NetStats, FreshStatisticsEncodeTo12330Bytes) {
  Bytes body = NetStats::new_(19999).encode();
  ASSERT_EQ(body.size(), 12330u);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 8), "TLWKNS1\n");
  codec::Reader r(ByteView(body).subspan(8));
  EXPECT_EQ(codec::read_u64(r).value(), 19999u);
  // The record count covers the three unlabelled sketches and the counter; empty country and
  // version maps add none.
  EXPECT_EQ(codec::read_u32(r).value(), 4u);
  for (uint8_t kind : {0, 3, 4}) {
    EXPECT_EQ(codec::read_u8(r).value(), kind);
    // The length of the label, zero for these records; a labelled record carries its text after
    // this byte.
    EXPECT_EQ(codec::read_u8(r).value(), 0);
    EXPECT_EQ(codec::read_u8(r).value(), 1);
    EXPECT_EQ(codec::read_u8(r).value(), 12);
    auto regs = codec::read_slice(r, 4096).value();
    EXPECT_TRUE(std::all_of(regs.begin(), regs.end(), [](uint8_t b) { return b == 0; }));
  }
  // The counter record has no register header: kind, empty label, then the 64-bit count.
  EXPECT_EQ(codec::read_u8(r).value(), 5);
  EXPECT_EQ(codec::read_u8(r).value(), 0);
  EXPECT_EQ(codec::read_u64(r).value(), 0u);
  EXPECT_TRUE(r.empty());
}

// "US" is observed first but "DE" is written first, since the maps iterate in key order. Equal
// statistics thus encode to equal bytes whatever order their labels arrived in, which the recorder
// test relies on.
TEST(NetStats, LabelledRecordsFollowInLabelOrder) {
  auto s = NetStats::new_(1);
  s.observe_located(key_of(1), "US", "0.2.4");
  s.observe_located(key_of(2), "DE", "0.2.4");
  Bytes body = s.encode();
  // Two country records with 2-byte labels and one version record with a 5-byte label; both peers
  // share version "0.2.4".
  EXPECT_EQ(body.size(), 8u + 8 + 4 + 3 * 4100 + (4100 + 2) * 2 + (4100 + 5) + 10);
  // Skips the 20-byte head and the three unlabelled sketches to reach the first country record:
  // its kind, its label length, then the label.
  std::size_t first = 20 + 3 * 4100;
  EXPECT_EQ(body[first], 1);
  EXPECT_EQ(body[first + 1], 2);
  EXPECT_EQ(std::string(body.begin() + first + 2, body.begin() + first + 4), "DE");
}

// Gives each test an empty folder of its own and removes it with everything in it afterwards.
class DayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-netstats-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so the template must be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  // Returns a set because directory iteration has no fixed order; comparing it also catches
  // leftover temporaries.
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
  // A missing folder is reported, not created.
  auto missing = netstats::write_day_file(dir_ / "missing", s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, fs::FsError::Kind::NotFound);
}

// A symbolic link and a hard link lead from two guessable temporary names to "victim". Opening
// either name for writing would truncate it, so finding "x" unchanged shows that the writer used
// neither.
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

// With current day 20000 the bound is 19998, so "day-19998" and "day-+19997" go. The day of 2^64 -
// 1 guards the comparison: testing day + 2 <= current_day would wrap it to 1 and delete the file.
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
  // Folders and plain files alternate so that failures fall among deletions in whatever order the
  // folder is listed. The folders are empty, so std::filesystem::remove would delete them too; the
  // test holds pruning to files.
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
  // On day 1 an unsigned current_day - 2 would wrap to a huge bound and take day 0 with it; on day
  // 2 the bound is 0 and the file goes.
  netstats::prune_day_files(dir_, 1);
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"day-0.counts"}));
  netstats::prune_day_files(dir_, 2);
  EXPECT_TRUE(left_in_dir().empty());
}

// A random source that gives 0x01..., 0x02..., ... and can be made to fail.
struct FixedRandom {
  int draws = 0;
  bool fail = false;
  // The returned function keeps a pointer to this object, so the FixedRandom must outlive every
  // DayToken built on it; the tests declare it first. A failed call does not count as a draw.
  RandomSource source() {
    return [this](std::span<uint8_t> out) {
      if (fail) return false;
      ++draws;
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(draws));
      return true;
    };
  }
};

constexpr uint64_t kDay = 86'400;
// A day number counted from the Unix epoch; kToday * kDay is that day's midnight UTC.
constexpr uint64_t kToday = 20'500;
const wire::SocketAddr kSeed = wire::SocketAddr::v4({203, 0, 113, 5}, 29333);
const wire::SocketAddr kOtherSeed = wire::SocketAddr::v4({203, 0, 113, 6}, 29333);

class DayTokens : public DayFiles {
 protected:
  // The whole token file; a file that cannot be opened reads as empty.
  Bytes file() const {
    std::ifstream in(dir_ / "stats-day.dat", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  }
  void write_file(ByteView b) {
    std::ofstream out(dir_ / "stats-day.dat", std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

// The inner scope ends the first DayToken, so the second can know the token only from the file.
// Both share one random source, whose draw count tells a token that was read back from one newly
// made.
TEST_F(DayTokens, OneTokenADayKeptAcrossARestart) {
  FixedRandom rnd;
  const uint64_t noon = kToday * kDay + 43'200;
  {
    DayToken t("1.2.3", rnd.source());
    t.set_path(dir_ / "stats-day.dat");
    auto first = t.token(noon);
    ASSERT_TRUE(first);
    netstats::Key ones;
    ones.fill(1);
    EXPECT_EQ(first->first, ones);
    EXPECT_EQ(first->second, "1.2.3");
    EXPECT_EQ(t.token(noon + 100)->first, first->first);
  }
  ASSERT_EQ(rnd.draws, 1);
  Bytes want;
  codec::write_u64(want, kToday);
  // Extends the 8-byte day to 24 bytes with ones, the 16 token bytes of the first draw.
  want.resize(24, 1);
  EXPECT_EQ(file(), want);
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"stats-day.dat"}));

  // The same day after a restart: the token of the file, no draw.
  DayToken again("1.2.3", rnd.source());
  again.set_path(dir_ / "stats-day.dat");
  netstats::Key ones;
  ones.fill(1);
  EXPECT_EQ(again.token(noon + 3600)->first, ones);
  EXPECT_EQ(rnd.draws, 1);
  // The next day: a new token, written down.
  netstats::Key twos;
  twos.fill(2);
  EXPECT_EQ(again.token((kToday + 1) * kDay)->first, twos);
  // The day is stored low byte first: 20501 is 0x5015, so the first byte becomes 0x15.
  EXPECT_EQ(file()[0], static_cast<uint8_t>(kToday + 1));
}

// The odd sizes carry today's day and the stale day has the right size, so each case fails for one
// reason alone. The 0xee filler would show up as the token if such a file were accepted.
TEST_F(DayTokens, FilesOfAnotherSizeOrDayAreReplaced) {
  struct Case {
    const char* what;
    std::size_t size;
    uint64_t day;
  } cases[] = {{"23 bytes", 23, kToday}, {"25 bytes", 25, kToday}, {"yesterday", 24, kToday - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes old;
    codec::write_u64(old, c.day);
    old.resize(c.size, 0xee);
    write_file(old);
    FixedRandom rnd;
    DayToken t("1.2.3", rnd.source());
    t.set_path(dir_ / "stats-day.dat");
    netstats::Key ones;
    ones.fill(1);
    EXPECT_EQ(t.token(kToday * kDay)->first, ones);
    EXPECT_EQ(file().size(), 24u);
    EXPECT_EQ(file()[8], 1);
  }
}

TEST_F(DayTokens, FailingRandomSourceGivesNoToken) {
  FixedRandom rnd;
  rnd.fail = true;
  DayToken t("1.2.3", rnd.source());
  t.set_path(dir_ / "stats-day.dat");
  EXPECT_FALSE(t.token(kToday * kDay));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stats-day.dat"));
  // A failed draw is not remembered as the day's answer: the next call on the same day tries
  // again.
  rnd.fail = false;
  EXPECT_TRUE(t.token(kToday * kDay));
}

// One seed served is enough to end dial_needed for the day, while should_send is kept per seed.
TEST_F(DayTokens, EachSeedOnceADay) {
  DayToken t("1.2.3");
  const uint64_t now = kToday * kDay + 10;
  EXPECT_TRUE(t.dial_needed(now));
  EXPECT_TRUE(t.should_send(kSeed, now));
  t.mark_sent(kSeed, now);
  EXPECT_FALSE(t.should_send(kSeed, now + 1000));
  EXPECT_FALSE(t.dial_needed(now + 1000));
  EXPECT_TRUE(t.should_send(kOtherSeed, now + 1000));
  t.mark_sent(kOtherSeed, now + 1000);
  EXPECT_FALSE(t.should_send(kOtherSeed, now + 2000));
  // After midnight UTC every seed is due again, and a seed must be dialled.
  const uint64_t tomorrow = (kToday + 1) * kDay;
  EXPECT_TRUE(t.should_send(kSeed, tomorrow));
  EXPECT_TRUE(t.should_send(kOtherSeed, tomorrow));
  EXPECT_TRUE(t.dial_needed(tomorrow));
  // Marking one seed on the new day must drop yesterday's whole set, or kSeed would still look
  // served.
  t.mark_sent(kOtherSeed, tomorrow);
  EXPECT_TRUE(t.should_send(kSeed, tomorrow));
  EXPECT_FALSE(t.should_send(kOtherSeed, tomorrow));
}

TEST_F(DayTokens, CountingOffSendsNothingAndKeepsNoFile) {
  FixedRandom rnd;
  DayToken t("1.2.3", rnd.source());
  t.set_path(dir_ / "stats-day.dat");
  ASSERT_TRUE(t.token(kToday * kDay));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "stats-day.dat"));
  t.set_enabled(false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stats-day.dat"));
  EXPECT_FALSE(t.token(kToday * kDay));
  EXPECT_FALSE(t.should_send(kSeed, kToday * kDay));
  EXPECT_FALSE(t.dial_needed(kToday * kDay));
  // Back on the same day: a different token.
  t.set_enabled(true);
  netstats::Key twos;
  twos.fill(2);
  EXPECT_EQ(t.token(kToday * kDay)->first, twos);

  // A path given while counting is off deletes the file there.
  write_file(Bytes(24, 0));
  DayToken off("1.2.3", rnd.source());
  // Order matters: counting goes off while no path is known, so the deletion falls to set_path.
  off.set_enabled(false);
  off.set_path(dir_ / "stats-day.dat");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stats-day.dat"));
}

TEST(DaySamples, ACountedTokenOncePerConnectionADay) {
  std::optional<uint64_t> last;
  EXPECT_TRUE(netstats::first_today(last, kToday * kDay));
  // 86'399 is the last second of the same day, so the gate goes by day number and not by elapsed
  // time.
  EXPECT_FALSE(netstats::first_today(last, kToday * kDay + 86'399));
  EXPECT_TRUE(netstats::first_today(last, (kToday + 1) * kDay));
  std::optional<uint64_t> other;
  EXPECT_TRUE(netstats::first_today(other, kToday * kDay + 5));
}

// ip_of drops the port, so the 0 has no effect.
const netstats::Ip kPeerIp = netstats::ip_of(wire::SocketAddr::v4({198, 51, 100, 7}, 0));
const netstats::Ip kLocalIp = netstats::ip_of(wire::SocketAddr::v4({127, 0, 0, 1}, 0));

// Follows one recorder over a day and into the next. The lookup answers "de" for one address,
// which must be normalised to "DE", and the local address is excluded.
TEST_F(DayFiles, RecorderRollsDaysOverAndKeepsTwoFiles) {
  NetStatsRecorder rec(
      dir_,
      [](const netstats::Ip& ip) { return ip == kPeerIp ? std::optional<std::string>("de") : std::nullopt; },
      std::set<netstats::Ip>{kLocalIp}, kToday * kDay);
  touch("day-" + std::to_string(kToday - 1) + ".counts");
  const uint64_t t0 = kToday * kDay + 100;
  rec.observe(kPeerIp, key_of(1), as_bytes("1.2.3"), t0);
  // An excluded address is still counted overall and by version, here "other", but under no
  // country; its reachability report below is dropped altogether.
  rec.observe(kLocalIp, key_of(2), as_bytes("nonsense"), t0 + 10);
  rec.observe_reachable(kPeerIp, key_of(1), t0 + 20);
  rec.observe_reachable(kLocalIp, key_of(2), t0 + 20);
  // A reachability report does not start a new day; only observe does, further down.
  rec.observe_reachable(kPeerIp, key_of(9), (kToday + 1) * kDay);  // another day: dropped

  NetStats want = NetStats::new_(kToday);
  want.observe_located(key_of(1), "DE", "1.2.3");
  want.observe(key_of(2), "other");
  want.observe_other(key_of(1));
  EXPECT_EQ(rec.snapshot().encode(), want.encode());
  // The first observation was written at once; the next ones wait 600 s.
  NetStats first = NetStats::new_(kToday);
  first.observe_located(key_of(1), "DE", "1.2.3");
  auto read = [&](uint64_t day) {
    std::ifstream in(netstats::day_file(dir_, day), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(kToday), first.encode());
  // Exactly 600 seconds after the first write is already due, and the file catches up with
  // everything held back since then.
  rec.observe(kPeerIp, key_of(3), as_bytes("1.2.3"), t0 + 600);
  want.observe_located(key_of(3), "DE", "1.2.3");
  EXPECT_EQ(read(kToday), want.encode());

  // The next day's first token: the old day's last sketches, and the day
  // before it goes.
  rec.observe(kPeerIp, key_of(4), as_bytes("1.2.3"), (kToday + 1) * kDay + 5);
  rec.observe(kPeerIp, key_of(5), as_bytes("1.2.3"), (kToday + 1) * kDay + 6);
  NetStats last = NetStats::new_(kToday);
  last.observe_located(key_of(1), "DE", "1.2.3");
  last.observe(key_of(2), "other");
  last.observe_other(key_of(1));
  last.observe_located(key_of(3), "DE", "1.2.3");
  // Tokens 4 and 5 belong to the next day, so the old day's file must hold keys 1 to 3 alone.
  EXPECT_EQ(read(kToday), last.encode());
  EXPECT_EQ(left_in_dir(), (std::set<std::string>{"day-" + std::to_string(kToday) + ".counts",
                                                  "day-" + std::to_string(kToday + 1) + ".counts"}));
  EXPECT_EQ(rec.snapshot().day, kToday + 1);
}

}  // namespace
}  // namespace tallwick::node
