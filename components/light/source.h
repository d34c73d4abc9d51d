// The light client's one shared object: the header store and the node
// connections, each piece of state behind its own lock. It has no thread of
// its own: connection passes and header syncs run on the caller's thread,
// each node connection has its reader thread.
//
// Any thread may call any member. No lock is held while a node is asked:
// requests work on the snapshot that `nodes` returns. Answers are copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sync.h"
#include "components/chain-source/chain_source.h"
#include "components/light/branch.h"
#include "components/light/headers.h"
#include "components/light/light_error.h"
#include "components/light/lock_order.h"
#include "components/light/peer.h"
#include "components/light/stakes.h"

namespace tallwick::light {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ConfiguredNode {
  std::string name;  // "host:port" as configured
  wire::SocketAddr addr;
  bool operator==(const ConfiguredNode&) const = default;
};

enum class ApprovalReason : uint8_t { TooDeep, TooFarPastFork };

struct FollowStatus {
  enum class State : uint8_t { NeedsApproval, UpToDate, HeavierPending };
  State state = State::UpToDate;
  ApprovalReason reason = ApprovalReason::TooDeep;  // NeedsApproval
  BlockId fork{};
  uint64_t fork_height = 0;
  BlockId tip{};
  uint64_t tip_height = 0;
  uint64_t blocks = 0;
  uint64_t pending_height = 0;  // HeavierPending
  bool operator==(const FollowStatus&) const = default;
};

// A node's summary of the chain at its tip, from its kind-21 record.
struct TipSummary {
  BlockId tip{};
  uint64_t height = 0;
  std::array<uint64_t, 3> amounts{};
  uint64_t count = 0;
  bool flag = false;
  std::optional<std::pair<uint64_t, uint64_t>> pair;

