#include "components/node/peers/address_book_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "components/node/peers/address_book_testing.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
using addrbook::PeerRecord;
using addrbook::PeerRecordV1;
using chain::testing::TempDir;
namespace codec = common::codec;

constexpr uint16_t kPort = 29333;
constexpr uint64_t kNow = 1'800'000'000;

void write_file(const std::filesystem::path& p, ByteView bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A random source that counts its draws and gives 0x11, 0x22, ... keys.
struct CountingRandom {
  int draws = 0;
  bool fail = false;
  RandomSource source() {
    return [this](std::span<uint8_t> out) {
      if (fail) return false;
      ++draws;
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(0x11 * draws));
      return true;
    };
  }
};

AddrBook loaded(const std::filesystem::path& p, uint16_t port, CountingRandom& rnd) {
  auto book = addrbook::load(p, port, kNow, rnd.source());
  EXPECT_TRUE(book);
  return std::move(*book);
}

// The on-disk layout, byte by byte: an IPv4 address in mapped form, the
// port big-endian, the time, the source group with its u32 length, the
// tried byte, the attempts and the last success.
TEST(AddrBookFiles, RecordLayout) {
  const PeerRecord rec{{v4(1, 2, 3, 4, 0x7295), 0x0102030405060708}, {4, 9, 9}, true, 7, 0x1112131415161718};
  Bytes out;
  codec::write(out, rec);
  EXPECT_EQ(hex::encode(out),
            "00000000000000000000ffff01020304"
            "7295"
            "0807060504030201"
            "03000000"
            "040909"
            "01"
            "07"
            "1817161514131211");
  EXPECT_EQ(codec::encoded_size(rec), out.size());
  codec::Reader r(out);
  auto read = codec::read<PeerRecord>(r);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, rec);

  // A tried byte other than 0 reads as tried; a source group of 18 bytes is refused.
  out[26 + 4 + 3] = 9;
  codec::Reader r2(out);
  EXPECT_TRUE(codec::read<PeerRecord>(r2)->tried);
  Bytes long_group = out;
  long_group[26] = 18;
  long_group.insert(long_group.begin() + 26 + 4, 15, 4);
  codec::Reader r3(long_group);
  EXPECT_EQ(codec::read<PeerRecord>(r3).error(), codec::CodecError::too_long(18, 17));

  EXPECT_EQ(hex::encode(addrbook::encode_anchors({v4(1, 2, 3, 4, 1)})),
            "01000000"
            "00000000000000000000ffff01020304"
            "0001"
            "0000000000000000");
}

