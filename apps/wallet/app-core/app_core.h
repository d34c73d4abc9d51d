// The one object through which every command and every worker thread
// reaches the wallet, the chain and the settings.
//
// Thread contract: every method may be called from any thread at any time.
// There is no global lock: each part sits behind its own (lock_order.h) and
// a method takes only the locks of the parts it touches, for as short a
// time as it can. Create, restore, unlock, change of password and close
// exclude each other through the wallet-operation lock; their slow work
// (key stretching, the database, sealing) runs under that lock alone, so
// status, notices and the logs keep answering. A reader of the wallet state
// sees the old open state or the new one, never half of either. The check-up
// reads the password file with no core lock held and uses the check-up
// generation to drop a result that something overtook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/wallet/app-core/approval.h"
#include "apps/wallet/app-core/chain_access.h"
#include "apps/wallet/app-core/lock_order.h"
#include "apps/wallet/app-core/log_ring.h"
#include "apps/wallet/app-core/records.h"
#include "apps/wallet/app-core/recovery.h"
#include "apps/wallet/app-core/settings.h"
#include "apps/wallet/app-core/updates.h"
#include "base/result.h"
#include "base/sync.h"
#include "components/common/network.h"
#include "components/wallet-core/keys/keystore.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/store/wallet.h"
#include "components/wallet-core/texts/phrase.h"

namespace tallwick::node {
class Node;
}
namespace tallwick::light {
class LightSource;
}

namespace tallwick::app_core {

class FullAccess;

inline constexpr char kCheckupStopped[] = "The check-up was stopped.";
inline constexpr char kNotRightPassword[] = "That password is not right.";
inline constexpr char kStartCheckupAgain[] = "Start the check-up again.";
inline constexpr uint64_t kRetryEverySeconds = 10;

// The keeper of the rollback-protection record of this computer, built once
// and shared by every opened wallet.
class RollbackBackend {
 public:
  explicit RollbackBackend(std::shared_ptr<wallet_core::PinStore> store) : store_(std::move(store)) {}
  const std::shared_ptr<wallet_core::PinStore>& store() const { return store_; }
  // True the first time only: whether to tell now that protection is off.
  bool tell_off_now() { return !off_told_.exchange(true); }
  Result<std::optional<std::string>, wallet_core::PinStoreError> read_marker(std::string_view name) {
    return store_->read(name);
  }
  Result<void, wallet_core::PinStoreError> write_marker(std::string_view name, std::string_view value) {
    return store_->write(name, value);
  }

 private:
  std::shared_ptr<wallet_core::PinStore> store_;
  std::atomic<bool> off_told_{false};
};

// What the core is built with beyond the chain access: seams with the
// running program's defaults.
struct CoreOptions {
  // Builds the rollback-protection store on first need (the keychain, else
  // a settings folder).
  std::function<std::shared_ptr<wallet_core::PinStore>(const std::filesystem::path& wallet_folder)> pin_store;
  // Seconds on the monotonic clock, for the retry throttle.
  std::function<uint64_t()> monotonic_seconds;
  recovery::RandomByte random_byte;
  // Run by start_checkup between reading the password file and taking the
  // wallet-state lock; the race tests step in here.
  std::function<void()> after_checkup_read;
  // The monotonic clock of the approval pauses and the catch-up wait.
  approval::MonotonicNow monotonic_now;
  // Unix seconds of the wall clock.
  std::function<uint64_t()> wall_clock;
  // The pause between two wallet steps of one sync round.
  std::chrono::milliseconds step_pause{50};
};

inline constexpr char kNotShown[] = "This is not what was shown for confirming. Go back and start again.";
inline constexpr char kNothingToConfirm[] = "There is no payment waiting to be confirmed.";
inline constexpr char kNotApproved[] =
    "You didn't approve it, so nothing was sent. You can confirm it again or cancel it.";
inline constexpr char kNotTxid[] = "That is not a transaction ID.";
inline constexpr uint32_t kMaxChosenCoins = 500;
inline constexpr uint32_t kMaxDevBlocks = 200;
inline constexpr std::size_t kVoteCacheEntries = 4'096;
inline constexpr std::chrono::seconds kCatchUpWait{600};

namespace send {
// A coin named to the page: 64 hex digits of its txid, ":", its output
// index in decimal (a leading "+" allowed).
std::optional<consensus::OutPoint> parse_coin_id(std::string_view text);
// Exactly 64 hex digits, either case.
std::optional<consensus::Txid> parse_txid(std::string_view text);
}  // namespace send

class AppCore {
 public:
  // Connects the node to the addresses a retry resolved (the peer layer's).
  using PeerConnector = std::function<void(const std::vector<SocketAddress>&)>;

