// The upkeep pass over real peers on loopback: pings, the end of silent
// peers, and a full attestation pool spread within each peer's budget.
#include "components/node/peers/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "components/node/peers/connections_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
namespace msg = wire::msg;

// Spreads the low 24 bits of n over the first three bytes, so keys are distinct below 2^24: 50,000
// is 0x00C350 and gives 00, C3, 50.
BlsKey48 key_of(uint32_t n) {
  BlsKey48 k{};
  k[0] = static_cast<uint8_t>(n >> 16);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[2] = static_cast<uint8_t>(n);
  return k;
}

// Fifty thousand votes in groups of 250 members, each vote about 260 bytes
// on the wire, as in a full pool of a real committee size.
void fill_pool(Node& node) {
  node.attestation_pool.with_lock([&](AttestationPool& p) {
    for (uint32_t i = 0; i < AttestationPool::kMaxVotes; ++i) {
      consensus::Attestation a;
      // Slot and committee both carry the group number: vote 501 falls in group 2 with index 1.
      a.data.slot = i / 250;
      a.data.source_epoch = 2;
      a.data.target_epoch = 3;
      a.committee = i / 250;
      a.bits = {0x01};
      ASSERT_TRUE(p.insert(a, key_of(i), i % 250, 256));
    }
  });
}

// Reads what the node sends one peer, keeping the finality keys it saw.
struct Listener {
  RawPeer peer;
  // Filled by the reader thread without a lock, so it may be read only after stop() has joined
  // that thread. The ping count is atomic because tests poll it while reading goes on.
  std::set<BlsKey48> keys;
  std::atomic<uint64_t> pings{0};
  std::atomic<bool> done{false};
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      while (!done) {
        auto m = peer.read();
        if (!m) break;
        // A set drops repeats, so its size counts distinct votes even where passes overlap.
        if (auto v = m->get<msg::FinalityVote>()) keys.insert(v->key);
        if (m->get<msg::Ping>()) ++pings;
      }
    });
  }
  void stop() {
    // The flag is tested only between messages; shutting the socket down is what frees a reader
    // blocked in a read, so that the join returns.
    done = true;
    ::shutdown(peer.socket->fd(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
};

TEST(Maintenance, AFullPoolReachesThreePeersWithinTheirBudgetsAndNobodyIsDropped) {
  TestNode n = start_node();
  fill_pool(*n.node);
  // Held by pointer because each reader thread captures its listener's address, which must not
  // change as the vector grows.
  std::vector<std::unique_ptr<Listener>> ls;
  for (uint8_t i = 0; i < 3; ++i) {
    ls.push_back(std::make_unique<Listener>());
    ls.back()->peer = RawPeer::dial(n.addr, RawPeer::from(20 + i));
    ASSERT_TRUE(register_peer(n, ls.back()->peer));
    ls.back()->start();
  }
  const auto frames = maintenance::pool_frames(*n.node, n.net->magic(), 0, 0).frames;
  // The count equals the pool alone, so no tip vote or evidence frame is mixed in and the passes
  // can be reckoned from these sizes.
  ASSERT_EQ(frames.size(), AttestationPool::kMaxVotes);
  uint64_t per_pass = 0, bytes = 0;
  // Repeats the budget rule of send_within_budget for an empty queue, to learn how many frames one
  // pass carries.
  for (const Bytes& f : frames) {
    if (bytes + f.size() > maintenance::kPassBudget) break;
    bytes += f.size();
    ++per_pass;
  }
  ASSERT_LT(per_pass, frames.size()) << "the pool must not fit one pass";
  // Rounded up: 50,000 frames at 16,000 a pass would take 4 passes.
  const std::size_t passes = (frames.size() + per_pass - 1) / per_pass;
  for (std::size_t i = 0; i < passes; ++i) {
    // Each pass starts at the frame where the one before stopped; the last wraps round to the
    // front of the list.
    maintenance::run_pass(*n.net, n.node->now(), i * per_pass, 0);
    EXPECT_EQ(n.peer_count(), 3u) << "pass " << i;
    // The queues must drain before the next pass, since bytes still held would shrink its budget
    // and leave a gap in the votes covered.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& info : n.net->peer_snapshot())
            if (auto p = n.net->peer(info.id); p && p->queue.queued_bytes() != 0) return false;
          return true;
        },
        20'000ms));
  }
  for (auto& l : ls) {
    EXPECT_TRUE(eventually([&] { return l->pings.load() == passes; }, 10'000ms));
  }
  for (auto& l : ls) l->stop();
  for (auto& l : ls) {
    EXPECT_EQ(l->keys.size(), AttestationPool::kMaxVotes);
    EXPECT_EQ(l->pings.load(), passes);
  }
}

TEST(Maintenance, ASilentPeerIsClosedAndALivelyOneIsPinged) {
  TestNode n = start_node();
  Listener quiet, lively;
  quiet.peer = RawPeer::dial(n.addr, RawPeer::from(30));
  ASSERT_TRUE(register_peer(n, quiet.peer));
  lively.peer = RawPeer::dial(n.addr, RawPeer::from(31));
  ASSERT_TRUE(register_peer(n, lively.peer));
  // The same value goes to the pass, so the ages set below are exact and pin the 120-second limit
  // as inclusive.
  const uint64_t now = n.node->now();
  // The number given to RawPeer::from appears as the second octet of the address, which tells the
  // two peers apart.
  for (const auto& info : n.net->peer_snapshot()) {
    auto p = n.net->peer(info.id);
    // The first registered heard last 121 s ago, the other 120 s ago.
    p->connected_at = now - (info.addr.octets[1] == 30 ? 121 : 120);
  }
  lively.start();
  maintenance::run_pass(*n.net, now, std::nullopt, std::nullopt);
  EXPECT_TRUE(quiet.peer.closed());
  EXPECT_TRUE(eventually([&] { return lively.pings.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return n.peer_count() == 1; }));
  lively.stop();
}

TEST(Maintenance, RotationPutsTheChosenElementFirst) {
  std::vector<int> v{1, 2, 3, 4, 5};
  // 7 mod 5 is 2, so the element at index 2 comes first.
  maintenance::rotate_left(v, 7);
  EXPECT_EQ(v, (std::vector<int>{3, 4, 5, 1, 2}));
  std::vector<int> empty;
  // With no elements the function must return before its modulo, which would divide by zero.
  maintenance::rotate_left(empty, 3);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tallwick::node
