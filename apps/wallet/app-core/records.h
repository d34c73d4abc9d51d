// The reply records of the first screens and their one JSON form: compact,
// keys in the order of each record's field list, every key always written
// (null for an absent value), integers as plain digits, amounts as texts the
// core formatted, enumerations by their spelled value. The field lists are
// the one declaration of each record: the writer follows them, and the
// page's types are generated from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/wallet/app-core/log_ring.h"
#include "apps/wallet/app-core/settings.h"
#include "components/common/json.h"
#include "components/common/json_fields.h"

namespace tallwick::app_core {

// Refusals the page recognises by their text (the shell hands them to it).
inline constexpr char kLocked[] = "The wallet is locked. Enter your password to open it.";
// The page matches on these exact characters, so rewording the sentence here breaks that
// recognition unless the page's copy changes in the same step.
inline constexpr char kAlreadyConfirmed[] = "Your recovery phrase has already been confirmed.";

// The order of the enumerators matters: the spellings below carry no enumerator names, so position
// is the only link between a value and its text. Offline is the third value here and "offline" the
// third text; moving one without the other swaps the meaning of replies that still look well
// formed.
enum class ConnectionState : uint8_t { Ok, Syncing, Offline, Stuck };
enum class BalanceCheck : uint8_t { OwnNode, LightChecked, LightWorkOnly };
enum class FiguresSource : uint8_t { Verified, Nodes, Unavailable };
// The parameter is unnamed because only its type counts: it picks the overload for the
// enumeration. The array size has to grow with the enumeration. A list with fewer texts than the
// size still compiles and leaves empty texts at the end, while one with more is refused by the
// compiler.
constexpr std::array<std::string_view, 4> spellings(ConnectionState) {
  return {"ok", "syncing", "offline", "stuck"};
}
// The returned array is a temporary, but its views point at string literals, which live as long as
// the program. A text taken from it therefore stays valid after the array is gone.
constexpr std::array<std::string_view, 3> spellings(BalanceCheck) {
  return {"own_node", "light_checked", "light_work_only"};
}
constexpr std::array<std::string_view, 3> spellings(FiguresSource) {
  return {"verified", "nodes", "unavailable"};
}

// The texts some text members hold, each set named for the page; the core
// writes them as texts.
enum class NetworkName : uint8_t { Mainnet, Testnet, Regtest };
enum class ForkReason : uint8_t { TooDeep, TooFarPastFork };
enum class StakeLabel : uint8_t { WorkOnly, Verified };
enum class BranchState : uint8_t { UpToDate, HeavierPending, NeedsApproval };
enum class StakingMove : uint8_t { Staked, Unstaked };
// Sets may share a text: "staked" and "unstaked" are spelled both here and in StakingMove, and
// "verified" in both StakeLabel and FiguresSource. A text alone does not tell its set; the key it
// stands under does.
enum class TxKind : uint8_t { Sent, SentToSelf, Staked, Unstaked, StakingReward, Mined, Received };
enum class OutputKindName : uint8_t { Pay, Stake, Unbonding, Data, Extension };
// The order must also follow common::Network, because the records test casts one enumeration to
// the other by number and compares the resulting names.
constexpr std::array<std::string_view, 3> spellings(NetworkName) { return {"mainnet", "testnet", "regtest"}; }
constexpr std::array<std::string_view, 2> spellings(ForkReason) { return {"too_deep", "too_far_past_fork"}; }
constexpr std::array<std::string_view, 2> spellings(StakeLabel) { return {"work_only", "verified"}; }
constexpr std::array<std::string_view, 3> spellings(BranchState) {
  return {"up_to_date", "heavier_pending", "needs_approval"};
}
constexpr std::array<std::string_view, 2> spellings(StakingMove) { return {"staked", "unstaked"}; }
constexpr std::array<std::string_view, 7> spellings(TxKind) {
  return {"sent", "sent_to_self", "staked", "unstaked", "staking_reward", "mined", "received"};
}
constexpr std::array<std::string_view, 5> spellings(OutputKindName) {
  return {"pay", "stake", "unbonding", "data", "extension"};
}

// The reply of "app_version".
struct AppVersion {
  std::string version;
  std::string network;

