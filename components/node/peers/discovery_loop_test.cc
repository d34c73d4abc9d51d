#include "components/node/peers/discovery_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "components/node/peers/address_book_files.h"
#include "components/node/peers/connections_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A random source of zeros: every draw is 0, so choices and timers are fixed.
bool zeros(std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  return true;
}

class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "tw-discovery-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The node under test, listening on 127.0.0.1, and target nodes each on an
// address of their own that it may dial.
class DiscoveryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = start_node({}, 0x11);
    parts_ = parts_of(me_);
  }
  static DiscoveryParts parts_of(const TestNode& n) {
    return {n.net, make_address_book(*n.node), std::make_shared<DayToken>("1.2.3"),
            std::make_shared<DialSets>()};
  }

  TestNode& target(uint8_t i) {
    // Each in a /16 of its own, so that the book places them apart.
    const wire::SocketAddr at = wire::SocketAddr::v4({127, static_cast<uint8_t>(10 + i), 0, 1}, 0);
    targets_.push_back(start_node({}, static_cast<uint8_t>(0x40 + i), at));
    return targets_.back();
  }
  void add_to_book(const std::vector<SocketAddr>& list) {
    const uint64_t now = me_.node->now();
    parts_.address_book->with_lock([&](AddrBook& b) {
      for (const SocketAddr& a : list) b.add({{a, now}}, a, now);
    });
  }
  std::shared_ptr<Discovery> discovery(DiscoveryOptions o = {}) {
    o.random = zeros;
    if (!o.seeds) o.use_seeds = false;
    auto d = Discovery::prepare(parts_, std::move(o));
    t0_ = d->started_at();
    return d;
  }
  std::size_t outbound() const {
    std::size_t n = 0;
    for (const PeerInfo& p : me_.net->peer_snapshot()) n += !p.inbound;
    return n;
  }
  std::size_t inbound_at(const TestNode& t) const { return t.peer_count(); }
  AddrSet feelers_at(uint64_t now) {
    parts_.dial_sets->drop_stale_feelers(now);
    AddrSet out;
    for (const auto& [a, since] : parts_.dial_sets->feelers()) out.insert(a);
    return out;
  }
  // One pass, then its dials done and what they connected registered.
  void pass(Discovery& d, uint64_t now) {
    d.pass(now);
    ASSERT_TRUE(d.wait_dials_done(10s));
    const std::size_t want = me_.net->slot_counts().outbound;
    ASSERT_TRUE(eventually([&] { return outbound() == want; }));
  }

  TestNode me_;
  std::deque<TestNode> targets_;
  DiscoveryParts parts_;
  uint64_t t0_ = 0;
};

TEST_F(DiscoveryLoop, FillsToEightOutboundPeersOneAPass) {
  std::vector<SocketAddr> list;
  for (uint8_t i = 0; i < 12; ++i) list.push_back(target(i).addr);
  add_to_book(list);
  // Two addresses may meet in one slot of the keyed table; the first stays.
  ASSERT_GE(parts_.address_book->with_lock([](AddrBook& b) { return b.size(); }), 9u);
  auto d = discovery();
  for (int i = 1; i <= 8; ++i) {
    pass(*d, t0_);
    EXPECT_EQ(outbound(), static_cast<std::size_t>(i));
  }
  // Eight up: further passes start nothing.
  for (int i = 0; i < 3; ++i) pass(*d, t0_);
  EXPECT_EQ(outbound(), 8u);
  std::set<SocketAddr> peers;
  for (const PeerInfo& p : me_.net->peer_snapshot()) peers.insert(p.addr);
  EXPECT_EQ(peers.size(), 8u);
  // Each chosen address had its attempt noted.
  parts_.address_book->with_lock([&](AddrBook& b) {
    std::size_t tried = 0;
    for (const auto& [a, e] : b.entries()) tried += e.attempts == 1 && e.last_try == t0_;
    EXPECT_EQ(tried, 8u);
  });
}

TEST_F(DiscoveryLoop, SeedsAreDialledOnceWhileNoOutboundPeerIsUp) {
  const SocketAddr s1 = target(1).addr, s2 = target(2).addr;
  DiscoveryOptions o;
  o.seeds = [&] { return std::vector<SocketAddr>{s1, s2}; };
  auto d = discovery(std::move(o));
  // The fill of the same pass leaves the seeds just dialled alone.
  pass(*d, t0_ + 61);
  EXPECT_EQ(outbound(), 2u);
  EXPECT_TRUE(parts_.dial_sets->is_seed(s1) && parts_.dial_sets->is_seed(s2));
  parts_.address_book->with_lock([&](AddrBook& b) {
    EXPECT_TRUE(b.find(s1));
    EXPECT_TRUE(b.find(s2));
  });
}

