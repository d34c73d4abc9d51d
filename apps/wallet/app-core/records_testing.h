// The key list of every reply record, written out: the page reads these
// keys, so a record's tests compare what the core writes with them.
#pragma once

#include <string>
#include <vector>

#include "components/common/json.h"

namespace tallwick::app_core::testing {

using KeyList = std::vector<std::string>;

// KeyList is a std::vector, so == compares the length and then position by position: an added,
// missing, renamed or swapped key makes the comparison fail. Keep an entry in the place where the
// record writes it. "mode" also stands in kOverviewKeys and kNodeInfoKeys, and "network" in those
// two and kAppVersionKeys, so renaming one of them across the replies means editing three or four
// lists.
inline const KeyList kAppStatusKeys = {"network",     "wallet_exists",    "unlocked", "backup_confirmed",
                                       "preferences", "family_available", "mode",     "swaps_live",
                                       "market_open"};
// The order is that of Preferences::json_fields, through which preferences::to_json writes the
// record. A field added there needs its name at the same position here, and also an entry in the
// name list of preferences::from_json, which picks its results by index.
inline const KeyList kPreferencesKeys = {"advanced",       "text_size",      "notify_received",
                                         "notify_rewards", "notify_amounts", "notify_chat",
                                         "high_contrast",  "theme",          "chosen"};
inline const KeyList kAppVersionKeys = {"version", "network"};
inline const KeyList kLaneRateKeys = {"algo", "hashes_per_second", "sample_blocks", "blocks_of_last_100"};
// keys() reads one level, so whatever "lanes" holds does not show up in a comparison with this
// list and needs a check of its own.
inline const KeyList kNetworkFiguresKeys = {
    "lanes",        "staked_share_bp", "voting_share_bp",  "shares_from",
    "cap_in_force", "cap_limit",       "cap_active_algos", "cap_active_blocks"};
inline const KeyList kForkApprovalKeys = {"fork", "fork_height", "tip", "tip_height", "reason", "blocks"};
inline const KeyList kStakeCheckKeys = {
    "label",        "work_only_from",      "branch",      "pending_height", "approval",
    "upgrade_from", "checkpoint_outdated", "started_from"};
// Thirty keys, seven of which kNodeInfoKeys holds too: mode, network, chain_height, wallet_height,
// peers, key_changed_nodes and stake_check. The two lists order them differently, so neither can
// be cut from the other. "figures" and "stake_check" count as one key each here, whatever their
// values contain.
inline const KeyList kOverviewKeys = {"balance",
                                      "spendable",
                                      "not_spendable_yet",
                                      "staked",
                                      "unlocking",
                                      "incoming",
                                      "maturing",
                                      "pending_change",
                                      "wallet_height",
                                      "chain_height",
                                      "peers",
                                      "connection",
                                      "last_block_time",
                                      "safety_problem",
                                      "phrase_checked",
                                      "liquidity_pool_total",
                                      "dev_fund_total",
                                      "staking_apr",
                                      "combine_suggested",
                                      "figures",
                                      "mode",
                                      "key_changed_nodes",
                                      "stake_check",
                                      "finality_conflict",
                                      "clock_lag_minutes",
                                      "offline_too_long",
                                      "balance_check",
                                      "network",
                                      "earned_24h",
                                      "earned_7d"};
inline const KeyList kAddressQrKeys = {"address", "qr"};
inline const KeyList kAddressCheckKeys = {"valid", "problem"};
inline const KeyList kSendPreviewKeys = {"address",         "amount",       "fee",          "total",
                                         "new_recipient",   "lookalike_of", "to_name",      "needs_wait",
                                         "fee_per_byte",    "high_fee",     "coins_chosen", "choices_dropped",
                                         "cancels_dropped", "combines",     "inheritance"};
inline const KeyList kVoteTallyKeys = {"approve", "of"};
// Eight of these keys are also in kTransactionDetailsKeys: txid, amount, fee, time, confirmations,
// blocks_until_spendable, possibly_cancelled and final. The lists are separate literals, so a
// rename meant for both records has to be made twice.
inline const KeyList kHistoryRowKeys = {"txid",
                                        "outgoing",
                                        "amount",
                                        "to_self",
                                        "fee",
                                        "time",
                                        "confirmations",
                                        "mined",
                                        "staking_reward",
                                        "votes",
                                        "blocks_until_spendable",
                                        "staking",
                                        "possibly_cancelled",
                                        "final",
                                        "inheritance"};
// "blocks_until_final" stands in this list alone, while "blocks_until_spendable" is shared with
// kHistoryRowKeys; the two are easy to mix up when editing.
inline const KeyList kTransactionDetailsKeys = {"txid",
                                                "kind",
                                                "amount",
                                                "fee",
                                                "total",
                                                "time",
                                                "confirmations",
                                                "block",
                                                "blocks_until_spendable",
                                                "recipient",
                                                "paid_to",
                                                "possibly_cancelled",
                                                "final",
                                                "blocks_until_final"};
inline const KeyList kRawInputKeys = {"spends", "yours", "amount"};
inline const KeyList kRawOutputKeys = {"index", "amount",         "address",     "kind",
                                       "yours", "reward_address", "reward_yours"};
// A match here says nothing about the elements of "inputs" and "outputs", because keys() does not
// descend into values. Call keys() on an element itself to compare it with a list such as
// kRawInputKeys or kRawOutputKeys.
inline const KeyList kRawTransactionViewKeys = {"txid",     "size",   "version", "lock_time",
                                                "coinbase", "inputs", "outputs", "hex"};
inline const KeyList kNoticeKeys = {"id", "time", "kind", "title", "body", "read"};
inline const KeyList kLogEntryKeys = {"time", "text"};
inline const KeyList kPeerLineKeys = {"id", "address", "inbound", "client", "height_at_connect", "key"};
// This list and kNodeKeyChangeKeys differ in their first entry alone, so that one word tells the
// two records apart in a comparison.
inline const KeyList kRelayKeyKeys = {"relay", "key"};
inline const KeyList kNodeKeyChangeKeys = {"node", "key"};
inline const KeyList kLastSyncKeys = {"time", "height", "blocks_checked", "blocks_downloaded",
                                      "blocks_undone"};
// "last_sync" and "last_sync_error" are two top-level keys. The keys of an object under
// "last_sync" would not appear in this comparison.
inline const KeyList kNodeInfoKeys = {"mode",
                                      "network",
                                      "chain_height",
                                      "best_block_hash",
                                      "best_block_time",
                                      "wallet_height",
                                      "waiting_transactions",
                                      "peers",
                                      "own_key",
                                      "relay_keys",
                                      "banned_nodes",
                                      "key_changed_nodes",
                                      "uncertain_blocks",
                                      "queue_incomplete",
                                      "stake_check",
                                      "last_sync",
                                      "last_sync_error"};

// The keys of a written object, in the order written.
inline KeyList keys(const common::json::Value& object) {
  // The loop neither sorts nor merges: {"b":1,"a":{"c":2}} gives "b", "a", without the nested "c".
  // Sorting here would hide a change in the written order, which the lists above are meant to
  // catch.
  KeyList out;
  for (const auto& m : object.members()) out.push_back(m.first);
  return out;
}

}  // namespace tallwick::app_core::testing
