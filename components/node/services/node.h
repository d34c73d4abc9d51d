// The running full node: the one shared object that owns the chain, the
// pools, the peer table and the caches.
//
// Thread contract. Any thread may call (the peer threads, the RPC handler,
// the sync loop, the core's commands, the service-node thread); the node is
// held by shared ownership and lives until the last holder lets it go. Each
// part has its own lock (lock_order.h gives the order): a Guarded member is
// reached only through its lock, so code that has a chain::Chain& holds the
// chain lock. No call here starts a thread but start_service_node, and none
// holds a lock across a call into another part's code but as its comment
// says. Calls that read the chain see one state of it for their whole
// answer; two calls may see two states.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/common/clock.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/stake/vote.h"
#include "components/node/pools/attestation_pool.h"
#include "components/node/pools/evidence_pool.h"
#include "components/node/pools/mempool.h"
#include "components/node/services/block_acceptance.h"
#include "components/node/services/clock.h"
#include "components/node/services/peer_allowance.h"
#include "components/node/services/reachability_probe.h"
#include "components/node/services/reject_filter.h"
#include "components/node/services/service_node.h"
#include "components/node/services/serving_cache.h"
#include "components/node/services/tip_state.h"
#include "components/node/services/work_store.h"
#include "components/node/store/chain.h"
#include "components/node/store/lock_order.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/sync/block_download.h"
#include "components/node/templates/template.h"
#include "components/transport/static_key.h"
#include "components/wire/message.h"

namespace tallwick::node {

class Node {
 public:
  using VotePool = std::map<std::pair<chain::BlockId, consensus::OutPoint>, consensus::Vote>;

