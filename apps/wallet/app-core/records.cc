#include "apps/wallet/app-core/records.h"

namespace tallwick::app_core {

namespace json = common::json;
using json::Value;

namespace {

template <class E, std::size_t N>
std::string_view spelled(const std::string_view (&names)[N], E e) {
  return names[static_cast<std::size_t>(e)];
}

}  // namespace

std::string_view connection_state_name(ConnectionState s) {
  static constexpr std::string_view kNames[] = {"ok", "syncing", "offline", "stuck"};
  return spelled(kNames, s);
}
std::string_view balance_check_name(BalanceCheck b) {
  static constexpr std::string_view kNames[] = {"own_node", "light_checked", "light_work_only"};
  return spelled(kNames, b);
}
std::string_view figures_source_name(FiguresSource f) {
  static constexpr std::string_view kNames[] = {"verified", "nodes", "unavailable"};
  return spelled(kNames, f);
}

namespace records {
namespace {

Value text(std::string_view s) { return Value::string(std::string(s)); }
Value flag(bool b) { return Value::boolean(b); }
Value num(uint64_t v) { return Value::u64(v); }
Value opt_text(const std::optional<std::string>& s) { return s ? text(*s) : Value::null(); }
template <class N>
Value opt_num(const std::optional<N>& v) {
  return v ? num(*v) : Value::null();
}

// A record's form: its keys and values in the order given.
struct Field {
  const char* key;
  Value value;
};
template <std::size_t N>
Value object(Field (&&fields)[N]) {
  Value v = Value::object();
  for (Field& f : fields) v.add(f.key, std::move(f.value));
  return v;
}
Value texts(const std::vector<std::string>& list) {
  Value a = Value::array();
  for (const std::string& s : list) a.push(text(s));
  return a;
}

}  // namespace

Value to_json(const AppStatus& r) {
  return object({{"network", text(r.network)},
                 {"wallet_exists", flag(r.wallet_exists)},
                 {"unlocked", flag(r.unlocked)},
                 {"backup_confirmed", flag(r.backup_confirmed)},
                 // The same record as preferences.json, written compactly here.
                 {"preferences", preferences::to_json(r.preferences)},
                 {"family_available", flag(r.family_available)},
                 {"mode", text(r.mode)},
                 {"swaps_live", flag(r.swaps_live)},
                 {"market_open", flag(r.market_open)}});
}

Value to_json(const LaneRate& r) {
  return object({{"algo", text(r.algo)},
                 {"hashes_per_second", text(r.hashes_per_second)},
                 {"sample_blocks", num(r.sample_blocks)},
                 {"blocks_of_last_100", num(r.blocks_of_last_100)}});
}

Value to_json(const NetworkFigures& r) {
  return object({{"lanes", to_json(r.lanes)},
                 {"staked_share_bp", opt_num(r.staked_share_bp)},
                 {"voting_share_bp", opt_num(r.voting_share_bp)},
                 {"shares_from", text(figures_source_name(r.shares_from))},
                 {"cap_in_force", flag(r.cap_in_force)},
                 {"cap_limit", num(r.cap_limit)},
                 {"cap_active_algos", num(r.cap_active_algos)},
                 {"cap_active_blocks", num(r.cap_active_blocks)}});
}

Value to_json(const ForkApproval& r) {
  return object({{"fork", text(r.fork)},
                 {"fork_height", num(r.fork_height)},
                 {"tip", text(r.tip)},
                 {"tip_height", num(r.tip_height)},
                 {"reason", text(r.reason)},
                 {"blocks", num(r.blocks)}});
}

Value to_json(const StakeCheck& r) {
  return object({{"label", text(r.label)},
                 {"work_only_from", opt_num(r.work_only_from)},
                 {"branch", text(r.branch)},
                 {"pending_height", opt_num(r.pending_height)},
                 {"approval", to_json(r.approval)},
                 {"upgrade_from", opt_num(r.upgrade_from)},
                 {"checkpoint_outdated", flag(r.checkpoint_outdated)},
                 {"started_from", opt_num(r.started_from)}});
}

Value to_json(const Overview& r) {
  return object(
      {{"balance", text(r.balance)},
       {"spendable", text(r.spendable)},
       {"not_spendable_yet", text(r.not_spendable_yet)},
       {"staked", text(r.staked)},
       {"unlocking", text(r.unlocking)},
       {"incoming", text(r.incoming)},
       {"maturing", text(r.maturing)},
       {"pending_change", text(r.pending_change)},
       {"wallet_height", num(r.wallet_height)},
       {"chain_height", num(r.chain_height)},
       {"peers", num(r.peers)},
       {"connection", text(connection_state_name(r.connection))},
       {"last_block_time", num(r.last_block_time)},
       {"safety_problem", flag(r.safety_problem)},
       {"phrase_checked", flag(r.phrase_checked)},
       {"liquidity_pool_total", opt_text(r.liquidity_pool_total)},
       {"dev_fund_total", opt_text(r.dev_fund_total)},
       {"staking_apr", opt_text(r.staking_apr)},
       {"combine_suggested", flag(r.combine_suggested)},
       {"figures", text(figures_source_name(r.figures))},
       {"mode", text(r.mode)},
       {"key_changed_nodes", num(r.key_changed_nodes)},
       {"stake_check", to_json(r.stake_check)},
       {"finality_conflict", flag(r.finality_conflict)},
       {"clock_lag_minutes", opt_num(r.clock_lag_minutes)},
       {"offline_too_long", flag(r.offline_too_long)},
       {"balance_check", r.balance_check ? text(balance_check_name(*r.balance_check)) : Value::null()},
       {"network", to_json(r.network)},
       {"earned_24h", text(r.earned_24h)},
       {"earned_7d", text(r.earned_7d)}});
}

Value to_json(const AddressQr& r) {
  Value v = Value::object();
  v.add("address", text(r.address));
  Value rows = Value::array();
  for (const auto& row : r.qr) {
    Value modules = Value::array();
    for (bool dark : row) modules.push(flag(dark));
    rows.push(std::move(modules));
  }
  v.add("qr", std::move(rows));
  return v;
}

Value to_json(const AddressCheck& r) {
  return object({{"valid", flag(r.valid)}, {"problem", opt_text(r.problem)}});
}

Value to_json(const SendPreview& r) {
  return object({{"address", text(r.address)},
                 {"amount", text(r.amount)},
                 {"fee", text(r.fee)},
                 {"total", text(r.total)},
                 {"new_recipient", flag(r.new_recipient)},
                 {"lookalike_of", opt_text(r.lookalike_of)},
                 {"to_name", opt_text(r.to_name)},
                 {"needs_wait", flag(r.needs_wait)},
                 {"fee_per_byte", num(r.fee_per_byte)},
                 {"high_fee", flag(r.high_fee)},
                 {"coins_chosen", num(r.coins_chosen)},
                 {"choices_dropped", flag(r.choices_dropped)},
                 {"cancels_dropped", flag(r.cancels_dropped)},
                 {"combines", num(r.combines)},
                 {"inheritance", opt_text(r.inheritance)}});
}

Value to_json(const VoteTally& r) { return object({{"approve", num(r.approve)}, {"of", num(r.of)}}); }

Value to_json(const HistoryRow& r) {
  return object({{"txid", text(r.txid)},
                 {"outgoing", flag(r.outgoing)},
                 {"amount", opt_text(r.amount)},
                 {"to_self", flag(r.to_self)},
                 {"fee", opt_text(r.fee)},
                 {"time", num(r.time)},
                 {"confirmations", num(r.confirmations)},
                 {"mined", flag(r.mined)},
                 {"staking_reward", flag(r.staking_reward)},
                 {"votes", to_json(r.votes)},
                 {"blocks_until_spendable", num(r.blocks_until_spendable)},
                 {"staking", opt_text(r.staking)},
                 {"possibly_cancelled", flag(r.possibly_cancelled)},
                 {"final", flag(r.final_)},
                 {"inheritance", flag(r.inheritance)}});
}

Value to_json(const TransactionDetails& r) {
  return object({{"txid", text(r.txid)},
                 {"kind", text(r.kind)},
                 {"amount", opt_text(r.amount)},
                 {"fee", opt_text(r.fee)},
                 {"total", opt_text(r.total)},
                 {"time", num(r.time)},
                 {"confirmations", num(r.confirmations)},
                 {"block", opt_num(r.block)},
                 {"blocks_until_spendable", num(r.blocks_until_spendable)},
                 {"recipient", opt_text(r.recipient)},
                 {"paid_to", texts(r.paid_to)},
                 {"possibly_cancelled", flag(r.possibly_cancelled)},
                 {"final", flag(r.final_)},
                 {"blocks_until_final", opt_num(r.blocks_until_final)}});
}

Value to_json(const RawInput& r) {
  return object({{"spends", text(r.spends)}, {"yours", flag(r.yours)}, {"amount", opt_text(r.amount)}});
}

Value to_json(const RawOutput& r) {
  return object({{"index", num(r.index)},
                 {"amount", text(r.amount)},
                 {"address", text(r.address)},
                 {"kind", text(r.kind)},
                 {"yours", flag(r.yours)},
                 {"reward_address", opt_text(r.reward_address)},
                 {"reward_yours", flag(r.reward_yours)}});
}

Value to_json(const RawTransactionView& r) {
  return object({{"txid", text(r.txid)},
                 {"size", num(r.size)},
                 {"version", num(r.version)},
                 {"lock_time", num(r.lock_time)},
                 {"coinbase", flag(r.coinbase)},
                 {"inputs", to_json(r.inputs)},
                 {"outputs", to_json(r.outputs)},
                 {"hex", text(r.hex)}});
}

Value to_json(const Notice& r) {
  return object({{"id", num(r.id)},
                 {"time", num(r.time)},
                 {"kind", text(notice_kind_name(r.kind))},
                 {"title", text(r.title)},
                 {"body", text(r.body)},
                 {"read", flag(r.read)}});
}

Value to_json(const LogEntry& r) { return object({{"time", num(r.time)}, {"text", text(r.text)}}); }

Value to_json(const PeerLine& r) {
  return object({{"id", num(r.id)},
                 {"address", text(r.address)},
                 {"inbound", flag(r.inbound)},
                 {"client", flag(r.client)},
                 {"height_at_connect", opt_num(r.height_at_connect)},
                 {"key", text(r.key)}});
}

Value to_json(const RelayKey& r) { return object({{"relay", text(r.relay)}, {"key", opt_text(r.key)}}); }

Value to_json(const NodeKeyChange& r) { return object({{"node", text(r.node)}, {"key", text(r.key)}}); }

Value to_json(const LastSync& r) {
  return object({{"time", num(r.time)},
                 {"height", num(r.height)},
                 {"blocks_checked", num(r.blocks_checked)},
                 {"blocks_downloaded", num(r.blocks_downloaded)},
                 {"blocks_undone", num(r.blocks_undone)}});
}

Value to_json(const NodeInfo& r) {
  return object({{"mode", text(r.mode)},
                 {"network", text(r.network)},
                 {"chain_height", num(r.chain_height)},
                 {"best_block_hash", text(r.best_block_hash)},
                 {"best_block_time", num(r.best_block_time)},
                 {"wallet_height", num(r.wallet_height)},
                 {"waiting_transactions", opt_num(r.waiting_transactions)},
                 {"peers", to_json(r.peers)},
                 {"own_key", opt_text(r.own_key)},
                 {"relay_keys", to_json(r.relay_keys)},
                 {"banned_nodes", texts(r.banned_nodes)},
                 {"key_changed_nodes", to_json(r.key_changed_nodes)},
                 {"uncertain_blocks", num(r.uncertain_blocks)},
                 {"queue_incomplete", flag(r.queue_incomplete)},
                 {"stake_check", to_json(r.stake_check)},
                 {"last_sync", to_json(r.last_sync)},
                 {"last_sync_error", opt_text(r.last_sync_error)}});
}

}  // namespace records
}  // namespace tallwick::app_core