  // Pairs JSON keys with pointers to members, so the list can be read without a record at hand. A
  // member added to the struct but left out here still compiles and silently stays out of the
  // reply. The order written is the order of this list, not that of the members.
  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = AppVersion;
    // The member stays a plain string; the template argument only attaches the set of texts it may
    // hold. Writing does not compare the string with that set: the records test gives StakeCheck
    // the label "checked", which StakeLabel lacks, and it goes out unchanged. Whoever fills the
    // record must use a text of the set.
    return j::fields(j::field("version", &R::version), j::spelled<NetworkName>("network", &R::network));
  }
};

struct AppStatus {
  // Has no starting text, so a record left unfilled writes "network":"" rather than null.
  std::string network;
  bool wallet_exists = false;
  bool unlocked = false;
  bool backup_confirmed = false;
  // Written as a nested object through the field list of Preferences, so a key added there also
  // changes this reply and its expected JSON in the records test.
  Preferences preferences;
  bool family_available = false;
  // Starts empty, while Overview::mode starts as "full". Code that fills an AppStatus has to set
  // it, since nothing here supplies a usable text.
  std::string mode;
  bool swaps_live = false;
  bool market_open = false;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = AppStatus;
    return j::fields(j::spelled<NetworkName>("network", &R::network),
                     j::field("wallet_exists", &R::wallet_exists), j::field("unlocked", &R::unlocked),
                     j::field("backup_confirmed", &R::backup_confirmed),
                     j::field("preferences", &R::preferences),
                     j::field("family_available", &R::family_available), j::spelled<Mode>("mode", &R::mode),
                     j::field("swaps_live", &R::swaps_live), j::field("market_open", &R::market_open));
  }
};

struct LaneRate {
  std::string algo;
  // A finished text with its unit, such as "1.5 kH/s" in the records test, so it cannot be
  // compared or summed as a number.
  std::string hashes_per_second;
  uint32_t sample_blocks = 0;
  uint32_t blocks_of_last_100 = 0;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = LaneRate;
    return j::fields(j::field("algo", &R::algo), j::field("hashes_per_second", &R::hashes_per_second),
                     j::field("sample_blocks", &R::sample_blocks),
                     j::field("blocks_of_last_100", &R::blocks_of_last_100));
  }
};

struct NetworkFigures {
  std::vector<LaneRate> lanes;
  // Null and 0 say different things for the two shares: null is a figure that is not there, 0 a
  // share of nothing. They are independent, so one may be present while the other is null.
  std::optional<uint32_t> staked_share_bp;
  std::optional<uint32_t> voting_share_bp;
  // Speaks for this record alone. Overview::figures is a separate member and may differ: the
  // records test sends "nodes" there and "verified" here in one reply. It starts as Unavailable,
  // which agrees with two shares that start absent.
  FiguresSource shares_from = FiguresSource::Unavailable;
  bool cap_in_force = false;
  // Plain integers, unlike the shares above, so a value not filled in goes out as 0 and looks the
  // same as a real zero.
  uint32_t cap_limit = 0;
  uint32_t cap_active_algos = 0;
  uint32_t cap_active_blocks = 0;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = NetworkFigures;
    return j::fields(j::field("lanes", &R::lanes), j::field("staked_share_bp", &R::staked_share_bp),
                     j::field("voting_share_bp", &R::voting_share_bp),
                     j::field("shares_from", &R::shares_from), j::field("cap_in_force", &R::cap_in_force),
                     j::field("cap_limit", &R::cap_limit), j::field("cap_active_algos", &R::cap_active_algos),
                     j::field("cap_active_blocks", &R::cap_active_blocks));
  }
};

// Held as an optional inside StakeCheck, so the page gets either all six keys or null in place of
// the object.
struct ForkApproval {
  std::string fork;
  uint64_t fork_height = 0;
  std::string tip;
  uint64_t tip_height = 0;
  std::string reason;
  // Carried as given, not worked out from the two heights: the records test sends heights 1 and 2
  // beside 3 blocks, and all three come out untouched.
  uint64_t blocks = 0;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = ForkApproval;
    return j::fields(j::field("fork", &R::fork), j::field("fork_height", &R::fork_height),
                     j::field("tip", &R::tip), j::field("tip_height", &R::tip_height),
                     j::spelled<ForkReason>("reason", &R::reason), j::field("blocks", &R::blocks));
  }
};

