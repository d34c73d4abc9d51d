// The open wallet's safety operations: every change is one load of the
// sealed state (checked against its pin and the rollback record), one change
// and one save; a refusal saves nothing.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/common/clock.h"
#include "components/wallet-core/keys/rollback_pin.h"
#include "components/wallet-core/safety/file.h"
#include "components/wallet-core/store/family_wallet.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::safety {

using store::Wallet;
using store::WalletError;
using store::WalletResult;

// The rollback record as the open wallet keeps it.
struct RollbackLink {
  PinContext ctx;
  std::optional<Stored> record;  // the wallet's copy, replaced after each store
  std::filesystem::path wallet_folder;
};

// What the open wallet keeps for its safety file between calls.
struct SafetySession {
  SafetyContext ctx;
  bool expects_safety_file = false;  // the password file is version 2 or more
  bool pin_active = false;           // the rollback check ran; the record may be compared
  bool reset_requested = false;      // the rollback check found an older copy; read by the next load
  bool pin_disabled = false;         // a store of the rollback record failed in this run
  RollbackVerdict verdict = RollbackVerdict::Fine;  // of the check at open
  std::optional<RollbackLink> rollback;
  // The plan numbers found in the wallet's plan notes, which a reset state
  // lists as ended: after a reset no plan this wallet made takes money.
  std::function<WalletResult<std::vector<uint32_t>>(Wallet&)> ended_plans;
  // safety.json as last read or written here (device, inode, size and both
  // change times), with its state: an untouched file need not be read,
  // opened and parsed again. Any write to or replacement of the file
  // changes its change time or inode.
  struct Cached {
    std::array<int64_t, 7> identity{};
    SafetyState state;
  };
  std::optional<Cached> cached;

  static SafetySession for_wallet(const Wallet& w, const std::filesystem::path& folder);
};

WalletError safety_error(const SafetyError& e);
using common::unix_now;

// A fresh state saved over whatever the folder holds: a damaged file is
// moved aside first. Wallet::create uses prepare_create_file instead.
WalletResult<void> write_first_file(Wallet& w, SafetySession& s);
// The safety file a new wallet starts from, before wallet.db exists: one
// that opens under this seed is kept as it is (a restore keeps its limits);
// a damaged or foreign one is moved aside (its new name is returned) and
// the fresh state written; with no file the fresh state is written.
WalletResult<std::optional<std::filesystem::path>> prepare_create_file(const SafetyContext& ctx,
                                                                       uint64_t now);
// The check of the wallet's files against the rollback record, at open or
// at create (no verdict then: the first save writes the first record).
// Without a context the wallet goes on without a pin.
WalletResult<RollbackVerdict> check_rollback_pin(Wallet& w, SafetySession& s, std::optional<PinContext> ctx,
                                                 const LoadedPin& loaded, const std::filesystem::path& folder,
                                                 bool creating, bool upgraded_now);
// What the user is told about the rollback protection of this session.
std::vector<std::string> rollback_notices(const SafetySession& s);
WalletResult<SafetyState> load_safety(Wallet& w, SafetySession& s);
// Writes the state under a new generation (updating `state` to what was
// written); a state equal to the file's writes nothing.
WalletResult<void> save_safety(Wallet& w, SafetySession& s, SafetyState& state);
WalletResult<void> repin_safety(Wallet& w, SafetySession& s);

// Views: loaded and brought up to now, never saved.
WalletResult<SafetyState> safety_state(Wallet& w, SafetySession& s, uint64_t now);
WalletResult<bool> price_feed_on(Wallet& w, SafetySession& s, uint64_t now);
WalletResult<std::optional<uint64_t>> usd_left_today(Wallet& w, SafetySession& s, uint64_t history_value,
                                                     uint64_t now);
WalletResult<std::optional<uint64_t>> chat_generation(Wallet& w, SafetySession& s);
WalletResult<std::optional<FamilyRecord>> family_record(Wallet& w, SafetySession& s);

// Holds and scheduled payments.
WalletResult<uint64_t> record_usd_spend(Wallet& w, SafetySession& s, CoinPayment p, uint64_t now);
WalletResult<UsdScheduledSend> add_scheduled_send(Wallet& w, SafetySession& s, CoinPayment p, uint64_t now);
WalletResult<void> release_usd_spend(Wallet& w, SafetySession& s, uint64_t id);
WalletResult<void> restore_usd_spend(Wallet& w, SafetySession& s, UsdScheduledSend saved, uint64_t id);
WalletResult<void> cancel_usd_scheduled(Wallet& w, SafetySession& s, uint64_t id);
WalletResult<void> release_spend(Wallet& w, SafetySession& s, uint64_t id,
                                 std::optional<ScheduledSend> saved);
