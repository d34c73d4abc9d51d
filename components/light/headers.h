// The light client's header store: one plain SQLite file per network with
// every accepted header (its cumulative work and per-algorithm back-pointers,
// so the next header's proof of work can be checked from the file alone), the
// tips of every branch, the active chain, the records of the checks the
// client makes itself, and what the wallet keeps across restarts.
//
// Threads: none of its own. The owner (LightSource) calls it under its store
// lock only, so one thread at a time uses the connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/vote_record.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/pow/pow_history.h"
#include "components/consensus/rules/branch.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/stake_root.h"
#include "components/light/light_error.h"
#include "components/light/sql.h"

namespace tallwick::light {

using consensus::BlockHeader;
using consensus::BlockId;
using consensus::HeaderWithProof;
using consensus::Params;

inline constexpr uint32_t kStoreFormat = 15;
// The release that writes derivation rows; rows of another release read as absent.
inline constexpr const char* kReleaseVersion = "0.2.4";
inline constexpr std::size_t kWorkBytes = 64;
inline constexpr std::size_t kBackPointerBytes = 132;
inline constexpr std::size_t kMaxTailVotes = 5;
inline constexpr std::size_t kMaxPeriodList = 2'200'000;
// A side branch is weighed in memory up to these bounds.
inline constexpr std::size_t kMaxPendingHeaders = 50'000;
inline constexpr std::size_t kMaxPendingBytes = 67'108'864;
inline constexpr std::size_t kRecentWindow = 11;
inline constexpr std::size_t kLocatorMax = 64;

// 64 big-endian bytes, so that SQLite's byte order of blobs is the numeric order.
ByteArray<kWorkBytes> work_to_bytes(const uint512_t& w);
uint512_t work_from_bytes(const ByteArray<kWorkBytes>& b);

// One decoded row of table `headers`.
struct StoredHeader {
  BlockId id{};
  BlockHeader header;
  uint64_t height = 0;
  uint512_t work = 0;
  std::array<std::optional<BlockId>, consensus::kAlgoCount> last_of_algo{};
  std::optional<BlockId> last_merged;
  Hash32 proof_hash{};
  std::optional<Hash32> seed;  // the draw seed
};

// The four 33-byte back-pointer slots: a presence flag, then the id.
Bytes encode_back_pointers(const std::array<std::optional<BlockId>, consensus::kAlgoCount>& slots);

// A voter period's stake state as the derivation leaves it.
struct PeriodState {
  consensus::stake_root::StakeRoot summary;
  std::vector<consensus::StakeEntry> stakes;
  std::vector<consensus::StakeEntry> voters;
  std::vector<consensus::OutPoint> sit_out;
  consensus::DelegationState delegation;
  uint64_t minted = 0;   // units created before the period's first block
  uint64_t carried = 0;  // what that block mints, known once its votes are
  std::optional<consensus::FfgState> ffg;