struct StakeCheck {
  std::string label;
  // For the optional integers of this record 0 is a value, not a sign of absence. Test for
  // presence with has_value() or against nullopt; a started_from of 0 is written as 0, and only an
  // empty optional becomes null.
  std::optional<uint64_t> work_only_from;
  std::string branch;
  std::optional<uint64_t> pending_height;
  std::optional<ForkApproval> approval;
  std::optional<uint64_t> upgrade_from;
  bool checkpoint_outdated = false;
  std::optional<uint64_t> started_from;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = StakeCheck;
    return j::fields(
        j::spelled<StakeLabel>("label", &R::label), j::field("work_only_from", &R::work_only_from),
        j::spelled<BranchState>("branch", &R::branch), j::field("pending_height", &R::pending_height),
        j::field("approval", &R::approval), j::field("upgrade_from", &R::upgrade_from),
        j::field("checkpoint_outdated", &R::checkpoint_outdated), j::field("started_from", &R::started_from));
  }
};

// The starting values make a record that nothing has filled yet a complete reply: amounts read
// "0", the connection is offline, the figures are unavailable and the optional parts are null.
// Code that builds it can set just what it knows, and the records test pins these defaults.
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
  // Set explicitly to Offline because the zero value of the enumeration is Ok; without this
  // initialiser a value-initialised record would report a working connection.
  ConnectionState connection = ConnectionState::Offline;
  uint64_t last_block_time = 0;
  bool safety_problem = false;
  bool phrase_checked = false;
  // Absent and zero are kept apart: the records test sends "0" for the liquidity pool and null for
  // the dev fund in the same reply. Putting "0" in for an unknown total would lose that
  // difference.
  std::optional<std::string> liquidity_pool_total;
  std::optional<std::string> dev_fund_total;
  std::optional<std::string> staking_apr;
  bool combine_suggested = false;
  FiguresSource figures = FiguresSource::Unavailable;
  std::string mode = "full";
  // A count here, whereas NodeInfo uses the same key for a list of nodes with their keys. Code
  // reading both replies cannot treat the key alike.
  uint64_t key_changed_nodes = 0;
  // Shares its type with NodeInfo::stake_check, so a change to StakeCheck alters both replies.
  std::optional<StakeCheck> stake_check;
  bool finality_conflict = false;
  // A lag of 0 is written as 0 and differs from null, so a plain truth test on the optional tells
  // presence, not whether there is a lag.
  std::optional<uint64_t> clock_lag_minutes;
  bool offline_too_long = false;
  std::optional<BalanceCheck> balance_check;
  std::optional<NetworkFigures> network;
  std::string earned_24h = "0";
  std::string earned_7d = "0";

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = Overview;
    return j::fields(
        j::field("balance", &R::balance), j::field("spendable", &R::spendable),
        j::field("not_spendable_yet", &R::not_spendable_yet), j::field("staked", &R::staked),
        j::field("unlocking", &R::unlocking), j::field("incoming", &R::incoming),
        j::field("maturing", &R::maturing), j::field("pending_change", &R::pending_change),
        j::field("wallet_height", &R::wallet_height), j::field("chain_height", &R::chain_height),
        j::field("peers", &R::peers), j::field("connection", &R::connection),
        j::field("last_block_time", &R::last_block_time), j::field("safety_problem", &R::safety_problem),
        j::field("phrase_checked", &R::phrase_checked),
        j::field("liquidity_pool_total", &R::liquidity_pool_total),
        j::field("dev_fund_total", &R::dev_fund_total), j::field("staking_apr", &R::staking_apr),
        j::field("combine_suggested", &R::combine_suggested), j::field("figures", &R::figures),
        j::spelled<Mode>("mode", &R::mode), j::field("key_changed_nodes", &R::key_changed_nodes),
        j::field("stake_check", &R::stake_check), j::field("finality_conflict", &R::finality_conflict),
        j::field("clock_lag_minutes", &R::clock_lag_minutes),
        j::field("offline_too_long", &R::offline_too_long), j::field("balance_check", &R::balance_check),
        j::field("network", &R::network), j::field("earned_24h", &R::earned_24h),
        j::field("earned_7d", &R::earned_7d));
  }
};

