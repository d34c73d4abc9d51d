/*
 * These tests pin down a book of peer addresses that keeps each entry in one slot of a "new" or a
 * "tried" table, the slot being chosen by a keyed hash. Addresses enter through add, move to tried
 * through mark_good, and wait as a noted collision when the tried slot is held, until
 * resolve_collisions settles it. Key, time and random draw are all passed in by the tests, so
 * outcomes repeat exactly. Several tests write entry fields through find to reach a state
 * directly, then check entries and slots against each other.
 */
#include "components/node/peers/address_book.h"

#include <gtest/gtest.h>

#include <map>

#include "components/common/hash.h"
#include "components/node/peers/address_book_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;

// The testnet book accepts this port alone; the regtest book, built with port 0, accepts other
// non-zero ports too.
constexpr uint16_t kPort = 29333;
// Seconds. It is far larger than any age subtracted from it below, so the unsigned subtractions
// cannot wrap round.
constexpr uint64_t kNow = 1'800'000'000;

AddrBook testnet_book() { return AddrBook(key_of(7), kPort, false); }
// Needed wherever a test uses 127/8 addresses or ports other than kPort, which the testnet book
// refuses.
AddrBook regtest_book() { return AddrBook(key_of(7), 0, true); }

// Counts over both tables, so an address in tried weighs as much as one in new. The port of the
// sample address does not matter, as groups leave it out.
std::size_t in_group_count(const AddrBook& book, const SocketAddr& like) {
  const Bytes g = addrbook::net_group(like);
  std::size_t n = 0;
  for (const auto& [a, e] : book.entries()) n += addrbook::net_group(a) == g;
  return n;
}

// A group is a family byte and a prefix: 4 with two octets for IPv4, 6 with four octets for IPv6.
// An IPv4-mapped address shares the group of its plain form, so it cannot be used to get a second
// quota, yet its address bytes keep the 16-byte form and hash differently. The port comes last,
// low byte first: 0x1234 gives 0x34, 0x12.
TEST(AddrBook, GroupsAndAddressBytes) {
  struct Case {
    SocketAddr a;
    Bytes group;
    Bytes address;
  } cases[] = {
      {v4(1, 2, 3, 4, 0x1234), {4, 1, 2}, {1, 2, 3, 4, 0x34, 0x12}},
      {mapped(1, 2, 3, 4, 1), {4, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 1, 0}},
      {v6({0x20, 0x01, 0x04, 0x70, 0xaa}, 2),
       {6, 0x20, 0x01, 0x04, 0x70},
       {0x20, 0x01, 0x04, 0x70, 0xaa, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addrbook::net_group(c.a), c.group);
    EXPECT_EQ(addrbook::address_bytes(c.a), c.address);
  }
}

// The cases sit on both sides of range edges: 172.15 and 172.32 enclose 172.16/12, 100.63 and
// 100.128 enclose 100.64/10, and fe80::/10 still covers febf but not fec0. Port 0 makes even a
// public address unroutable, and mapped addresses are judged by the IPv4 address inside.
TEST(AddrBook, RoutableRanges) {
  struct Case {
    SocketAddr a;
    bool routable;
  } cases[] = {
      {v4(8, 8, 8, 8, 1), true},
      {v4(8, 8, 8, 8, 0), false},
      {v4(0, 1, 2, 3, 1), false},
      {v4(10, 0, 0, 1, 1), false},
      {v4(127, 0, 0, 1, 1), false},
      {v4(172, 15, 0, 1, 1), true},
      {v4(172, 16, 0, 1, 1), false},
      {v4(172, 31, 255, 1, 1), false},
      {v4(172, 32, 0, 1, 1), true},
      {v4(192, 168, 1, 1, 1), false},
      {v4(169, 254, 1, 1, 1), false},
      {v4(100, 63, 0, 1, 1), true},
      {v4(100, 64, 0, 1, 1), false},
      {v4(100, 127, 0, 1, 1), false},
      {v4(100, 128, 0, 1, 1), true},
      {v4(192, 0, 2, 1, 1), false},
      {v4(192, 0, 3, 1, 1), true},
      {v4(198, 51, 100, 1, 1), false},
      {v4(203, 0, 113, 1, 1), false},
      {v4(224, 0, 0, 1, 1), false},
      {v4(239, 1, 1, 1, 1), false},
      {v4(240, 0, 0, 0, 1), false},
      {v4(255, 255, 255, 255, 1), false},
      {v4(223, 1, 1, 1, 1), true},
      {mapped(8, 8, 8, 8, 1), true},
      {mapped(10, 1, 1, 1, 1), false},
      {v6({}, 1), false},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), false},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1), true},
      {v6({0x20, 0x01, 0x0d, 0xb8}, 1), false},
      {v6({0x20, 0x01, 0x0d, 0xb9}, 1), true},
      {v6({0xfc}, 1), false},
      {v6({0xfd, 0x12}, 1), false},
      {v6({0xfe, 0x80}, 1), false},
      {v6({0xfe, 0xbf}, 1), false},
      {v6({0xfe, 0xc0}, 1), true},
      {v6({0xff, 0x02}, 1), false},
      {v6({0x2a, 0x00}, 1), true},
      {v6({0x2a, 0x00}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(addrbook::address_bytes(c.a)));
    EXPECT_EQ(addrbook::is_routable(c.a), c.routable);
  }
}