  // The core over a chain access; the two below are its two ways.
  static std::shared_ptr<AppCore> new_with(std::shared_ptr<ChainAccess> access,
                                           std::filesystem::path wallet_folder, wallet_core::KdfParams kdf,
                                           CoreOptions options = {});
  // Full mode over the built-in node (with no peers but the access's).
  static std::shared_ptr<AppCore> new_full(std::shared_ptr<node::Node> node,
                                           std::filesystem::path wallet_folder, wallet_core::KdfParams kdf,
                                           CoreOptions options = {});
  static std::shared_ptr<AppCore> new_full(std::shared_ptr<FullAccess> access,
                                           std::filesystem::path wallet_folder, wallet_core::KdfParams kdf,
                                           CoreOptions options = {});
  // Light mode over the light client.
  static std::shared_ptr<AppCore> new_light(std::shared_ptr<light::LightSource> light,
                                            std::filesystem::path wallet_folder, wallet_core::KdfParams kdf,
                                            CoreOptions options = {});

  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
  ~AppCore();

  common::Network network() const { return network_; }
  const std::filesystem::path& wallet_folder() const { return wallet_folder_; }
  // The network's data folder: the wallet folder's parent (the wallet folder
  // itself when it has none).
  std::filesystem::path data_folder() const;
  Mode mode() const { return mode_; }
  UpdatesState& updates() { return *updates_; }

  // ---- status, closing, retrying ----
  Result<AppStatus, std::string> status();
  // Back to the start state; never fails; any number of times.
  void closed();
  bool try_again();
  void set_peer_connector(PeerConnector connect);

  // The computer's offset from UTC in minutes, for the local clock times of
  // deadlines; a value beyond 14 hours either way is ignored.
  void set_utc_offset(int32_t minutes) {
    if (minutes >= -840 && minutes <= 840) utc_offset_.store(minutes);
  }
  // INT32_MIN while unset.
  int32_t utc_offset() const { return utc_offset_.load(); }

  // ---- activity log and notices ----
  LogRing& log() { return log_; }
  // At the start: the chain folder was found damaged and set aside.
  void chain_folder_set_aside(const std::filesystem::path& kept_at);
  std::vector<Notice> add_notices(std::vector<NoticeRequest> requests) {
    return notices_.add(std::move(requests));
  }
  // Newest first.
  std::vector<Notice> notices();
  void mark_notices_read() { notices_.mark_read(); }
  // Oldest first; refused while locked.
  Result<std::vector<LogEntry>, std::string> logs();

  // ---- the wallet's life cycle ----
  Result<std::vector<std::string>, std::string> create_wallet(std::string_view password);
  Result<void, std::string> restore_wallet(std::string_view phrase, std::string_view password);
  Result<void, std::string> unlock(std::string_view password);
  Result<void, std::string> change_password(std::string_view current, std::string_view new_password);

