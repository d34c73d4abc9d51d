// The wallet ledger over an opened store::Wallet: the wallet's own coins,
// their status, and the building, signing and recording of the wallet's own
// TLWK payments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "components/chain-source/chain_source.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/ledger/admission.h"
#include "components/wallet-core/ledger/plan_watch.h"
#include "components/wallet-core/ledger/plans.h"
#include "components/wallet-core/ledger/selection.h"
#include "components/wallet-core/ledger/sign.h"
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/texts/message.h"

namespace tallwick::wallet_core::ledger {

enum class CoinStatus : uint8_t {
  Spendable = 0,
  Maturing = 1,
  Staked = 2,
  Unbonding = 3,
  Unusable = 4,
  ClaimWaiting = 5,
  ClaimReady = 6,
  Burned = 7,
};

inline constexpr uint64_t kMaxTxBytes = 100'000;
inline constexpr uint64_t kMaxFeeRate = 1'000;
inline constexpr uint64_t kCombineRate = 2;

struct SendOptions {
  std::optional<uint64_t> fee_rate;
  std::vector<OutPoint> chosen;
};

struct Funding {
  std::vector<OwnCoin> coins;
  uint64_t fee = 0;
  uint64_t change = 0;
};

struct PreparedPayment {
  Transaction transaction;
  std::optional<std::string> lookalike_of;
  std::optional<ScheduledSend> saved_entry;
  Hash32 recipient{};
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t change = 0;
  uint64_t hold = 0;
  uint64_t chosen_coins = 0;
  uint64_t replaced_dropped = 0;
  bool new_recipient = false;
};

// A staking change: no money leaves the wallet, so no safety hold.
struct StakeChange {
  Transaction transaction;
  uint64_t amount = 0;
  uint64_t fee = 0;
};

// A signed stake deposit, not yet handed to the network. The vote index is
// set when the deposit takes the next fresh vote key.
struct PreparedStake {
  Transaction transaction;
  uint64_t amount = 0;
  uint64_t change = 0;
  uint64_t fee = 0;
  std::optional<uint32_t> vote_index;
  std::vector<OwnCoin> coins;
};

struct Balances {
  uint64_t total = 0, spendable = 0, maturing = 0, staked = 0, unbonding = 0, pending_change = 0,
           incoming = 0, claims_waiting = 0, claims_ready = 0, burned = 0;
  bool operator==(const Balances&) const = default;
};

// One of the user's own stakes.
struct StakeEntry {
  uint64_t amount = 0;
  uint64_t height = 0;
  uint64_t unlock_height = 0;  // height plus the chain's stake age, saturating
  Hash32 txid{};
  uint32_t vout = 0;
  bool operator==(const StakeEntry&) const = default;
};

struct UnbondingCoin {
  Hash32 txid{};
  uint64_t amount = 0;
  uint64_t spendable_at = 0;  // the withdrawable height
  bool operator==(const UnbondingCoin&) const = default;
};

// A coin the coin chooser shows.
struct ChooserCoin {
  // An unbonding coin is ready at its withdrawable height, any other at its own height.
  struct Ready {
    uint64_t height = 0;
    bool withdrawable = false;
    bool operator==(const Ready&) const = default;
  };
  Ready ready;
  uint64_t amount = 0;
  Hash32 lock{};
  uint64_t height = 0;
  Hash32 txid{};
  uint32_t vout = 0;
  CoinStatus status = CoinStatus::Spendable;
  bool operator==(const ChooserCoin&) const = default;
};

// What sits at the lock of one claim this wallet holds as heir.
struct PlanHoldings {
  std::optional<uint64_t> ready_height;  // none while nothing waits
  std::vector<OutPoint> stake_outpoints;
  std::size_t index = 0;  // the claim's place in the claims list
  uint64_t waiting = 0, claimable = 0, staked = 0;
  uint32_t wait = 0;
  bool operator==(const PlanHoldings&) const = default;
};

enum class StakeAction : uint8_t { Stake, Unstake };

struct HistoryEntry {
  std::optional<uint64_t> height;
  std::optional<uint64_t> fee;
  std::optional<std::pair<StakeAction, uint64_t>> stake_action;
  Hash32 txid{};
  uint64_t time = 0, received = 0, sent = 0;
  bool coinbase = false, reward = false, inheritance = false;
  bool operator==(const HistoryEntry&) const = default;
};

// What one transaction meant to this wallet.
struct TxDetails {
  std::optional<uint64_t> height;
  std::optional<uint64_t> fee;
  uint8_t kind = 2;  // 0 stake, 1 unstake, 2 anything else
  uint64_t moved = 0;
  Hash32 txid{};
  uint64_t time = 0, received = 0, sent = 0;
  bool mined = false, reward = false, inheritance = false;
  std::optional<uint64_t> amount;
  std::vector<Hash32> addresses;  // receive-chain locks it paid, in output order
  bool has_recipient = false;
  Hash32 recipient{};
  bool to_self = false;
  bool operator==(const TxDetails&) const = default;
};

struct Contact {
  std::string address;
  std::string name;
  bool operator==(const Contact&) const = default;
};

struct OwnAddress {
  std::string address;
  std::optional<std::string> label;
  bool has_coins = false;
  bool current = false;
  bool operator==(const OwnAddress&) const = default;
};

inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr uint64_t kMaxContacts = 1'000;

// Tidied name, or none when it tidies to nothing; more than 40 characters is
// the name-length error.
WalletResult<std::optional<std::string>> check_name(std::string_view text);
std::string tidy_stored_name(std::string_view text);
// 64 lowercase hex digits, from a txid optionally followed by ":index".
std::optional<std::string> parse_stake_id(std::string_view text);

// True when two address texts look alike without being equal.
bool looks_like(std::string_view a, std::string_view b);
// (prefix, the 12 compared characters), or none for a short data part.
std::optional<std::pair<std::string, std::string>> address_fingerprint(std::string_view text);

// The signed-message refusal of a text that may not be signed.
WalletError message_refusal(const message::TextError& e);

// The stored output of a coins row, which must use its whole blob.
WalletResult<consensus::TxOutput> decode_stored_output(ByteView blob);

// Thread contract: a Ledger and the Wallet and SpendAdmission it is built
// over are used by one thread at a time: the program keeps it in a
// Guarded<Ledger> (the wallet lock) and calls it under that lock; nothing
// else uses its wallet meanwhile. It starts no thread. Reads answer from
// wallet.db as the call found it; a call that takes a ChainSource also
// blocks on the source's answers (each its own state of the chain, see
// ChainSource), so long chain reads are done with the lock released, as
// add_claim does.
class Ledger {
 public:
  Ledger(store::Wallet& wallet, SpendAdmission& safety) : w_(wallet), safety_(safety) {}