// The placement hash as the book's files and every other node's book of the
// same key compute it: SHA-256 over the tag, the key and length-prefixed items.
// The slots against SHA-256 over the whole layout, for addresses and source
// groups of every length the book meets (the hashes span one or two blocks).
TEST(AddrBook, PlacementHashLayout) {
  const AddrBook book = testnet_book();
  // Rebuilds the hash independently of the book. The tag goes in without a length, while each item
  // is preceded by its length, so that moving bytes from one item to the next changes the result.
  auto h = [&](std::initializer_list<Bytes> items) {
    common::hash::Sha256 sha;
    sha.update(std::string_view("TLWK/addrbook/v1"));
    sha.update(key_of(7));
    for (const Bytes& item : items) {
      // The length is four bytes, low byte first. Only the lowest is filled, so items must stay
      // under 256 bytes; the longest here is an 18-byte address.
      const uint8_t len[4] = {static_cast<uint8_t>(item.size()), 0, 0, 0};
      sha.update(ByteView(len, 4));
      sha.update(item);
    }
    const Hash32 d = sha.finish();
    uint64_t v = 0;
    // Reads the first eight digest bytes as a little-endian number: going down from 7 leaves d[0]
    // as the lowest byte.
    for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
    return v;
  };
  auto label = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  auto le = [](uint64_t v) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
  };
  struct Case {
    SocketAddr a;
    Bytes source;
  } cases[] = {
      {v4(8, 8, 4, 4, kPort), {4, 9, 9}},
      {mapped(8, 8, 4, 4, 1), {6, 0x2a, 1, 2, 3}},
      {v6({0x2a, 0x01, 0x04, 0x70, 0xaa, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 0xffff), Bytes(17, 0xee)},
      {v4(255, 255, 255, 255, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string());
    const Bytes ab = addrbook::address_bytes(c.a), group = addrbook::net_group(c.a);
    // The first hash depends on the address group and the source group alone, so all addresses of
    // one group from one source land in a single bucket. As h1 is below 32, one source group
    // reaches at most 32 of the 256 new buckets, however many groups it offers.
    const uint64_t h1 = h({label("new1"), group, c.source}) % 32;
    const uint64_t bucket = h({label("new2"), c.source, le(h1)}) % 256;
    // The table number is hashed too, 0 here and 1 for tried, so that an address gets unrelated
    // positions in the two tables.
    const uint64_t pos = h({label("pos"), {0}, le(bucket), ab}) % 64;
    EXPECT_EQ(book.new_slot(c.a, c.source),
              (Slot{0, static_cast<uint16_t>(bucket), static_cast<uint8_t>(pos)}));

    // In tried the roles turn: the address picks one of 8 values and the group then picks the
    // bucket, so one group reaches at most 8 of the 64 tried buckets. The source has no part in
    // it, which is why tried_slot takes the address alone.
    const uint64_t t1 = h({label("tried1"), ab}) % 8;
    const uint64_t tb = h({label("tried2"), group, le(t1)}) % 64;
    const uint64_t tp = h({label("pos"), {1}, le(tb), ab}) % 64;
    EXPECT_EQ(book.tried_slot(c.a), (Slot{1, static_cast<uint16_t>(tb), static_cast<uint8_t>(tp)}));
  }
  // Table in the top byte, position below it, bucket in the low 16 bits: 1, 0x03 and 0x0102 give
  // 0x01030102.
  EXPECT_EQ((Slot{1, 0x0102, 0x03}.packed()), 0x01030102u);
}

TEST(AddrBook, AddTakesOnlyFreshAddressesOfItsPort) {
  struct Case {
    const char* what;
    bool regtest;
    SocketAddr a;
    uint64_t time;
    bool advertised;
    // The time the entry should carry, or nothing if the address must be refused.
    std::optional<uint64_t> stored_time;
  } cases[] = {
      {"public, network port", false, v4(8, 8, 8, 8, kPort), kNow - 10, false, kNow - 10},
      {"port 0", false, v4(8, 8, 8, 8, 0), kNow, false, std::nullopt},
      {"port 0 on regtest", true, v4(8, 8, 8, 8, 0), kNow, false, std::nullopt},
      {"another port", false, v4(8, 8, 8, 8, 8333), kNow, false, std::nullopt},
      {"another port on regtest", true, v4(8, 8, 8, 8, 8333), kNow, false, kNow},
      {"local", false, v4(127, 0, 0, 1, kPort), kNow, false, std::nullopt},
      {"local on regtest", true, v4(127, 0, 0, 1, kPort), kNow, false, kNow},
      {"a time in the future is capped at now", false, v4(8, 8, 8, 8, kPort), kNow + 500, false, kNow},
      {"exactly 30 days old", false, v4(8, 8, 8, 8, kPort), kNow - 2'592'000, false, kNow - 2'592'000},
      {"older than 30 days", false, v4(8, 8, 8, 8, kPort), kNow - 2'592'001, false, std::nullopt},
      {"advertised in the future", false, v4(8, 8, 8, 8, kPort), kNow + 500, true, kNow - 7200},
      {"advertised now", false, v4(8, 8, 8, 8, kPort), kNow, true, kNow - 7200},
      {"advertised, two hours short of the horizon", false, v4(8, 8, 8, 8, kPort), kNow - 2'584'800, true,
       kNow - 2'592'000},
      {"advertised, ages past the horizon", false, v4(8, 8, 8, 8, kPort), kNow - 2'584'801, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddrBook book = c.regtest ? regtest_book() : testnet_book();
    const SocketAddr source = v4(9, 9, 9, 9, kPort);
    // An advertised time is first capped at now and then lowered by 7200 s, and the 30-day limit
    // applies to the result. An offer of kNow + 500 becomes kNow and then kNow - 7200; one of kNow
    // - 2,584,800 lands exactly on the limit of 2,592,000 s and stays, while one second more is
    // refused.
    auto added = c.advertised ? book.add_advertised({{c.a, c.time}}, source, kNow)
                              : book.add({{c.a, c.time}}, source, kNow);
    const AddrEntry* e = book.find(c.a);
    ASSERT_EQ(e != nullptr, c.stored_time.has_value());
    if (!e) continue;
    EXPECT_EQ(e->time, *c.stored_time);
    // The returned list carries the stored time, not the offered one, so a caller passing it on
    // spreads the capped or lowered value.
    EXPECT_EQ(added, (std::vector<TimedAddr>{{c.a, *c.stored_time}}));
    EXPECT_EQ(e->source_group, (Bytes{4, 9, 9}));
    EXPECT_FALSE(e->tried);
    EXPECT_EQ(book.slots().at(e->slot), c.a);
  }
}

TEST(AddrBook, KnownAddressOnlyGetsNewerTime) {
  AddrBook book = testnet_book();
  const SocketAddr a = v4(8, 8, 8, 8, kPort), source = v4(9, 9, 9, 9, kPort);
  ASSERT_EQ(book.add({{a, kNow - 100}}, source, kNow).size(), 1u);
  // The returned list holds newly entered addresses only, so a known one gives an empty list even
  // when its time is updated. An older time changes nothing, and the second source does not
  // replace the first: the group stays that of 9.9, as the last check shows.
  EXPECT_TRUE(book.add({{a, kNow - 500}}, v4(7, 7, 7, 7, kPort), kNow).empty());
  EXPECT_EQ(book.find(a)->time, kNow - 100);
  EXPECT_TRUE(book.add({{a, kNow - 50}}, source, kNow).empty());
  EXPECT_EQ(book.find(a)->time, kNow - 50);
  EXPECT_EQ(book.find(a)->source_group, (Bytes{4, 9, 9}));
}

// Addresses of 127.9/16, each from a source of its own /16 (127.A.B.1), so
// that they spread over new buckets: the 33rd one the group would hold is
// refused, whatever the source; a confirmed connection still gets in.
TEST(AddrBook, OneGroupHoldsAtMost32Addresses) {
  AddrBook book = regtest_book();
  std::size_t accepted = 0;
  uint32_t i = 0;
  // An offer can also fail because its slot is held by a protected entry, so the loop has room for
  // up to 200 tries to reach 32. The source octet 10 + i ends at 209 at most and so fits a byte.
  for (; accepted < 32 && i < 200; ++i)
    accepted += book.add({{in_group(127, 9, i, 39333), kNow}},
                         v4(127, static_cast<uint8_t>(10 + i), 0, 1, 39333), kNow)
                    .size();
  ASSERT_EQ(accepted, 32u);
  // Going on from i keeps these addresses new to the book; a known one would give an empty list
  // anyway and prove nothing.
  for (uint32_t j = i; j < i + 100; ++j)
    EXPECT_TRUE(book.add({{in_group(127, 9, j, 39333), kNow}}, v4(127, 50, j % 250, 1, 39333), kNow).empty());
  EXPECT_EQ(in_group_count(book, v4(127, 9, 0, 0, 1)), 32u);
  // Other groups are not held back.
  EXPECT_EQ(book.add({{v4(127, 8, 0, 1, 39333), kNow}}, v4(127, 51, 0, 1, 39333), kNow).size(), 1u);

  const SocketAddr good = in_group(127, 9, 5000, 39333);
  // The address was never added. mark_good creates the entry itself and is not bound by the group
  // limit, hence 33 afterwards.
  book.mark_good(good, kNow);
  ASSERT_NE(book.find(good), nullptr);
  EXPECT_EQ(in_group_count(book, good), 33u);
}

// One source /16 (127.5/16) offers addresses of many groups: the book takes
// 512 of them into its new table and refuses the 513th from any address of
// that /16, while another source still gets the same address in.
TEST(AddrBook, OneSourceGroupPlacesAtMost512Addresses) {
  AddrBook book = regtest_book();
  std::size_t accepted = 0;
  // Sixteen addresses per group stay below the limit of 32 per group, so that only the source
  // limit can stop the count. The 80 groups offer 1280 addresses, leaving room for those refused
  // over a held slot. The source address changes within 127.5/16 to show that the limit counts
  // groups, not single addresses.
  for (uint8_t g = 0; g < 80 && accepted < 512; ++g) {
    std::vector<TimedAddr> batch;
    for (uint32_t i = 0; i < 16; ++i) batch.emplace_back(in_group(127, g, i, 39333), kNow);
    accepted += book.add(batch, v4(127, 5, g, 1 + g % 3, 39333), kNow).size();
  }
  ASSERT_EQ(accepted, 512u);
  const SocketAddr next = v4(127, 200, 0, 1, 39333);
  EXPECT_TRUE(book.add({{next, kNow}}, v4(127, 5, 99, 7, 39333), kNow).empty());
  EXPECT_EQ(book.find(next), nullptr);
  EXPECT_EQ(book.add({{next, kNow}}, v4(127, 6, 0, 1, 39333), kNow).size(), 1u);

  // Losing one of the 512 frees one place for that source again.
  book.remove(book.entries().begin()->first);
  // The entry removed was the lowest address, which comes from the 127.0 to 127.79 batches and not
  // from the other source. Of these 39 offers the first that finds a usable slot brings the source
  // back to 512, and the rest are refused.
  std::size_t again = 0;
  for (uint8_t i = 1; i < 40; ++i)
    again += book.add({{v4(127, 201, 0, i, 39333), kNow}}, v4(127, 5, 0, 1, 39333), kNow).size();
  EXPECT_EQ(again, 1u);
}

// An entry that never connected keeps its slot with up to 2 failed attempts, one that connected
// once with up to 9; past 30 days it loses the slot in any case. Losing protection does not remove
// the entry by itself: it gives way when another address wants the same slot.
TEST(AddrBook, NewSlotProtectsAnEntryForTwoFailedAttempts) {
  struct Case {
    int attempts;
    bool succeeded_once;
    uint64_t age;
    bool protected_;
  } cases[] = {
      {0, false, 0, true},  {2, false, 0, true},         {3, false, 0, false},         {9, true, 0, true},
      {10, true, 0, false}, {0, false, 2'592'000, true}, {0, false, 2'592'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " attempts, age " << c.age);
    AddrBook book = testnet_book();
    const SocketAddr source = v4(9, 9, 9, 9, kPort);
    const Bytes sg = addrbook::net_group(source);
    const SocketAddr a = v4(8, 8, 1, 1, kPort);
    ASSERT_EQ(book.add({{a, kNow}}, source, kNow).size(), 1u);
    AddrEntry* e = book.find(a);
    // The state is written directly, because calling attempt often enough would remove the entry
    // before its slot is contested.
    e->time = kNow - c.age;
    e->attempts = static_cast<uint8_t>(c.attempts);
    if (c.succeeded_once) e->last_success = kNow - 100'000;
    // The twin is an address that falls into the same new slot as a for this source group, so
    // adding it forces the choice between the two.
    const auto twin = new_twin(book, a, sg);
    ASSERT_TRUE(twin);
    const auto added = book.add({{*twin, kNow}}, source, kNow);
    EXPECT_EQ(book.find(a) != nullptr, c.protected_);
    EXPECT_EQ(added.size(), c.protected_ ? 0u : 1u);
    EXPECT_EQ(book.slots().at(book.new_slot(a, sg)), c.protected_ ? a : *twin);
  }
}

TEST(AddrBook, AttemptsRemoveAFailingAddress) {
  AddrBook book = testnet_book();
  const SocketAddr fresh = v4(8, 8, 1, 1, kPort), reached = v4(8, 9, 1, 1, kPort);
  book.add({{fresh, kNow}}, v4(9, 9, 9, 9, kPort), kNow);
  book.mark_good(reached, kNow);
  ASSERT_TRUE(book.find(reached)->tried);
  // Three attempts without a success are survived and the fourth call removes the entry. After a
  // success the limit is ten, so the eleventh call removes it, even from tried.
  for (int i = 1; i <= 3; ++i) {
    book.attempt(fresh, kNow + i);
    ASSERT_NE(book.find(fresh), nullptr) << i;
    EXPECT_EQ(book.find(fresh)->attempts, i);
    EXPECT_EQ(book.find(fresh)->last_try, kNow + i);
  }
  book.attempt(fresh, kNow + 4);
  EXPECT_EQ(book.find(fresh), nullptr);

  for (int i = 1; i <= 10; ++i) book.attempt(reached, kNow + i);
  ASSERT_NE(book.find(reached), nullptr);
  book.attempt(reached, kNow + 11);
  EXPECT_EQ(book.find(reached), nullptr);
  EXPECT_TRUE(book.slots().empty());
  book.attempt(reached, kNow + 12);  // no entry: nothing
}

TEST(AddrBook, MarkGoodMovesToTriedOrNotesACollision) {
  AddrBook book = testnet_book();
  const SocketAddr holder = v4(8, 8, 1, 1, kPort);
  book.mark_good(holder, kNow - 100);
  const AddrEntry* h = book.find(holder);
  ASSERT_TRUE(h && h->tried);
  EXPECT_EQ(h->slot, book.tried_slot(holder));
  EXPECT_EQ(h->last_success, kNow - 100);
  // No source ever told of this address, so it counts as its own source.
  EXPECT_EQ(h->source_group, addrbook::net_group(holder));

  // Seventeen addresses whose tried slot the holder has, each first heard
  // of from a source of its own: sixteen are noted, the seventeenth is not.
  std::vector<SocketAddr> waiting;
  uint32_t from = 0;
  while (waiting.size() < 17) {
    auto twin = tried_twin(book, holder, from);
    ASSERT_TRUE(twin);
    // The twin's last two octets hold the search counter; taking them back and adding one makes
    // the next search start after this twin instead of finding it again.
    from = static_cast<uint32_t>(twin->octets[2]) << 8 | twin->octets[3];
    ++from;
    // A twin can be refused when its new slot is held. It is then skipped, so that waiting lists
    // just the addresses that the book really has in its new table.
    if (book.add({{*twin, kNow}}, v4(9, static_cast<uint8_t>(10 + waiting.size()), 9, 1, kPort), kNow)
            .empty())
      continue;
    waiting.push_back(*twin);
  }
  for (const auto& a : waiting) book.mark_good(a, kNow);
  EXPECT_EQ(book.collisions().size(), 16u);
  for (std::size_t i = 0; i < 17; ++i) {
    const AddrEntry* e = book.find(waiting[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->tried);
    // The success is recorded even for the seventeenth, which found no room among the noted
    // collisions; it simply stays in new.
    EXPECT_EQ(e->last_success, kNow);
    EXPECT_EQ(book.collisions().contains(waiting[i]), i < 16) << i;
  }
  // Marked again later, the first noting time stays.
  book.mark_good(waiting[0], kNow + 50);
  EXPECT_EQ(book.collisions().at(waiting[0]), kNow);
  EXPECT_EQ(book.slots().at(book.tried_slot(holder)), holder);
}

// A holder that connected recently keeps its slot and the note is dropped. Otherwise the waiting
// address takes over once the holder has been tried after the noting and 60 s have passed since
// that try, or once the note is 2400 s old. In the fourth case the try was 30 s ago, so it waits;
// in the fifth it was 60 s ago and came after the noting 100 s ago, so the holder goes.
TEST(AddrBook, ResolvingCollisions) {
  struct Case {
    const char* what;
    uint64_t holder_success_ago;  // at the resolution
    std::optional<uint64_t> holder_tried_ago;
    uint64_t noted_ago;
    bool evicted;
    bool still_waiting;
  } cases[] = {
      {"holder connected 3 hours ago: dropped", 3 * 3600, std::nullopt, 2400, false, false},
      {"holder silent for 5 hours, not tried since, 40 minutes old: evicts", 5 * 3600, std::nullopt, 2400,
       true, false},
      {"holder silent, not tried since, 39 minutes old: waits", 5 * 3600, std::nullopt, 2399, false, true},
      {"holder tried 30 s after the noting, a minute not over: waits", 5 * 3600, 30, 60, false, true},
      {"holder tried since and failed for a minute: evicts", 5 * 3600, 60, 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddrBook book = testnet_book();
    const SocketAddr holder = v4(8, 8, 1, 1, kPort);
    book.mark_good(holder, kNow - c.holder_success_ago);
    const auto a = tried_twin(book, holder);
    ASSERT_TRUE(a);
    ASSERT_EQ(book.add({{*a, kNow}}, v4(9, 9, 9, 9, kPort), kNow).size(), 1u);
    book.mark_good(*a, kNow - c.noted_ago);
    ASSERT_TRUE(book.collisions().contains(*a));
    // Only last_try is moved while last_success stays old, which is how a try without a success
    // looks to the book.
    if (c.holder_tried_ago) book.find(holder)->last_try = kNow - *c.holder_tried_ago;

    book.resolve_collisions(kNow);
    EXPECT_EQ(book.collisions().contains(*a), c.still_waiting);
    EXPECT_EQ(book.find(*a)->tried, c.evicted);
    const AddrEntry* h = book.find(holder);
    ASSERT_NE(h, nullptr);  // an evicted holder goes back to the new table
    EXPECT_EQ(h->tried, !c.evicted);
    EXPECT_EQ(book.slots().at(book.tried_slot(holder)), c.evicted ? *a : holder);
    if (c.evicted) {
      EXPECT_EQ(book.slots().at(h->slot), holder);
    }
  }
}

TEST(AddrBook, CollisionOfAnAddressThatLeftIsForgotten) {
  AddrBook book = testnet_book();
  const SocketAddr holder = v4(8, 8, 1, 1, kPort);
  book.mark_good(holder, kNow - 10 * 3600);
  const auto a = tried_twin(book, holder);
  ASSERT_TRUE(a);
  book.add({{*a, kNow}}, v4(9, 9, 9, 9, kPort), kNow);
  book.mark_good(*a, kNow);
  ASSERT_EQ(book.collisions().size(), 1u);
  // The holder leaves: the waiting address takes the freed slot.
  book.remove(holder);
  // The note is zero seconds old here: a free slot is taken at once, without the 40-minute wait.
  book.resolve_collisions(kNow);
  EXPECT_TRUE(book.find(*a)->tried);
  EXPECT_TRUE(book.collisions().empty());
}

TEST(AddrBook, SelectPrefersNewOnOddAndTriedOnEven) {
  AddrBook book = testnet_book();
  const SocketAddr n1 = v4(8, 1, 0, 1, kPort), n2 = v4(8, 2, 0, 1, kPort);
  const SocketAddr t1 = v4(8, 3, 0, 1, kPort), t2 = v4(8, 4, 0, 1, kPort);
  book.add({{n1, kNow}, {n2, kNow}}, v4(9, 9, 9, 9, kPort), kNow);
  book.mark_good(t1, kNow);
  book.mark_good(t2, kNow);
  struct Case {
    uint64_t r;
    SocketAddr want;
  } cases[] = {{1, n1}, {3, n2}, {5, n1}, {0, t1}, {2, t2}, {4, t1}};
  // The lowest bit of r picks the table and r / 2, modulo the number of candidates, picks the
  // entry in address order. For r = 3 that is new and 1 % 2 = 1, so n2; for r = 4 it is tried and
  // 2 % 2 = 0, so t1.
  for (const auto& c : cases) EXPECT_EQ(book.select({}, {}, kNow, c.r, false), c.want) << c.r;

  // Skipped addresses, groups and waiting times.
  EXPECT_EQ(book.select({n1}, {}, kNow, 1, false), n2);
  EXPECT_EQ(book.select({}, {addrbook::net_group(n1)}, kNow, 1, false), n2);
  // With both tried groups excluded an even r falls back to the new table.
  EXPECT_EQ(book.select({}, {addrbook::net_group(t1), addrbook::net_group(t2)}, kNow, 0, false), n1);
  book.find(n1)->attempts = 2;
  // The wait is attempts x 600 s, here 1200 s: at 1199 s the entry is still passed over, at 1200 s
  // it is a candidate again.
  book.find(n1)->last_try = kNow - 1199;
  EXPECT_EQ(book.select({}, {}, kNow, 1, false), n2);
  book.find(n1)->last_try = kNow - 1200;
  EXPECT_EQ(book.select({}, {}, kNow, 1, false), n1);
  // No new candidate left: an odd r takes the tried list.
  EXPECT_EQ(book.select({n1, n2}, {}, kNow, 1, false), t1);
}

// Select counts its way to the drawn entry through the kept address
// orders; a plain scan must find the same one for every draw, with skipped
// addresses, skipped groups, recent failures and IPv6 on or off.
TEST(AddrBook, SelectGivesTheDrawnCandidateOfAPlainScan) {
  AddrBook book = regtest_book();
  for (int i = 0; i < 150; ++i) {
    const auto b = static_cast<uint8_t>(i);
    const SocketAddr a = i % 3 == 0   ? v4(static_cast<uint8_t>(10 + i % 7), 1, b, 1, 1)
                         : i % 3 == 1 ? mapped(static_cast<uint8_t>(20 + i % 5), 2, b, 1, 1)
                                      : v6({0x2a, 0x01, 0, static_cast<uint8_t>(i % 4), b}, 1);
    book.add({{a, kNow}}, v4(99, static_cast<uint8_t>(i % 9), 1, 1, 1), kNow);
    if (i % 4 == 0) book.mark_good(a, kNow);
    if (i % 11 == 0) book.attempt(a, kNow);
  }
  // Entries with one attempt at kNow are only 100 s into their 600 s wait, so the scan has recent
  // failures to leave out.
  const uint64_t now = kNow + 100;
  struct Case {
    const char* name;
    std::size_t skip_every;  // 0: none
    bool groups;
    bool ipv6_ok;
  } cases[] = {
      {"nothing skipped", 0, false, true},
      {"nothing skipped, IPv4 only", 0, false, false},
      {"every 5th skipped", 5, false, true},
      {"every 2nd skipped, IPv4 only", 2, false, false},
      {"groups skipped", 0, true, true},
      {"all filters", 3, true, false},
      {"all but the last skipped", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketAddr> listed;
    for (const auto& [a, e] : book.entries()) listed.push_back(a);
    // The bound k + 1 < size keeps the last listed address out of the skip set, so even with
    // skip_every 1 one address is not skipped.
    AddrSet skip;
    if (c.skip_every)
      for (std::size_t k = 0; k + 1 < listed.size(); k += c.skip_every) skip.insert(listed[k]);
    std::set<Bytes> groups;
    if (c.groups)
      groups = {addrbook::net_group(v4(10, 1, 0, 0, 1)), addrbook::net_group(v6({0x2a, 0x01, 0, 1}, 1))};
    // Index 0 is new and 1 is tried. Both are filled in the order of entries, which the drawn
    // index relies on.
    std::vector<SocketAddr> from[2];
    for (const auto& [a, e] : book.entries()) {
      // An entry never tried has zero attempts, so the right side is 0 and the unsigned comparison
      // is false: it does not wait.
      const bool waiting = now - e.last_try < uint64_t{e.attempts} * 600;
      if (!skip.contains(a) && !groups.contains(addrbook::net_group(a)) &&
          (c.ipv6_ok || addrbook::is_ipv4_like(a)) && !waiting)
        from[e.tried].push_back(a);
    }
    // r / 2 runs from 0 to 199 for even and odd r alike, more than the 150 addresses offered, so
    // each candidate of a list is drawn and the index also wraps.
    for (uint64_t r = 0; r < 400; ++r) {
      const bool tried = !from[1].empty() && !((r & 1) && !from[0].empty());
      const auto want = from[tried].empty()
                            ? std::nullopt
                            : std::optional<SocketAddr>(from[tried][(r / 2) % from[tried].size()]);
      EXPECT_EQ(book.select(skip, groups, now, r, c.ipv6_ok), want) << r;
    }
  }
}

TEST(AddrBook, SelectTakesPlainIpv6OnlyWhenReachable) {
  AddrBook book = regtest_book();
  // A mapped address counts as IPv4 and stays selectable with IPv6 off; only the plain IPv6 one
  // needs the flag.
  const SocketAddr six = v6({0x2a, 0x01}, 1), four = mapped(8, 8, 8, 8, 1);
  book.add({{six, kNow}, {four, kNow}}, v4(9, 9, 9, 9, 1), kNow);
  EXPECT_EQ(book.select({four}, {}, kNow, 0, false), std::nullopt);
  EXPECT_EQ(book.select({four}, {}, kNow, 0, true), six);
  EXPECT_EQ(book.select({}, {}, kNow, 0, false), four);
  EXPECT_EQ(book.select_feeler({four}, kNow, 0, false), std::nullopt);
  EXPECT_EQ(book.select_feeler({four}, kNow, 0, true), six);
}

TEST(AddrBook, FeelerTestsAWantedSlotsHolderFirst) {
  AddrBook book = testnet_book();
  const SocketAddr holder = v4(8, 8, 1, 1, kPort);
  // The holder is in tried, so the feeler, which otherwise draws from new entries, leaves it alone
  // until another address wants its slot.
  book.mark_good(holder, kNow - 10 * 3600);
  const SocketAddr n1 = v4(8, 1, 0, 1, kPort), n2 = v4(8, 2, 0, 1, kPort);
  book.add({{n1, kNow}, {n2, kNow}}, v4(9, 9, 9, 9, kPort), kNow);
  EXPECT_EQ(book.select_feeler({}, kNow, 0, false), n1);
  EXPECT_EQ(book.select_feeler({}, kNow, 3, false), n2);

  const auto a = tried_twin(book, holder);
  ASSERT_TRUE(a);
  book.add({{*a, kNow}}, v4(9, 8, 9, 9, kPort), kNow);
  book.mark_good(*a, kNow);
  EXPECT_EQ(book.select_feeler({}, kNow, 0, false), holder);
  EXPECT_NE(book.select_feeler({holder}, kNow, 0, false), holder);
  // A holder tried within ten minutes waits.
  book.find(holder)->last_try = kNow - 599;
  EXPECT_NE(book.select_feeler({}, kNow, 0, false), holder);
  // New entries tried within max(attempts, 1) x 600 s wait too.
  book.find(n1)->last_try = kNow - 599;
  book.find(n2)->last_try = kNow - 599;
  EXPECT_EQ(book.select_feeler({}, kNow, 0, false), std::nullopt);
}

TEST(AddrBook, SampleIsASeededShuffleOfTheLastWeek) {
  AddrBook book = regtest_book();
  std::vector<TimedAddr> items;
  std::size_t recent = 0;
  for (uint8_t i = 0; i < 40; ++i) {
    const SocketAddr a = v4(127, i, 0, 1, 1);
    // 604,801 s is one second more than a week, so the last ten are stored but must not be
    // sampled. An add may fail over a held slot, hence recent counts what the book really holds.
    book.add({{a, kNow - (i < 30 ? 0 : 604'801)}}, v4(127, static_cast<uint8_t>(100 + i), 0, 1, 1), kNow);
    recent += i < 30 && book.find(a);
  }
  ASSERT_GE(recent, 25u);
  ASSERT_GT(book.size(), recent);
  const auto a = book.sample(1000, kNow, 42), b = book.sample(1000, kNow, 42),
             c = book.sample(1000, kNow, 44);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), recent);
  for (const auto& [addr, t] : a) EXPECT_EQ(t, kNow);
  // The limit cuts the list after the shuffle, so a smaller sample is the beginning of the larger
  // one for the same seed.
  EXPECT_EQ(book.sample(7, kNow, 42), std::vector<TimedAddr>(a.begin(), a.begin() + 7));

  // Seeds 0 and 1 both become 1, and the shuffle is the xorshift one.
  EXPECT_EQ(book.sample(1000, kNow, 0), book.sample(1000, kNow, 1));
  AddrBook two = regtest_book();
  two.add({{v4(127, 1, 0, 1, 1), kNow}, {v4(127, 2, 0, 1, 1), kNow}}, v4(127, 99, 0, 1, 1), kNow);
  uint64_t x = 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  const auto s = two.sample(10, kNow, 1);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, x % 2 == 0 ? v4(127, 2, 0, 1, 1) : v4(127, 1, 0, 1, 1));
}

TEST(AddrBook, PruneDropsWhatWasNotHeardOfFor30Days) {
  AddrBook book = testnet_book();
  const SocketAddr old_tried = v4(8, 1, 0, 1, kPort), fresh = v4(8, 2, 0, 1, kPort);
  // mark_good also sets the time of the entry it creates, here one second past the limit; being in
  // tried does not save it. The other entry is exactly at the limit and stays.
  book.mark_good(old_tried, kNow - 2'592'001);
  book.add({{fresh, kNow - 2'592'000}}, v4(9, 9, 9, 9, kPort), kNow);
  book.prune(kNow);
  EXPECT_EQ(book.find(old_tried), nullptr);
  EXPECT_NE(book.find(fresh), nullptr);
  EXPECT_EQ(book.slots().size(), 1u);
}

// Thousands of adds, successes, failures and removals crowded into a few
// groups, so that the lookup tables' runs wrap and removals shift them:
// after each round every entry is found and holds its slot, removed ones
// are gone, the entries come in rising address order, a full group takes
// no further address, and selection never gives an excluded group.
TEST(AddrBook, LookupsStayInStepThroughChurn) {
  AddrBook book = regtest_book();
  // A fixed non-zero start makes every run churn through the same sequence; xorshift started at
  // zero would give only zeros.
  uint64_t x = 88'172'645'463'325'252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Just six IPv4 and six IPv6 groups come out, with plain and mapped addresses sharing the IPv4
  // ones, so the group limits are reached. The bits from 40 up are left for choosing the
  // operation.
  auto addr = [](uint64_t r) {
    const auto g = static_cast<uint8_t>(r % 6), h = static_cast<uint8_t>((r >> 8) % 200),
               l = static_cast<uint8_t>((r >> 24) % 4);
    switch ((r >> 16) % 3) {
      case 0:
        return v4(10 + g, 1, h, l, 1);
      case 1:
        return mapped(10 + g, 1, h, l, 1);
      default:
        return v6({0x2a, 0x01, 0, g, h, l}, 1);
    }
  };
  AddrSet seen;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 300; ++i) {
      const uint64_t r = next();
      const SocketAddr a = addr(r);
      seen.insert(a);
      switch (r >> 40 & 7) {
        case 0:
          book.mark_good(a, kNow);
          break;
        case 1:
          // Four calls are enough to remove an entry that never connected, while one with a
          // success may survive them.
          for (int k = 0; k < 4; ++k) book.attempt(a, kNow);
          break;
        case 2:
          book.remove(a);
          break;
        default:
          book.add({{a, kNow}}, addr(next()), kNow);
      }
    }
    book.resolve_collisions(kNow + 3 * 3600);
    SCOPED_TRACE(round);
    AddrSet listed;
    std::map<Bytes, std::size_t> per_group;
    std::optional<SocketAddr> prev;
    for (const auto& [a, e] : book.entries()) {
      if (prev) {
        ASSERT_TRUE(AddrLess{}(*prev, a));
      }
      prev = a;
      listed.insert(a);
      // Comparing pointers proves that the lookup leads to the very entry listed, not to an equal
      // one elsewhere.
      ASSERT_EQ(std::as_const(book).find(a), &e);
      const SocketAddr* held = book.slots().find(e.slot);
      ASSERT_TRUE(held && *held == a) << a.to_string();
      EXPECT_EQ(e.tried, e.slot.table == 1);
      ++per_group[addrbook::net_group(a)];
    }
    EXPECT_EQ(listed.size(), book.size());
    // Each entry was shown above to hold its own slot; equal counts then rule out slots left
    // behind by removed entries.
    EXPECT_EQ(book.slots().size(), book.size());
    for (const SocketAddr& a : seen) ASSERT_EQ(std::as_const(book).find(a) != nullptr, listed.contains(a));
    for (const auto& [g, count] : per_group) {
      // The octet 250 lies outside the 0 to 199 that addr produces, so this address is never known
      // already and an empty result means a refusal.
      const SocketAddr fresh = g[0] == 4 ? v4(g[1], g[2], 250, 9, 1) : v6({g[1], g[2], g[3], g[4], 250}, 1);
      // Groups may exceed 32 through mark_good, so the check is for 32 or more.
      if (count > 31) {
        EXPECT_TRUE(book.add({{fresh, kNow}}, v4(99, 9, 9, 9, 1), kNow).empty());
      }
      // Six draws cover both tables by parity. At kNow + 100,000 the waits after failed attempts
      // are over, so an empty result does not come from them.
      for (uint64_t r = 0; r < 6; ++r) {
        if (auto s = book.select({}, {g}, kNow + 100'000, r, true)) {
          EXPECT_NE(addrbook::net_group(*s), g);
        }
      }
    }
  }
  EXPECT_GT(book.size(), 200u);
}

// Each drawing method must notice that there are no candidates before reducing r by their number,
// as a modulo by zero is undefined. Removing an unknown address reports false.
TEST(AddrBook, EmptyBook) {
  AddrBook book = testnet_book();
  EXPECT_EQ(book.select({}, {}, kNow, 1, true), std::nullopt);
  EXPECT_EQ(book.select_feeler({}, kNow, 1, true), std::nullopt);
  EXPECT_TRUE(book.sample(1000, kNow, 1).empty());
  book.resolve_collisions(kNow);
  book.prune(kNow);
  EXPECT_EQ(book.size(), 0u);
  EXPECT_FALSE(book.remove(v4(8, 8, 8, 8, kPort)));
}

}  // namespace
}  // namespace tallwick::node