  explicit Node(chain::Chain c) : Node(&c.params(), std::move(c)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The network's parameters; read-only, so no lock.
  const consensus::Params& params() const { return *params_; }

  void shut_down() { shutdown_.store(true); }
  bool shutting_down() const { return shutdown_.load(); }

  // ---- Peer identity and clock (the connection layer reads them) ----
  // Unix seconds, 0 before 1970; a test may run a node on an offset clock.
  using Clock = std::function<uint64_t()>;
  // Fills the span from the system's random source: 0, or the errno value.
  using RandomSource = std::function<int(std::span<uint8_t>)>;
  struct PeerIdentity {
    transport::StaticKey static_key;
    uint64_t hello_nonce = 0;
    ByteArray<32> eviction_salt{};
    ByteArray<32> address_book_key{};
  };
  // The node with its identity: the Hello nonce's random half, the eviction
  // salt and the address book's key drawn in that order. Fails (kind other)
  // when any draw fails; the key's secret and the chain are dropped then,
  // the secret wiped. Empty arguments: the system clock and getrandom(2).
  static Result<std::shared_ptr<Node>, IoError> create(chain::Chain c, transport::StaticKey key,
                                                       Clock clock = {}, const RandomSource& random = {});
  // None for a node built without one (tests of the services).
  const std::optional<PeerIdentity>& identity() const { return identity_; }
  uint64_t now() const { return clock_(); }

  // ---- Service node ----
  // A new service node whose thread, named "service-node", runs one round
  // every 250 ms until it is stopped or the node shuts down. Takes the chain
  // lock to read the tip; may block on it.
  static std::shared_ptr<ServiceNode> start_service_node(const std::shared_ptr<Node>& node,
                                                         ServiceNodeSettings settings);
  // Fills the empty slot with a started service node; false when one runs.
  bool start_in_slot(const std::shared_ptr<Node>& self, ServiceNodeSettings settings);
  // The running service node: the one in the slot, else one started there
  // with `settings`.
  std::shared_ptr<ServiceNode> ensure_service_node(const std::shared_ptr<Node>& self,
                                                   ServiceNodeSettings settings);
  // Waits for the slot's thread to end, unless called from that thread.
  void stop_service_node();
  std::optional<ServiceNodeStatus> service_node_status() const;

  // ---- Block templates and submitted transactions ----
  // The next block on the tip for sha256d, paying the miner's part to
  // `payout_lock`. Takes the vote pool, then the
  // chain lock and the pools under it; the evidence is checked at the tip.
  Result<consensus::Block, chain::TemplateError> block_template(const Hash32& payout_lock);
  // The pool's attestations worth carrying in the next block, after pruning
  // the pool to the epoch of the block being built; `chain` is the locked
  // chain, under which the attestation pool is taken.
  std::vector<consensus::Attestation> attestations_for_template(chain::Chain& chain);
  // What the key was recently seen signing, in the data's field order.
  // Takes the attestation pool alone.
  std::vector<consensus::AttestationData> finality_vote_history(const BlsKey48& key);
  // Checks the signatures outside the locks, then admits at the tip; the
  // tip may move twice before admission's own check decides. An admitted
  // transaction is relayed to the node peers but `source`.
  Result<consensus::Txid, MempoolError> submit_transaction(const consensus::Transaction& tx,
                                                           std::optional<uint64_t> source = std::nullopt);

  // ---- Block acceptance, votes and evidence ----
  // Stores the block and, when the tip moves, brings the mempool and the
  // attestation pool to it under the chain lock; then, with the chain lock
  // released, examines the finality votes the block carried, refreshes the
  // evidence pool, checks the upgrade window and takes a clock sample.
  // Writes its warnings to standard error. Takes the chain lock twice and
  // the pools as lock_order.h allows.
  // A block from the network names its sender, left out of the relays.
  Result<chain::StoreOutcome, chain::BlockError> accept_block(const consensus::Block& block,
                                                              std::optional<uint64_t> sender = std::nullopt);
  // The same with the wall clock read as `now`, for storing and sampling.
  Result<chain::StoreOutcome, chain::BlockError> accept_block_at(
      const consensus::Block& block, uint64_t now, std::optional<uint64_t> sender = std::nullopt);
  // A stake vote of a drawn voter on the tip; true when it is new. Holds
  // the chain lock around the vote pool, which then keeps tip votes only.
  Result<bool, VoteRejection> cast_vote(const consensus::Vote& vote,
                                        std::optional<uint64_t> sender = std::nullopt);
  // A finality vote: `signer` is the key a peer sent with it (none for the
  // core's own), `allowance` is asked once before a conflicting vote's
  // signature check. Takes the attestation pool, then the chain, then the
  // pool again, each alone; relays a new vote to the peers but `sender`.
  FinalityVoteOutcome accept_finality_vote(const consensus::Attestation& a,
                                           const std::optional<BlsKey48>& signer,
                                           std::optional<uint64_t> sender,
                                           const std::function<bool()>& allowance);
  // A vote by a validator that does not count at the tip, kept only when
  // it proves a double vote.
  FinalityVoteOutcome accept_conflicting_finality_vote(const consensus::Attestation& a,
                                                       const BlsKey48& signer, std::optional<uint64_t> sender,
                                                       const std::function<bool()>& allowance);
  // The core's own finality vote.
  FinalityVoteOutcome submit_finality_vote(const consensus::Attestation& a);
  // The tip and its drawn voters due by now that have not voted on it.
  // Holds the chain lock around the vote pool.
  Result<TipVoteStatus, chain::BlockError> tip_vote_status();
  // The operator's switch to the final branch through `id`: the pools
  // follow, and the chosen block is announced to every peer.
  Result<void, chain::BlockError> choose_final(const BlockId& id);
  // The vote through the conflicting-vote record and the evidence pool;
  // true when the record took it as new.
  bool evidence_from_vote(const consensus::EvidenceVote& vote);
  // The upkeep of the evidence pool after the tip moved; `reorganised`
  // releases held-back keys. Takes the chain lock and the pool one after
  // the other, never both.
  void refresh_evidence_pool(bool reorganised);
  // What each item would burn at the tip; takes the chain lock once.
  std::vector<std::pair<consensus::Evidence, BurnForecast>> forecast_evidence_burns(
      const std::vector<consensus::Evidence>& items);
  // A peer's item: ignored, accepted into the pool, the peer's fault with
  // its reason, or the node's own error. `budget` is asked once before the
  // signature checks, which run with no lock held.
  PeerEvidenceOutcome handle_peer_evidence(const consensus::Evidence& item,
                                           const std::function<bool()>& budget);
  // Whether block times trail the local clock; takes the clock lock alone.
  ClockLag clock_lag();

  // ---- The guarded parts, in lock order ----
  Guarded<chain::Chain> chain;
  Guarded<Mempool> mempool ACQUIRED_AFTER(chain){locks::kMempool};
  Guarded<EvidencePool> evidence_pool ACQUIRED_AFTER(chain){locks::kEvidencePool};
  Guarded<VotePool> vote_pool ACQUIRED_AFTER(chain){locks::kVotePool};
  Guarded<AttestationPool> attestation_pool ACQUIRED_AFTER(chain){locks::kAttestationPool};
  // One-entry caches of the tip services, keyed by the tip they were made for.
  Guarded<std::optional<TipVoters>> voter_cache ACQUIRED_AFTER(chain){locks::kVoterCache};
  Guarded<std::optional<TipSummary>> summary_cache ACQUIRED_AFTER(chain){locks::kSummaryCache};
  // Each block asked of one peer at a time; taken alone or under the chain.
  Guarded<BlockDownload> block_download ACQUIRED_AFTER(chain){locks::kBlockDownload};
  // Taken alone: never while the chain lock is held.
  Guarded<node::Clock> clock{locks::kClock};
  Guarded<PeerTable> peers{locks::kPeers};
  Guarded<std::vector<Hash32>> known_node_keys{locks::kKnownNodeKeys};

  // ---- Merged-mining work (work_server.h) ----
  // The items handed out, taken inside the mempool lock.
  Guarded<WorkStore> work ACQUIRED_AFTER(mempool){locks::kWorkStore};
  // The payout setting; empty until set once, taken alone.
  Guarded<std::optional<AuxPayout>> mm_payout{locks::kAuxPayout};

  // ---- Gossip: relays, peer allowances and reachability ----
  // Encodes once and queues to every peer but `except`; light and relay
  // clients hear block ids only. Takes the peer table alone, queues after.
  void broadcast(const wire::Message& m, std::optional<uint64_t> except = std::nullopt);
  // Forwards addresses to at most two other node peers chosen at random.
  void relay_addresses(const std::vector<wire::PeerAddr>& addrs, uint64_t sender);
  // Whether the node should ask a peer to check its port; takes the
  // reachability state alone.
  bool reachability_check_due(const wire::SocketAddr& peer, uint16_t port, uint64_t now);
  void record_reachability(wire::SocketAddr::Family family, bool reached, uint64_t now);
  bool port_reachable(wire::SocketAddr::Family family);
  // Shows peer addresses in the ban lines.
  std::atomic<bool> show_peer_addresses{false};
  // The new RandomX seeds that blocks from inbound peers may have the node
  // build caches for; each outbound connection keeps its own.
  chain::SeedAllowance inbound_seed_allowance{locks::kInboundSeedAllowance};

  Guarded<RejectFilter> rejected_txs ACQUIRED_AFTER(chain){locks::kRejectedTxs};
  Guarded<AllowanceTable> allowances{locks::kAllowances};
  Guarded<ReachabilityState> reachability_state{locks::kReachabilityState};

  // ---- Serving peers and header sync ----
  // Recently served blocks and filters; taken alone.
  ServingCache serving_cache;
  // The highest height whose proofs a presync verified; raised, never lowered.
  std::atomic<uint64_t> presync_height{0};
  // Blocks sent to peers in answer to their requests.
  std::atomic<uint64_t> blocks_served{0};
  // The header presyncs running, by the admission group of their peers'
  // addresses; taken alone.
  Guarded<std::map<Bytes, uint32_t>> presync_groups{locks::kPresyncGroups};
  // Answers peers' questions whether their ports can be reached.
  ReachabilityProber prober;

  // ---- Atomics, read and written without a lock ----
  // Raised only from heights a header presync checked with proof of work,
  // never from a height a peer merely claims: it feeds the finality-gap alarm.
  std::atomic<uint64_t> highest_height_heard{0};
  // Once set, stays set for the life of the node.
  std::atomic<bool> finality_gap_latch{false};
  // Lets a regtest node sign as the service node's agreement checks decide.
  std::atomic<bool> regtest_switch{false};
  // The count of complete signalling windows last checked for upgrade bits.
  std::atomic<uint64_t> last_upgrade_window{0};

 private:
  // Steps 5 to 10 of a block's road for its votes: the candidates they make
  // get their verdicts and go to the pool; answers those that burn.
  std::vector<consensus::Evidence> examine_votes(const std::vector<consensus::EvidenceVote>& votes,
                                                 bool* recorded);
  void check_upgrade_window();
  Result<consensus::Txid, MempoolError> admit_transaction(const consensus::Transaction& tx);
  Result<bool, VoteRejection> pool_vote(const consensus::Vote& vote);
  void drop_old_protocol_peers();

  Node(const consensus::Params* params, chain::Chain&& c)
      : chain(locks::kChain, std::move(c)), params_(params), clock_(common::unix_now) {}

  const consensus::Params* params_;
  std::atomic<bool> shutdown_{false};
  std::optional<PeerIdentity> identity_;
  Clock clock_;
  mutable Guarded<std::shared_ptr<ServiceNode>> slot_{locks::kServiceNodeSlot};
};

}  // namespace tallwick::node