TEST_F(DiscoveryLoop, FeelerTestsABookAddressAndIsForgottenAfterAMinute) {
  TestNode& out = target(1);
  TestNode& feeler = target(2);
  ASSERT_TRUE(me_.net->connect_to(out.addr));
  ASSERT_TRUE(eventually([&] { return outbound() == 1; }));
  add_to_book({feeler.addr});
  auto d = discovery();
  // The feeler takes the book's one address before the fill could.
  pass(*d, t0_ + 5);
  EXPECT_EQ(feelers_at(t0_ + 5), (AddrSet{feeler.addr}));
  EXPECT_TRUE(eventually([&] { return inbound_at(feeler) == 1; }));
  // Counted apart from the outbound peers while it is a feeler.
  EXPECT_TRUE(feelers_at(t0_ + 64).contains(feeler.addr));
  EXPECT_TRUE(feelers_at(t0_ + 65).empty());
}

TEST_F(DiscoveryLoop, AnchorsAreTheTwoOldestOutboundPeersAndServeTheNextStart) {
  TempFolder dir;
  const fs::path peers = dir.path() / "peers.dat";
  TestNode &a = target(1), &b = target(2), &c = target(3);
  for (TestNode* t : {&a, &b, &c}) {
    ASSERT_TRUE(me_.net->connect_to(t->addr));
    const std::size_t n = outbound() + 1;
    ASSERT_TRUE(eventually([&] { return outbound() == n; }));
  }
  {
    DiscoveryOptions o;
    o.peers_path = peers;
    auto d = discovery(std::move(o));
    // Also the first book save, 600 s after start.
    pass(*d, t0_ + 600);
    EXPECT_TRUE(fs::exists(peers));
    auto file = common::fs::read_all(dir.path() / "anchors.dat", 4096);
    ASSERT_TRUE(file);
    EXPECT_EQ(addrbook::decode_anchors(*file).value(), (std::vector<SocketAddr>{a.addr, b.addr}));
  }

  // The next start dials the anchors at once and empties the file.
  TestNode next = start_node({}, 0x12);
  DiscoveryOptions o;
  o.peers_path = peers;
  o.use_seeds = false;
  o.random = zeros;
  const std::size_t a_before = a.peer_count(), b_before = b.peer_count(), c_before = c.peer_count();
  auto d = Discovery::prepare(parts_of(next), std::move(o));
  EXPECT_TRUE(d->wait_dials_done(10s));
  EXPECT_TRUE(eventually([&] { return a.peer_count() == a_before + 1 && b.peer_count() == b_before + 1; }));
  EXPECT_EQ(c.peer_count(), c_before);
  auto emptied = common::fs::read_all(dir.path() / "anchors.dat", 4096);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(addrbook::decode_anchors(*emptied).value().empty());
}

TEST_F(DiscoveryLoop, StatisticsDialGoesToASeedOnlyWhileCountingIsOn) {
  TestNode& seed = target(1);
  const SocketAddr s = seed.addr;
  for (bool counting : {false, true}) {
    SCOPED_TRACE(counting);
    parts_.day_token->set_enabled(counting);
    DiscoveryOptions o;
    o.seeds = [&] { return std::vector<SocketAddr>{s}; };
    auto d = discovery(std::move(o));
    // An outbound peer is up, so the seed fallback stays away.
    TestNode& other = target(counting ? 3 : 2);
    ASSERT_TRUE(me_.net->connect_to(other.addr));
    ASSERT_TRUE(eventually([&] { return me_.net->peer_snapshot().size() >= 1; }));
    pass(*d, t0_ + 59);
    EXPECT_FALSE(parts_.dial_sets->is_stats_dial(s));
    // With zero draws the first statistics dial is due 60 s after start.
    pass(*d, t0_ + 60);
    EXPECT_EQ(parts_.dial_sets->is_stats_dial(s), counting);
    if (counting) {
      EXPECT_TRUE(eventually([&] { return seed.peer_count() == 1; }));
    }
    EXPECT_EQ(seed.peer_count(), counting ? 1u : 0u);
  }
}

TEST_F(DiscoveryLoop, AnAddressThatKeepsFailingLeavesTheBook) {
  // A port nothing listens on: a listener opened and closed again.
  SocketAddr dead;
  {
    TestNode gone = start_node({}, 0x21, wire::SocketAddr::v4({127, 200, 0, 1}, 0));
    dead = gone.addr;
    gone.net->shutdown_and_join();
  }
  add_to_book({dead});
  auto d = discovery();
  // Chosen again once attempts x 600 s have passed; the fourth choice
  // removes it from the new table while the attempt still goes ahead.
  const uint64_t at[] = {0, 600, 1800, 3600};
  for (int i = 0; i < 4; ++i) {
    pass(*d, t0_ + at[i]);
    const bool held = parts_.address_book->with_lock([&](AddrBook& b) { return b.find(dead) != nullptr; });
    EXPECT_EQ(held, i < 3) << "after choice " << i + 1;
  }
}

}  // namespace
}  // namespace tallwick::node
