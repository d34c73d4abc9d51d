// The spending-safety state: limits, holds, scheduled payments, prices and
// the counters that must survive a rollback of wallet.db, with the rules
// that admit or refuse a payment. The rules never touch the disk: the caller
// loads the state, applies one rule and saves it after a success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/result.h"
#include "components/common/json.h"
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/safety/safety_error.h"
#include "components/wallet-core/texts/family.h"

namespace tallwick::wallet_core::safety {

template <class T>
using SafetyResult = Result<T, SafetyError>;

inline constexpr uint64_t kDay = 86'400;
inline constexpr uint64_t kAheadOfChain = 7'200;
inline constexpr uint64_t kKeepSpends = 172'800;
inline constexpr uint64_t kStaleAfter = 3'600;
inline constexpr uint64_t kNewFor = 259'200;
inline constexpr uint64_t kNever = UINT64_MAX;

inline constexpr uint64_t kDefaultDailyLimit = 100'000'000'000;   // 1,000 TLWK
inline constexpr uint64_t kDefaultLargeSend = 10'000'000'000;     // 100 TLWK
inline constexpr uint64_t kDefaultUsdDailyLimit = 1'000'000'000;  // $1,000
inline constexpr uint64_t kDefaultUsdLargeSend = 200'000'000;     // $200

inline constexpr std::size_t kMaxPaid = 4'096;
inline constexpr std::size_t kMaxMarks = 256;
inline constexpr std::size_t kMaxHighs = 8;
inline constexpr std::size_t kMaxSigned = 1'024;
inline constexpr std::size_t kMaxEthPending = 16;
inline constexpr std::size_t kMaxEthSent = 500;
inline constexpr std::size_t kMaxUnusedSwaps = 500;
inline constexpr std::size_t kMaxSwapsPerDay = 10;

using Address20 = ByteArray<20>;

struct SafetySettings {
  std::optional<uint64_t> daily_limit;
  std::optional<uint64_t> large_send;
  bool operator==(const SafetySettings&) const = default;
};

struct PendingChange {
  SafetySettings settings;
  uint64_t effective_at = 0;
  bool operator==(const PendingChange&) const = default;
};

struct Spend {
  uint64_t id = 0;
  uint64_t time = 0;
  uint64_t amount = 0;
  Hash32 to{};
  bool known = false;
  bool operator==(const Spend&) const = default;
};

struct Paid {
  Hash32 to{};
  uint64_t time = 0;
  bool operator==(const Paid&) const = default;
};

struct ScheduledSend {
  uint64_t id = 0;
  std::string address;
  uint64_t amount = 0;
  uint64_t created_at = 0;
  uint64_t ready_at = 0;
  bool operator==(const ScheduledSend&) const = default;
};

struct SignedTx {
  std::string asset;
  Hash32 txid{};
  bool operator==(const SignedTx&) const = default;
};

// The same mark the rollback record carries.
using FinalityMark = wallet_core::FinalityMark;

struct PendingXmrNode {
  std::string url;
  uint64_t effective_at = 0;
  bool operator==(const PendingXmrNode&) const = default;
};

// The USD limits; inside a stored object each member may be missing (none).
struct UsdSettings {
  std::optional<uint64_t> daily_limit;
  std::optional<uint64_t> large_send;
  bool operator==(const UsdSettings&) const = default;
};

struct UsdPendingChange {
  UsdSettings settings;
  uint64_t effective_at = 0;
  bool operator==(const UsdPendingChange&) const = default;
};

struct UsdSpend {
  uint64_t id = 0;
  uint64_t time = 0;
  uint64_t value = 0;  // micro-dollars
  Hash32 to{};         // destination key
  bool known = false;
  bool operator==(const UsdSpend&) const = default;
};

struct UsdScheduledSend {
  uint64_t id = 0;
  std::string asset;
  std::string address;
  uint64_t amount_units = 0;
  uint64_t value = 0;
  uint64_t created_at = 0;
  uint64_t ready_at = 0;
  bool operator==(const UsdScheduledSend&) const = default;
};

struct DayHigh {
  uint64_t day = 0;
  uint64_t per_coin = 0;
  bool operator==(const DayHigh&) const = default;
};

struct PriceMark {
  std::string asset;
  uint64_t per_coin = 0;
  uint64_t time = 0;
  uint64_t seen_wall = 0;
  std::vector<DayHigh> highs;
  bool disputed = false;
  uint64_t first_seen = 0;  // 0 never, 1 before the first sync, else the safety clock
  // Keeps the highest price of `day`, drops days older than a week before
  // `today`, sorted by day, the last eight.
  void note_day_high(uint64_t day, uint64_t price, uint64_t today);
  bool operator==(const PriceMark&) const = default;
};

struct EthSentVersion {
  Hash32 hash{};
  bool cancel = false;
  uint128_t max_fee = 0;
  bool operator==(const EthSentVersion&) const = default;
};

struct EthMined {
  Hash32 hash{};
  uint64_t block = 0;
  uint128_t fee = 0;
  bool success = false;
  bool operator==(const EthMined&) const = default;
};

struct EthSent {
  uint64_t nonce = 0;
  std::string asset;
  Address20 recipient{};
  uint128_t amount = 0;
  uint64_t signed_at = 0;
  std::vector<EthSentVersion> versions;
  std::optional<EthMined> mined;
  bool dropped = false;
  bool taken_over = false;

