/*
 * Runs the service node's thread with a work object that only counts rounds. The tests follow the
 * ways a thread can end: a stop from outside, which joins it, a stop from inside its own round,
 * which detaches it, and the node's shutdown, which the loop notices between rounds. The worker
 * and the test meet through the counter's mutex and condition variable. The node's slot is tested
 * for holding one record at a time, and a record that never had a thread for stopping without a
 * wait.
 */
#include "components/node/services/node.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>

#include "components/consensus/stake/genesis.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;

struct CountingWork final : ServiceNodeWork {
  std::mutex m;
  std::condition_variable cv;
  int rounds = 0;
  std::string thread_name;
  // Set before the thread starts, so the worker reads it without the lock.
  bool stop_self = false;

  void run_round(Node&, ServiceNode& record) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    record.update_status([](ServiceNodeStatus& s) { ++s.rounds; });
    // Stops before the round is counted, so once a waiter sees the count the record has already
    // given up its thread handle.
    if (stop_self) record.stop();
    std::lock_guard lock(m);
    thread_name = name;
    ++rounds;
    cv.notify_all();
  }
  bool wait_rounds(int n) {
    std::unique_lock lock(m);
    // The predicate is checked before waiting too, so rounds that ran earlier count; after five
    // seconds without enough rounds the result is false.
    return cv.wait_for(lock, 5s, [&] { return rounds >= n; });
  }
  int count() {
    std::lock_guard lock(m);
    return rounds;
  }
  // True when no round runs for longer than one pause.
  bool stays_quiet() {
    const int before = count();
    // Longer than the loop's 250 ms pause, so a loop still alive would normally add a round.
    std::this_thread::sleep_for(300ms);
    return count() == before;
  }
};

std::shared_ptr<Node> make_node() { return std::make_shared<Node>(chain::testing::memory_chain()); }

TEST(ServiceNodeThread, RunsRoundsUntilStopped) {
  auto node = make_node();
  auto work = std::make_shared<CountingWork>();
  const Key33 key{3};
  auto record = Node::start_service_node(node, {key, work});
  ASSERT_TRUE(record->has_thread());
  ASSERT_TRUE(work->wait_rounds(2));
  EXPECT_EQ(work->thread_name, "service-node");
  const auto status = record->status();
  EXPECT_EQ(status.start_tip, consensus::genesis::genesis_block(chain::testing::regtest()).id());
  EXPECT_EQ(status.node_key, key);
  EXPECT_GT(status.started_at, 0u);
  record->stop();
  EXPECT_FALSE(record->has_thread());
  EXPECT_TRUE(work->stays_quiet());
  record->stop();  // a second stop finds nothing to wait for
}

TEST(ServiceNodeThread, StopFromItsOwnThreadDoesNotWaitForItself) {
  auto node = make_node();
  auto work = std::make_shared<CountingWork>();
  work->stop_self = true;
  auto record = Node::start_service_node(node, {{}, work});
  ASSERT_TRUE(work->wait_rounds(1));
  EXPECT_TRUE(work->stays_quiet());
  EXPECT_EQ(work->count(), 1);
  EXPECT_FALSE(record->has_thread());
}

TEST(ServiceNodeThread, ARecordWithoutAThreadStopsAtOnce) {
  ServiceNode record({}, {});
  const auto t0 = std::chrono::steady_clock::now();
  record.stop();
  record.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(record.stop_requested());
}

TEST(ServiceNodeThread, TheSlotHoldsOneAndShutdownEndsIt) {
  auto node = make_node();
  auto work = std::make_shared<CountingWork>();
  ASSERT_TRUE(node->start_in_slot(node, {{}, work}));
  EXPECT_FALSE(node->start_in_slot(node, {{}, work}));
  ASSERT_TRUE(work->wait_rounds(1));
  EXPECT_TRUE(node->service_node_status());
  node->stop_service_node();
  EXPECT_FALSE(node->service_node_status());

  // ensure_service_node starts one in the empty slot, then hands it back.
  auto started = node->ensure_service_node(node, {{}, work});
  ASSERT_TRUE(started);
  Key33 other{};
  other.fill(7);
  // The same record comes back and the settings of the second call are dropped, so the key stays
  // the first one's.
  EXPECT_EQ(node->ensure_service_node(node, {other, work}), started);
  EXPECT_NE(node->service_node_status()->node_key, other);
  node->stop_service_node();
  node->stop_service_node();  // the second finds the slot empty
  EXPECT_FALSE(node->service_node_status());

  // Started directly, this record is not in the slot; its loop ends because it sees the node
  // shutting down.
  auto record = Node::start_service_node(node, {{}, work});
  // The counter is shared by all records of this test, so 3 is a running total.
  ASSERT_TRUE(work->wait_rounds(3));
  node->shut_down();
  std::this_thread::sleep_for(300ms);  // the round in flight ends
  EXPECT_TRUE(work->stays_quiet());
  // The loop has ended but its handle is still joinable; stop joins it.
  record->stop();
}

}  // namespace
}  // namespace tallwick::node
