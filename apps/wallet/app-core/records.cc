#include "apps/wallet/app-core/records.h"

namespace tallwick::app_core {

namespace json = common::json;
using json::Value;

std::string_view connection_state_name(ConnectionState s) {
  static constexpr std::string_view kNames[] = {"ok", "syncing", "offline", "stuck"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view balance_check_name(BalanceCheck b) {
  static constexpr std::string_view kNames[] = {"own_node", "light_checked", "light_work_only"};
  return kNames[static_cast<std::size_t>(b)];
}
std::string_view figures_source_name(FiguresSource f) {
  static constexpr std::string_view kNames[] = {"verified", "nodes", "unavailable"};
  return kNames[static_cast<std::size_t>(f)];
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
Value texts(const std::vector<std::string>& list) {
  Value a = Value::array();
  for (const std::string& s : list) a.push(text(s));
  return a;
}

}  // namespace

Value to_json(const AppStatus& r) {
  Value v = Value::object();
  v.add("network", text(r.network));
  v.add("wallet_exists", flag(r.wallet_exists));
  v.add("unlocked", flag(r.unlocked));
  v.add("backup_confirmed", flag(r.backup_confirmed));
  // The same record as preferences.json, written compactly here.
  v.add("preferences", preferences::to_json(r.preferences));
  v.add("family_available", flag(r.family_available));
  v.add("mode", text(r.mode));
  v.add("swaps_live", flag(r.swaps_live));
  v.add("market_open", flag(r.market_open));
  return v;
}

Value to_json(const LaneRate& r) {
  Value v = Value::object();
  v.add("algo", text(r.algo));
  v.add("hashes_per_second", text(r.hashes_per_second));
  v.add("sample_blocks", num(r.sample_blocks));
  v.add("blocks_of_last_100", num(r.blocks_of_last_100));
  return v;
}

Value to_json(const NetworkFigures& r) {
  Value v = Value::object();
  v.add("lanes", to_json(r.lanes));
  v.add("staked_share_bp", opt_num(r.staked_share_bp));
  v.add("voting_share_bp", opt_num(r.voting_share_bp));
  v.add("shares_from", text(figures_source_name(r.shares_from)));
  v.add("cap_in_force", flag(r.cap_in_force));
  v.add("cap_limit", num(r.cap_limit));
  v.add("cap_active_algos", num(r.cap_active_algos));
  v.add("cap_active_blocks", num(r.cap_active_blocks));
  return v;
}

Value to_json(const ForkApproval& r) {
  Value v = Value::object();
  v.add("fork", text(r.fork));
  v.add("fork_height", num(r.fork_height));
  v.add("tip", text(r.tip));
  v.add("tip_height", num(r.tip_height));
  v.add("reason", text(r.reason));
  v.add("blocks", num(r.blocks));
  return v;
}

Value to_json(const StakeCheck& r) {
  Value v = Value::object();
  v.add("label", text(r.label));
  v.add("work_only_from", opt_num(r.work_only_from));
  v.add("branch", text(r.branch));
  v.add("pending_height", opt_num(r.pending_height));
  v.add("approval", to_json(r.approval));
  v.add("upgrade_from", opt_num(r.upgrade_from));
  v.add("checkpoint_outdated", flag(r.checkpoint_outdated));
  v.add("started_from", opt_num(r.started_from));
  return v;
}

Value to_json(const Overview& r) {
  Value v = Value::object();
  v.add("balance", text(r.balance));
  v.add("spendable", text(r.spendable));
  v.add("not_spendable_yet", text(r.not_spendable_yet));
  v.add("staked", text(r.staked));
  v.add("unlocking", text(r.unlocking));
  v.add("incoming", text(r.incoming));
  v.add("maturing", text(r.maturing));
  v.add("pending_change", text(r.pending_change));
  v.add("wallet_height", num(r.wallet_height));
  v.add("chain_height", num(r.chain_height));
  v.add("peers", num(r.peers));
  v.add("connection", text(connection_state_name(r.connection)));
  v.add("last_block_time", num(r.last_block_time));
  v.add("safety_problem", flag(r.safety_problem));
  v.add("phrase_checked", flag(r.phrase_checked));
  v.add("liquidity_pool_total", opt_text(r.liquidity_pool_total));
  v.add("dev_fund_total", opt_text(r.dev_fund_total));
  v.add("staking_apr", opt_text(r.staking_apr));
  v.add("combine_suggested", flag(r.combine_suggested));
  v.add("figures", text(figures_source_name(r.figures)));
  v.add("mode", text(r.mode));
  v.add("key_changed_nodes", num(r.key_changed_nodes));
  v.add("stake_check", to_json(r.stake_check));
  v.add("finality_conflict", flag(r.finality_conflict));
  v.add("clock_lag_minutes", opt_num(r.clock_lag_minutes));
  v.add("offline_too_long", flag(r.offline_too_long));
  v.add("balance_check", r.balance_check ? text(balance_check_name(*r.balance_check)) : Value::null());
  v.add("network", to_json(r.network));
  v.add("earned_24h", text(r.earned_24h));
  v.add("earned_7d", text(r.earned_7d));
  return v;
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
  Value v = Value::object();
  v.add("valid", flag(r.valid));
  v.add("problem", opt_text(r.problem));
  return v;
}

Value to_json(const SendPreview& r) {
  Value v = Value::object();
  v.add("address", text(r.address));
  v.add("amount", text(r.amount));
  v.add("fee", text(r.fee));
  v.add("total", text(r.total));
  v.add("new_recipient", flag(r.new_recipient));
  v.add("lookalike_of", opt_text(r.lookalike_of));
  v.add("to_name", opt_text(r.to_name));
  v.add("needs_wait", flag(r.needs_wait));
  v.add("fee_per_byte", num(r.fee_per_byte));
  v.add("high_fee", flag(r.high_fee));
  v.add("coins_chosen", num(r.coins_chosen));
  v.add("choices_dropped", flag(r.choices_dropped));
  v.add("cancels_dropped", flag(r.cancels_dropped));
  v.add("combines", num(r.combines));
  v.add("inheritance", opt_text(r.inheritance));
  return v;
}

Value to_json(const VoteTally& r) {
  Value v = Value::object();
  v.add("approve", num(r.approve));
  v.add("of", num(r.of));
  return v;
}

Value to_json(const HistoryRow& r) {
  Value v = Value::object();
  v.add("txid", text(r.txid));
  v.add("outgoing", flag(r.outgoing));
  v.add("amount", opt_text(r.amount));
  v.add("to_self", flag(r.to_self));
  v.add("fee", opt_text(r.fee));
  v.add("time", num(r.time));
  v.add("confirmations", num(r.confirmations));
  v.add("mined", flag(r.mined));
  v.add("staking_reward", flag(r.staking_reward));
  v.add("votes", to_json(r.votes));
  v.add("blocks_until_spendable", num(r.blocks_until_spendable));
  v.add("staking", opt_text(r.staking));
  v.add("possibly_cancelled", flag(r.possibly_cancelled));
  v.add("final", flag(r.final_));
  v.add("inheritance", flag(r.inheritance));
  return v;
}

Value to_json(const TransactionDetails& r) {
  Value v = Value::object();
  v.add("txid", text(r.txid));
  v.add("kind", text(r.kind));
  v.add("amount", opt_text(r.amount));
  v.add("fee", opt_text(r.fee));
  v.add("total", opt_text(r.total));
  v.add("time", num(r.time));
  v.add("confirmations", num(r.confirmations));
  v.add("block", opt_num(r.block));
  v.add("blocks_until_spendable", num(r.blocks_until_spendable));
  v.add("recipient", opt_text(r.recipient));
  v.add("paid_to", texts(r.paid_to));
  v.add("possibly_cancelled", flag(r.possibly_cancelled));
  v.add("final", flag(r.final_));
  v.add("blocks_until_final", opt_num(r.blocks_until_final));
  return v;
}

Value to_json(const RawInput& r) {
  Value v = Value::object();
  v.add("spends", text(r.spends));
  v.add("yours", flag(r.yours));
  v.add("amount", opt_text(r.amount));
  return v;
}

Value to_json(const RawOutput& r) {
  Value v = Value::object();
  v.add("index", num(r.index));
  v.add("amount", text(r.amount));
  v.add("address", text(r.address));
  v.add("kind", text(r.kind));
  v.add("yours", flag(r.yours));
  v.add("reward_address", opt_text(r.reward_address));
  v.add("reward_yours", flag(r.reward_yours));
  return v;
}

Value to_json(const RawTransactionView& r) {
  Value v = Value::object();
  v.add("txid", text(r.txid));
  v.add("size", num(r.size));
  v.add("version", num(r.version));
  v.add("lock_time", num(r.lock_time));
  v.add("coinbase", flag(r.coinbase));
  v.add("inputs", to_json(r.inputs));
  v.add("outputs", to_json(r.outputs));
  v.add("hex", text(r.hex));
  return v;
}

Value to_json(const Notice& r) {
  Value v = Value::object();
  v.add("id", num(r.id));
  v.add("time", num(r.time));
  v.add("kind", text(notice_kind_name(r.kind)));
  v.add("title", text(r.title));
  v.add("body", text(r.body));
  v.add("read", flag(r.read));
  return v;
}

Value to_json(const LogEntry& r) {
  Value v = Value::object();
  v.add("time", num(r.time));
  v.add("text", text(r.text));
  return v;
}

Value to_json(const PeerLine& r) {
  Value v = Value::object();
  v.add("id", num(r.id));
  v.add("address", text(r.address));
  v.add("inbound", flag(r.inbound));
  v.add("client", flag(r.client));
  v.add("height_at_connect", opt_num(r.height_at_connect));
  v.add("key", text(r.key));
  return v;
}

Value to_json(const RelayKey& r) {
  Value v = Value::object();
  v.add("relay", text(r.relay));
  v.add("key", opt_text(r.key));
  return v;
}

Value to_json(const NodeKeyChange& r) {
  Value v = Value::object();
  v.add("node", text(r.node));
  v.add("key", text(r.key));
  return v;
}

Value to_json(const LastSync& r) {
  Value v = Value::object();
  v.add("time", num(r.time));
  v.add("height", num(r.height));
  v.add("blocks_checked", num(r.blocks_checked));
  v.add("blocks_downloaded", num(r.blocks_downloaded));
  v.add("blocks_undone", num(r.blocks_undone));
  return v;
}

Value to_json(const NodeInfo& r) {
  Value v = Value::object();
  v.add("mode", text(r.mode));
  v.add("network", text(r.network));
  v.add("chain_height", num(r.chain_height));
  v.add("best_block_hash", text(r.best_block_hash));
  v.add("best_block_time", num(r.best_block_time));
  v.add("wallet_height", num(r.wallet_height));
  v.add("waiting_transactions", opt_num(r.waiting_transactions));
  v.add("peers", to_json(r.peers));
  v.add("own_key", opt_text(r.own_key));
  v.add("relay_keys", to_json(r.relay_keys));
  v.add("banned_nodes", texts(r.banned_nodes));
  v.add("key_changed_nodes", to_json(r.key_changed_nodes));
  v.add("uncertain_blocks", num(r.uncertain_blocks));
  v.add("queue_incomplete", flag(r.queue_incomplete));
  v.add("stake_check", to_json(r.stake_check));
  v.add("last_sync", to_json(r.last_sync));
  v.add("last_sync_error", opt_text(r.last_sync_error));
  return v;
}

}  // namespace records
}  // namespace tallwick::app_core
