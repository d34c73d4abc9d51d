// Discovery across node processes on loopback, each on a /16 of its own
// (127.A.0.1): addresses learned through GetAddrs and Addrs from a seed and
// from peers, filling the outbound connections, feelers, and the anchors of
// one run dialled at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "components/common/fs.h"
#include "components/node/peers/address_book_files.h"
#include "components/node/peers/connections_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::testing::eventually;

bool flag(const json::Value& row, const char* key) { return json::as_bool(*row.find(key)).value(); }
std::string text(const json::Value& row, const char* key) { return json::as_string(*row.find(key)).value(); }

std::set<std::string> texts(const json::Value& list) {
  std::set<std::string> out;
  for (const json::Value& v : list.items()) out.insert(json::as_string(v).value());
  return out;
}

// The node's outbound peers that are not feelers under way.
std::set<std::string> outbound(NodeProcess& p) {
  const std::set<std::string> feelers = texts(*p.result("test_discovery").find("feelers"));
  std::set<std::string> out;
  const json::Value peers = p.result("test_peers");
  for (const json::Value& row : peers.items())
    if (!flag(row, "inbound") && !feelers.contains(text(row, "address"))) out.insert(text(row, "address"));
  return out;
}

uint64_t passes(NodeProcess& p) { return json::as_u64(*p.result("test_discovery").find("passes")).value(); }

struct Targets {
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  std::vector<std::string> addrs;

  Targets(const TempDir& dir, int n, int first_group) {
    for (int i = 0; i < n; ++i) {
      nodes.push_back(
          std::make_unique<NodeProcess>(dir.path() / ("t" + std::to_string(i)), ip(first_group + i)));
      EXPECT_TRUE(nodes.back()->started()) << nodes.back()->stderr_text();
      addrs.push_back(nodes.back()->addr().to_string());
    }
  }
};

std::vector<std::string> discover_args(const std::filesystem::path& folder,
                                       const std::vector<std::string>& seeds,
                                       const std::string& period_ms = "100") {
  std::vector<std::string> args = {"--discover", folder.string(), "--discovery-ms", period_ms};
  for (const std::string& s : seeds) args.insert(args.end(), {"--seed", s});
  return args;
}

std::set<std::string> book_of(NodeProcess& p) { return texts(*p.result("test_discovery").find("known")); }

std::set<std::string> tried_of(NodeProcess& p) { return texts(*p.result("test_discovery").find("tried")); }

