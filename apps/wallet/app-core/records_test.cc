// The exact JSON of the reply records: every key in its place, null for an
// absent value, integers up to u64 max as plain digits, empty lists, and
// texts that need escapes.
#include "apps/wallet/app-core/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "apps/wallet/app-core/records_testing.h"
#include "components/common/network.h"

namespace tallwick::app_core {
namespace {

// 18446744073709551615 lies far above 2^53, up to which a double holds all integers. A writer that
// went through double would round it to 18446744073709551616, so the exact digits in the expected
// texts show that integers stay integers.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// 4294967295 would come out as -1 if a 32-bit member were written through a signed type of the
// same width.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
// Quotation mark, backslash, the five short escapes, two other controls,
// DEL, a slash and Cyrillic.
const std::string kTricky = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\xd0\x96";
const std::string kTrickyJson = R"("a\"b\\c\b\f\n\r\t\u0001\u001f)"
                                "\x7f/\xd0\x96\"";

// Sets only three members, so the expected text also pins the defaults of all the others. Syncing
// is chosen over the default Offline, which makes a lost assignment visible.
Overview full_mode_overview() {
  Overview o;
  o.balance = "12.5";
  o.wallet_height = kMax;
  o.connection = ConnectionState::Syncing;
  return o;
}

// The counterpart with the optional parts filled: nested records, a list inside a nested record,
// and optionals that hold zero.
Overview light_mode_overview() {
  Overview o;
  o.mode = "light";
  o.figures = FiguresSource::Nodes;
  o.key_changed_nodes = 2;
  // Filled by position, so inserting or moving a member of StakeCheck or ForkApproval shifts these
  // values. The texts "checked", "main" and "why" lie outside the declared sets, which shows that
  // such members are written as they stand. The last value is a present 0 and must come out as 0,
  // not null.
  o.stake_check = StakeCheck{
      "checked", 7, "main", std::nullopt, ForkApproval{"ab", 1, "cd", 2, "why", 3}, std::nullopt, true, 0};
  // A present zero: the expected text has "clock_lag_minutes":0, where the full mode case has
  // null.
  o.clock_lag_minutes = 0;
  o.balance_check = BalanceCheck::LightWorkOnly;
  o.liquidity_pool_total = "0";
  o.staking_apr = "4.25";
  // One share is present and the other absent, and shares_from differs from the outer figures, so
  // mixing up either pair would change the text.
  o.network = NetworkFigures{
      {{"sha256d", "1.5 kH/s", 10, 25}}, 3000, std::nullopt, FiguresSource::Verified, true, 4, 3, kMax32};
  return o;
}

// Leaves fee unset beside a set amount, so one row shows both forms of an optional text. The tally
// of 4294967295 of 0 is no sensible vote; it proves that the numbers are copied without being
// checked against each other.
HistoryRow history_row() {
  HistoryRow r;
  r.txid = std::string(64, 'f');
  r.outgoing = true;
  r.amount = "1";
  r.time = kMax;
  r.votes = VoteTally{kMax32, 0};
  r.staking = "staked";
  r.final_ = true;
  return r;
}

// The reply is held as a function and not as a text, so it is built in the loop, next to the
// comparison that names the case.
struct Case {
  const char* what;
  std::function<std::string()> write;
  std::string want;
};

// Whole texts are compared, so a moved key, an added space or a changed default fails a case. An
// intended change of a record has to be repeated in the expected text here and in the key lists.
TEST(ReplyRecords, ExactJson) {
  const Case cases[] = {
      {"status at start",
       [] {
         // The empty braces take the defaults of Preferences, so this case also fails when a
         // default setting changes.
         return records::reply(AppStatus{"regtest", false, false, false, {}, true, "full", true, false});
       },
       R"({"network":"regtest","wallet_exists":false,"unlocked":false,"backup_confirmed":false,)"
       R"("preferences":{"advanced":false,"text_size":"normal","notify_received":true,"notify_rewards":false,)"
       R"("notify_amounts":false,"notify_chat":true,"high_contrast":false,"theme":"system","chosen":false},)"
       R"("family_available":true,"mode":"full","swaps_live":true,"market_open":false})"},
      {"overview in full mode", [] { return records::reply(full_mode_overview()); },
       R"({"balance":"12.5","spendable":"0","not_spendable_yet":"0","staked":"0","unlocking":"0","incoming":"0",)"
       R"("maturing":"0","pending_change":"0","wallet_height":18446744073709551615,"chain_height":0,"peers":0,)"
       R"("connection":"syncing","last_block_time":0,"safety_problem":false,"phrase_checked":false,)"
       R"("liquidity_pool_total":null,"dev_fund_total":null,"staking_apr":null,"combine_suggested":false,)"
       R"("figures":"unavailable","mode":"full","key_changed_nodes":0,"stake_check":null,)"
       R"("finality_conflict":false,"clock_lag_minutes":null,"offline_too_long":false,"balance_check":null,)"
       R"("network":null,"earned_24h":"0","earned_7d":"0"})"},
      {"overview in light mode", [] { return records::reply(light_mode_overview()); },
       R"({"balance":"0","spendable":"0","not_spendable_yet":"0","staked":"0","unlocking":"0","incoming":"0",)"
       R"("maturing":"0","pending_change":"0","wallet_height":0,"chain_height":0,"peers":0,)"
       R"("connection":"offline","last_block_time":0,"safety_problem":false,"phrase_checked":false,)"
       R"("liquidity_pool_total":"0","dev_fund_total":null,"staking_apr":"4.25","combine_suggested":false,)"
       R"("figures":"nodes","mode":"light","key_changed_nodes":2,"stake_check":{"label":"checked",)"
       R"("work_only_from":7,"branch":"main","pending_height":null,"approval":{"fork":"ab","fork_height":1,)"
       R"("tip":"cd","tip_height":2,"reason":"why","blocks":3},"upgrade_from":null,"checkpoint_outdated":true,)"
       R"("started_from":0},"finality_conflict":false,"clock_lag_minutes":0,"offline_too_long":false,)"
       R"("balance_check":"light_work_only","network":{"lanes":[{"algo":"sha256d","hashes_per_second":"1.5 kH/s",)"
       R"("sample_blocks":10,"blocks_of_last_100":25}],"staked_share_bp":3000,"voting_share_bp":null,)"
       R"("shares_from":"verified","cap_in_force":true,"cap_limit":4,"cap_active_algos":3,)"
       R"("cap_active_blocks":4294967295},"earned_24h":"0","earned_7d":"0"})"},
      {"history row", [] { return records::reply(history_row()); },
       R"({"txid":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","outgoing":true,"amount":"1",)"
       R"("to_self":false,"fee":null,"time":18446744073709551615,"confirmations":0,"mined":false,)"
       R"("staking_reward":false,"votes":{"approve":4294967295,"of":0},"blocks_until_spendable":0,)"
       R"("staking":"staked","possibly_cancelled":false,"final":true,"inheritance":false})"},
      {"an empty history", [] { return records::reply(std::vector<HistoryRow>{}); }, "[]"},
      {"transaction details",
       [] {
         // Empty braces mean different things by member type: for the optionals they give null,
         // for paid_to an empty list. The numbers 1, 2 and 3 differ so that time, confirmations
         // and blocks_until_spendable cannot trade places unnoticed.
         return records::reply(
             TransactionDetails{"t", "received", {}, {}, {}, 1, 2, {}, 3, {}, {}, false, false, {}});
       },
       R"({"txid":"t","kind":"received","amount":null,"fee":null,"total":null,"time":1,"confirmations":2,)"
       R"("block":null,"blocks_until_spendable":3,"recipient":null,"paid_to":[],"possibly_cancelled":false,)"
       R"("final":false,"blocks_until_final":null})"},
      {"absent transaction details", [] { return records::reply(std::optional<TransactionDetails>{}); },
       "null"},
      {"raw transaction",
       [] {
         // The smallest amount shown, "0.00000001", stays a quoted text; as a number it could be
         // printed as 1e-08. The zero lock time and the zero index are written out like any other
         // value.
         return records::reply(
             RawTransactionView{"t",
                                kMax,
                                kMax32,
                                0,
                                true,
                                {{"t:0", true, std::nullopt}},
                                {{0, "0.00000001", "rtlwk1x", "stake", false, std::string("rtlwk1y"), true}},
                                "00"});
       },
       R"({"txid":"t","size":18446744073709551615,"version":4294967295,"lock_time":0,"coinbase":true,)"
       R"("inputs":[{"spends":"t:0","yours":true,"amount":null}],"outputs":[{"index":0,"amount":"0.00000001",)"
       R"("address":"rtlwk1x","kind":"stake","yours":false,"reward_address":"rtlwk1y","reward_yours":true}],)"
       R"("hex":"00"})"},
      {"raw transaction without inputs or outputs",
       [] {
         // Empty lists stay as [] and the empty hex text as "", so none of the three turns into
         // null or drops its key.
         return records::reply(RawTransactionView{"t", 0, 1, 0, false, {}, {}, ""});
       },
       R"({"txid":"t","size":0,"version":1,"lock_time":0,"coinbase":false,"inputs":[],"outputs":[],"hex":""})"},
      {"address qr",
       [] {
         return records::reply(AddressQr{"a", {{true, false}, {false, true}}});
       },
       R"({"address":"a","qr":[[true,false],[false,true]]})"},
      {"address check",
       [] {
         // The awkward text sits in an optional member here, which shows that a present optional
         // is escaped like a plain string.
         return records::reply(AddressCheck{false, kTricky});
       },
       R"({"valid":false,"problem":)" + kTrickyJson + "}"},
      {"valid address",
       [] {
         return records::reply(AddressCheck{true, std::nullopt});
       },
       R"({"valid":true,"problem":null})"},
      {"send preview of a plain payment",
       [] {
         // Filled by position across fifteen members, several of them neighbouring booleans, so a
         // new member in the middle may still compile with values landing under the wrong keys;
         // the expected text reveals it.
         return records::reply(SendPreview{"rtlwk1x", "1", "", "", true, std::nullopt, kTricky, true, 2,
                                           false, 1, false, false, 0, std::nullopt});
       },
       R"({"address":"rtlwk1x","amount":"1","fee":"","total":"","new_recipient":true,"lookalike_of":null,)"
       R"("to_name":)" +
           kTrickyJson +
           R"(,"needs_wait":true,"fee_per_byte":2,"high_fee":false,"coins_chosen":1,)"
           R"("choices_dropped":false,"cancels_dropped":false,"combines":0,"inheritance":null})"},
      {"notice",
       [] {
         // Notice is declared outside the records header yet goes through the same reply function.
         // Its kind is an enumeration value and is written as its text, "update".
         return records::reply(Notice{kMax, 5, NoticeKind::Update, kTricky, "", true});
       },
       R"({"id":18446744073709551615,"time":5,"kind":"update","title":)" + kTrickyJson +
           R"(,"body":"","read":true})"},
      {"log entries",
       [] {
         // A list as the whole reply: the array is the outermost value, with no object around it.
         return records::reply(std::vector<LogEntry>{{1, "one"}, {2, kTricky}});
       },
       R"([{"time":1,"text":"one"},{"time":2,"text":)" + kTrickyJson + "}]"},
  };
  // The expectation does not stop the test, so one run reports all the cases that differ, each by
  // its name.
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.want) << c.what;
}

