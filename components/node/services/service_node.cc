#include "components/node/services/service_node.h"

#include "components/common/clock.h"
#include "components/node/services/node.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace tallwick::node {

namespace {
constexpr auto kRoundPause = std::chrono::milliseconds(250);
}  // namespace

ServiceNode::~ServiceNode() {
  // A handle still here belongs to a thread that was let go; a joinable
  // std::thread must not be destroyed.
  thread_.with_lock([](std::optional<std::thread>& t) {
    if (t && t->joinable()) t->detach();
  });
}

void ServiceNode::stop() {
  stop_.store(true, std::memory_order_seq_cst);
  std::optional<std::thread> handle;
  thread_.with_lock([&](std::optional<std::thread>& t) { handle.swap(t); });
  if (!handle || !handle->joinable()) return;
  if (handle->get_id() == std::this_thread::get_id())
    handle->detach();
  else
    handle->join();
}

std::shared_ptr<ServiceNode> Node::start_service_node(const std::shared_ptr<Node>& node,
                                                      ServiceNodeSettings settings) {
  ServiceNodeStatus status;
  status.started_at = common::unix_now();
  status.node_key = settings.node_key;
  status.start_tip = node->chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  auto record = std::make_shared<ServiceNode>(std::move(settings), std::move(status));
  try {
    std::thread t([node = std::shared_ptr<Node>(node), record]() mutable {
      pthread_setname_np(pthread_self(), "service-node");
      try {
        while (!node->shutting_down() && !record->stop_requested()) {
          if (record->settings().work) record->settings().work->run_round(*node, *record);
          std::this_thread::sleep_for(kRoundPause);
        }
      } catch (...) {
        // An abnormal end of the loop ends only this thread.
      }
      record.reset();
      node.reset();
    });
    record->thread_.with_lock([&](std::optional<std::thread>& held) {
      if (held && held->joinable()) held->detach();
      // A first round may already have stopped the thread from inside, before
      // it was handed over here; it then ends alone, as a stop from inside does.
      if (record->stop_requested())
        t.detach();
      else
        held = std::move(t);
    });
  } catch (const std::system_error&) {
    // No thread: the record stays without one and runs no rounds.
  }
  return record;
}

bool Node::start_in_slot(const std::shared_ptr<Node>& self, ServiceNodeSettings settings) {
  return slot_.with_lock([&](std::shared_ptr<ServiceNode>& slot) {
    if (slot) return false;
    slot = start_service_node(self, std::move(settings));
    return true;
  });
}

std::shared_ptr<ServiceNode> Node::ensure_service_node(const std::shared_ptr<Node>& self,
                                                       ServiceNodeSettings settings) {
  return slot_.with_lock([&](std::shared_ptr<ServiceNode>& slot) {
    if (!slot) slot = start_service_node(self, std::move(settings));
    return slot;
  });
}

void Node::stop_service_node() {
  std::shared_ptr<ServiceNode> record;
  slot_.with_lock([&](std::shared_ptr<ServiceNode>& slot) { record.swap(slot); });
  if (record) record->stop();
}

std::optional<ServiceNodeStatus> Node::service_node_status() const {
  return slot_.with_lock([](const std::shared_ptr<ServiceNode>& slot) -> std::optional<ServiceNodeStatus> {
    if (!slot) return std::nullopt;
    return slot->status();
  });
}

}  // namespace tallwick::node
