// The node's service node and the thread that runs its rounds. The node
// starts it (Node::start_service_node) and keeps it in its slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/model/block_body.h"
#include "components/node/store/lock_order.h"
#include "components/node/store/records.h"

namespace tallwick::node {

class Node;
class ServiceNode;

// One round of the service node's work; the node services provide it.
class ServiceNodeWork {
 public:
  virtual ~ServiceNodeWork() = default;
  virtual void run_round(Node& node, ServiceNode& record) = 0;
};

struct ServiceNodeSettings {
  Key33 node_key{};
  std::shared_ptr<ServiceNodeWork> work;
};

// A vote this node signed and the node took, not yet seen in a block.
struct RecentVote {
  consensus::OutPoint stake;
  chain::BlockId block{};
  bool operator==(const RecentVote&) const = default;
};

inline constexpr std::size_t kRecentVotes = 1024;

struct ServiceNodeStatus {
  std::vector<std::string> log;
  uint64_t rounds = 0;
  uint64_t signed_votes = 0;
  uint64_t started_at = 0;  // Unix seconds; 0 before 1970
  Key33 node_key{};
  chain::BlockId start_tip{};
  // The rounds' record: passes with any peer connected, recent votes later
  // found in a block, the tip the previous pass saw (none before the first).
  uint64_t connected_rounds = 0;
  uint64_t carried_votes = 0;
  std::optional<chain::BlockId> last_tip;
  std::deque<RecentVote> recent;
  bool operator==(const ServiceNodeStatus&) const = default;
};

// Any thread may call; the settings never change. The status and thread
// records have a lock each, taken after the chain lock when both are held.
class ServiceNode {
 public:
  ServiceNode(ServiceNodeSettings settings, ServiceNodeStatus status)
      : settings_(std::move(settings)), status_(locks::kServiceNodeStatus, std::move(status)) {}
  ~ServiceNode();

  const ServiceNodeSettings& settings() const { return settings_; }
  ServiceNodeStatus status() const {
    return status_.with_lock([](const ServiceNodeStatus& s) { return s; });
  }
  // f(ServiceNodeStatus&) under the status lock; f takes no other lock.
  template <class F>
  void update_status(F&& f) {
    status_.with_lock(std::forward<F>(f));
  }
  bool stop_requested() const { return stop_.load(); }
  bool has_thread() const {
    return thread_.with_lock([](const std::optional<std::thread>& t) { return t.has_value(); });
  }

  // Ends the thread and waits for it, unless called from that thread.
  void stop();

 private:
  friend class Node;
  ServiceNodeSettings settings_;
  mutable Guarded<ServiceNodeStatus> status_;
  mutable Guarded<std::optional<std::thread>> thread_{locks::kServiceNodeThread};
  std::atomic<bool> stop_{false};
};

}  // namespace tallwick::node