TEST(AddrBookFiles, SaveAndLoadKeepEveryEntry) {
  TempDir dir;
  const auto path = dir / "peers.dat";
  AddrBook book(key_of(5), kPort, false);
  book.add({{v4(8, 1, 0, 1, kPort), kNow - 100}, {v4(8, 2, 0, 1, kPort), kNow - 200}}, v4(9, 9, 9, 9, kPort),
           kNow);
  book.mark_good(v4(8, 3, 0, 1, kPort), kNow - 50);
  book.add({{v6({0x2a, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, kPort), kNow}}, v4(9, 9, 9, 9, kPort),
           kNow);
  book.attempt(v4(8, 1, 0, 1, kPort), kNow - 10);
  ASSERT_EQ(book.size(), 4u);
  ASSERT_TRUE(addrbook::save(book, path));
  const Bytes file = read_file(path);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TAB2");

  CountingRandom rnd;
  AddrBook back = loaded(path, kPort, rnd);
  EXPECT_EQ(back.key(), key_of(5));
  ASSERT_EQ(back.size(), book.size());
  for (const auto& [a, e] : book.entries()) {
    AddrEntry want = e;
    want.last_try = 0;  // not kept on disk
    EXPECT_EQ(*back.find(a), want);
  }
  EXPECT_TRUE(back.slots() == book.slots());
  EXPECT_EQ(addrbook::encode_book(back), file);
  // IPv4 before IPv6 in the file.
  EXPECT_EQ(file[36 + 4 + 10], 0xff);
}

// testdata/peers-v2.dat: a book of 289 entries (IPv4, mapped and plain
// IPv6; 39 tried, some with attempts) saved by the book as it was before
// its storage moved into flat arrays. It loads whole and saves back to the
// very same bytes.
TEST(AddrBookFiles, AnEarlierBooksFileLoadsAndSavesByteForByte) {
  const Bytes file = read_file(std::string(TW_TESTDATA) + "/peers-v2.dat");
  ASSERT_EQ(file.size(), 12'469u);
  TempDir dir;
  const auto path = dir / "peers.dat";
  write_file(path, file);
  CountingRandom rnd;
  AddrBook book = loaded(path, kPort, rnd);
  EXPECT_EQ(book.key(), key_of(0x5c));
  EXPECT_EQ(book.size(), 289u);
  std::size_t tried = 0, with_attempts = 0;
  for (const auto& [a, e] : book.entries()) {
    tried += e.tried;
    with_attempts += e.attempts != 0;
  }
  EXPECT_EQ(tried, 39u);
  EXPECT_EQ(with_attempts, 2u);
  EXPECT_EQ(book.find(v4(2, 1, 1, 7, kPort))->attempts, 3);
  EXPECT_TRUE(book.find(v6({0x2a, 0x01, 4, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, kPort))->tried);
  EXPECT_EQ(addrbook::encode_book(book), file);
  ASSERT_TRUE(addrbook::save(book, path));
  EXPECT_EQ(read_file(path), file);
}

TEST(AddrBookFiles, DamagedOrOddFilesGiveAnEmptyBook) {
  struct Case {
    const char* what;
    Bytes file;
  };
  Bytes tab2_header = {'T', 'A', 'B', '2'};
  tab2_header.resize(36, 0xab);
  Bytes count_too_big = tab2_header;
  codec::write_u32(count_too_big, 20'481);
  Bytes truncated = tab2_header;
  codec::write_u32(truncated, 1);
  truncated.resize(truncated.size() + 20);
  const Case cases[] = {
      {"exactly 36 bytes of TAB2: no count", tab2_header},
      {"20,481 records", count_too_big},
      {"a record cut short", truncated},
      {"format 1, cut short", {1, 0, 0, 0, 1, 2}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "peers.dat", c.file);
    CountingRandom rnd;
    AddrBook book = loaded(dir / "peers.dat", kPort, rnd);
    EXPECT_EQ(book.size(), 0u);
    EXPECT_EQ(rnd.draws, 1);
    EXPECT_EQ(book.key(), key_of(0x11));  // never the file's 0xab... key
  }
  // 35 bytes that start with TAB2 are taken as format 1, whose count "TAB2" is too big.
  Bytes short_tab2(tab2_header.begin(), tab2_header.begin() + 35);
  EXPECT_EQ(addrbook::decode_book(short_tab2).error(), codec::CodecError::too_long(0x32424154, 20'480));

  TempDir dir;
  CountingRandom rnd;
  EXPECT_EQ(loaded(dir / "missing.dat", kPort, rnd).size(), 0u);
  Bytes big(2'097'153, 0);
  write_file(dir / "big.dat", big);
  EXPECT_EQ(loaded(dir / "big.dat", kPort, rnd).size(), 0u);
}

// A book that must start afresh needs a key from the random source: without
// one the load fails rather than key a book with zeros. A saved book keeps
// its own key and needs none.
TEST(AddrBookFiles, FailingRandomSourceFailsAFreshBook) {
  TempDir dir;
  CountingRandom rnd;
  rnd.fail = true;
  for (const char* name : {"missing.dat", "damaged.dat"}) {
    write_file(dir / "damaged.dat", Bytes{1, 2});
    auto r = addrbook::load(dir / name, kPort, kNow, rnd.source());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "the random source failed");
  }
  EXPECT_FALSE(addrbook::empty_book(0, rnd.source()));
  AddrBook book(key_of(5), kPort, false);
  book.mark_good(v4(8, 3, 0, 1, kPort), kNow);
  ASSERT_TRUE(addrbook::save(book, dir / "peers.dat"));
  auto saved = addrbook::load(dir / "peers.dat", kPort, kNow, rnd.source());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
}

Bytes file_of(std::optional<Hash32> key, const std::vector<PeerRecord>& records) {
  Bytes out;
  if (key) {
    codec::write_raw(out, as_bytes("TAB2"));
    codec::write_array(out, *key);
  }
  codec::write_u32(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) {
    if (key) {
      codec::write(out, r);
    } else {
      codec::write(out, PeerRecordV1{r.addr, r.source_group, r.tried, r.attempts});
    }
  }
  return out;
}

TEST(AddrBookFiles, RestoringRecords) {
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = v4(8, 2, 0, 1, kPort), c = v4(8, 3, 0, 1, kPort);
  const Bytes g = {4, 9, 9};
  const std::vector<PeerRecord> records = {
      {{a, kNow - 10}, g, false, 1, 0},
      {{a, kNow - 20}, g, true, 2, kNow - 20},           // a second record of a: the first wins
      {{b, kNow + 999}, g, true, 0, kNow + 999},         // times in the future become now
      {{c, kNow - 2'592'001}, g, false, 0, 0},           // too old
      {{v4(8, 4, 0, 1, 0), kNow}, g, false, 0, 0},       // port 0
      {{v4(8, 5, 0, 1, 1234), kNow}, g, false, 0, 0},    // another port
      {{v4(10, 0, 0, 1, kPort), kNow}, g, false, 0, 0},  // not routable
  };
  TempDir dir;
  write_file(dir / "peers.dat", file_of(key_of(3), records));
  CountingRandom rnd;
  AddrBook book = loaded(dir / "peers.dat", kPort, rnd);
  EXPECT_EQ(book.key(), key_of(3));
  ASSERT_EQ(book.size(), 2u);
  // Tried records come first, so the tried record of a is the one restored.
  EXPECT_TRUE(book.find(a)->tried);
  EXPECT_EQ(book.find(a)->attempts, 2);
  EXPECT_EQ(book.find(b)->time, kNow);
  EXPECT_EQ(book.find(b)->last_success, kNow);
  EXPECT_EQ(book.find(b)->last_try, 0u);

  // On regtest (port 0) other ports and local addresses come back too.
  AddrBook regtest = loaded(dir / "peers.dat", 0, rnd);
  EXPECT_EQ(regtest.size(), 4u);
  EXPECT_TRUE(regtest.allow_local());
}

TEST(AddrBookFiles, FormatOneRestoresUnderAFreshKey) {
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = v4(8, 2, 0, 1, kPort);
  const std::vector<PeerRecord> records = {{{a, kNow - 10}, {4, 9, 9}, true, 1, 0},
                                           {{b, kNow - 20}, {4, 9, 9}, false, 2, 0}};
  TempDir dir;
  write_file(dir / "peers.dat", file_of(std::nullopt, records));
  CountingRandom rnd;
  AddrBook book = loaded(dir / "peers.dat", kPort, rnd);
  EXPECT_EQ(book.key(), key_of(0x11));
  ASSERT_EQ(book.size(), 2u);
  EXPECT_TRUE(book.find(a)->tried);
  EXPECT_EQ(book.find(a)->last_success, kNow - 10);  // a tried record's time
  EXPECT_EQ(book.find(b)->last_success, 0u);
  EXPECT_EQ(book.find(b)->attempts, 2);
  // The slots follow the new key, not the one the file was written under.
  const AddrBook old(key_of(3), kPort, false);
  EXPECT_EQ(book.find(a)->slot, book.tried_slot(a));
  EXPECT_NE(book.tried_slot(a), old.tried_slot(a));
  // Saved again, it is format 2.
  ASSERT_TRUE(addrbook::save(book, dir / "peers.dat"));
  EXPECT_EQ(addrbook::decode_book(read_file(dir / "peers.dat"))->key, key_of(0x11));
}

TEST(AddrBookFiles, TriedRecordWhoseSlotIsTakenGoesToTheNewTable) {
  const AddrBook probe(key_of(3), kPort, false);
  const SocketAddr first = v4(8, 8, 1, 1, kPort);
  const auto second = tried_twin(probe, first);
  ASSERT_TRUE(second);
  TempDir dir;
  write_file(dir / "peers.dat", file_of(key_of(3), {{{first, kNow}, {4, 9, 9}, true, 0, kNow},
                                                    {{*second, kNow}, {4, 9, 9}, true, 0, kNow}}));
  CountingRandom rnd;
  AddrBook book = loaded(dir / "peers.dat", kPort, rnd);
  ASSERT_EQ(book.size(), 2u);
  EXPECT_TRUE(book.find(first)->tried);
  EXPECT_FALSE(book.find(*second)->tried);
  EXPECT_EQ(book.slots().at(book.find(*second)->slot), *second);
}

TEST(AddrBookFiles, AnchorsServeOneStart) {
  struct Case {
    const char* what;
    Bytes file;
    std::vector<SocketAddr> anchors;
    bool emptied;
  };
  const SocketAddr a = v4(8, 1, 0, 1, kPort), b = mapped(8, 2, 0, 1, kPort);
  const SocketAddr six = v6({0x2a, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, kPort);
  Bytes three = addrbook::encode_anchors({a, a, a});
  Bytes too_big = addrbook::encode_anchors({a});
  too_big.resize(4097);
  Bytes at_limit = addrbook::encode_anchors({a, six});
  at_limit.resize(4096);
  const Case cases[] = {
      {"two", addrbook::encode_anchors({a, six}), {a, six}, true},
      {"a mapped address comes back as IPv4", addrbook::encode_anchors({b}), {v4(8, 2, 0, 1, kPort)}, true},
      {"three: none, still emptied", three, {}, true},
      {"4,096 bytes with trailing bytes", at_limit, {a, six}, true},
      {"4,097 bytes: none, untouched", too_big, {}, false},
      {"cut short", {2, 0, 0, 0, 1}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "anchors.dat", c.file);
    EXPECT_EQ(addrbook::load_anchors(dir / "anchors.dat"), c.anchors);
    EXPECT_EQ(read_file(dir / "anchors.dat"), c.emptied ? Bytes(4, 0) : c.file);
    EXPECT_TRUE(addrbook::load_anchors(dir / "anchors.dat").empty());
  }
  TempDir dir;
  EXPECT_TRUE(addrbook::load_anchors(dir / "anchors.dat").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "anchors.dat"));
  ASSERT_TRUE(addrbook::save_anchors(dir / "anchors.dat", {six, a}));
  EXPECT_EQ(addrbook::load_anchors(dir / "anchors.dat"), (std::vector<SocketAddr>{six, a}));
  // A save into a folder that is not there fails and says so.
  EXPECT_FALSE(addrbook::save_anchors(dir / "gone" / "anchors.dat", {a}));
}

}  // namespace
}  // namespace tallwick::node
