// The full node's chain state: the active chain, the block index in memory,
// the store, the supply totals; opening and loading it, carrying over a
// folder of the previous format, the read-only queries and what the chain
// serves to peers.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/stake/delegation.h"
#include "components/node/store/block_error.h"
#include "components/node/store/chain_db.h"
#include "components/node/store/pow_contexts.h"
#include "components/node/store/records.h"
#include "components/node/store/stake_pages.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {

// Keyed with a per-process random seed, so that crafted ids cannot collide on purpose.
struct BlockIdHash {
  std::size_t operator()(const BlockId& id) const;
};
using BlockIndex = std::unordered_map<BlockId, IndexEntry, BlockIdHash>;

class Chain;
struct ConnectCaches;

// Storing and activating blocks are the block-connecting code's; loading and
// the import of an old chain reach them through these. An empty function
// leaves that step out.
struct BlockAcceptance {
  std::function<ChainResult<void>(Chain&, const consensus::Block&, uint64_t now)> store_block;
  std::function<ChainResult<void>(Chain&)> activate_best_known;
};

using Progress = std::function<void(uint64_t done, uint64_t total)>;

class Chain;

// (chain, block id, height): the branch that ends at that block.
struct BranchView {
  const Chain& chain;
  BlockId id{};
  uint64_t height = 0;

  std::optional<BlockId> ancestor_at(uint64_t height) const;
  std::optional<Hash32> work_hash_at(uint64_t height) const;
};

// The RandomX seed height for a block at `height`.
uint64_t randomx_seed_height(uint64_t height);
// The chain's RandomX seed for a child of the indexed block `parent`: the id
// at the child's seed height on the parent's branch.
ChainResult<Hash32> randomx_chain_seed(const Chain& chain, const BlockId& parent);

// Not safe for concurrent use: the node keeps its one Chain in a
// Guarded<Chain>, and every call runs on the caller's thread under that lock
// (pow_engines() excepted, see there). Calls block on the store.
class Chain {
 public:
  Chain(Chain&&) = default;

  static ChainResult<Chain> open_at(const std::filesystem::path& folder, const consensus::Params& params,
                                    const BlockAcceptance& acceptance = {});
  // open_at, telling where a damaged folder was set aside (none when nothing moved).
  static ChainResult<std::pair<Chain, std::optional<std::filesystem::path>>> open_at_reporting(
      const std::filesystem::path& folder, const consensus::Params& params,
      const BlockAcceptance& acceptance = {});
  static ChainResult<Chain> load_from_store(std::unique_ptr<ChainDb> store, const consensus::Params& params,
                                            const BlockAcceptance& acceptance = {});
  // Whether meta "format" is exactly 4 bytes, and the number it holds.
  static ChainResult<std::pair<bool, uint32_t>> stored_format(ChainDb& store);
  // open_at, carrying a folder of the previous format over: set aside under
  // "<name>.format-25-<unix time>" and its active chain imported.
  static ChainResult<std::pair<Chain, std::optional<std::filesystem::path>>> open(
      const std::filesystem::path& folder, const consensus::Params& params, const Progress& progress,
      const BlockAcceptance& acceptance = {});
  static ChainResult<uint64_t> import_old_chain(ChainDb& old, Chain& chain, const Progress& progress,
                                                const BlockAcceptance& acceptance);
  static ChainResult<FundTotals> count_fund_totals(ChainDb& store, const consensus::Params& params);

  // State.
  const std::vector<BlockId>& active() const { return active_; }
  const BlockId& tip() const { return active_.back(); }
  uint64_t tip_height() const { return active_.size() - 1; }
  const BlockIndex& index() const { return index_; }
  BlockIndex& index() { return index_; }
  std::vector<BlockId>& active_mut() { return active_; }
  const consensus::Params& params() const { return *params_; }
  ChainDb& store() { return *store_; }
  uint64_t issued() const { return issued_; }
  uint64_t reserve() const { return reserve_; }
  // The fund totals at the tip; worth reading only while they are known (a
  // switch whose recount failed leaves them unknown until the next count).
  const FundTotals& fund_totals() const { return fund_totals_; }
  bool fund_totals_known() const { return fund_totals_known_; }
  // Counts the fund totals from the coin set and records them for the tip.
  ChainResult<void> recount_fund_totals();
  uint64_t recorded_final_epoch() const { return recorded_final_epoch_; }
  const std::optional<ConflictRecord>& conflict() const { return conflict_; }
  // The proof-of-work state, taken while the chain is locked and used after
  // it is unlocked, on any thread, for as long as the chain exists.
  SharedPow& pow_engines() { return *pow_; }
  SparePow& spare_pow_engines() { return *spare_pow_; }
  uint64_t connect_count() const { return connect_count_; }