  // The version that went into a block, or none.
  const EthSentVersion* find_version() const;
  bool has_version(const Hash32& hash) const;
  bool settled() const { return mined.has_value() || dropped || taken_over; }
  bool operator==(const EthSent&) const = default;
};

struct EthPending {
  uint64_t nonce = 0;
  Hash32 hash{};
  uint128_t eth_out = 0;
  uint64_t usdc_out = 0;
  Bytes raw;
  uint64_t signed_at = 0;
  std::string asset;
  Address20 recipient{};
  uint128_t amount = 0;
  uint64_t gas_limit = 0;
  uint128_t max_fee_per_gas = 0;
  uint128_t tip = 0;
  bool cancelled = false;
  std::vector<Hash32> replaced;

  // The current hash first, then the earlier ones in order.
  std::vector<Hash32> replaced_hashes() const;
  bool operator==(const EthPending&) const = default;
};

struct UsdBucket {
  UsdSettings settings{kDefaultUsdDailyLimit, kDefaultUsdLargeSend};
  std::optional<UsdPendingChange> pending;
  std::vector<UsdSpend> spends;
  std::vector<Paid> paid;
  std::vector<UsdScheduledSend> scheduled;
  std::vector<PriceMark> latest;
  bool feed_off = false;
  std::optional<uint64_t> feed_off_at;
  std::vector<SignedTx> signed_;
  std::vector<EthPending> eth_pending;
  std::vector<EthSent> eth_sent;

  // Refused (false) when 16 payments are already on their way.
  bool add_eth_pending(EthPending p);
  // Skips a payment whose versions are already recorded; keeps at most 500,
  // evicting the first settled entry (or the first one) beyond that.
  void add_eth_sent(EthSent s);
  bool operator==(const UsdBucket&) const = default;
};

// What a coin's payment step hands to the USD checks.
struct CoinPayment {
  std::optional<uint128_t> value;  // micro-dollars already worked out
  std::string asset;
  std::string address;
  uint64_t amount_units = 0;
  uint64_t fee_units = 0;
  uint64_t history_value = 0;
  uint32_t decimals = 0;
  bool check_paid = false;
};

// The facts valuation needs about one coin's price.
struct PriceView {
  uint64_t per_coin = 0;
  uint64_t age = 0;
  uint64_t high = 0;
  uint64_t floor = 0;
  bool disputed = false;
  bool fresh = false;
  bool operator==(const PriceView&) const = default;
};

struct SafetyState {
  SafetySettings settings{kDefaultDailyLimit, kDefaultLargeSend};
  std::optional<PendingChange> pending;
  std::vector<Spend> spends;
  std::vector<Paid> paid;
  std::vector<ScheduledSend> scheduled;
  uint64_t next_id = 1;
  uint64_t chain_time = 0;
  std::optional<uint64_t> paused_until;
  bool pause_from_sync = false;
  std::optional<FamilyRecord> family;
  std::optional<uint64_t> chat_generation;
  std::vector<uint32_t> ended_plans;
  std::vector<std::string> claims;
  uint64_t generation = 0;
  std::optional<FinalityMark> finality_mark;
  UsdBucket usd;
  uint32_t swap_next = 0;
  std::vector<uint32_t> swap_locked;
  std::vector<uint64_t> swap_handed_out;
  std::vector<uint32_t> swap_unlocked;
  std::optional<std::string> pinned_on;
  std::optional<std::string> folder;
  std::optional<std::string> xmr_own_node;
  std::optional<PendingXmrNode> xmr_own_node_pending;

  bool operator==(const SafetyState&) const = default;

  // The reset state: the fresh defaults, paused until 24 hours after the
  // next sync, with the plan numbers that have ended.
  static SafetyState reset(std::vector<uint32_t> ended_plans);

