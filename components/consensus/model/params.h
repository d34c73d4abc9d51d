// The constant parameter record of each network.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "components/common/network.h"
#include "components/common/uint256.h"

namespace tallwick::consensus {

using Network = common::Network;

namespace stake_root {
struct StakeRoot;
}

// A block that a release vouches for, with the stake state at it.
struct AssumedCheckpoint {
  uint64_t height = 0;
  Hash32 hash{};
  const stake_root::StakeRoot* root = nullptr;  // a constant of the release
  uint64_t issued = 0;
};

// One upgrade that blocks may signal for.
struct ActivationRule {
  uint64_t start_height = 0;
  uint64_t timeout_height = 0;
  uint64_t min_active_height = 0;
  uint8_t bit = 0;
};

inline constexpr uint64_t kNeverHeight = std::numeric_limits<uint64_t>::max();

struct Params {
  // Identity of the network.
  Network network;
  ByteArray<4> magic;
  uint16_t p2p_port;
  uint16_t rpc_port;
  std::string_view address_prefix;

  // Genesis block.
  uint64_t genesis_time;
  uint32_t genesis_bits;
  uint64_t genesis_nonce;

  // Trust anchors, set at each release.
  uint512_t min_chain_work;
  std::optional<AssumedCheckpoint> assumed_checkpoint;

  // Block format and proof of work.
  uint64_t format5_height;
  std::array<uint32_t, 4> pow_limit_bits;  // by algorithm: sha256d, scrypt, randomx, kawpow
  bool no_retarget;
  uint64_t algo_spacing;
  uint64_t cap_window_secs;
  uint64_t target_spacing;
  uint64_t max_future_secs;
  uint64_t template_history_blocks;

  // Coins and rewards.
  uint64_t initial_subsidy;
  uint64_t halving_interval;
  uint64_t coinbase_maturity;
  Hash32 dev_fund_lock_id;
  Hash32 lp_fund_lock_id;

  // Stakes and votes.
  uint64_t min_stake;
  uint64_t unlock_delay_blocks;
  uint64_t stake_age_blocks;
  uint64_t min_voting_stakes;
  uint32_t absent_drawn_limit;
  uint32_t absent_short_limit;
  uint64_t stake_period;
  uint64_t voting_start_height;
  uint64_t voting_start_floor;
  uint64_t vote_step_secs;
  uint64_t vote_wait_cap_secs;
  uint64_t helper_nodes_height;
  uint64_t hash_lock_height;

  // Upgrade activation.
  std::span<const ActivationRule> activation_rules;
  uint64_t activation_window;
  uint64_t activation_threshold;

  // Finality.
  uint64_t ffg_epoch_length;
  uint64_t ffg_committee_skip;
  uint64_t ffg_activation_delay;
  uint64_t ffg_withdrawal_delay;
  uint64_t ffg_churn_floor;
  uint64_t ffg_churn_bps;
  uint64_t ffg_settle_depth;
  uint64_t ffg_switch_epochs;
  uint64_t ffg_min_validators;
  uint64_t ffg_min_total_stake;
  uint64_t ffg_jail_missed_epochs;
  uint64_t ffg_pending_epochs;
  uint64_t ffg_inactivity_bias;
  uint64_t ffg_inactivity_recovery;
  uint64_t ffg_leak_after_epochs;
  uint64_t ffg_inactivity_quotient;
  uint64_t max_block_attestations;
  uint64_t max_block_evidence;
  uint64_t max_evidence_keys;
  uint64_t max_block_signatures;
  uint32_t ffg_domain;

  // Chain store.
  uint64_t reorg_depth_limit;  // deepest switch of the active chain, in blocks
  uint64_t work_share_bps;     // basis points of 10,000

  // The record of a network; the same object on every call.
  static const Params& for_network(Network n);

  // The first height of block voting: the nominal start rounded up to a
  // whole stake period, at least the floor.
  uint64_t first_voting_height() const;

  // The per-epoch churn amount for a total active stake.
  uint64_t churn_limit(uint64_t total_stake) const;
};

}  // namespace tallwick::consensus