  // Queries.
  ChainResult<std::optional<CoinEntry>> coin(const OutPoint& outpoint);
  ChainResult<std::optional<consensus::Block>> load_block(const BlockId& id);
  const IndexEntry* index_entry(const BlockId& id) const;
  bool knows_block(const BlockId& id) const { return index_.contains(id); }
  ChainResult<Hash32> voted_block_work_hash(const BlockId& id) const;
  std::vector<BlockId> locator() const;
  std::vector<uint8_t> upgrade_signals() const;
  // The version of a block built at `height` on the active chain.
  uint32_t template_version(uint64_t height) const;
  BranchView branch(const BlockId& id, uint64_t height) const { return {*this, id, height}; }

  // Serving peers.
  bool is_on_active_chain(const BlockId& id) const;
  std::vector<BlockId> ids_after_locator(const std::vector<BlockId>& locator, std::size_t max) const;
  ChainResult<std::vector<std::pair<std::optional<consensus::PowProof>, consensus::BlockHeader>>>
  headers_after_locator(const std::vector<BlockId>& locator, std::size_t max_count, std::size_t max_bytes);
  ChainResult<std::optional<consensus::PowProof>> stored_proof(const BlockId& id);
  ChainResult<std::optional<VotePage>> served_votes(const BlockId& id);
  ChainResult<std::optional<TxPage>> served_tx_page(const BlockId& id, uint32_t page);

  // The tip's registry as stored.
  ChainResult<consensus::DelegationState> delegation_registry();

  // Stakes, stake summaries and the stake pages served to light clients.
  ChainResult<std::vector<consensus::StakeEntry>> load_stakes();
  // The summary of the stake period holding `height` on the active chain; none above the tip.
  ChainResult<std::optional<consensus::stake_root::StakeRoot>> stake_summary_at(uint64_t height);
  // The summary of the period holding `height` on the branch through block `id`
  // at that height; `overlay` holds summaries not stored yet.
  ChainResult<consensus::stake_root::StakeRoot> period_stake_summary(
      const BlockId& id, uint64_t height,
      const std::map<BlockId, consensus::stake_root::StakeRoot>* overlay = nullptr);
  ChainResult<std::optional<StakePage>> stake_page(const Hash32& root, uint32_t page);
  ChainResult<std::optional<wire::ChainState>> stake_chain_state(const Hash32& root);

 private:
  // The block-connecting code moves the tip, the totals and its caches.
  friend struct ChainMover;
  Chain(const consensus::Params& params, std::unique_ptr<ChainDb> store);

  std::shared_ptr<ConnectCaches> connect_caches_;

  std::vector<BlockId> active_;
  std::optional<ConflictRecord> conflict_;
  const consensus::Params* params_;
  std::unique_ptr<ChainDb> store_;
  BlockIndex index_;
  std::unique_ptr<SharedPow> pow_;
  std::unique_ptr<SparePow> spare_pow_;
  uint64_t issued_ = 0;
  uint64_t reserve_ = 0;
  FundTotals fund_totals_;
  bool fund_totals_known_ = true;
  uint64_t recorded_final_epoch_ = 0;
  uint64_t connect_count_ = 0;
};

// The genesis entry of a new store.
IndexEntry genesis_entry(const consensus::Block& genesis);
// The six operations that initialise an empty store.
std::vector<BatchOp> genesis_batch(const consensus::Block& genesis);

}  // namespace tallwick::node::chain