  // The state before the first block: empty lists, an empty registry and
  // an empty finality state.
  static PeriodState genesis();
  void encode(Bytes& out) const;
  static common::codec::CodecResult<PeriodState> decode(common::codec::Reader& r);
};

// A block's votes and its tail proof, as table `tails` keeps them.
struct StoredTail {
  std::vector<consensus::Vote> votes;
  consensus::BlockTail tail;
};
void encode_tail(Bytes& out, std::span<const consensus::Vote> votes, const consensus::BlockTail& tail);
common::codec::CodecResult<StoredTail> decode_tail(common::codec::Reader& r);

struct HeaderAddOutcome {
  uint64_t stored = 0;   // rows written
  uint64_t pending = 0;  // headers held in the side branch after the call
  bool best_changed = false;
  bool reorganised = false;  // the old best is not an ancestor of the new one
  uint64_t fork_height = 0;
  bool operator==(const HeaderAddOutcome&) const = default;
};

// The side branch being weighed: checked on its headers' claimed work, no
// proof hashed, nothing written.
struct PendingBranch {
  consensus::BranchState state;
  uint512_t base_work = 0;
  std::vector<HeaderWithProof> pairs;
  std::size_t bytes = 0;
  BlockId tip() const { return state.tip_id; }
};

// What the next header after a stored one is checked against.
struct PowWindows {
  consensus::PowHistory history;  // windows, algorithm history, merged seeds, next height
};

// Where the last committed run ended and the context the next header on top
// of it is checked against, so that a following run need not read it back.
struct RunEnd {
  StoredHeader tip;
  std::vector<consensus::AlgoEntry> recent;
  consensus::PowHistory history;
};

// One RandomX proof put aside until the run's other rules have passed.
struct DeferredRandomxCheck {
  Bytes input;
  Hash32 seed{};
  uint256_t target = 0;
  BlockHeader header;
  BlockId id{};
};

// The light client's proof context: RandomX proofs are recorded, not hashed.
class LightPowContext final : public consensus::PowCheckContext {
 public:
  explicit LightPowContext(consensus::PowEngines& engines) : engines_(engines) {}
  void set_current(const BlockHeader& header, const BlockId& id) {
    header_ = header;
    id_ = id;
  }
  Result<pow_algos::RandomxLightVm*, consensus::BlockRuleError> randomx_vm(const Hash32& seed) override;
  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, consensus::BlockRuleError> kawpow_epoch(
      uint64_t epoch) override;
  Result<std::optional<Hash32>, consensus::BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                                         const uint256_t& target) override;

  std::vector<DeferredRandomxCheck> records;

 private:
  consensus::PowEngines& engines_;
  BlockHeader header_;
  BlockId id_{};
};

// The RandomX seed height of the header after a parent at height p.
uint64_t randomx_seed_height(uint64_t parent_height);

class HeaderStore {
 public:
  HeaderStore(HeaderStore&&) = default;
  HeaderStore& operator=(HeaderStore&&) = default;

  // Opens (creating when missing) and runs init_schema.
  static LightResult<HeaderStore> open(const std::filesystem::path& path, const Params& params);
  // The schema batch, the network and format checks, a new store's content.
  static LightResult<HeaderStore> init_schema(sql::Db db, const Params& params);

  const Params& params() const { return *params_; }
  sql::Db& db() { return db_; }

  // Reads of headers and the chain.
  LightResult<std::optional<StoredHeader>> header_row(const BlockId& id);
  LightResult<std::optional<BlockHeader>> header(const BlockId& id);
  LightResult<bool> contains(const BlockId& id);
  LightResult<std::optional<Hash32>> draw_seed(const BlockId& id);
  LightResult<std::optional<BlockId>> active_hash_at(uint64_t height);
  // The active blocks from `from` on, at most `count`, each with its
  // header: one read for a run of heights, stopping at the tip.
  LightResult<std::vector<std::pair<BlockId, BlockHeader>>> active_headers(uint64_t from, uint64_t count);
  LightResult<std::pair<uint64_t, BlockId>> active_tip();
  LightResult<bool> is_active(const BlockId& id);
  LightResult<BlockId> best();
  LightResult<std::vector<BlockId>> best_tips(uint64_t n);
  LightResult<BlockId> ancestor_at(const BlockId& id, uint64_t height);
  LightResult<std::vector<BlockId>> locator();

  // The active chain and pruning.
  LightResult<std::pair<bool, uint64_t>> set_active(const BlockId& tip);
  LightResult<void> prune(uint64_t height);
  // The same, but period states are kept from the period before the one
  // holding `periods_from` when that is lower.
  LightResult<void> prune(uint64_t height, uint64_t periods_from);