// What the page reads of each record: its keys, each once, in this order.
TEST(ReplyRecords, KeyLists) {
  using testing::keys;
  // The first list is held by value because keys returns a temporary; the second is a reference,
  // so it must name a list that outlives the table. Default records are enough, since absent
  // values still write their keys. A nested optional record is null in them and shows no keys of
  // its own, which is why StakeCheck, VoteTally and the like have their own rows. A new record
  // needs a row here.
  const std::pair<const char*, std::pair<testing::KeyList, const testing::KeyList&>> cases[] = {
      {"AppStatus", {keys(records::to_json(AppStatus{})), testing::kAppStatusKeys}},
      {"Preferences", {keys(records::to_json(Preferences{})), testing::kPreferencesKeys}},
      {"AppVersion", {keys(records::to_json(AppVersion{})), testing::kAppVersionKeys}},
      {"LaneRate", {keys(records::to_json(LaneRate{})), testing::kLaneRateKeys}},
      {"NetworkFigures", {keys(records::to_json(NetworkFigures{})), testing::kNetworkFiguresKeys}},
      {"ForkApproval", {keys(records::to_json(ForkApproval{})), testing::kForkApprovalKeys}},
      {"StakeCheck", {keys(records::to_json(StakeCheck{})), testing::kStakeCheckKeys}},
      {"Overview", {keys(records::to_json(Overview{})), testing::kOverviewKeys}},
      {"AddressQr", {keys(records::to_json(AddressQr{})), testing::kAddressQrKeys}},
      {"AddressCheck", {keys(records::to_json(AddressCheck{})), testing::kAddressCheckKeys}},
      {"SendPreview", {keys(records::to_json(SendPreview{})), testing::kSendPreviewKeys}},
      {"VoteTally", {keys(records::to_json(VoteTally{})), testing::kVoteTallyKeys}},
      {"HistoryRow", {keys(records::to_json(HistoryRow{})), testing::kHistoryRowKeys}},
      {"TransactionDetails",
       {keys(records::to_json(TransactionDetails{})), testing::kTransactionDetailsKeys}},
      {"RawInput", {keys(records::to_json(RawInput{})), testing::kRawInputKeys}},
      {"RawOutput", {keys(records::to_json(RawOutput{})), testing::kRawOutputKeys}},
      {"RawTransactionView",
       {keys(records::to_json(RawTransactionView{})), testing::kRawTransactionViewKeys}},
      {"Notice", {keys(records::to_json(Notice{})), testing::kNoticeKeys}},
      {"LogEntry", {keys(records::to_json(LogEntry{})), testing::kLogEntryKeys}},
      {"PeerLine", {keys(records::to_json(PeerLine{})), testing::kPeerLineKeys}},
      {"RelayKey", {keys(records::to_json(RelayKey{})), testing::kRelayKeyKeys}},
      {"NodeKeyChange", {keys(records::to_json(NodeKeyChange{})), testing::kNodeKeyChangeKeys}},
      {"LastSync", {keys(records::to_json(LastSync{})), testing::kLastSyncKeys}},
      {"NodeInfo", {keys(records::to_json(NodeInfo{})), testing::kNodeInfoKeys}},
  };
  for (const auto& [record, lists] : cases) EXPECT_EQ(lists.first, lists.second) << record;
}

