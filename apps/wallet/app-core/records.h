// The reply records of the first screens and their one JSON form: compact,
// keys in the order the fields are declared, every key always written (null
// for an absent value), integers as plain digits, amounts as texts the core
// formatted, enumerations by their spelled value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/wallet/app-core/log_ring.h"
#include "apps/wallet/app-core/settings.h"
#include "components/common/json.h"

namespace tallwick::app_core {

enum class ConnectionState : uint8_t { Ok, Syncing, Offline, Stuck };
enum class BalanceCheck : uint8_t { OwnNode, LightChecked, LightWorkOnly };
enum class FiguresSource : uint8_t { Verified, Nodes, Unavailable };

struct AppStatus {
  std::string network;
  bool wallet_exists = false;
  bool unlocked = false;
  bool backup_confirmed = false;
  Preferences preferences;
  bool family_available = false;
  std::string mode;
  bool swaps_live = false;
  bool market_open = false;
};

struct LaneRate {
  std::string algo;
  std::string hashes_per_second;
  uint32_t sample_blocks = 0;
  uint32_t blocks_of_last_100 = 0;
};

struct NetworkFigures {
  std::vector<LaneRate> lanes;
  std::optional<uint32_t> staked_share_bp;
  std::optional<uint32_t> voting_share_bp;
  FiguresSource shares_from = FiguresSource::Unavailable;
  bool cap_in_force = false;
  uint32_t cap_limit = 0;
  uint32_t cap_active_algos = 0;
  uint32_t cap_active_blocks = 0;
};

struct ForkApproval {
  std::string fork;
  uint64_t fork_height = 0;
  std::string tip;
  uint64_t tip_height = 0;
  std::string reason;
  uint64_t blocks = 0;
};

struct StakeCheck {
  std::string label;
  std::optional<uint64_t> work_only_from;
  std::string branch;
  std::optional<uint64_t> pending_height;
  std::optional<ForkApproval> approval;
  std::optional<uint64_t> upgrade_from;
  bool checkpoint_outdated = false;
  std::optional<uint64_t> started_from;
};

struct Overview {
  std::string balance = "0";
  std::string spendable = "0";
  std::string not_spendable_yet = "0";
  std::string staked = "0";
  std::string unlocking = "0";
  std::string incoming = "0";
  std::string maturing = "0";
  std::string pending_change = "0";
  uint64_t wallet_height = 0;
  uint64_t chain_height = 0;
  uint64_t peers = 0;
  ConnectionState connection = ConnectionState::Offline;
  uint64_t last_block_time = 0;
  bool safety_problem = false;
  bool phrase_checked = false;
  std::optional<std::string> liquidity_pool_total;
  std::optional<std::string> dev_fund_total;
  std::optional<std::string> staking_apr;
  bool combine_suggested = false;
  FiguresSource figures = FiguresSource::Unavailable;
  std::string mode = "full";
  uint64_t key_changed_nodes = 0;
  std::optional<StakeCheck> stake_check;
  bool finality_conflict = false;
  std::optional<uint64_t> clock_lag_minutes;
  bool offline_too_long = false;
  std::optional<BalanceCheck> balance_check;
  std::optional<NetworkFigures> network;
  std::string earned_24h = "0";
  std::string earned_7d = "0";
};

struct AddressQr {
  std::string address;
  std::vector<std::vector<bool>> qr;
};

struct AddressCheck {
  bool valid = false;
  std::optional<std::string> problem;
};

struct SendPreview {
  std::string address;
  std::string amount;
  std::string fee;
  std::string total;
  bool new_recipient = false;
  std::optional<std::string> lookalike_of;
  std::optional<std::string> to_name;
  bool needs_wait = false;
  uint64_t fee_per_byte = 0;
  bool high_fee = false;
  uint32_t coins_chosen = 0;
  bool choices_dropped = false;
  bool cancels_dropped = false;
  uint32_t combines = 0;
  std::optional<std::string> inheritance;
};

struct VoteTally {
  uint32_t approve = 0;
  uint32_t of = 0;
};

struct HistoryRow {
  std::string txid;
  bool outgoing = false;
  std::optional<std::string> amount;
  bool to_self = false;
  std::optional<std::string> fee;
  uint64_t time = 0;
  uint64_t confirmations = 0;
  bool mined = false;
  bool staking_reward = false;
  std::optional<VoteTally> votes;
  uint64_t blocks_until_spendable = 0;
  std::optional<std::string> staking;
  bool possibly_cancelled = false;
  bool final_ = false;
  bool inheritance = false;
};

struct TransactionDetails {
  std::string txid;
  std::string kind;
  std::optional<std::string> amount;
  std::optional<std::string> fee;
  std::optional<std::string> total;
  uint64_t time = 0;
  uint64_t confirmations = 0;
  std::optional<uint64_t> block;
  uint64_t blocks_until_spendable = 0;
  std::optional<std::string> recipient;
  std::vector<std::string> paid_to;
  bool possibly_cancelled = false;
  bool final_ = false;
  std::optional<uint64_t> blocks_until_final;
};

struct RawInput {
  std::string spends;
  bool yours = false;
  std::optional<std::string> amount;
};

struct RawOutput {
  uint32_t index = 0;
  std::string amount;
  std::string address;
  std::string kind;
  bool yours = false;
  std::optional<std::string> reward_address;
  bool reward_yours = false;
};

struct RawTransactionView {
  std::string txid;
  uint64_t size = 0;
  uint32_t version = 0;
  uint32_t lock_time = 0;
  bool coinbase = false;
  std::vector<RawInput> inputs;
  std::vector<RawOutput> outputs;
  std::string hex;
};

// Node status.
struct PeerLine {
  uint64_t id = 0;
  std::string address;
  bool inbound = false;
  bool client = false;
  std::optional<uint64_t> height_at_connect;
  std::string key;
};

struct RelayKey {
  std::string relay;
  std::optional<std::string> key;
};

struct NodeKeyChange {
  std::string node;
  std::string key;
};

struct LastSync {
  uint64_t time = 0;
  uint64_t height = 0;
  uint64_t blocks_checked = 0;
  uint64_t blocks_downloaded = 0;
  uint64_t blocks_undone = 0;
  bool operator==(const LastSync&) const = default;
};

struct NodeInfo {
  std::string mode;
  std::string network;
  uint64_t chain_height = 0;
  std::string best_block_hash;
  uint64_t best_block_time = 0;
  uint64_t wallet_height = 0;
  std::optional<uint64_t> waiting_transactions;
  std::vector<PeerLine> peers;
  std::optional<std::string> own_key;
  std::vector<RelayKey> relay_keys;
  std::vector<std::string> banned_nodes;
  std::vector<NodeKeyChange> key_changed_nodes;
  uint64_t uncertain_blocks = 0;
  bool queue_incomplete = false;
  std::optional<StakeCheck> stake_check;
  std::optional<LastSync> last_sync;
  std::optional<std::string> last_sync_error;
};

// The entry of the reply of "logs".
struct LogEntry {
  uint64_t time = 0;
  std::string text;
};

std::string_view connection_state_name(ConnectionState s);
std::string_view balance_check_name(BalanceCheck b);
std::string_view figures_source_name(FiguresSource f);

namespace records {

common::json::Value to_json(const AppStatus& r);
common::json::Value to_json(const LaneRate& r);
common::json::Value to_json(const NetworkFigures& r);
common::json::Value to_json(const ForkApproval& r);
common::json::Value to_json(const StakeCheck& r);
common::json::Value to_json(const Overview& r);
common::json::Value to_json(const AddressQr& r);
common::json::Value to_json(const AddressCheck& r);
common::json::Value to_json(const SendPreview& r);
common::json::Value to_json(const VoteTally& r);
common::json::Value to_json(const HistoryRow& r);
common::json::Value to_json(const TransactionDetails& r);
common::json::Value to_json(const RawInput& r);
common::json::Value to_json(const RawOutput& r);
common::json::Value to_json(const RawTransactionView& r);
common::json::Value to_json(const Notice& r);
common::json::Value to_json(const LogEntry& r);
common::json::Value to_json(const PeerLine& r);
common::json::Value to_json(const RelayKey& r);
common::json::Value to_json(const NodeKeyChange& r);
common::json::Value to_json(const LastSync& r);
common::json::Value to_json(const NodeInfo& r);

template <class T>
common::json::Value to_json(const std::vector<T>& list) {
  common::json::Value a = common::json::Value::array();
  for (const T& item : list) a.push(to_json(item));
  return a;
}
template <class T>
common::json::Value to_json(const std::optional<T>& v) {
  return v ? to_json(*v) : common::json::Value::null();
}

// The reply document: compact JSON.
template <class T>
std::string reply(const T& r) {
  return common::json::dump(to_json(r));
}

}  // namespace records
}  // namespace tallwick::app_core