struct AddressQr {
  std::string address;
  // The same shape that qr::module_rows gives: the outer list holds rows from top to bottom, the
  // inner ones modules from left to right. A 21 by 21 code becomes 21 lists of 21 booleans. It
  // holds no quiet zone, so the margin has to be added when it is drawn.
  std::vector<std::vector<bool>> qr;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = AddressQr;
    return j::fields(j::field("address", &R::address), j::field("qr", &R::qr));
  }
};

struct AddressCheck {
  // Nothing ties the two members together. A default record says invalid with no problem named, so
  // the code that fills it has to keep the pair consistent: true with null, or false with a text,
  // as in the records test.
  bool valid = false;
  std::optional<std::string> problem;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = AddressCheck;
    return j::fields(j::field("valid", &R::valid), j::field("problem", &R::problem));
  }
};

struct SendPreview {
  std::string address;
  std::string amount;
  // Fee and total are plain texts, not optional ones, so a preview without them writes "" for both
  // keys. A reader has to check for the empty text here, and for null on the optional members
  // below.
  std::string fee;
  std::string total;
  bool new_recipient = false;
  std::optional<std::string> lookalike_of;
  std::optional<std::string> to_name;
  bool needs_wait = false;
  // An integer and not a formatted amount, unlike the fee above: 2 is written as the digit 2
  // without quotation marks.
  uint64_t fee_per_byte = 0;
  bool high_fee = false;
  uint32_t coins_chosen = 0;
  bool choices_dropped = false;
  bool cancels_dropped = false;
  uint32_t combines = 0;
  std::optional<std::string> inheritance;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = SendPreview;
    return j::fields(
        j::field("address", &R::address), j::field("amount", &R::amount), j::field("fee", &R::fee),
        j::field("total", &R::total), j::field("new_recipient", &R::new_recipient),
        j::field("lookalike_of", &R::lookalike_of), j::field("to_name", &R::to_name),
        j::field("needs_wait", &R::needs_wait), j::field("fee_per_byte", &R::fee_per_byte),
        j::field("high_fee", &R::high_fee), j::field("coins_chosen", &R::coins_chosen),
        j::field("choices_dropped", &R::choices_dropped), j::field("cancels_dropped", &R::cancels_dropped),
        j::field("combines", &R::combines), j::field("inheritance", &R::inheritance));
  }
};

struct VoteTally {
  uint32_t approve = 0;
  // Starts at 0, so a reader that forms a share from the two numbers must check it before
  // dividing.
  uint32_t of = 0;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = VoteTally;
    return j::fields(j::field("approve", &R::approve), j::field("of", &R::of));
  }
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
  // Null means the row has no tally at all, which differs from a tally of 0 of 0; that one is
  // written as an object with both keys.
  std::optional<VoteTally> votes;
  uint64_t blocks_until_spendable = 0;
  // The spelled form works on an optional text too: an empty one becomes null, a present one is
  // written as it stands.
  std::optional<std::string> staking;
  bool possibly_cancelled = false;
  // The trailing underscore stays in C++; the field list gives the key as "final", and the page
  // depends on that spelling.
  bool final_ = false;
  bool inheritance = false;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = HistoryRow;
    return j::fields(j::field("txid", &R::txid), j::field("outgoing", &R::outgoing),
                     j::field("amount", &R::amount), j::field("to_self", &R::to_self),
                     j::field("fee", &R::fee), j::field("time", &R::time),
                     j::field("confirmations", &R::confirmations), j::field("mined", &R::mined),
                     j::field("staking_reward", &R::staking_reward), j::field("votes", &R::votes),
                     j::field("blocks_until_spendable", &R::blocks_until_spendable),
                     j::spelled<StakingMove>("staking", &R::staking),
                     j::field("possibly_cancelled", &R::possibly_cancelled), j::field("final", &R::final_),
                     j::field("inheritance", &R::inheritance));
  }
};