// The page's set of network names is the one the core writes.
TEST(ReplyRecords, NetworkNamesAreTheNetworks) {
  // The list is written by hand, so a network added to common::Network is not covered until it is
  // added here.
  for (const common::Network n :
       {common::Network::Mainnet, common::Network::Testnet, common::Network::Regtest}) {
    // The cast carries over the number, not the name. If the two enumerations were ordered
    // differently, Testnet could turn into another network's spelling, and this comparison would
    // fail.
    EXPECT_EQ(common::json::spelling(static_cast<NetworkName>(n)), common::network::name(n));
  }
}

TEST(ReplyRecords, EveryNoticeKindIsSpelled) {
  const std::pair<NoticeKind, const char*> kinds[] = {
      {NoticeKind::Received, "received"}, {NoticeKind::Reward, "reward"}, {NoticeKind::Security, "security"},
      {NoticeKind::Chat, "chat"},         {NoticeKind::Swap, "swap"},     {NoticeKind::Update, "update"},
  };
  for (const auto& [k, name] : kinds) EXPECT_EQ(notice_kind_name(k), name);
  const std::pair<ConnectionState, const char*> states[] = {{ConnectionState::Ok, "ok"},
                                                            {ConnectionState::Syncing, "syncing"},
                                                            {ConnectionState::Offline, "offline"},
                                                            {ConnectionState::Stuck, "stuck"}};
  // The name function returns a string view, so the comparison with a C string looks at the
  // characters and not at the pointers.
  for (const auto& [s, name] : states) EXPECT_EQ(connection_state_name(s), name);
  // Only two of the three values are checked here and for the figures source below. The remaining
  // texts, "light_work_only" and "nodes", are pinned by the overview in light mode above.
  EXPECT_EQ(balance_check_name(BalanceCheck::OwnNode), "own_node");
  EXPECT_EQ(balance_check_name(BalanceCheck::LightChecked), "light_checked");
  EXPECT_EQ(figures_source_name(FiguresSource::Verified), "verified");
  EXPECT_EQ(figures_source_name(FiguresSource::Unavailable), "unavailable");
}

}  // namespace
}  // namespace tallwick::app_core