  // Records of the rest of the light client.
  LightResult<void> put_tail(const BlockId& id, uint64_t height, std::span<const consensus::Vote> votes,
                             const consensus::BlockTail& tail);
  LightResult<std::optional<StoredTail>> tail(const BlockId& id);
  LightResult<void> put_vote_check(const BlockId& child, uint64_t height, uint8_t outcome);
  LightResult<std::optional<uint8_t>> vote_check(const BlockId& child);
  LightResult<void> put_period(const BlockId& id, uint64_t height, const PeriodState& state);
  LightResult<std::optional<PeriodState>> period(const BlockId& id);
  LightResult<void> put_derivation(const BlockId& id, uint64_t height, uint8_t status,
                                   std::string_view detail);
  LightResult<std::optional<std::pair<uint8_t, std::string>>> derivation(const BlockId& id);
  LightResult<void> delete_derivation(const BlockId& id);
  LightResult<void> mark_invalid(const BlockId& id);
  LightResult<bool> is_invalid(const BlockId& id);
  LightResult<void> put_uncertain(const BlockId& block, const BlockId& child, bool cancelled);
  LightResult<std::vector<std::pair<uint64_t, BlockId>>> uncertain_on_active();
  // The block and every txid it holds, in one transaction: a cut leaves
  // the block either wholly recorded or not at all.
  LightResult<void> put_downloaded(const BlockId& block, std::span<const Hash32> txids);
  LightResult<bool> is_downloaded(const BlockId& block);
  LightResult<bool> tx_confirmed(const Hash32& txid);
  LightResult<void> put_node_key(std::string_view address, const Hash32& key);
  LightResult<std::optional<Hash32>> node_key(std::string_view address);
  LightResult<void> retain_node_keys(std::span<const std::string> addresses);
  LightResult<std::optional<uint64_t>> meta_u64(std::string_view key);
  LightResult<void> put_meta_u64(std::string_view key, uint64_t value);
  LightResult<void> lower_work_only_from(uint64_t height);

  // Proof-of-work context.
  LightResult<std::vector<consensus::AlgoEntry>> recent_headers(const BlockId& id);
  LightResult<PowWindows> pow_windows(const BlockId& id);
  LightResult<consensus::MergedSeedState> merged_seed_state(const StoredHeader& h);
  LightResult<std::vector<std::pair<BlockId, Hash32>>> check_deferred_randomx(
      std::vector<DeferredRandomxCheck> records);

  // Adding headers. `now` is the wall clock in whole seconds.
  LightResult<HeaderAddOutcome> add_headers(std::span<const HeaderWithProof> run, uint64_t now);
  LightResult<HeaderAddOutcome> insert_headers(std::span<const HeaderWithProof> run, uint64_t now);
  LightResult<HeaderAddOutcome> weigh_branch(std::span<const HeaderWithProof> run, uint64_t now);
  LightResult<uint64_t> fork_height(const BlockId& a, const BlockId& b);

  const std::optional<PendingBranch>& pending_branch() const { return pending_; }
  void discard_pending() { pending_.reset(); }
  const std::optional<RunEnd>& run_end() const { return run_end_; }

 private:
  HeaderStore(sql::Db db, const Params& params);
  LightResult<std::optional<Bytes>> meta(std::string_view key);
  LightResult<void> create_content(const consensus::Block& genesis, const BlockId& id);
  LightResult<HeaderAddOutcome> insert_run(std::span<const HeaderWithProof> run, uint64_t now,
                                           std::optional<RunEnd> start, std::optional<RunEnd>& end);

  sql::Db db_;
  const Params* params_;
  std::optional<PendingBranch> pending_;
  std::optional<RunEnd> run_end_;  // set only once its run committed
  consensus::PowEngines engines_;
  // Seed-height ancestors of `seed_tip_`, kept from the last stored run so the
  // next run on top of it need not walk the chain back; the ids are fixed by
  // the hashes, so they stay true whatever is stored later.
  BlockId seed_tip_{};
  std::map<uint64_t, BlockId> seed_ids_;
};

// Start-up in light mode: `<folder>/light/headers.db`, made with its
// folders. A store that cannot be opened is moved aside as
// "headers.db.unreadable-<now>" (never deleted), with its -wal and -shm
// files, a line saying so goes to `log`, and a new store is made.
LightResult<HeaderStore> open_or_set_aside(const std::filesystem::path& network_folder, const Params& params,
                                           uint64_t now, std::ostream& log);

}  // namespace tallwick::light