bool holds_all(const std::set<std::string>& have, const std::set<std::string>& want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// A seed that counts day samples answers reachability checks; a node whose
// port it reached tells it that port, which is how the seed comes to know
// the nodes that use it. Each node runs discovery with the seed alone.
struct SeededNet {
  const TempDir& dir;
  int next_group;
  std::unique_ptr<NodeProcess> seed;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  std::set<std::string> addrs;  // the nodes', without the seed

  SeededNet(const TempDir& d, int n, int first_group) : dir(d), next_group(first_group + 1) {
    const std::filesystem::path sf = dir.path() / "seed";
    seed = std::make_unique<NodeProcess>(sf, ip(first_group),
                                         std::vector<std::string>{"--collector", sf.string()});
    EXPECT_TRUE(seed->started()) << seed->stderr_text();
    for (int i = 0; i < n; ++i) join();
  }
  NodeProcess& join() {
    const std::filesystem::path f = dir.path() / ("t" + std::to_string(nodes.size()));
    nodes.push_back(std::make_unique<NodeProcess>(f, ip(next_group++), discover_args(f, {seed_addr()})));
    EXPECT_TRUE(nodes.back()->started()) << nodes.back()->stderr_text();
    addrs.insert(nodes.back()->addr().to_string());
    return *nodes.back();
  }
  std::string seed_addr() const { return seed->addr().to_string(); }
};

TEST(NetDiscovery, FillsEightOutboundPeersFromWhatTheSeedTellsThenOnlyFeelers) {
  TempDir dir;
  SeededNet net(dir, 10, 20);
  ASSERT_TRUE(eventually([&] { return holds_all(book_of(*net.seed), net.addrs); }, 30s))
      << net.seed->stderr_text();

  // A knows nothing but the seed: every other address comes in Addrs
  // answers to its GetAddrs.
  NodeProcess a(dir.path() / "a", ip(10), discover_args(dir.path() / "a", {net.seed_addr()}));
  ASSERT_TRUE(a.started()) << a.stderr_text();
  std::set<std::string> known = net.addrs;
  known.insert(net.seed_addr());
  ASSERT_TRUE(eventually([&] { return outbound(a).size() == 8; }, 30s)) << a.stderr_text();
  EXPECT_TRUE(holds_all(book_of(a), known));
  // Passes go on, and none starts a ninth regular connection.
  const uint64_t seen = passes(a);
  ASSERT_TRUE(eventually([&] { return passes(a) >= seen + 20; }, 30s));
  const std::set<std::string> out = outbound(a);
  EXPECT_EQ(out.size(), 8u);
  for (const std::string& s : out) EXPECT_TRUE(known.contains(s)) << s;
  EXPECT_TRUE(out.contains(net.seed_addr()));

  // A feeler (every 5 s on regtest) tests one of the three addresses left:
  // it reaches the tried table and is closed at once, so the outbound
  // peers stay eight.
  auto tried = [&] {
    std::set<std::string> t = tried_of(a);
    t.erase(a.addr().to_string());
    return t;
  };
  ASSERT_TRUE(eventually([&] { return tried().size() >= 9; }, 30s)) << a.stderr_text();
  EXPECT_EQ(outbound(a), out);
  for (const std::string& f : tried()) EXPECT_TRUE(known.contains(f)) << f;
}

// Without a seed, one peer's answer is enough to start from.
TEST(NetDiscovery, APeersAddrsAnswerFillsTheBookWithoutSeeds) {
  TempDir dir;
  SeededNet net(dir, 4, 50);
  ASSERT_TRUE(eventually([&] { return holds_all(book_of(*net.seed), net.addrs); }, 30s))
      << net.seed->stderr_text();
  // The last to join hears of the others in the seed's answer.
  std::set<std::string> others = net.addrs;
  others.insert(net.seed_addr());
  NodeProcess& last = net.join();
  ASSERT_TRUE(eventually([&] { return holds_all(book_of(last), others); }, 30s)) << last.stderr_text();

  // A has no seed; its one connection's answer names every other node.
  const std::filesystem::path folder = dir.path() / "a";
  std::vector<std::string> args = discover_args(folder, {});
  args.insert(args.end(), {"--dial", last.addr().to_string()});
  NodeProcess a(folder, ip(10), args);
  ASSERT_TRUE(a.started()) << a.stderr_text();
  others.insert(last.addr().to_string());
  ASSERT_TRUE(eventually([&] { return outbound(a) == others; }, 30s)) << a.stderr_text();
}

// A peer at 127.A.B.x, as the node sees it: an inbound node connection.
node::testing::RawPeer peer_at(NodeProcess& n, uint8_t b, uint8_t c) {
  node::testing::RawPeer p = node::testing::RawPeer::dial(n.addr(), node::testing::RawPeer::from(b, c));
  EXPECT_TRUE(p.greet(node::testing::hello()) && p.ready());
  return p;
}

// Addresses the peer has not been asked for go ten to a message (one
// unasked-address token each); a ping answered after them means the node
// has handled every one.
bool send_addrs(node::testing::RawPeer& p, const std::vector<wire::SocketAddr>& addrs, uint64_t time) {
  for (std::size_t i = 0; i < addrs.size(); i += 10) {
    wire::msg::Addr m;
    for (std::size_t j = i; j < std::min(addrs.size(), i + 10); ++j) m.addrs.push_back({addrs[j], time});
    if (!p.send(wire::Message(m))) return false;
  }
  if (!p.send(wire::Message(wire::msg::Ping{77}))) return false;
  for (int i = 0; i < 64; ++i) {
    auto m = p.read();
    if (!m) return false;
    if (const auto* pong = m->get<wire::msg::Pong>(); pong && pong->nonce == 77) return true;
  }
  return false;
}

std::size_t held(NodeProcess& n, const std::vector<wire::SocketAddr>& addrs) {
  const std::set<std::string> book = book_of(n);
  return std::count_if(addrs.begin(), addrs.end(),
                       [&](const wire::SocketAddr& a) { return book.contains(a.to_string()); });
}

// Times an hour old: in the book's window, and not fresh enough to relay.
uint64_t an_hour_ago() { return static_cast<uint64_t>(std::time(nullptr)) - 3600; }

TEST(NetAddressBook, OneNetworkGroupTakesThirtyTwoAddressesFromAnySources) {
  TempDir dir;
  NodeProcess n(dir.path() / "n", ip(70));
  ASSERT_TRUE(n.started()) << n.stderr_text();
  // Forty addresses of 9.9.0.0/16 from each of four peers in four /16s, so
  // that they spread over four buckets of the new table.
  std::vector<wire::SocketAddr> all;
  for (uint8_t source = 0; source < 4; ++source) {
    std::vector<wire::SocketAddr> sent;
    for (uint8_t i = 0; i < 40; ++i) sent.push_back(wire::SocketAddr::v4({9, 9, source, i}, 4000));
    node::testing::RawPeer p = peer_at(n, static_cast<uint8_t>(71 + source), 0);
    ASSERT_TRUE(send_addrs(p, sent, an_hour_ago())) << n.stderr_text();
    all.insert(all.end(), sent.begin(), sent.end());
  }
  EXPECT_EQ(held(n, all), 32u);
  // Another group is still open (ten addresses, since any one may find
  // its slot taken).
  std::vector<wire::SocketAddr> open;
  for (uint8_t i = 0; i < 10; ++i) open.push_back(wire::SocketAddr::v4({9, 10, 0, i}, 4000));
  node::testing::RawPeer p = peer_at(n, 75, 0);
  ASSERT_TRUE(send_addrs(p, open, an_hour_ago()));
  EXPECT_GT(held(n, open), 0u);
}

// A peer's word for when an address was last heard of is taken two hours
// older, and never later than the node's own clock.
TEST(NetAddressBook, AdvertisedAddressesEnterTwoHoursOlderThanTheyClaim) {
  TempDir dir;
  NodeProcess n(dir.path() / "n", ip(85));
  ASSERT_TRUE(n.started()) << n.stderr_text();
  const std::vector<wire::SocketAddr> past{wire::SocketAddr::v4({13, 1, 0, 1}, 4000),
                                           wire::SocketAddr::v4({13, 2, 0, 1}, 4000)};
  const std::vector<wire::SocketAddr> future{wire::SocketAddr::v4({13, 3, 0, 1}, 4000)};
  const uint64_t claimed = an_hour_ago();
  node::testing::RawPeer p = peer_at(n, 86, 0);
  ASSERT_TRUE(send_addrs(p, past, claimed)) << n.stderr_text();
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_TRUE(send_addrs(p, future, before + 86'400)) << n.stderr_text();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));

  const json::Value state = n.result("test_discovery");
  const json::Value& times = *state.find("times");
  for (const wire::SocketAddr& a : past) {
    const json::Value* t = times.find(a.to_string());
    ASSERT_NE(t, nullptr) << a.to_string();
    EXPECT_EQ(json::as_u64(*t).value(), claimed - 7200) << a.to_string();
  }
  const json::Value* t = times.find(future[0].to_string());
  ASSERT_NE(t, nullptr);
  EXPECT_GE(json::as_u64(*t).value(), before - 7200);
  EXPECT_LE(json::as_u64(*t).value(), after - 7200);
}

TEST(NetAddressBook, OneSourceGroupPlacesFiveHundredTwelveAddresses) {
  TempDir dir;
  NodeProcess n(dir.path() / "n", ip(80));
  ASSERT_TRUE(n.started()) << n.stderr_text();
  // Nine peers of 127.81.0.0/16, a hundred addresses each (their token
  // allowance), every address in a /16 of its own.
  std::vector<wire::SocketAddr> all;
  for (uint8_t k = 0; k < 9; ++k) {
    std::vector<wire::SocketAddr> sent;
    for (uint8_t i = 0; i < 100; ++i)
      sent.push_back(wire::SocketAddr::v4(
          {11, static_cast<uint8_t>(k * 25 + i / 4), static_cast<uint8_t>(i % 4), 1}, 4000));
    node::testing::RawPeer p = peer_at(n, 81, k);
    ASSERT_TRUE(send_addrs(p, sent, an_hour_ago())) << n.stderr_text();
    all.insert(all.end(), sent.begin(), sent.end());
  }
  EXPECT_EQ(held(n, all), 512u);
  // A peer of another /16 still places addresses.
  std::vector<wire::SocketAddr> other;
  for (uint8_t i = 0; i < 10; ++i) other.push_back(wire::SocketAddr::v4({12, i, 0, 1}, 4000));
  node::testing::RawPeer p = peer_at(n, 82, 0);
  ASSERT_TRUE(send_addrs(p, other, an_hour_ago()));
  EXPECT_GT(held(n, other), 0u);
}

std::vector<node::SocketAddr> anchors_in(const std::filesystem::path& file) {
  auto bytes = common::fs::read_all(file, 4096);
  if (!bytes) return {};
  auto a = node::addrbook::decode_anchors(*bytes);
  return a ? *a : std::vector<node::SocketAddr>{};
}

TEST(NetDiscovery, TheAnchorsOfOneRunAreDialledAtTheNextStart) {
  TempDir dir;
  Targets t(dir, 3, 30);
  const std::filesystem::path folder = dir.path() / "a";
  std::vector<node::SocketAddr> want;
  {
    std::vector<std::string> args = discover_args(folder, {});
    for (int i = 0; i < 3; ++i) args.insert(args.end(), {"--dial", t.addrs[i]});
    NodeProcess a(folder, ip(10), args);
    ASSERT_TRUE(a.started()) << a.stderr_text();
    ASSERT_TRUE(eventually([&] { return outbound(a).size() == 3; }, 20s)) << a.stderr_text();
    // The two oldest outbound connections: the lowest peer ids.
    std::map<uint64_t, node::SocketAddr> by_id;
    const json::Value peers = a.result("test_peers");
    for (const json::Value& row : peers.items())
      by_id.emplace(json::as_u64(*row.find("id")).value(), *node::SocketAddr::parse(text(row, "address")));
    ASSERT_EQ(by_id.size(), 3u);
    want = {by_id.begin()->second, std::next(by_id.begin())->second};
    EXPECT_TRUE(eventually([&] { return anchors_in(folder / "anchors.dat") == want; }, 20s));
    EXPECT_EQ(a.stop(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "peers.dat"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(eventually([&] { return t.nodes[i]->result("test_peers").items().empty(); }, 20s));

  // No pass within the test: what it dials, the start dialled.
  NodeProcess again(folder, ip(10), discover_args(folder, {}, "600000"));
  ASSERT_TRUE(again.started()) << again.stderr_text();
  EXPECT_TRUE(eventually([&] { return outbound(again).size() == 2; }, 20s)) << again.stderr_text();
  EXPECT_EQ(outbound(again), (std::set<std::string>{want[0].to_string(), want[1].to_string()}));
}

uint64_t day_tokens(NodeProcess& p) { return json::as_u64(p.result("test_day_tokens")).value(); }

TEST(NetDiscovery, TheDayTokenGoesToSeedsOnlyOnceADay) {
  TempDir dir;
  NodeProcess seed(dir.path() / "seed", ip(40), {"--collector", (dir.path() / "seed").string()});
  NodeProcess other(dir.path() / "other", ip(41), {"--collector", (dir.path() / "other").string()});
  ASSERT_TRUE(seed.started() && other.started());
  const std::filesystem::path folder = dir.path() / "a";
  // With no outbound peer, the first pass falls back on the seed.
  NodeProcess a(folder, ip(42), discover_args(folder, {seed.addr().to_string()}));
  ASSERT_TRUE(a.started()) << a.stderr_text();
  EXPECT_TRUE(eventually([&] { return day_tokens(seed) == 1; }, 20s)) << seed.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(folder / "stats-day.dat"));
  a.result("addnode", "[\"" + other.addr().to_string() + "\"]");
  ASSERT_TRUE(eventually([&] { return outbound(a).size() == 2; }, 20s)) << a.stderr_text();
  // A second connection to the seed the same day carries no token.
  a.result("addnode", "[\"" + seed.addr().to_string() + "\"]");
  ASSERT_TRUE(eventually([&] { return seed.result("test_peers").items().size() == 2; }, 20s));
  // The non-seed peer never got one; the seed still counts one.
  EXPECT_EQ(day_tokens(other), 0u);
  EXPECT_EQ(day_tokens(seed), 1u);
}

}  // namespace
}  // namespace tallwick::net_test
