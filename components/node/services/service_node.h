// The node's one service node and the thread that runs its rounds, with the
// least of the shared node object that starting and stopping it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/stake/vote.h"
#include "components/node/pools/attestation_pool.h"
#include "components/node/pools/evidence_pool.h"
#include "components/node/pools/mempool.h"
#include "components/node/services/tip_state.h"
#include "components/node/store/chain.h"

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

struct ServiceNodeStatus {
  std::vector<std::string> log;
  uint64_t rounds = 0;
  uint64_t signed_votes = 0;
  uint64_t started_at = 0;  // Unix seconds; 0 before 1970
  Key33 node_key{};
  chain::BlockId start_tip{};
  bool operator==(const ServiceNodeStatus&) const = default;
};

class ServiceNode {
 public:
  ServiceNode(ServiceNodeSettings settings, ServiceNodeStatus status)
      : settings_(std::move(settings)), status_(std::move(status)) {}
  ~ServiceNode();

  const ServiceNodeSettings& settings() const { return settings_; }
  ServiceNodeStatus status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  template <class F>
  void update_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    f(status_);
  }
  bool stop_requested() const { return stop_.load(); }
  bool has_thread() const {
    std::lock_guard lock(thread_mutex_);
    return thread_.has_value();
  }

  // Ends the thread and waits for it, unless called from that thread.
  void stop();

 private:
  friend class Node;
  ServiceNodeSettings settings_;
  mutable std::mutex status_mutex_;
  ServiceNodeStatus status_;
  mutable std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
  std::atomic<bool> stop_{false};
};

// The running full node's shared state, as far as the chain store uses it.
class Node {
 public:
  explicit Node(chain::Chain chain) : chain_(std::move(chain)) {}

  std::mutex& chain_mutex() { return chain_mutex_; }
  chain::Chain& chain() { return chain_; }
  void shut_down() { shutdown_.store(true); }
  bool shutting_down() const { return shutdown_.load(); }

  // A new service node whose thread, named "service-node", runs one round
  // every 250 ms until it is stopped or the node shuts down.
  static std::shared_ptr<ServiceNode> start_service_node(const std::shared_ptr<Node>& node,
                                                         ServiceNodeSettings settings);
  // Fills the empty slot with a started service node; false when one runs.
  bool start_in_slot(const std::shared_ptr<Node>& self, ServiceNodeSettings settings);
  void stop_service_node();
  std::optional<ServiceNodeStatus> service_node_status() const;

  // ---- Block templates: the pools a template draws from ----
  // Each pool has its own mutex, taken after the chain mutex when both are held.
  using VotePool = std::map<std::pair<chain::BlockId, consensus::OutPoint>, consensus::Vote>;
  std::mutex& mempool_mutex() { return mempool_mutex_; }
  Mempool& mempool() { return mempool_; }
  std::mutex& evidence_mutex() { return evidence_mutex_; }
  EvidencePool& evidence_pool() { return evidence_pool_; }
  std::mutex& vote_pool_mutex() { return vote_pool_mutex_; }
  VotePool& vote_pool() { return vote_pool_; }
  std::mutex& attestation_mutex() { return attestation_mutex_; }
  AttestationPool& attestation_pool() { return attestation_pool_; }

  // The next block on the tip for sha256d, paying the miner's part to
  // `payout_lock`; a failure is its text.
  Result<consensus::Block, std::string> block_template(const Hash32& payout_lock);
  // The pool's attestations worth carrying in the next block, after pruning
  // the pool to the tip's epoch. The caller holds the chain mutex.
  std::vector<consensus::Attestation> attestations_for_template();
  // Checks the signatures outside the locks, then admits at the tip; the
  // tip may move twice before admission's own check decides.
  Result<consensus::Txid, MempoolError> submit_transaction(const consensus::Transaction& tx);
  // ---- end of block templates ----

  // ---- Tip services: the peers and known keys the agreement measures read,
  // the finality-gap alarm and the caches of the tip summaries. Lock order:
  // the chain mutex first, then one of these. ----
  std::mutex peers_mutex;
  PeerTable peers;
  std::mutex known_keys_mutex;
  std::vector<Hash32> known_node_keys;
  // Raised by the message dispatcher from the heights peers send.
  std::atomic<uint64_t> highest_height_heard{0};
  // Once set, stays set for the life of the node.
  std::atomic<bool> finality_gap_latch{false};
  bool regtest_switch = false;
  std::mutex voter_cache_mutex;
  std::optional<TipVoters> voter_cache;
  std::mutex summary_cache_mutex;
  std::optional<TipSummary> summary_cache;
  // ---- end of the tip services ----

 private:
  std::mutex chain_mutex_;
  chain::Chain chain_;
  std::atomic<bool> shutdown_{false};
  mutable std::mutex slot_mutex_;
  std::shared_ptr<ServiceNode> slot_;

  // ---- Block templates ----
  std::mutex mempool_mutex_;
  Mempool mempool_;
  std::mutex evidence_mutex_;
  EvidencePool evidence_pool_;
  std::mutex vote_pool_mutex_;
  VotePool vote_pool_;
  std::mutex attestation_mutex_;
  AttestationPool attestation_pool_;
  // ---- end of block templates ----
};

}  // namespace tallwick::node
