// A block's acceptance in the chain store's order: the header and its proof,
// the evidence structure, the body, the timing rule; then every transaction
// after the coinbase against the coins (with its delegation records and the
// fee sum), the coinbase, the votes, the cancelling-block rule, the finality
// steps and the supply cap. The stake root is the chain store's check: the
// summary it commits to is kept per stake period by the store.
//
// The chain state at the parent position is read through the interfaces
// below; nothing is written. The result is what the block changes, for the
// caller to store and to keep as the block's undo record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/reward.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus {

// The stakes at the parent position.
class StakeSource {
 public:
  virtual ~StakeSource() = default;
  // Every unspent stake, in outpoint order.
  virtual const StakeSet& stakes() const = 0;
  // The voter set the votes carried by the block at `height` are checked
  // against (those votes are on its parent), with its voting-active flag.
  virtual StakeSet voters(uint64_t height) const = 0;
  // The voter set that governs `height` itself (empty while voting is off
  // there): the concentration cap of the block's records divides its stake.
  virtual const StakeSet& governing(uint64_t height) const = 0;
};

// What the block's delegation records change, by key; nothing removes.
struct RegistryChanges {
  std::map<Key33, std::optional<ServiceNodeEntry>> nodes;
  std::map<OutPoint, std::optional<PendingDelegation>> pending;
};

// The delegation registry and weights at the parent position.
class RegistrySource {
 public:
  virtual ~RegistrySource() = default;
  virtual RegistryMeta registry_counter() const = 0;
  virtual std::optional<ServiceNodeEntry> service_node(const Key33& key) const = 0;
  virtual std::optional<uint32_t> tombstone(const Key33& key) const = 0;
  virtual std::optional<PendingDelegation> pending_entry(const OutPoint& stake) const = 0;
  virtual const DelegationWeights& weights() const = 0;
  // The registry root and node count once `changes` are written.
  virtual std::pair<Hash32, uint32_t> root_after(const RegistryChanges& changes) const = 0;
};

// The finality state after the parent, with the branch's block ids and draw
// seeds by height through the parent.
class FinalitySource : public FfgChainView {
 public:
  virtual const FfgState& state() const = 0;
  // The parent's own stake changes and burns, which a cancelling block takes back.
  virtual const FfgDiff& parent_diff() const = 0;
  virtual std::span<const FfgBurn> parent_burns() const = 0;
};

struct ChainReads {
  const CoinSource& coins;
  const StakeSource& stakes;
  const RegistrySource& registry;
  const FinalitySource& finality;
};

// The parent as the block's rules see it.
struct ParentBlock {
  BlockId id{};
  const BlockHeader& header;
  Hash32 seed{};           // merged::block_seed of the parent: the voters' draw seed
  Hash32 filter_header{};  // chained through the parent
  HeaderContext context;   // its history's next height is the block's height
  uint64_t created = 0;    // units the chain created through the parent
};

struct ConnectOptions {
  uint64_t local_time = 0;
  // The proof-of-work engines. Without them the block is a template: its
  // proof and the supply cap are left to its builder.
  PowCheckContext* pow = nullptr;
  // Where the independent checks run; the process's shared pool when null.
  CheckPool* pool = nullptr;
  // Signatures verified before (when their transactions entered the
  // mempool): these are not verified again. The process's SignatureMemo
  // when null.
  const CheckedSignatures* checked = nullptr;
  // Whole transactions the mempool admitted (validate::spends_key): their
  // form, spend conditions and signatures are not checked again; coins,
  // ages and every height rule are. SignatureMemo::transactions() when null.
  const CheckedSignatures* checked_txs = nullptr;
};

// The reward side of one block.
struct BlockReward {
  VoterRewards voters;
  uint64_t finder = 0;   // the finder's share scaled by the filled voter slots
  uint64_t total = 0;    // fees plus the scaled finder share: the coinbase's reward
  uint64_t creates = 0;  // new units: the scaled finder share and the voter slots' rewards
};

// An output of the block: output `outpoint.index` of transaction `tx`.
struct NewCoin {
  OutPoint outpoint;
  uint32_t tx = 0;

  const TxOutput& output(const Block& block) const { return block.transactions[tx].outputs[outpoint.index]; }
  Coin coin(const Block& block, uint64_t height) const { return Coin{output(block), height, tx == 0}; }
  bool operator==(const NewCoin&) const = default;
};

struct BlockEffects {
  uint256_t work = 0;
  std::optional<Hash32> pow_hash;  // the hash that met the target, when the proof gave one
  Hash32 seed{};                   // merged::block_seed of the block
  VoteOutcome outcome = VoteOutcome::NoVotes;
  uint64_t fees = 0;
  BlockReward reward;
  // Coins of the parent position the block spends, in spending order.
  std::vector<std::pair<OutPoint, Coin>> spent;
  // Outputs of the block that it spends itself, in spending order; every
  // other output of the block is a new coin (new_coins).
  std::vector<OutPoint> spent_within;
  std::vector<Txid> txids;  // of the block's transactions, in block order
  // Stakes of the parent position spent, and new stakes left after the block.
  std::vector<StakeEntry> stakes_removed;
  std::vector<StakeEntry> stakes_added;
  RegistryChanges registry;
  DelegationWeights weights;
  FfgState ffg;
  FfgDiff ffg_diff;
  std::vector<FfgBurn> burns;
  Hash32 ffg_root_before_stakes{};  // after the epoch step and the attestations
  uint64_t created_total = 0;       // the parent's plus what the block creates, saturating
  bool voting_active = false;       // the voter set's flag: the votes count and earn rewards
  std::size_t cancel_burns = 0;     // the first burns: stakes of a cancelled parent
  // On the first block of a stake period: the finality state after the
  // epoch step, before the attestations.
  std::optional<FfgState> ffg_period;
  // The stakes of the block's votes for which finality counts, sorted.
  std::set<OutPoint> finality_voters;

  // The block's outputs left unspent after it, in block order; `block` is
  // the one these are the effects of.
  std::vector<NewCoin> new_coins(const Block& block) const;
};

namespace validate {

// The rewards of a block at the parent's next height carrying `votes` and
// `fees`: voters drawn from the stake snapshot, the reserve being what was
// issued but not yet created, a missed attestation as the finality state has it.
Result<BlockReward, BlockRuleError> block_reward(const ParentBlock& parent, std::span<const Vote> votes,
                                                 uint64_t fees, const ChainReads& reads,
                                                 const Params& params);

// The same for the block at `height` over a parent with draw seed
// `parent_seed`, `created` units created through it and finality state `ffg`:
// what a client holding no coins works out from the votes alone.
Result<BlockReward, BlockRuleError> reward_at(uint64_t height, const Hash32& parent_seed, uint64_t created,
                                              const StakeSet& voters, std::span<const Vote> votes,
                                              uint64_t fees, const FfgState& ffg, const Params& params);

// Every rule in order; the first failure is the result.
Result<BlockEffects, BlockRuleError> connect_block(const Block& block, const ParentBlock& parent,
                                                   const ChainReads& reads, const ConnectOptions& options,
                                                   const Params& params);

}  // namespace validate
}  // namespace tallwick::consensus