  store::Wallet& wallet() { return w_; }

  // Reads.
  WalletResult<uint64_t> tip();
  WalletResult<std::vector<OwnCoin>> unspent_coins();
  WalletResult<std::vector<DroppedGroup>> dropped_coins();
  WalletResult<CoinStatus> coin_status(const OwnCoin& coin, uint64_t tip);
  uint64_t withdrawable_height(const OwnCoin& coin, uint64_t tip);
  bool is_key_burned(const BlsKey48& key);
  WalletResult<std::vector<InheritancePlan>> inheritance_plans();
  WalletResult<std::optional<InheritancePlan>> active_plan();
  // Plan locks of every plan, then the claim locks.
  WalletResult<std::vector<Hash32>> plan_locks();
  WalletResult<std::vector<Hash32>> stored_plan_locks();
  WalletResult<Hash32> receive_address();
  WalletResult<Hash32> change_address();
  WalletResult<uint64_t> sent_last_day(uint64_t chain_time);
  void drop_plan_cache() { w_.drop_plan_cache(); }

  // Funding and finishing.
  WalletResult<Funding> fund_transaction(uint64_t amount, uint64_t extra_bytes, const SendOptions& options);
  WalletResult<PreparedPayment> sign_own_payment(const Hash32& recipient, uint64_t amount,
                                                 std::vector<OwnCoin> coins, uint64_t fee, uint64_t change,
                                                 std::vector<consensus::TxOutput> extra_outputs,
                                                 uint64_t hold, std::optional<ScheduledSend> saved_entry);
  WalletResult<PreparedPayment> release_spend_on_error(WalletResult<PreparedPayment> r, uint64_t hold);

  // Builders.
  WalletResult<PreparedPayment> prepare_send(std::string_view address, uint64_t amount,
                                             const SendOptions& options);
  WalletResult<PreparedPayment> prepare_scheduled(uint64_t id);
  WalletResult<PreparedPayment> prepare_combine();
  WalletResult<StakeChange> prepare_unstake(const OutPoint& stake);
  // Without a voting key, the vote key at next_vote_index.
  WalletResult<PreparedStake> prepare_stake(uint64_t amount, const SendOptions& options = {},
                                            std::optional<Key33> voting_key = std::nullopt);
  WalletResult<PreparedPayment> move_all_coins(const Hash32& destination,
                                               const std::optional<PlanNote>& note);
  WalletResult<PreparedPayment> prepare_end_plan();
  WalletResult<PreparedPayment> prepare_plan_refresh();
  WalletResult<PreparedPayment> prepare_move_leftovers();

  // Recording.
  struct SentRecord {
    uint64_t sent = 0;
    uint64_t received = 0;
    std::optional<uint64_t> fee;
    std::optional<Hash32> recipient;
    std::optional<std::string> label;
    std::optional<uint64_t> moved;
  };
  WalletResult<void> record_sent_transaction(const consensus::Txid& txid, const Transaction& t,
                                             const SentRecord& record);
  WalletResult<void> cancel_prepared_send(const PreparedPayment& p);
  // Hands the payment to the network, then records its plan notes, the
  // recipient as paid and its history row.
  WalletResult<consensus::Txid> note_broadcast_transaction(const PreparedPayment& p,
                                                           chain_source::ChainSource& source);