  // Clocks: the wall clock at most two hours ahead of the chain, and never
  // behind it for what gets stamped.
  uint64_t capped_now(uint64_t now) const;
  uint64_t safety_clock(uint64_t now) const;
  uint64_t window_start(uint64_t now) const;

  // The time step run first by every check.
  void catch_up(uint64_t now);
  // After a batch of blocks: the chain time rises to the chain's clock (is
  // set to it after a reorganisation), and a reset's pause gets its end, a
  // day after the first chain time above 0.
  void apply_chain_time(uint64_t clock, bool reorganised);

  // Own coin.
  SafetyResult<bool> check_own_send(uint64_t amount, const Hash32& to, bool known, uint64_t now,
                                    uint64_t history);
  SafetyResult<uint64_t> admit_send(uint64_t amount, const Hash32& to, bool known, uint64_t now,
                                    uint64_t history);
  SafetyResult<ScheduledSend> schedule_send(std::string address, uint64_t amount, uint64_t now,
                                            uint64_t history);
  SafetyResult<std::pair<ScheduledSend, uint64_t>> admit_scheduled_send(uint64_t id, uint64_t amount,
                                                                        const Hash32& to, uint64_t now,
                                                                        uint64_t history);
  uint64_t used(uint64_t now, uint64_t history) const;

  // Swap numbers.
  SafetyResult<void> hand_out_swap_number(uint32_t n, uint64_t now);
  void take_swap_number(uint32_t n);
  std::vector<uint32_t> unlocked_swap_numbers() const;
  bool swap_number_taken(uint32_t n) const;

  // Prices and USD valuation.
  void record_price(std::string_view asset, uint64_t per_coin, uint64_t now);
  std::optional<PriceView> limit_price(std::string_view asset, uint64_t now) const;
  SafetyResult<uint64_t> usd_value(const CoinPayment& p, uint64_t now) const;
  uint64_t usd_used(uint64_t now, uint64_t history_value) const;
  SafetyResult<bool> check_usd_send(const CoinPayment& p, uint64_t now);
  SafetyResult<uint64_t> admit_usd_send(const CoinPayment& p, uint64_t now);
  SafetyResult<uint64_t> check_coin_send(const CoinPayment& p, uint64_t now);
  SafetyResult<void> check_usd_limit(uint64_t value, uint64_t now, uint64_t history_value) const;
  SafetyResult<UsdScheduledSend> schedule_usd_send(const CoinPayment& p, uint64_t now);
  SafetyResult<UsdScheduledSend> find_ready_usd_scheduled(uint64_t id, uint64_t now);
  SafetyResult<UsdScheduledSend> take_usd_scheduled(uint64_t id);
  SafetyResult<std::pair<UsdScheduledSend, uint64_t>> admit_usd_scheduled_send(uint64_t id,
                                                                               const CoinPayment& p,
                                                                               uint64_t now);
  uint64_t push_usd_spend(uint64_t value, const Hash32& key, uint64_t now);
  void put_back_usd_scheduled(UsdScheduledSend s);
  void remember_signed_tx(SignedTx tx);

  // Holds, scheduled entries and settings kept across payments.
  void restore_scheduled_send(ScheduledSend saved, uint64_t id);
  void restore_usd_scheduled_send(UsdScheduledSend saved, uint64_t id);
  std::optional<uint64_t> set_xmr_own_node(std::optional<std::string> url, uint64_t now);
  // Folds another copy in: the stricter limits and what must not be lost.
  void merge(SafetyState other);

  // The compact JSON text, every member written in order.
  std::string to_json() const;
  static Result<SafetyState, common::json::JsonError> from_json(std::string_view text);
};

// The 32-byte key of a USD-valued payment's destination ("USDC" counts as "ETH").
Hash32 destination_key(std::string_view asset, std::string_view address);
// The lowest price per coin that valuation uses, in micro-dollars.
uint64_t price_floor(std::string_view asset);
// The JSON of the state's parts, and their readers from a parsed value.
std::string usd_bucket_json(const UsdBucket& b);
std::string eth_sent_json(const EthSent& s);
std::string eth_pending_json(const EthPending& p);
Result<SafetyState, common::json::JsonError> state_from_value(const common::json::Value& v);
Result<UsdBucket, common::json::JsonError> usd_bucket_from_value(const common::json::Value& v);
Result<EthSent, common::json::JsonError> eth_sent_from_value(const common::json::Value& v);
Result<EthPending, common::json::JsonError> eth_pending_from_value(const common::json::Value& v);

}  // namespace tallwick::wallet_core::safety