  // ---- recovery words ----
  Result<std::vector<std::string>, std::string> backup_words();
  Result<std::vector<std::size_t>, std::string> backup_quiz();
  Result<std::vector<std::size_t>, std::string> start_checkup(std::string_view password);
  void cancel_checkup();
  Result<std::size_t, std::string> check_recovery_words(std::string_view phrase);
  static std::vector<std::string> recovery_word_list();
  static std::vector<std::string> piece_word_list();
  // The answers to the quiz (in the order of the positions asked): true when
  // the backup is confirmed now or was before, false for wrong or missing
  // answers (the quiz stays).
  Result<bool, std::string> confirm_backup(const std::vector<std::string>& answers);
  Result<bool, std::string> finish_checkup(const std::vector<std::string>& answers);

  // ---- settings ----
  Preferences load_preferences();
  Result<void, std::string> set_preferences(const Preferences& p);

  // ---- the chain and the node ----
  ChainAccess& chain() { return *access_; }
  Result<ChainTip, std::string> chain_tip();
  // Connected peers that are full nodes (no light wallets or chat apps).
  uint64_t peer_count();
  // One sync round; with the budget each wallet step ends within about 1 s.
  Result<void, std::string> sync_round(bool one_second_budget);
  // The sync loop's round: the one-second budget.
  Result<void, std::string> sync_tick() { return sync_round(true); }
  Result<void, std::string> cast_tip_votes();
  std::optional<LastSync> last_sync();
  std::optional<std::string> last_sync_error();
  Result<NodeInfo, std::string> node_info();
  // Regtest blocks paying the wallet, at most 200; the tip height after.
  Result<uint64_t, std::string> dev_mine(uint32_t count);

  // ---- sending TLWK ----
  Result<void, std::string> check_ready_to_send();
  Result<SendPreview, std::string> prepare_send(std::string_view address, std::string_view amount,
                                                std::optional<uint64_t> fee_per_byte,
                                                const std::vector<std::string>& coins);
  Result<std::string, std::string> confirm_send(approval::Prompter& prompter) {
    return confirm_prepared_transaction(prompter, std::nullopt);
  }
  Result<std::string, std::string> confirm_prepared_transaction(approval::Prompter& prompter,
                                                                std::optional<std::string> kind);
  Result<std::string, std::string> send_prepared_transaction(const consensus::Txid& shown,
                                                             const std::optional<std::string>& kind);
  void cancel_send();
  approval::ApprovalGate& approval_gate() { return gate_; }

  // ---- what the page shows ----
  Result<Overview, std::string> overview();
  // The network figures at the tip: the lanes' rows are walked once per tip
  // and kept; the cap and the supply shares are worked out on every call.
  Result<NetworkFigures, std::string> network_figures(const ChainTip& tip,
                                                      const std::optional<SupplySummary>& summary);
  Result<std::vector<HistoryRow>, std::string> history(uint32_t limit);
  Result<std::optional<TransactionDetails>, std::string> transaction_details(std::string_view txid);
  Result<std::optional<RawTransactionView>, std::string> raw_transaction(std::string_view txid);
  Result<AddressQr, std::string> receive();
  AddressCheck check_address(std::string_view address);
  // One round of the event check: the notices it added.
  Result<std::vector<Notice>, std::string> check_events();

  // f(store::Wallet&) under the wallet-state lock, or the locked sentence.
  template <class F>
  auto with_wallet(F&& f) -> Result<std::invoke_result_t<F, wallet_core::store::Wallet&>, std::string> {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    if constexpr (std::is_void_v<std::invoke_result_t<F, wallet_core::store::Wallet&>>) {
      std::forward<F>(f)((*state)->wallet);
      return {};
    } else {
      return std::forward<F>(f)((*state)->wallet);
    }
  }

 private:
  struct Checkup {
    wallet_core::SecretText phrase;
    std::vector<std::size_t> positions;  // 0-based
  };
  struct Prepared {
    wallet_core::ledger::PreparedPayment payment;
    std::optional<std::string> kind;
  };
  struct EventState {
    std::optional<uint64_t> looser_change_due;
    std::set<std::string> announced_txids;
    std::set<uint64_t> announced_scheduled;
    bool events_started = false;
    bool pause_announced = false;
  };
  struct OpenState {
    wallet_core::store::Wallet wallet;
    std::optional<wallet_core::SecretText> kept_phrase;  // while the backup is unconfirmed
    std::vector<std::size_t> quiz_positions;             // 0-based
    std::optional<Checkup> checkup;
    std::optional<std::chrono::steady_clock::time_point> created_at;
    std::optional<Prepared> prepared;
    EventState events;
  };
  using WalletState = std::optional<OpenState>;