  // Inheritance plans, the owner's side.
  // The payment that starts a new plan for the heir of the code.
  WalletResult<PreparedPayment> prepare_plan(std::string_view heir_code, uint32_t wait);
  // The newest plan neither ending nor ended, or none.
  WalletResult<std::optional<PlanOverview>> plan_overview();
  // The money at the locks of ending or ended plans.
  WalletResult<uint64_t> leftovers();

  // Inheritance plans, the heir's side.
  WalletResult<bool> claims_lost() { return w_.claims_lost(); }
  // The claim's lock; refused when the claim is already added or is one of
  // this wallet's own plans.
  WalletResult<Hash32> claim_lock(const store::Claim& claim);
  // Checks the code and starts the watch of its lock.
  WalletResult<PlanWatch> begin_claim(std::string_view code);
  // Under the wallet lock again: checks that wallet and chain are the ones
  // the watch followed, records what it found and keeps the claim.
  WalletResult<void> finish_claim(PlanWatch& watch, chain_source::ChainSource& source);
  // The heir's payment taking the claimable coins of claim `index`.
  WalletResult<PreparedPayment> prepare_claim(std::size_t index);

  // Views.
  WalletResult<Balances> balances();
  // The same walk, showing `seen` each unspent coin with its status.
  WalletResult<Balances> balances(const std::function<void(const OwnCoin&, CoinStatus)>& seen);
  // Unspent stakes not at a claim's lock and not burned, in unspent order.
  WalletResult<std::vector<StakeEntry>> stakes();
  // Unspent coins still unbonding, not at a claim's lock.
  WalletResult<std::vector<UnbondingCoin>> unbonding_coins();
  // Unspent coins that are spendable, maturing, unbonding or burned.
  WalletResult<std::vector<ChooserCoin>> chooser_coins();
  // One record per claim, in list order.
  WalletResult<std::vector<PlanHoldings>> plan_coins();
  // Confirmed income (nothing sent) from rewards or mined coins since `since` (Unix seconds).
  WalletResult<uint64_t> reward_income_since(uint64_t since);
  // Every vote reward ever paid to the wallet's own addresses, spent or not.
  WalletResult<uint64_t> reward_total();
  WalletResult<std::optional<uint64_t>> stake_moved(const consensus::Txid& txid);
  WalletResult<uint64_t> own_amount_to_lock(const consensus::Txid& txid, const Hash32& lock);
  WalletResult<std::optional<uint64_t>> coin_amount(const OutPoint& outpoint);
  WalletResult<std::vector<HistoryEntry>> history(uint32_t limit);
  WalletResult<std::optional<TxDetails>> transaction_details(const consensus::Txid& txid);

  // Addresses in use.
  // (is change, index) of one of the wallet's receive or change addresses.
  WalletResult<std::pair<bool, uint32_t>> address_position(std::string_view address);
  WalletResult<std::string> sign_message(std::string_view address, std::string_view message);
  // Index in key chain 2 of the vote key with this public key, among the
  // first next_vote_index + 20 (the wallet's own cache of derived keys).
  WalletResult<std::optional<uint32_t>> find_vote_key(const Key33& public_key);

  // The user's names.
  WalletResult<std::vector<Contact>> address_book();
  WalletResult<Contact> save_contact(std::string_view address, std::string_view name);
  WalletResult<void> remove_contact(std::string_view address);
  WalletResult<void> set_address_label(std::string_view address, std::string_view label);
  WalletResult<std::vector<OwnAddress>> own_addresses();
  // A further receive address to hand out, with an optional label.
  WalletResult<std::string> new_receive_address(std::string_view label);
  WalletResult<std::optional<std::string>> stake_name(std::string_view stake_id);
  WalletResult<void> set_stake_name(std::string_view stake_id, std::string_view name);

 private:
  struct CoinList {
    uint64_t tip = 0;
    std::vector<OwnCoin> coins;
    std::vector<CoinStatus> statuses;
    std::vector<OutPoint> cover;
  };
  WalletResult<CoinList> coin_list();
  // The status by the coin's kind alone, at `confirmations` over `tip`.
  CoinStatus stake_coin_status(const OwnCoin& coin, uint64_t confirmations, uint64_t tip);
  // The coin's status as seen from `claim` (none: a coin at no claim's lock).
  CoinStatus status_at(const OwnCoin& coin, uint64_t tip, const store::ClaimEntry* claim);
  WalletResult<PreparedPayment> move(const Hash32& destination, const std::optional<PlanNote>& note,
                                     bool leftovers_only);
  WalletResult<uint64_t> admit_internal(uint64_t fee, const Hash32& destination);
  WalletResult<PreparedPayment> build_claim(const store::ClaimEntry& claim);
  PlanList plan_list() {
    return [this] { return inheritance_plans(); };
  }

  store::Wallet& w_;
  SpendAdmission& safety_;
};

// Adds a claim code the way the commands must: begin under the ledger's
// lock, the watch passes with it released, each pass followed by a short
// hold of the lock to read the tip, and the finish under the lock again.
// Blocks on the ledger's lock and on the chain source's answers.
WalletResult<void> add_claim(Guarded<Ledger>& ledger, chain_source::ChainSource& source,
                             std::string_view code);

}  // namespace tallwick::wallet_core::ledger
