/*
 * Runs a header store against real files in temporary folders: opening and reopening, setting
 * aside a file that cannot be used, the texts for damaged rows, the active chain and the side
 * records. Most tests open a store through the helper below, feed it headers mined by the shared
 * test code, then compare what the getters return or count table rows. States that the store's own
 * methods would not produce are written by raw SQL through db(). add_headers leaves the active
 * chain where it was, so a test that needs a longer one calls set_active afterwards.
 */
#include "components/light/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "components/common/codec.h"
#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

using testing::chain;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;
using testing::test_now;

// The table name is pasted into the text because SQL cannot bind a name as a parameter. COUNT(*)
// yields one row even for an empty table, so step() must report a row.
int64_t count(HeaderStore& s, const char* table) {
  sql::Stmt st = *s.db().prepare(std::string("SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(*st.step());
  return st.integer(0);
}

// EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and fit only void
// functions. The streamed message is evaluated only on failure, so error() is not called on a good
// result.
HeaderStore open(const TempDir& d, const consensus::Params& p = regtest()) {
  auto s = HeaderStore::open(d.db(), p);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

TEST(HeaderStoreFile, NewStoreHoldsExactlyTheGenesisContent) {
  TempDir d;
  HeaderStore s = open(d);
  const BlockId g = id_of(testing::genesis_entry());
  Bytes format;
  // The format is stored as an encoded blob, so the row is compared with encoded bytes and not
  // with a number.
  common::codec::write_u32(format, kStoreFormat);
  sql::Stmt f = *s.db().prepare("SELECT value FROM meta WHERE key = 'format'");
  ASSERT_TRUE(*f.step());
  EXPECT_EQ(f.blob(0), format);
  EXPECT_EQ(*s.best(), g);
  EXPECT_EQ(*s.active_tip(), std::make_pair(uint64_t{0}, g));
  auto row = *s.header_row(g);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->height, 0u);
  EXPECT_TRUE(row->seed.has_value());
  // The genesis does not count as the last block of any algorithm. Empty slots still take their
  // full width on disk, which the 132 zero bytes below pin.
  for (const auto& slot : row->last_of_algo) EXPECT_FALSE(slot);
  sql::Stmt b = *s.db().prepare("SELECT last_of_algo FROM headers");
  ASSERT_TRUE(*b.step());
  EXPECT_EQ(b.blob(0), Bytes(132, 0));
  EXPECT_EQ(count(s, "meta"), 3);
  // Opening writes the genesis into these four tables at once, which is why period(g) below
  // answers before any header was added.
  for (const char* one : {"headers", "active", "tips", "periods"}) EXPECT_EQ(count(s, one), 1) << one;
  for (const char* none : {"seed_states", "downloaded", "contained", "uncertain", "node_keys", "tails",
                           "vote_checks", "invalid", "derivations"})
    EXPECT_EQ(count(s, none), 0) << none;
  auto period = *s.period(g);
  ASSERT_TRUE(period);
  EXPECT_TRUE(period->ffg.has_value());
}

TEST(HeaderStoreFile, ReopeningChangesNothingAndDropsOldTables) {
  TempDir d;
  {
    // The inner scope closes this store first, so the second open reads what reached the file.
    HeaderStore s = open(d);
    const auto all = chain(3);
    ASSERT_TRUE(s.add_headers(std::vector(all.begin() + 1, all.end()), test_now()));
    ASSERT_TRUE(s.db().exec("CREATE TABLE confirmed (x); CREATE TABLE attendance (y);"));
  }
  HeaderStore s = open(d);
  // Three mined headers and the genesis.
  EXPECT_EQ(count(s, "headers"), 4);
  // The chain is mined a second time here. The ids agree only because mining from the same parent
  // with the same salt finds the same nonces.
  EXPECT_EQ(*s.best(), id_of(chain(3).back()));
  // The schema table is asked, since a statement that names a dropped table would not even
  // prepare.
  sql::Stmt st =
      *s.db().prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('confirmed', 'attendance')");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.integer(0), 0);
}

// What a store written by another network or release opens as.
TEST(HeaderStoreFile, NetworkIsCheckedBeforeFormat) {
  struct Case {
    const char* name;
    bool other_genesis;
    // No value means the format row is deleted, not that it keeps the current format.
    std::optional<uint32_t> format;
    LightError::Kind want;
  };
  // The first case is wrong in both ways and must report the network; that case alone fixes the
  // order of the two checks, as the others pass in either order.
  const Case cases[] = {
      {"other network, wrong format", true, 13, LightError::Kind::WrongNetwork},
      {"other network", true, kStoreFormat, LightError::Kind::WrongNetwork},
      {"format absent", false, std::nullopt, LightError::Kind::Outdated},
      {"format 14", false, 14, LightError::Kind::Outdated},
  };
  for (const Case& c : cases) {
    TempDir d;
    {
      HeaderStore s = open(d);
      if (c.other_genesis) {
        ASSERT_TRUE(s.db().run("UPDATE meta SET value = ?1 WHERE key = 'genesis'", {Hash32{7}}));
      }
      if (c.format) {
        Bytes f;
        common::codec::write_u32(f, *c.format);
        ASSERT_TRUE(s.db().run("UPDATE meta SET value = ?1 WHERE key = 'format'", {f}));
      } else {
        ASSERT_TRUE(s.db().run("DELETE FROM meta WHERE key = 'format'"));
      }
    }
    // Plain open only reports the mismatch. Moving the file away and starting afresh is left to
    // open_or_set_aside.
    auto r = HeaderStore::open(d.db(), regtest());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
  EXPECT_EQ(LightError::wrong_network().text(), "the header store belongs to a different network");
  EXPECT_EQ(LightError::outdated().text(), "the header store is from an older version");
}

TEST(HeaderStoreFile, AnUnreadableStoreIsSetAsideNeverDeleted) {
  TempDir d;
  // The folder is made by hand because the junk has to be in place before a store is first opened
  // there.
  std::filesystem::create_directories(d.path() / "light");
  const auto path = d.path() / "light" / "headers.db";
  // A SQLite database begins with a fixed header text, so a file of one repeated byte is refused
  // as not being a database.
  const std::string junk(8192, '\x5a');
  // The temporary stream is closed at the end of this statement, so all the junk is on disk before
  // the store is opened.
  std::ofstream(path, std::ios::binary) << junk;
  std::ostringstream log;
  auto s = open_or_set_aside(d.path(), regtest(), 1234, log);
  ASSERT_TRUE(s) << s.error().text();
  const auto aside = d.path() / "light" / "headers.db.unreadable-1234";
  std::ifstream in(aside, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, junk);
  // rfind with position 0 can match only at the start, so this is a prefix check. SQLite's own
  // wording comes between this part and the next one and is deliberately not pinned.
  EXPECT_EQ(log.str().rfind("light mode's header store could not be opened (header store error: ", 0), 0u);
  EXPECT_NE(log.str().find("); moved it to " + aside.string()), std::string::npos);
  EXPECT_EQ(*s->best(), id_of(testing::genesis_entry()));
}

// The calls pass 5 and then 6. The file name ending in 6 shows that the second call moved the
// store, and that the first found nothing to move.
TEST(HeaderStoreFile, AnOutdatedStoreIsSetAsideAndReplaced) {
  TempDir d;
  std::ostringstream log;
  {
    auto s = open_or_set_aside(d.path(), regtest(), 5, log);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->db().run("DELETE FROM meta WHERE key = 'format'"));
  }
  auto again = open_or_set_aside(d.path(), regtest(), 6, log);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(log.str().find("(the header store is from an older version)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(d.path() / "light" / "headers.db.unreadable-6"));
}

// Equal-width big-endian bytes compare in the same order as the numbers, so stored work can be
// compared as bytes. The added 1 in the larger value makes the round trip cover the lowest byte as
// well as a high one.
TEST(HeaderStoreFile, WorkBytesSortAsNumbers) {
  const uint512_t small = uint512_t(1) << 300;
  const uint512_t big = (uint512_t(1) << 500) + 1;
  auto a = work_to_bytes(small), b = work_to_bytes(big);
  EXPECT_LT(a, b);
  EXPECT_EQ(work_from_bytes(b), big);
}

// The stored width is fixed: small values are padded with zeros in front.
TEST(HeaderStoreFile, WorkBytesAreFixedWidthBigEndian) {
  struct Case {
    uint512_t work;
    std::size_t first_nonzero;  // index of the first non-zero byte, kWorkBytes when none
    uint8_t first, last;
  };
  // For 1 << 300, bit 300 lies 37 whole bytes and 4 bits up from the end, so the first non-zero
  // byte is at kWorkBytes - 38 and holds 1 << 4 = 0x10.
  const std::vector<Case> cases{
      {0, kWorkBytes, 0, 0},
      {0x0102, kWorkBytes - 2, 0x01, 0x02},
      {uint512_t(1) << 300, kWorkBytes - 38, 0x10, 0x00},
      {std::numeric_limits<uint512_t>::max(), 0, 0xff, 0xff},
  };
  for (const Case& c : cases) {
    const auto b = work_to_bytes(c.work);
    // For zero work find_if returns end(), which gives kWorkBytes; the guard below then keeps
    // b[nz] inside the array.
    const auto nz = static_cast<std::size_t>(
        std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; }) - b.begin());
    EXPECT_EQ(nz, c.first_nonzero) << c.work;
    if (nz < kWorkBytes) {
      EXPECT_EQ(b[nz], c.first) << c.work;
    }
    EXPECT_EQ(b[kWorkBytes - 1], c.last) << c.work;
    EXPECT_EQ(work_from_bytes(b), c.work);
  }
}

// Damaged values read as a damaged store with the detail the user sees.
TEST(HeaderStoreFile, DamagedValuesAreReportedWithTheirDetail) {
  TempDir d;
  HeaderStore s = open(d);
  const BlockId g = id_of(testing::genesis_entry());
  const Hash32 x{9};
  // Only the count is written, with no votes after it. The length is checked against the maximum
  // before any vote is read, so the error names the length and not a short input.
  Bytes six_votes;
  common::codec::write_u32(six_votes, 6);
  // A period state without a finality state ends in its flag byte.
  Bytes bad_flag;
  PeriodState no_ffg = PeriodState::genesis();
  no_ffg.ffg.reset();
  no_ffg.encode(bad_flag);
  bad_flag.back() = 2;
  ASSERT_TRUE(s.db().run("INSERT INTO tails (hash, height, tail) VALUES (?1, 1, ?2)", {x, six_votes}));
  ASSERT_TRUE(s.db().run("INSERT INTO periods (hash, height, state) VALUES (?1, 10, ?2)", {x, bad_flag}));
  // Four bytes where a 64-bit value is expected, and below a key of 31 bytes where 32 are needed.
  ASSERT_TRUE(s.db().run("INSERT INTO meta (key, value) VALUES ('work_only_from', ?1)", {Bytes(4, 1)}));
  ASSERT_TRUE(s.db().run("INSERT INTO node_keys (address, key) VALUES ('n:1', ?1)", {Bytes(31, 1)}));
  ASSERT_TRUE(s.db().run("INSERT INTO vote_checks (child, height, outcome) VALUES (?1, 1, 4)", {x}));

  auto tail = s.tail(x);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().text(), "header store is damaged: length 6 exceeds maximum 5");
  auto period = s.period(x);
  ASSERT_FALSE(period);
  EXPECT_EQ(period.error().text(), "header store is damaged: invalid value: finality state flag");
  EXPECT_EQ(s.meta_u64("work_only_from").error().text(), "header store is damaged: bad work_only_from");
  EXPECT_EQ(s.node_key("n:1").error().text(), "header store is damaged: damaged node key");
  EXPECT_EQ(s.vote_check(x).error().text(), "header store is damaged: unknown vote check");

  // From here the genesis row is damaged one column at a time. Each update also repairs the column
  // before it, because a row with two bad columns could report the other one.
  ASSERT_TRUE(s.db().run("UPDATE headers SET work = ?1 WHERE hash = ?2", {Bytes(63, 0), g}));
  EXPECT_EQ(s.header_row(g).error().text(), "header store is damaged: stored work has the wrong length");
  ASSERT_TRUE(s.db().run("UPDATE headers SET work = ?1, last_of_algo = ?2 WHERE hash = ?3",
                         {Bytes(64, 0), Bytes(131, 0), g}));
  EXPECT_EQ(s.header_row(g).error().text(),
            "header store is damaged: stored back-pointers have the wrong length");
  Bytes flag2(132, 0);
  // The 132 bytes divide into four slots of 33, so byte 33 opens the second slot. A flag of 2
  // there shows that slots after the first are checked too.
  flag2[33] = 2;
  ASSERT_TRUE(s.db().run("UPDATE headers SET last_of_algo = ?1 WHERE hash = ?2", {flag2, g}));
  EXPECT_EQ(s.header_row(g).error().text(), "header store is damaged: a stored back-pointer flag");
  // A row without a seed is damage only to draw_seed, which has to return one; header_row holds
  // the seed as an optional.
  ASSERT_TRUE(
      s.db().run("UPDATE headers SET last_of_algo = ?1, seed = NULL WHERE hash = ?2", {Bytes(132, 0), g}));
  EXPECT_EQ(s.draw_seed(g).error().text(), "header store is damaged: a stored header has no draw seed");
}

TEST(HeaderStoreChain, LocatorStepsBackExponentiallyFromTheTip) {
  TempDir d;
  HeaderStore s = open(d);
  // With the genesis as tip, the first and the closing entry are the same header, and it is listed
  // once.
  EXPECT_EQ(*s.locator(), std::vector<BlockId>{id_of(testing::genesis_entry())});
  const auto all = chain(1000);
  auto out = s.add_headers(std::vector(all.begin() + 1, all.end()), test_now());
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(s.set_active(id_of(all.back())));
  std::vector<BlockId> want;
  // Ten heights in a row, 1000 to 991, then steps of 2, 4, 8 and so on up to 256, which reaches
  // 481. The next step of 512 would pass below zero, so the genesis closes the list.
  for (int h : {1000, 999, 998, 997, 996, 995, 994, 993, 992, 991, 989, 985, 977, 961, 929, 865, 737, 481, 0})
    want.push_back(id_of(all[h]));
  EXPECT_EQ(*s.locator(), want);
}

TEST(HeaderStoreChain, SetActiveRewritesWhollyOrNotAtAll) {
  TempDir d;
  HeaderStore s = open(d);
  const auto all = chain(20);
  ASSERT_TRUE(s.add_headers(std::vector(all.begin() + 1, all.end()), test_now()));
  // The pair says whether active headers were dropped and at which height the old and new chains
  // part. From the genesis to 20 that is 0, the same tip again gives 20, and going back to 12
  // drops eight headers and gives 12.
  EXPECT_EQ(*s.set_active(id_of(all[20])), std::make_pair(false, uint64_t{0}));
  EXPECT_EQ(*s.set_active(id_of(all[20])), std::make_pair(false, uint64_t{20}));
  EXPECT_EQ(*s.set_active(id_of(all[12])), std::make_pair(true, uint64_t{12}));
  EXPECT_EQ(s.active_tip()->first, 12u);

  // A tip whose chain breaks below it leaves the active chain as it was.
  auto orphan = mine(all[20], 20, 1).front();
  orphan.header.prev_id = Hash32{0xee};
  Bytes enc;
  orphan.header.encode(enc);
  const Hash32 proof_hash = orphan.proof.hash();
  // The id covers the header, so it is computed only after prev_id was changed.
  const BlockId oid = consensus::block::block_id_with_proof_hash(orphan.header, proof_hash);
  // Inserted by SQL to get past add_headers. The row is well formed apart from its parent, so the
  // walk down from it is what fails.
  ASSERT_TRUE(
      s.db().run("INSERT INTO headers (hash, height, header, work, last_of_algo, proof_hash, seed)"
                 " VALUES (?1, 21, ?2, ?3, ?4, ?5, ?6)",
                 {oid, enc, Bytes(64, 0), Bytes(132, 0), proof_hash, proof_hash}));
  auto r = s.set_active(oid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "header store is damaged: a header's parent is missing");
  // Still 12: the error left no part of the new chain behind.
  EXPECT_EQ(s.active_tip()->first, 12u);
}

TEST(HeaderStoreChain, ARunOfActiveHeadersStopsAtTheTipAndNamesAMissingHeader) {
  TempDir d;
  HeaderStore s = open(d);
  const auto all = chain(20);
  ASSERT_TRUE(s.add_headers(std::vector(all.begin() + 1, all.end()), test_now()));
  ASSERT_TRUE(s.set_active(id_of(all[12])));
  struct Case {
    uint64_t from, count;
    std::size_t first, size;
  };
  // The tip is at 12, so 500 headers from 10 are cut to three, and a start at 13 gives an empty
  // run, not an error. In the last case 5 plus the largest count would wrap round to 4, yet the
  // eight headers from 5 to 12 must come back.
  for (const Case& c : {Case{0, 5, 0, 5}, Case{10, 500, 10, 3}, Case{12, 1, 12, 1}, Case{13, 5, 0, 0},
                        Case{4, 0, 0, 0}, Case{5, std::numeric_limits<uint64_t>::max(), 5, 8}}) {
    auto run = s.active_headers(c.from, c.count);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_EQ(run->size(), c.size) << c.from << "+" << c.count;
    for (std::size_t i = 0; i < run->size(); ++i) {
      EXPECT_EQ((*run)[i].first, id_of(all[c.first + i]));
      EXPECT_EQ((*run)[i].second, all[c.first + i].header);
    }
  }
  // Only the header row goes; the active chain still names it at height 3. The run must then fail
  // as a whole and not return the headers before the gap.
  ASSERT_TRUE(s.db().run("DELETE FROM headers WHERE hash = ?1", {id_of(all[3])}));
  auto r = s.active_headers(0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "header store is damaged: an active header is missing");
}

TEST(HeaderStoreRecords, PruneKeepsRejectionsAndThePreviousPeriod) {
  // The heights below are multiples of 144, the period length that the mainnet parameters give.
  const auto& main = consensus::Params::for_network(consensus::Network::Mainnet);
  TempDir d;
  HeaderStore s = open(d, main);
  const PeriodState st = PeriodState::genesis();
  for (uint64_t h : {144, 288}) ASSERT_TRUE(s.put_period(Hash32{static_cast<uint8_t>(h / 144)}, h, st));
  // Both checks sit at height 50, so only the outcome decides which one survives. Outcome 2 is the
  // rejection.
  ASSERT_TRUE(s.put_vote_check(Hash32{1}, 50, 2));
  ASSERT_TRUE(s.put_vote_check(Hash32{2}, 50, 1));
  ASSERT_TRUE(s.prune(100));
  EXPECT_EQ(count(s, "periods"), 3);  // s = 0: nothing goes
  ASSERT_TRUE(s.prune(300));          // s = 288, p = 144
  // The genesis state at height 0 is gone, while those at 144 and 288 stay.
  EXPECT_EQ(count(s, "periods"), 2);
  EXPECT_TRUE(*s.vote_check(Hash32{1}));
  EXPECT_FALSE(*s.vote_check(Hash32{2}));
}

TEST(HeaderStoreRecords, ConfirmationFollowsTheActiveChain) {
  TempDir d;
  HeaderStore s = open(d);
  const auto all = chain(6);
  ASSERT_TRUE(s.add_headers(std::vector(all.begin() + 1, all.end()), test_now()));
  // The branch leaves after height 3 and covers heights 4 to 7, against a main chain that ends at
  // 6. The salt and the 61-second step give its headers other ids.
  auto side = mine(all[3], 3, 4, 61, 1);  // heavier: one block longer
  ASSERT_TRUE(s.add_headers(side, test_now()));
  // set_active follows the caller and not the work, so the lighter chain can be made active here.
  ASSERT_TRUE(s.set_active(id_of(all[6])));
  const Hash32 tx{0x42};
  ASSERT_TRUE(s.put_downloaded(id_of(side[1]), std::vector<Hash32>{tx}));
  EXPECT_TRUE(*s.is_downloaded(id_of(side[1])));
  // The block is recorded, but its height 5 belongs to the other branch. Switching the active
  // chain below is enough to confirm the transaction, with no new download record.
  EXPECT_FALSE(*s.tx_confirmed(tx));
  ASSERT_TRUE(s.set_active(id_of(side.back())));
  EXPECT_TRUE(*s.tx_confirmed(tx));
  // A rejection by the child's votes makes it wait again.
  ASSERT_TRUE(s.put_vote_check(id_of(side[2]), 6, 2));
  // The check is keyed by side[2], the child at height 6, but it withdraws the transaction held by
  // its parent side[1].
  EXPECT_FALSE(*s.tx_confirmed(tx));
}

TEST(HeaderStoreRecords, DerivationsOfAnotherReleaseReadAsAbsent) {
  TempDir d;
  HeaderStore s = open(d);
  ASSERT_TRUE(s.put_derivation(Hash32{1}, 10, 3, "root differs"));
  EXPECT_EQ(*s.derivation(Hash32{1}), std::make_optional(std::pair<uint8_t, std::string>(3, "root differs")));
  // The row stays in the table with another version, and the getter answers with no value instead
  // of an error.
  ASSERT_TRUE(s.db().run("UPDATE derivations SET version = '0.2.3'"));
  EXPECT_FALSE(*s.derivation(Hash32{1}));
}

TEST(HeaderStoreRecords, NodeKeysAndMetaValues) {
  TempDir d;
  HeaderStore s = open(d);
  ASSERT_TRUE(s.put_node_key("a:1", Hash32{1}));
  ASSERT_TRUE(s.put_node_key("b:2", Hash32{2}));
  ASSERT_TRUE(s.retain_node_keys(std::vector<std::string>{"b:2"}));
  EXPECT_FALSE(*s.node_key("a:1"));
  EXPECT_EQ(*s.node_key("b:2"), std::optional<Hash32>(Hash32{2}));
  // An empty list keeps nothing; it does not mean that no filter was given.
  ASSERT_TRUE(s.retain_node_keys({}));
  EXPECT_EQ(count(s, "node_keys"), 0);

  // The first call stores 50, the second is ignored because 70 is higher, and the third lowers the
  // value to 30.
  ASSERT_TRUE(s.lower_work_only_from(50));
  ASSERT_TRUE(s.lower_work_only_from(70));
  ASSERT_TRUE(s.lower_work_only_from(30));
  EXPECT_EQ(*s.meta_u64("work_only_from"), std::optional<uint64_t>(30));
}

}  // namespace
}  // namespace tallwick::light