  AppCore(std::shared_ptr<ChainAccess> access, std::filesystem::path wallet_folder,
          wallet_core::KdfParams kdf, CoreOptions options);

  std::shared_ptr<RollbackBackend> rollback_backend();
  void rollback_report(wallet_core::store::Wallet& w);
  void report_moved_aside(const wallet_core::store::Wallet& w);
  void seal_history(wallet_core::store::Wallet& w, std::string_view password);
  void store_open_state(OpenState next);
  void open_swaps_and_coins();

  uint64_t wall_now() const;
  std::chrono::steady_clock::time_point mono_now() const;
  // The history rows without votes, and the chain's final height.
  Result<std::vector<HistoryRow>, std::string> history_rows(uint32_t limit);
  uint64_t final_height();
  // What one wallet step did, or its error; `locked` tells the locked case.
  struct StepOutcome {
    wallet_core::ledger::SyncProgress progress;
    std::optional<std::string> error;
    bool locked = false;
  };
  StepOutcome wallet_step(bool one_second_budget);
  // True while the round must wait for the node to catch up.
  Result<bool, std::string> catch_up_wait();
  void log_connections();
  void release_prepared(OpenState& open);

  // Fixed at construction.
  const std::shared_ptr<ChainAccess> access_;
  const Mode mode_;
  const consensus::Params& params_;
  const common::Network network_;
  const std::filesystem::path wallet_folder_;
  const wallet_core::KdfParams kdf_;
  CoreOptions options_;

  Mutex operation_{locks::kWalletOperation};
  Guarded<WalletState> state_ ACQUIRED_AFTER(operation_){locks::kWalletState};
  Guarded<std::shared_ptr<RollbackBackend>> backend_{locks::kRollbackBackend};
  Guarded<PeerConnector> connector_{locks::kPeerConnector};
  approval::ApprovalGate gate_;
  struct CatchUp {
    std::optional<std::chrono::steady_clock::time_point> since;
    uint64_t node_height = 0;
  };
  struct StepTotals {
    uint64_t checked = 0, downloaded = 0, undone = 0;
  };
  Guarded<CatchUp> catch_up_{locks::kCatchUp};
  Guarded<StepTotals> step_totals_{locks::kStepTotals};
  Guarded<std::optional<std::string>> last_error_{locks::kLastSyncError};
  Guarded<std::optional<LastSync>> last_sync_{locks::kLastSync};
  Guarded<std::set<uint64_t>> noted_peers_{locks::kNotedPeers};
  struct VoteEntry {
    bool has_votes = false;
    uint32_t approve = 0, of = 0;
  };
  Guarded<std::map<consensus::BlockId, VoteEntry>> vote_cache_{locks::kVoteCache};
  struct LaneCache {
    consensus::BlockId tip{};
    std::vector<LaneRate> rates;
  };
  Guarded<std::optional<LaneCache>> lane_cache_{locks::kLaneFigures};
  std::atomic<uint64_t> votes_cast_{0};
  NoticeList notices_;
  LogRing log_;
  std::unique_ptr<UpdatesState> updates_;

  std::atomic<uint64_t> checkup_generation_{0};
  std::atomic<uint64_t> chat_session_{0};
  std::atomic<uint64_t> last_retry_{0};  // monotonic seconds + 1; 0 = never
  std::atomic<bool> swaps_checked_{false};
  std::atomic<int32_t> utc_offset_{INT32_MIN};
  std::atomic<bool> chat_open_{false};
};

}  // namespace tallwick::app_core