  static TipSummary of(const wire::msg::Status& s);
  // Every amount within the supply, the count within its bound and set only
  // with its flag, the pair ordered.
  bool within_bounds() const;
  bool same_main(const TipSummary& o) const {
    return tip == o.tip && height == o.height && amounts == o.amounts && count == o.count && flag == o.flag;
  }
  bool operator==(const TipSummary&) const = default;
};

inline constexpr uint64_t kMaxSupplyUnits = 2'100'000'000'000'000;
inline constexpr uint64_t kMaxSummaryCount = 3'500;
inline constexpr std::chrono::seconds kFailedHoldBack{60};
inline constexpr std::chrono::seconds kTipSummaryFresh{30};
inline constexpr std::size_t kFullBatchItems = 2'000;
inline constexpr uint64_t kHeadersMessageBytes = 4'000'000;
inline constexpr uint64_t kLargestProofBytes = 101'000;
inline constexpr int kRequestsPerNode = 1'000;

// The height from which nodes below protocol 30 are dropped.
uint64_t protocol_30_height(const Params& params);

// A payment this client submitted, with the downloaded block that holds it.
struct OwnPayment {
  consensus::Transaction tx;
  std::optional<BlockId> block;
};

// The unconfirmed transactions the wallet sees: the nodes' list, merged at
// each refresh, and this client's own submissions for ten minutes. Its own
// are also kept until their block is buried, so that a reorganisation that
// takes the block away sends them again.
struct PendingView {
  std::map<consensus::Txid, consensus::Transaction> pending;
  std::map<consensus::Txid, SteadyTime> submitted;
  std::map<consensus::Txid, OwnPayment> own;
  std::optional<SteadyTime> refreshed;
  bool truncated = false;  // the last list held kPendingListFull ids or more
};

inline constexpr uint32_t kFiltersPerRequest = 500;
inline constexpr std::size_t kFilterCacheMax = 2'000;
inline constexpr std::size_t kPendingListFull = 5'000;
inline constexpr std::size_t kTxsPerRequest = 500;
inline constexpr std::chrono::seconds kSubmittedKept{600};

inline constexpr uint64_t kVoteCheckSpan = 20'000;
inline constexpr uint64_t kTailWindow = 20'000;
inline constexpr std::size_t kTailBatch = 64;
// The most new stakes one block's finality data can sign for.
inline constexpr std::size_t kSignatureBudget = 512;
inline constexpr int kPeriodsPerCall = 1'000;
inline constexpr int kFollowPasses = 4;
inline constexpr uint64_t kTipsRead = 64;
inline constexpr std::size_t kCandidatesPerPass = 8;
inline constexpr std::chrono::seconds kDeriveRetry{10};
// When this release was made: what a checkpoint's age is counted from when
// its header is not stored. A build value (TALLWICK_RELEASE_TIME).
extern const uint64_t kReleaseTime;

// How a branch relates to the active chain: followed freely, or only once
// the user approves it because it rewrites too much.
struct BranchClass {
  enum class Kind : uint8_t { Acceptable, TooDeep, TooFarPastFork };
  Kind kind = Kind::Acceptable;
  uint64_t count = 0;
  bool operator==(const BranchClass&) const = default;
};
BranchClass classify_branch(uint64_t active_height, uint64_t fork_height, uint64_t tip_height,
                            const Params& p);

// What a child's votes are judged against: its parent.
struct ParentContext {
  BlockId id{};
  Hash32 seed{};  // the parent's draw seed
  uint64_t time = 0;
};
// 0 no voting for the parent, 1 it stands, 2 it is cancelled, 3 the votes break the rules.
uint8_t vote_outcome(const ParentContext& parent, const BlockHeader& child,
                     std::span<const consensus::Vote> votes, const consensus::StakeChanges& changes,
                     const std::set<BlsKey48>& banned, const consensus::StakeSet& voters,
                     const Params& params);
// The voter set a stored period state holds: its drawn stakes, with the
// sit-out stakes still counted in the total.
consensus::StakeSet voter_set_of_state(const PeriodState& s);
// The block whose period state holds the voters of the block at height n
// over `id`; none when no snapshot governs that height.
LightResult<std::optional<BlockId>> period_start_on_branch(HeaderStore& store, const BlockId& id, uint64_t n);

enum class FollowResult : uint8_t { Switched, NotBetter, NeedsApproval };

// A period's stake transactions by height, as one node sent them, with the
// finality root its pages name.
struct StakeDiff {
  std::map<uint64_t, std::vector<consensus::Transaction>> txs;
  Hash32 finality_root{};
};

// A child block's votes as one node sent them, proven in its header, with
// the node's word on whether they cancel the parent.
struct ChildVotes {
  std::vector<consensus::Vote> votes;
  bool claim = false;
};
inline constexpr uint64_t kCancellingVotes = 3;
uint64_t count_against_votes(std::span<const consensus::Vote> votes);
// Cancelled when at least half the answers claim it; no answer is an error.
LightResult<bool> cancellation_verdict(uint64_t answers, uint64_t claims);

// Where a download starts among n nodes: a random index.
std::size_t download_start(std::size_t n);

class LightSource final : public chain_source::ChainSource {
 public:
  using Now = std::function<SteadyTime()>;
  // Each address becomes a configured node named by its own text.
  LightSource(HeaderStore store, const std::vector<wire::SocketAddr>& addresses,
              Now now = std::chrono::steady_clock::now);
  ~LightSource();
  LightSource(const LightSource&) = delete;

  // Deletes the pins of names no longer configured.
  LightResult<void> prune_node_keys(std::span<const std::string> names);

  // A snapshot of the open connections.
  std::vector<std::shared_ptr<LightPeer>> nodes();
  void drop_node(const std::shared_ptr<LightPeer>& peer, bool bad_answer);
  LightError no_node_error();
  // The node-name watcher's new list; connections no longer listed close.
  void set_node_addresses(std::vector<ConfiguredNode> list);

  // One connection pass: forgets closed connections, connects every
  // configured node not connected or held back, pins each node's key.
  void connections();
  // Asks each connected node, in turn, for the headers after the store's.
  LightResult<void> sync_headers();
  // The summary at least two nodes agree on, kept for 30 seconds.
  std::optional<TipSummary> refresh_tip_summary();
  std::optional<TipSummary> tip_supply_summary();

  FollowStatus status();
  std::vector<wire::SocketAddr> connected_nodes();
  std::vector<std::pair<wire::SocketAddr, Hash32>> connected_node_keys();
  std::map<std::string, Hash32> key_changed_nodes();
  std::vector<wire::SocketAddr> banned_nodes();
  std::map<wire::SocketAddr, BlockId> node_tips();
  std::optional<SteadyTime> last_sync();
  LightResult<std::pair<uint64_t, BlockId>> active_tip();
  LightResult<std::optional<BlockId>> active_hash_at(uint64_t height);
  LightResult<std::optional<StoredHeader>> header_by_id(const BlockId& id);
  LightResult<std::optional<uint64_t>> header_height(const BlockId& id);