struct TransactionDetails {
  std::string txid;
  // One text where HistoryRow spreads similar facts over outgoing, to_self, mined, staking_reward
  // and staking. The writer does not compare the two forms, so code filling both records has to
  // keep them in step.
  std::string kind;
  std::optional<std::string> amount;
  std::optional<std::string> fee;
  std::optional<std::string> total;
  uint64_t time = 0;
  uint64_t confirmations = 0;
  // Optional so that a missing block is null; a block number of 0 remains a value that can be
  // sent.
  std::optional<uint64_t> block;
  uint64_t blocks_until_spendable = 0;
  std::optional<std::string> recipient;
  // A list has no absent form here: with no entries it is written as [], while the single
  // recipient above becomes null.
  std::vector<std::string> paid_to;
  bool possibly_cancelled = false;
  bool final_ = false;
  // Can be null, unlike blocks_until_spendable, which is a plain integer and falls back to 0.
  std::optional<uint64_t> blocks_until_final;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = TransactionDetails;
    return j::fields(
        j::field("txid", &R::txid), j::spelled<TxKind>("kind", &R::kind), j::field("amount", &R::amount),
        j::field("fee", &R::fee), j::field("total", &R::total), j::field("time", &R::time),
        j::field("confirmations", &R::confirmations), j::field("block", &R::block),
        j::field("blocks_until_spendable", &R::blocks_until_spendable), j::field("recipient", &R::recipient),
        j::field("paid_to", &R::paid_to), j::field("possibly_cancelled", &R::possibly_cancelled),
        j::field("final", &R::final_), j::field("blocks_until_final", &R::blocks_until_final));
  }
};

struct RawInput {
  std::string spends;
  bool yours = false;
  // Independent of yours: the records test sends an input marked as yours whose amount is null, so
  // a reader must not take the flag as a promise of an amount.
  std::optional<std::string> amount;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = RawInput;
    return j::fields(j::field("spends", &R::spends), j::field("yours", &R::yours),
                     j::field("amount", &R::amount));
  }
};

struct RawOutput {
  uint32_t index = 0;
  std::string amount;
  std::string address;
  std::string kind;
  bool yours = false;
  std::optional<std::string> reward_address;
  // A plain flag beside an optional address, so false covers two cases: the reward address is not
  // yours, or there is none. Look at reward_address to tell them apart.
  bool reward_yours = false;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = RawOutput;
    return j::fields(j::field("index", &R::index), j::field("amount", &R::amount),
                     j::field("address", &R::address), j::spelled<OutputKindName>("kind", &R::kind),
                     j::field("yours", &R::yours), j::field("reward_address", &R::reward_address),
                     j::field("reward_yours", &R::reward_yours));
  }
};

struct RawTransactionView {
  std::string txid;
  uint64_t size = 0;
  uint32_t version = 0;
  uint32_t lock_time = 0;
  bool coinbase = false;
  // Both lists keep the order in which they were filled. An output also carries its own index,
  // which is written as given and not derived from its place in the list.
  std::vector<RawInput> inputs;
  std::vector<RawOutput> outputs;
  std::string hex;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = RawTransactionView;
    return j::fields(j::field("txid", &R::txid), j::field("size", &R::size), j::field("version", &R::version),
                     j::field("lock_time", &R::lock_time), j::field("coinbase", &R::coinbase),
                     j::field("inputs", &R::inputs), j::field("outputs", &R::outputs),
                     j::field("hex", &R::hex));
  }
};

// Node status.
struct PeerLine {
  uint64_t id = 0;
  std::string address;
  bool inbound = false;
  bool client = false;
  // Null when no height is held, so it is not mistaken for a peer at height 0.
  std::optional<uint64_t> height_at_connect;
  std::string key;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = PeerLine;
    return j::fields(j::field("id", &R::id), j::field("address", &R::address),
                     j::field("inbound", &R::inbound), j::field("client", &R::client),
                     j::field("height_at_connect", &R::height_at_connect), j::field("key", &R::key));
  }
};

