/*
 * Runs a light client against scripted fake nodes and checks which of them it keeps, drops, bans
 * or holds back, and which header it ends on. A test starts its nodes, opens a header store in a
 * temporary directory, then drives connection passes or header syncs and reads the outcome back
 * through the client's accessors. Node scripts replace the answer to one kind of message and leave
 * the rest to the node, so the connection itself still comes up. Time is the real steady clock
 * unless a test passes in its own.
 */
#include "components/light/source.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "components/light/fake_node_testing.h"
#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

namespace msg = wire::msg;
using testing::chain;
using testing::FakeConn;
using testing::FakeNode;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;

// The store lives in the directory, not in the returned object, so a second call with the same
// `TempDir` opens what an earlier client stored.
std::unique_ptr<LightSource> source(const TempDir& d, const std::vector<wire::SocketAddr>& nodes,
                                    LightSource::Now now = std::chrono::steady_clock::now) {
  auto s = HeaderStore::open(d.db(), regtest());
  EXPECT_TRUE(s) << s.error().text();
  return std::make_unique<LightSource>(std::move(*s), nodes, std::move(now));
}

BlockId best(LightSource& s) {
  return *s.with_store([](HeaderStore& h) { return h.best(); });
}

TEST(LightSync, SyncsFromSeveralNodesAndFollowsTheirTip) {
  const auto all = chain(4'500);
  // The third node holds 3,000 headers, heights 0 to 2,999. Being behind is no fault: it must stay
  // connected, with its own tip recorded. The full chain is longer than two batches of
  // `kFullBatchItems`, so one answer of that size can't finish the sync.
  FakeNode a(regtest(), all), b(regtest(), all), c(regtest(), std::vector(all.begin(), all.begin() + 3'000));
  TempDir d;
  auto s = source(d, {a.addr(), b.addr(), c.addr()});
  auto r = s->sync_headers();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(best(*s), id_of(all.back()));
  EXPECT_EQ(s->connected_nodes().size(), 3u);
  EXPECT_EQ(s->node_tips()[a.addr()], id_of(all.back()));
  EXPECT_EQ(s->node_tips()[c.addr()], id_of(all[2'999]));
  EXPECT_TRUE(s->last_sync());
  // Trust on first use: each node's key is pinned under its name.
  EXPECT_EQ(*s->with_store([&](HeaderStore& h) { return h.node_key(a.addr().to_string()); }),
            std::optional<Hash32>(a.key().public_key()));

  // The nodes move on; the next sync follows.
  const auto more = mine(all.back(), 4'500, 10);
  auto longer = all;
  longer.insert(longer.end(), more.begin(), more.end());
  // Only one node learns of the ten new headers, so the sync has to take them from it although the
  // other two still end lower.
  a.set_chain(longer);
  ASSERT_TRUE(s->sync_headers());
  EXPECT_EQ(best(*s), id_of(longer.back()));
}

TEST(LightSync, ANodeRestartedWithANewKeyIsHeldBackUntilTrusted) {
  const auto all = chain(5);
  TempDir d;
  auto first = std::make_unique<FakeNode>(regtest(), all);
  // Copied out because the node is destroyed below, while its address serves on as the configured
  // entry, the pin's name and the port to reuse.
  const wire::SocketAddr at = first->addr();
  auto s = source(d, {at});
  ASSERT_TRUE(s->sync_headers());
  const Hash32 old_key = first->key().public_key();
  // The node restarts on the same port with a key of its own, once our side
  // has seen the old connection end (a sync that races the close fails once).
  first.reset();
  // Waits at most 500 times 10 ms, about 5 seconds, for the reader side to notice the close.
  for (int i = 0; i < 500 && !s->connected_nodes().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(s->connected_nodes().empty());
  FakeNode again(regtest(), all, FakeNode::Script(), std::nullopt, at.port);
  ASSERT_NE(again.key().public_key(), old_key);
  auto r = s->sync_headers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a node you use shows a different key than before, so it isn't used (someone may be in between); "
            "see the "
            "Node tab");
  EXPECT_EQ(s->key_changed_nodes(),
            (std::map<std::string, Hash32>{{at.to_string(), again.key().public_key()}}));
  // The new key is only reported; the old pin stays until the user trusts the new one.
  EXPECT_EQ(*s->with_store([&](HeaderStore& h) { return h.node_key(at.to_string()); }),
            std::optional<Hash32>(old_key));
  // Trusting another key than the one shown changes nothing.
  EXPECT_FALSE(*s->trust_node_key(at.to_string(), Hash32{2}));
  EXPECT_FALSE(s->sync_headers());
  EXPECT_TRUE(*s->trust_node_key(at.to_string(), again.key().public_key()));
  // No clock is moved between trusting and this sync, so trusting must also end the hold-back at
  // once.
  ASSERT_TRUE(s->sync_headers());
  EXPECT_EQ(s->connected_node_keys(),
            (std::vector<std::pair<wire::SocketAddr, Hash32>>{{at, again.key().public_key()}}));
}

// An adversarial node and what becomes of it, while an honest one serves.
TEST(LightSync, AdversarialNodesAreDroppedAsTheirFaultDeserves) {
  const auto all = chain(30);
  struct Case {
    const char* name;
    std::function<FakeNode::Script()> script;
    // Whether the node's address must show up in `banned_nodes`. Either way the node loses its
    // connection.
    bool banned;
    std::string text;
  };
  const Case cases[] = {
      {"orphan headers",
       [] {
         FakeNode::Script sc;
         sc.on_message = [](FakeConn& c, const wire::Message& m) {
           // Returning false leaves a message to the node's usual handling; true means the script
           // has answered it.
           if (!m.get<msg::GetHeaderProofs>()) return false;
           // The three headers build on an empty header that no store holds, so their parent is
           // unknown. That costs the node its connection but is no ban.
           c.send(msg::HeaderProofs{mine(consensus::HeaderWithProof{}, 50, 3)});
           return true;
         };
         return sc;
       },
       false, " sent headers that do not connect"},
      {"bad proof of work",
       [&] {
         FakeNode::Script sc;
         sc.on_message = [&](FakeConn& c, const wire::Message& m) {
           if (!m.get<msg::GetHeaderProofs>()) return false;
           auto r = mine(all[0], 0, 1);
           // Looks for a nonce that fails the proof of work. The grinder works on a copy and
           // leaves a nonce that already passes alone: if 8 passes, the copy stays at 8 and the
           // loop goes on to 9; if 9 fails, the copy moves on to a later nonce, the two differ,
           // and the header is sent with 9.
           for (;;) {
             r[0].header.nonce += 1;
             BlockHeader probe = r[0].header;
             if (consensus::pow::grind_nonce(probe, regtest()) && probe.nonce != r[0].header.nonce) break;
           }
           c.send(msg::HeaderProofs{r});
           return true;
         };
         return sc;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    FakeNode bad(regtest(), all, c.script()), good(regtest(), all);
    TempDir d;
    // The bad node is listed first, and the sync must still succeed through the good one.
    auto s = source(d, {bad.addr(), good.addr()});
    auto r = s->sync_headers();
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(best(*s), id_of(all.back())) << c.name;
    EXPECT_EQ(s->connected_nodes(), std::vector<wire::SocketAddr>{good.addr()}) << c.name;
    EXPECT_EQ(s->banned_nodes().size(), c.banned ? 1u : 0u) << c.name;
  }
}

TEST(LightSync, FullBatchesOfKnownHeadersDropTheNode) {
  const auto all = chain(2'100);
  TempDir d;
  {
    // The scope closes the first client and its store before the same directory is opened again
    // below.
    FakeNode honest(regtest(), all);
    auto s = source(d, {honest.addr()});
    ASSERT_TRUE(s->sync_headers());
  }
  // Always the same 2,000 headers, all stored already.
  std::atomic<int> asked{0};
  FakeNode::Script sc;
  sc.on_message = [&](FakeConn& c, const wire::Message& m) {
    if (!m.get<msg::GetHeaderProofs>()) return false;
    ++asked;
    // Heights 1 to 2,000, exactly `kFullBatchItems`. A full batch suggests that more follows, so
    // the client can't take it for the end of the chain.
    c.send(msg::HeaderProofs{std::vector(all.begin() + 1, all.begin() + 2'001)});
    return true;
  };
  FakeNode stale(regtest(), all, sc);
  auto s = source(d, {stale.addr()});
  auto r = s->sync_headers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no Tallwick node gave usable headers");
  EXPECT_TRUE(s->connected_nodes().empty());
  EXPECT_TRUE(s->banned_nodes().empty());
  // The first full batch without news is followed by one more request; the second ends it. Without
  // that limit the same answer would keep the sync going forever.
  EXPECT_EQ(asked.load(), 2);
}

TEST(LightSync, ASideBranchTooLongToWeighDropsTheNode) {
  const auto all = chain(10);
  // Worth nothing: each header ten minutes after its parent.
  const auto side = mine(all[0], 0, 50'001, 600, 9);
  // Starts from the same first block as the honest chain, so the headers do connect and the fork
  // lies at height 0.
  auto branch = std::vector{all[0]};
  branch.insert(branch.end(), side.begin(), side.end());
  FakeNode honest(regtest(), all), forked(regtest(), branch);
  TempDir d;
  auto s = source(d, {honest.addr(), forked.addr()});
  auto r = s->sync_headers();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s->connected_nodes(), std::vector<wire::SocketAddr>{honest.addr()});
  EXPECT_TRUE(s->banned_nodes().empty());
  // Height alone doesn't decide: the side branch has 50,001 blocks, yet the ten-block chain stays
  // active.
  EXPECT_EQ(best(*s), id_of(all.back()));
}

TEST(LightSync, ANodeThatSkipsTheHandshakeIsHeldBackForTheRun) {
  FakeNode::Script sc;
  // The node opens with a pong where the handshake belongs. The connection never counts as made,
  // hence the "reachable" text below instead of the one about unusable headers.
  sc.first_message = wire::Message(msg::Pong{1});
  FakeNode bad(regtest(), chain(1), sc);
  TempDir d;
  auto s = source(d, {bad.addr()});
  auto r = s->sync_headers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no Tallwick node is reachable; check the node addresses in Settings");
  EXPECT_EQ(s->banned_nodes(), std::vector<wire::SocketAddr>{bad.addr()});
}

TEST(LightSync, AFailedNodeIsTriedAgainAfterAMinute) {
  SteadyTime clock = std::chrono::steady_clock::now();
  wire::SocketAddr gone_addr;
  {
    FakeNode gone(regtest(), chain(1));
    gone_addr = gone.addr();
  }
  TempDir d;
  // The clock is captured by reference, so the test moves the client's time by adding to the
  // variable.
  auto s = source(d, {gone_addr}, [&] { return clock; });
  s->connections();
  EXPECT_TRUE(s->connected_nodes().empty());
  clock += std::chrono::seconds(59);
  FakeNode back(regtest(), chain(1));
  // At 59 seconds the failed address is still held back by `kFailedHoldBack`, which is 60, but a
  // newly listed node is connected in the same pass.
  s->set_node_addresses({{back.addr().to_string(), back.addr()}, {gone_addr.to_string(), gone_addr}});
  s->connections();
  EXPECT_EQ(s->connected_nodes().size(), 1u);
  const int tries = back.connections();
  clock += std::chrono::seconds(1);
  s->connections();  // the failed one is tried again; it fails again
  // A further pass must not open a second connection to a node that is already connected.
  EXPECT_EQ(back.connections(), tries);
}

// Counts every entry, "." and ".." included, and for the descriptor directory also the one opened
// to read it. These extras are the same in each count, so compare counts and don't read one as a
// total. A directory that can't be opened gives 0.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The count of `dir` once it is at most `want`, or after 5 s.
std::size_t settled(const char* dir, std::size_t want) {
  for (int i = 0; i < 500 && entries(dir) > want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return entries(dir);
}

TEST(LightNodes, ChangingTheNodeListLeavesNoThreadOrDescriptor) {
  FakeNode node(regtest(), chain(1));
  TempDir d;
  auto s = source(d, {});
  const ConfiguredNode n{node.addr().to_string(), node.addr()};
  s->set_node_addresses({n});
  s->connections();
  s->set_node_addresses({});
  // Taken after one full connect and disconnect, so that anything set up once on first use is
  // already in the baseline.
  const std::size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    s->set_node_addresses({n});
    s->connections();
    // Taking a node off the list is not a failure: it must connect again in the next round without
    // a hold-back.
    ASSERT_EQ(s->connected_nodes().size(), 1u) << i;
    s->set_node_addresses({});
  }
  // The test node ends its side of a connection on its own thread, a
  // moment after ours is closed, so the counts may still fall: no growth.
  EXPECT_LE(settled("/proc/self/fd", fds), fds);
  EXPECT_LE(settled("/proc/self/task", threads), threads);
}

TEST(LightNodes, TrustingKeysDuringConnectionPassesDoesNotDeadlock) {
  const auto all = chain(2);
  FakeNode node(regtest(), all);
  TempDir d;
  auto s = source(d, {node.addr()});
  // A wrong pin is stored first, so the node's real key never matches and the passes work on the
  // changed-key state that the other thread is using.
  ASSERT_TRUE(
      s->with_store([&](HeaderStore& h) { return h.put_node_key(node.addr().to_string(), Hash32{1}); }));
  std::atomic<bool> done{false};
  std::thread truster([&] {
    while (!done) (void)s->trust_node_key(node.addr().to_string(), Hash32{3});
  });
  for (int i = 0; i < 20; ++i) s->connections();
  // Must be set before the join, or the loop in the thread never ends. A deadlock would show as a
  // test that hangs.
  done = true;
  truster.join();
  // The key offered by the thread was never the one shown, so the mismatch is still on record.
  EXPECT_EQ(s->key_changed_nodes().size(), 1u);
}

TEST(LightNodes, NoNodeAndApprovals) {
  TempDir d;
  auto s = source(d, {});
  EXPECT_EQ(s->no_node_error().text(), "no Tallwick node is reachable; check the node addresses in Settings");
  s->approve_branch(Hash32{1}, Hash32{2});
  s->approve_branch(Hash32{1}, Hash32{2});
  EXPECT_EQ(s->approved_branches().size(), 1u);
  // An approval is only noted; the status doesn't move until a follow step runs.
  EXPECT_EQ(s->status(), FollowStatus{});
}

FakeNode::Script reporting(msg::Status st) {
  FakeNode::Script sc;
  // The status is captured by value because the handler is called long after this function has
  // returned.
  sc.on_message = [st](FakeConn& c, const wire::Message& m) {
    if (!m.get<msg::GetStatus>()) return false;
    c.send(st);
    return true;
  };
  return sc;
}

TEST(LightNodes, ATipSummaryNeedsTwoNodesThatAgree) {
  const auto all = chain(0);
  msg::Status agreed;
  agreed.tip = id_of(all[0]);
  agreed.values = {0, 5, 6, 7, 0};
  msg::Status other = agreed;
  // One differing amount, 9 against 5, is enough to break agreement even though the tip is the
  // same.
  other.values[1] = 9;
  struct Case {
    const char* name;
    std::vector<msg::Status> answers;
    bool some;
  };
  const Case cases[] = {
      {"one node", {agreed}, false},
      {"two disagree", {agreed, other}, false},
      {"two of three agree", {other, agreed, agreed}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FakeNode>> nodes;
    std::vector<wire::SocketAddr> addrs;
    for (const auto& a : c.answers) {
      nodes.push_back(std::make_unique<FakeNode>(regtest(), all, reporting(a)));
      addrs.push_back(nodes.back()->addr());
    }
    TempDir d;
    auto s = source(d, addrs);
    auto t = s->refresh_tip_summary();
    EXPECT_EQ(t.has_value(), c.some) << c.name;
    if (t) {
      // The first amount comes from `values[1]`, the entry that the disagreeing node changes.
      EXPECT_EQ(t->amounts[0], 5u);
      EXPECT_EQ(s->tip_supply_summary(), t);
    }
  }
}

}  // namespace
}  // namespace tallwick::light