  // Downloads, each checked against what the stored headers commit to.
  // Up to 500 filters of the active chain from `height` into the cache.
  LightResult<void> fetch_filters(uint64_t height);
  // Fills each tail's attestations and evidence from the nodes; false when
  // one could not be settled. `expected` maps a height to the (attestations
  // hash, evidence hash) its block commits to.
  LightResult<bool> fetch_finality(std::vector<PeriodTail>& tails,
                                   const std::map<uint64_t, std::pair<Hash32, Hash32>>& expected);
  // The stake transactions of the period starting at `first`: none when no
  // node gave a complete diff. `roots` maps a height to its block's merkle
  // root and its tail's leaf count.
  LightResult<std::optional<StakeDiff>> fetch_stake_diff(
      const BlockId& first, std::span<const PeriodTail> tails,
      const std::map<uint64_t, std::pair<Hash32, uint32_t>>& roots);
  LightResult<void> refresh_pending();
  bool pending_truncated();
  // Own payments whose block left the active chain are pending again and
  // sent to every node; those whose block is buried are let go.
  LightResult<void> keep_own_payments();
  // The payments this client submitted and still keeps, in txid order.
  std::vector<consensus::Txid> own_payments();
  std::size_t filter_cache_size();

  // The chain source, light side.
  chain_source::SourceResult<chain_source::Tip> tip() override;
  chain_source::SourceResult<std::optional<BlockId>> id_at(uint64_t height) override;
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(const BlockId& id) override;
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(const BlockId& id) override;
  chain_source::SourceResult<std::optional<consensus::Block>> block(const BlockId& id) override;
  chain_source::SourceResult<bool> block_votes(const BlockId& id) override;
  chain_source::SourceResult<std::vector<consensus::Transaction>> pending() override;
  chain_source::SourceResult<consensus::Txid> submit_tx(const consensus::Transaction& tx) override;
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint& outpoint) override;
  chain_source::SourceResult<std::vector<consensus::Evidence>> block_part(const BlockId& id) override;
  chain_source::SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId& id) override;

  // The follow step: moves the active chain to the best branch checked so
  // far, asking before it rewrites deep history. One runs at a time.
  LightResult<void> follow_step();
  LightResult<void> follow_branch(const CandidateBranch& branch);
  LightResult<uint64_t> prune_floor(const CandidateBranch& branch);
  // Votes each block of the branch carries about its parent, from `from` up to `to`.
  LightResult<void> check_votes(const CandidateBranch& branch, uint64_t from, uint64_t to);
  LightResult<void> fetch_branch_tails(const CandidateBranch& branch, uint64_t from);
  LightResult<std::optional<uint64_t>> next_period(const CandidateBranch& branch);
  std::set<Hash32> poll_finality_roots(const BlockId& id);
  // True once the period from h - P to h - 1 is derived and its state stored.
  LightResult<bool> verify_period(const CandidateBranch& branch, uint64_t h);
  LightResult<std::optional<consensus::StakeSet>> voter_set_at(HeaderStore& s, const BlockId& id,
                                                               uint64_t height);
  // Below the checkpoint: the nodes' word on the votes a child carries.
  LightResult<ChildVotes> request_child_votes(const std::shared_ptr<LightPeer>& peer, const BlockId& child,
                                              const BlockHeader& header);
  LightResult<ChildVotes> ask_child_votes(const BlockId& child, const BlockHeader& header);
  LightResult<bool> block_votes_checked(const BlockId& id);
  // The stake state whose summary hashes to `root`, from the first node
  // whose every page passes; none when no node gave one.
  LightResult<std::optional<CheckedStakeSet>> fetch_stake_pages(const Hash32& root);
  // Takes the stake states at the checkpoint from the nodes when the branch
  // holds the checkpoint and no state is known there; true once stored.
  LightResult<bool> checkpoint_start(const CandidateBranch& branch);
  // When the period state at `c` is the checkpoint's, taken from the nodes:
  // the other amounts its block may mint. Its votes are rewarded by flags of
  // the finality state before it that its epoch step drops, so each reading
  // of those flags for its voters gives one. None for any other period.
  LightResult<std::optional<std::vector<uint64_t>>> checkpoint_mints(const CandidateBranch& branch,
                                                                     uint64_t c, const PeriodState& at_c);
  // Whether the checkpoint (or this release, without one) is over 90 days old at `now`.
  LightResult<bool> checkpoint_outdated(uint64_t now);
  // Set once the nodes' stake data could not be checked: no checkpoint start then.
  bool work_only() const;
  // "{node} sent a stake set {reason}" for the last node dropped for one.
  std::string last_stake_refusal();
  // The newest period start whose derived root differed from the chain's.
  std::optional<uint64_t> stake_mismatch_height();
  // Blocks of the active chain whose cancellation rests on the nodes' word.
  LightResult<std::vector<std::pair<uint64_t, BlockId>>> uncertain_cancellations();
  // The outcome stored for the votes `child` carries about its parent.
  LightResult<std::optional<uint8_t>> vote_check_outcome(const BlockId& child);
  // The latest final checkpoint's height on the active chain.
  LightResult<std::optional<uint64_t>> final_height();
  LightResult<std::optional<uint64_t>> started_from();
  // Whether the chain from `height` on was taken on proof of work alone.
  LightResult<std::pair<bool, uint64_t>> work_only_from();

  void approve_branch(const BlockId& fork, const BlockId& tip);
  std::set<std::pair<BlockId, BlockId>> approved_branches();
  // True when `key` is the one the node showed: the pin is replaced.
  LightResult<bool> trust_node_key(const std::string& name, const Hash32& key);

  uint64_t next_request_id() { return next_request_id_.fetch_add(1); }
  const Params& params() const { return *params_; }

  // f(HeaderStore&) under the store lock.
  template <class F>
  auto with_store(F&& f) {
    return store_.with_lock(std::forward<F>(f));
  }

 private:
  void record_dropped(const wire::SocketAddr& a, bool bad);
  // The download rule: an Invalid answer drops the node as bad, a Network
  // failure drops it for a while; true when the error is the node's.
  bool blame(const std::shared_ptr<LightPeer>& peer, const LightError& e);
  LightResult<FollowResult> follow_candidate(const CandidateBranch& branch,
                                             std::optional<FollowStatus>& needs_approval,
                                             std::vector<uint64_t>& floors);
  LightResult<std::optional<uint64_t>> retry_differing(const BlockId& id, uint64_t o);

  const Params* params_;
  std::chrono::seconds pending_refresh_{30};
  Now now_;
  Guarded<HeaderStore> store_;
  Guarded<std::vector<ConfiguredNode>> configured_{locks::kConfigured};
  Guarded<std::vector<std::shared_ptr<LightPeer>>> connected_{locks::kConnected};
  Guarded<std::map<wire::SocketAddr, SteadyTime>> dropped_bad_{locks::kDroppedBad};
  Guarded<std::map<wire::SocketAddr, SteadyTime>> dropped_failed_{locks::kDroppedFailed};
  Guarded<std::optional<SteadyTime>> last_sync_{locks::kLastSync};
  Guarded<std::optional<std::pair<SteadyTime, std::optional<TipSummary>>>> tip_summary_{locks::kTipSummary};
  std::atomic<uint64_t> next_request_id_{0};
  Guarded<std::map<std::string, Hash32>> key_changed_{locks::kKeyChanged};
  Guarded<std::map<wire::SocketAddr, std::string>> connected_names_{locks::kConnectedNames};
  Guarded<FollowStatus> status_{locks::kStatus};
  Guarded<std::set<std::pair<BlockId, BlockId>>> approved_{locks::kApproved};
  Guarded<std::map<wire::SocketAddr, BlockId>> node_tips_{locks::kNodeTips};
  Guarded<std::map<BlockId, consensus::BlockFilter>> filter_cache_{locks::kFilterCache};
  Guarded<PendingView> pending_view_{locks::kPendingView};
  Guarded<char> follow_{locks::kFollow};
  Guarded<std::map<BlockId, SteadyTime>> derive_retry_{locks::kDeriveRetry};
  Guarded<std::map<BlockId, std::set<Hash32>>> tried_roots_{locks::kTriedRoots};
  Guarded<std::set<BlockId>> finality_periods_{locks::kFinalityPeriods};
  Guarded<std::optional<uint64_t>> stake_mismatch_{locks::kStakeMismatch};
  Guarded<std::set<std::pair<uint8_t, ByteArray<16>>>> nodes_without_state_{locks::kNodesWithoutState};
  Guarded<std::string> last_stake_refusal_{locks::kStakeRefusal};
  uint32_t network_magic_ = 0;
  std::atomic<bool> work_only_{false};
};

}  // namespace tallwick::light
