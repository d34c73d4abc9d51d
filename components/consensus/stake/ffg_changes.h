// What a block does to the finality state besides the epoch step: the stakes
// its transactions create, unstake and release, the slashing evidence it
// carries, and the undo record that lets a child block take the stake
// changes back when its votes cancel the block.
//
// Every operation works on the state it is given and leaves it as it was when
// it fails, so a caller may keep using the state after a refused block.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus {

// Decoder caps of the per-block records.
inline constexpr std::size_t kMaxFfgDiffEntries = 50'000'000;
inline constexpr std::size_t kMaxFfgBurns = 10'000'000;

// One entry of a block's stake-change list.
struct FfgStakeChange {
  struct NewStake {
    OutPoint outpoint;
    uint64_t amount = 0;
    BlsKey48 key{};
    bool operator==(const NewStake&) const = default;
  };
  struct Unstake {
    Txid txid{};
    std::vector<OutPoint> inputs;
    std::vector<std::pair<OutPoint, uint64_t>> unbonding;  // (output, amount), output order
    bool operator==(const Unstake&) const = default;
  };
  struct UnbondingSpend {
    OutPoint outpoint;
    bool operator==(const UnbondingSpend&) const = default;
  };

  std::variant<NewStake, Unstake, UnbondingSpend> value;

  bool operator==(const FfgStakeChange&) const = default;
};

// The undo record of one block's stake changes, in the order they were made.
struct FfgDiff {
  std::vector<OutPoint> added_stakes;
  std::vector<BlsKey48> proven_keys;
  std::vector<FfgStake> replaced_stakes;
  std::vector<OutPoint> added_unbonding;
  std::vector<FfgUnbonding> removed_unbonding;

  static constexpr auto fields() {
    return common::codec::fields(common::codec::capped<kMaxFfgDiffEntries>(&FfgDiff::added_stakes),
                                 common::codec::capped<kMaxFfgDiffEntries>(&FfgDiff::proven_keys),
                                 common::codec::capped<kMaxFfgDiffEntries>(&FfgDiff::replaced_stakes),
                                 common::codec::capped<kMaxFfgDiffEntries>(&FfgDiff::added_unbonding),
                                 common::codec::capped<kMaxFfgDiffEntries>(&FfgDiff::removed_unbonding));
  }
  // Five counted lists, at most 50,000,000 entries each.
  static common::codec::CodecResult<FfgDiff> decode(common::codec::Reader& r);
  bool operator==(const FfgDiff&) const = default;
};

// One burned stake or Unbonding output.
struct FfgBurn {
  uint64_t amount = 0;
  OutPoint outpoint;
  uint8_t same_block = 0;  // 1: created by the burning block's own stake changes

  static constexpr auto fields() {
    return common::codec::fields(&FfgBurn::outpoint, &FfgBurn::amount,
                                 common::codec::flag(&FfgBurn::same_block, "burn flag"));
  }
  bool operator==(const FfgBurn&) const = default;
};

namespace ffg_state {

// Applies the changes in list order at height h; the result undoes them.
Result<FfgDiff, BlockRuleError> apply_block_stakes(FfgState& state, const Params& params, uint64_t height,
                                                   std::span<const FfgStakeChange> changes);

// Takes back what apply_block_stakes did, newest change first.
void undo_block_stakes(FfgState& state, FfgDiff&& diff);

// Undoes the parent's stake changes for the cancelling block at height h,
// takes the parent's same-block burns out of the burned total and burns the
// stakes that come back under a banned key.
Result<std::vector<FfgBurn>, BlockRuleError> cancel_parent_stakes(FfgState& state, const Params& params,
                                                                  uint64_t height, FfgDiff&& parent_diff,
                                                                  std::span<const FfgBurn> parent_burns);

// Bans the keys that signed both votes and burns what they have at stake.
// `verify` checks keys, proofs of possession and both aggregate signatures.
Result<std::vector<FfgBurn>, BlockRuleError> apply_evidence(FfgState& state, const Params& params,
                                                            uint64_t height, const Evidence& evidence,
                                                            const FfgDiff& block_diff, bool verify);

}  // namespace ffg_state

namespace chain {

// A block's stake changes in block order: per transaction with inputs, one
// UnbondingSpend per input, one Unstake when it creates Unbonding outputs,
// then one NewStake per stake output.
std::vector<FfgStakeChange> ffg_stake_changes(std::span<const Transaction> transactions);
std::vector<FfgStakeChange> ffg_stake_changes(const Block& block);

}  // namespace chain
}  // namespace tallwick::consensus