WalletResult<void> cancel_scheduled(Wallet& w, SafetySession& s, uint64_t id);
WalletResult<std::pair<UsdScheduledSend, uint64_t>> take_scheduled_send(Wallet& w, SafetySession& s,
                                                                        uint64_t id, const CoinPayment& p,
                                                                        uint64_t now);

// Prices and settings.
WalletResult<void> record_price(Wallet& w, SafetySession& s, std::string_view asset, uint64_t per_coin,
                                uint64_t now);
WalletResult<void> mark_price_disputed(Wallet& w, SafetySession& s, std::string_view asset);
WalletResult<void> cancel_usd_safety_change(Wallet& w, SafetySession& s);
WalletResult<void> cancel_safety_change(Wallet& w, SafetySession& s);
// Whether a change is pending and from when it applies.
WalletResult<std::pair<bool, std::optional<uint64_t>>> change_usd_safety(
    Wallet& w, SafetySession& s, std::optional<uint64_t> daily, std::optional<uint64_t> large,
    std::optional<std::string_view> password, uint64_t now);
// The own coin's limits: whether a loosening is now pending, and the time a
// loosening would take effect (worked out either way).
WalletResult<std::pair<bool, uint64_t>> change_own_safety(Wallet& w, SafetySession& s,
                                                          const SafetySettings& requested,
                                                          std::optional<std::string_view> password,
                                                          uint64_t now);
WalletResult<std::pair<bool, std::optional<uint64_t>>> set_price_feed(
    Wallet& w, SafetySession& s, bool on, std::optional<std::string_view> password, uint64_t now);
WalletResult<void> note_usd_paid(Wallet& w, SafetySession& s, uint64_t id);

// Other records kept in the state.
WalletResult<void> mark_piece_given(Wallet& w, SafetySession& s, std::size_t index, bool given);
WalletResult<void> set_chat_generation(Wallet& w, SafetySession& s, uint64_t n);
WalletResult<void> raise_swap_next(Wallet& w, SafetySession& s, uint32_t n);

// Through the session the wallet carries; a wallet opened without its
// folder has none, and each fails with no_safety_file.
WalletError no_safety_file();
WalletResult<SafetyState> load_safety(Wallet& w);
WalletResult<void> save_safety(Wallet& w, SafetyState& state);
WalletResult<void> store_safety_pin(Wallet& w, uint64_t generation);

// The claims list: the safety state's claim codes decoded (those that do not
// decode are left out), each with its claimed plan's lock.
WalletResult<void> refresh_claims(Wallet& w);
// Appends the claim's code to the safety state's claims.
WalletResult<void> remember_claim_code(Wallet& w, const store::Claim& claim);
// The user's claim code: checked, remembered, claims and addresses rebuilt.
WalletResult<void> add_claim_code(Wallet& w, std::string_view code);

// Family backups. Writes the pages and stores the record; on any failure the
// new pages are removed again. The paths written, in piece order.
WalletResult<std::vector<std::string>> make_family_pieces(Wallet& w, std::string_view phrase,
                                                          uint8_t threshold, uint8_t count,
                                                          std::span<const std::string> names,
                                                          std::string_view folder);
WalletResult<void> save_family_record(Wallet& w, FamilyRecord record, SafetyState& state);
WalletResult<std::optional<FamilyRecord>> family_record(Wallet& w);
WalletResult<void> mark_piece_given(Wallet& w, std::size_t index, bool given);
// Deletes the pages this wallet wrote; the number deleted.
WalletResult<std::size_t> delete_family_pages(Wallet& w);

// The high-water marks of the safety state that the rollback pin raises.
struct SafetyMarks {
  std::optional<FinalityMark> finality_mark;
  uint32_t swap_next = 0;
};

// The rollback record of the wallet's session.
WalletResult<void> mark_history_sealed(Wallet& w, std::string_view password);
// Raises the marks to the pin's; true when one rose.
bool rollback_pin_snapshot(const Wallet& w, SafetyMarks& state);
const std::optional<Stored>& pin_record(const Wallet& w);
bool no_pin_mode(const Wallet& w);
// The outcome of the rollback check at open (Fine until then).
RollbackVerdict rollback_verdict(const Wallet& w);
// 2 without a rollback pin, else the pin store's kind (0 keychain, 1 settings folder).
uint8_t rollback_protection_level(const Wallet& w);
// Whether the pin store holds this install's restore-confirmation marker;
// read once, then cached (no pin, or an unreadable store, is no).
bool restore_confirmed_here(Wallet& w);
// Caches yes and writes the marker to the pin store (a failure is ignored).
void note_restore_confirmed(Wallet& w);
// What to tell the user about rollback protection in this session.
std::vector<std::string> rollback_notices(const Wallet& w);

}  // namespace tallwick::wallet_core::safety