struct RelayKey {
  std::string relay;
  // A relay without a key keeps its entry in the list, with null as the key, and so still reaches
  // the page.
  std::optional<std::string> key;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = RelayKey;
    return j::fields(j::field("relay", &R::relay), j::field("key", &R::key));
  }
};

struct NodeKeyChange {
  std::string node;
  std::string key;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = NodeKeyChange;
    return j::fields(j::field("node", &R::node), j::field("key", &R::key));
  }
};

struct LastSync {
  uint64_t time = 0;
  uint64_t height = 0;
  uint64_t blocks_checked = 0;
  uint64_t blocks_downloaded = 0;
  uint64_t blocks_undone = 0;
  // Compares all five members in order of declaration, and a member added later joins the
  // comparison without further work. The field list below does not grow that way.
  bool operator==(const LastSync&) const = default;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = LastSync;
    return j::fields(j::field("time", &R::time), j::field("height", &R::height),
                     j::field("blocks_checked", &R::blocks_checked),
                     j::field("blocks_downloaded", &R::blocks_downloaded),
                     j::field("blocks_undone", &R::blocks_undone));
  }
};

struct NodeInfo {
  std::string mode;
  std::string network;
  uint64_t chain_height = 0;
  std::string best_block_hash;
  uint64_t best_block_time = 0;
  uint64_t wallet_height = 0;
  // An unknown count is null, whereas 0 says that nothing is waiting.
  std::optional<uint64_t> waiting_transactions;
  std::vector<PeerLine> peers;
  std::optional<std::string> own_key;
  std::vector<RelayKey> relay_keys;
  std::vector<std::string> banned_nodes;
  std::vector<NodeKeyChange> key_changed_nodes;
  uint64_t uncertain_blocks = 0;
  bool queue_incomplete = false;
  std::optional<StakeCheck> stake_check;
  // The last sync and the last error are separate optionals, so a reply can hold either, both or
  // neither; the presence of an error does not clear the figures.
  std::optional<LastSync> last_sync;
  std::optional<std::string> last_sync_error;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = NodeInfo;
    return j::fields(
        j::spelled<Mode>("mode", &R::mode), j::field("network", &R::network),
        j::field("chain_height", &R::chain_height), j::field("best_block_hash", &R::best_block_hash),
        j::field("best_block_time", &R::best_block_time), j::field("wallet_height", &R::wallet_height),
        j::field("waiting_transactions", &R::waiting_transactions), j::field("peers", &R::peers),
        j::field("own_key", &R::own_key), j::field("relay_keys", &R::relay_keys),
        j::field("banned_nodes", &R::banned_nodes), j::field("key_changed_nodes", &R::key_changed_nodes),
        j::field("uncertain_blocks", &R::uncertain_blocks),
        j::field("queue_incomplete", &R::queue_incomplete), j::field("stake_check", &R::stake_check),
        j::field("last_sync", &R::last_sync), j::field("last_sync_error", &R::last_sync_error));
  }
};

// The entry of the reply of "logs".
struct LogEntry {
  uint64_t time = 0;
  std::string text;

  static constexpr auto json_fields() {
    namespace j = common::json;
    using R = LogEntry;
    return j::fields(j::field("time", &R::time), j::field("text", &R::text));
  }
};

// These three give the same texts as the JSON, since they read the same spellings. A new
// enumerator needs its text added in one place, the matching overload above.
std::string_view connection_state_name(ConnectionState s);
std::string_view balance_check_name(BalanceCheck b);
std::string_view figures_source_name(FiguresSource f);

namespace records {

// A record's JSON, through its field list; lists and absent values too.
template <class T>
common::json::Value to_json(const T& r) {
  // The conversion is chosen from the type of r. A record goes through its json_fields, a vector
  // becomes an array and an empty optional becomes null, so an empty history gives [] and absent
  // transaction details give null as whole replies.
  return common::json::to_value(r);
}

// The reply document: compact JSON.
template <class T>
std::string reply(const T& r) {
  // Works in two steps, a value tree first and then its text, so a test can inspect the keys
  // through to_json without parsing the text again.
  return common::json::dump(to_json(r));
}

}  // namespace records
}  // namespace tallwick::app_core
