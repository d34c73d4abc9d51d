/*
 * Creates, restores, unlocks and closes one wallet over a full-node or light chain access, and
 * runs the backup quiz, the recovery-word check-up and the connection retry around it. The three
 * ways of opening share one path: a session call builds the wallet, its rollback verdict is
 * reported, the check-up generation is raised, and the finished state is stored in one step. Later
 * calls find that state behind its lock, and an empty state means the wallet is locked. Where both
 * locks are needed, the operation lock is taken before the state lock. Failures return as
 * sentences to show, while side events go to the log and the notices.
 */
#include "apps/wallet/app-core/app_core.h"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "apps/wallet/app-core/full_access.h"
#include "apps/wallet/app-core/light_access.h"
#include "components/common/clock.h"
#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/sealed_file.h"
#include "components/wallet-core/ledger/swap_notes.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "platform/bitcoin/bip39.h"
#include "platform/bitcoin/slip39.h"

namespace tallwick::app_core {

namespace stdfs = std::filesystem;
namespace wc = wallet_core;
using wc::SecretText;
using wc::store::Wallet;

namespace {

// Name of the marker kept in the rollback store once the "protection is weaker" notice has been
// given, so that a later start of the program finds it and stays quiet.
constexpr char kWeakerSaid[] = "weaker-said";

uint64_t steady_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Fills in the empty seams, so the members can call them without a test for null.
// after_checkup_read stays empty by default, which is why start_checkup tests it before the call.
CoreOptions with_defaults(CoreOptions o) {
  if (!o.pin_store)
    o.pin_store = [](const stdfs::path& folder) { return wc::rollback_pin::open_store(folder); };
  if (!o.monotonic_seconds) o.monotonic_seconds = steady_seconds;
  if (!o.random_byte) o.random_byte = recovery::os_random_byte;
  if (!o.monotonic_now) o.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!o.wall_clock) o.wall_clock = common::unix_now;
  return o;
}

// The sentence for a wrong password, built from an error of that kind so that start_checkup can
// recognise the case by comparing texts. The other fields are left empty, so the match holds as
// long as this kind's text doesn't depend on them.
std::string wrong_password_text() {
  return wc::KeystoreError{wc::KeystoreError::Kind::WrongPassword, {}, {}, 0, {}}.text();
}

// The open state keeps word positions 0-based and the page is given 1-based ones: {0, 4, 11} goes
// out as {1, 5, 12}. The answers are matched against the stored 0-based list, so nothing has to be
// converted back.
std::vector<std::size_t> one_based(const std::vector<std::size_t>& positions) {
  std::vector<std::size_t> out;
  for (std::size_t p : positions) out.push_back(p + 1);
  return out;
}

// The pairs of a quiz: each asked position with the answer at its place.
std::vector<wc::QuizAnswer> pairs(const std::vector<std::size_t>& positions,
                                  const std::vector<std::string>& answers) {
  // The answers must be at least as many as the positions, since answers[i] is read unchecked.
  // Both callers compare the two sizes first.
  std::vector<wc::QuizAnswer> out;
  for (std::size_t i = 0; i < positions.size(); ++i) out.push_back({positions[i], answers[i]});
  return out;
}

}  // namespace

// The initialisers depend on each other: the mode and the parameters are read through access_, the
// network through params_, and the gate takes its clock from options_ after the defaults are in.
// Members are initialised in the order the class declares them, so moving a declaration there can
// make one read another too early. The access must not be null, and params_ is a reference, so
// what it refers to must live as long as the core.
AppCore::AppCore(std::shared_ptr<ChainAccess> access, stdfs::path wallet_folder, wc::KdfParams kdf,
                 CoreOptions options)
    : access_(std::move(access)),
      mode_(access_->mode()),
      params_(access_->params()),
      network_(params_.network),
      wallet_folder_(std::move(wallet_folder)),
      kdf_(kdf),
      options_(with_defaults(std::move(options))),
      gate_(options_.monotonic_now) {
  updates_ = UpdatesState::load(data_folder(), network_, common::unix_now());
}

AppCore::~AppCore() = default;

std::shared_ptr<AppCore> AppCore::new_with(std::shared_ptr<ChainAccess> access, stdfs::path wallet_folder,
                                           wc::KdfParams kdf, CoreOptions options) {
  // The constructor is private, so std::make_shared could not reach it; that is why the object is
  // made with new here.
  return std::shared_ptr<AppCore>(
      new AppCore(std::move(access), std::move(wallet_folder), kdf, std::move(options)));
}

std::shared_ptr<AppCore> AppCore::new_full(std::shared_ptr<node::Node> node, stdfs::path wallet_folder,
                                           wc::KdfParams kdf, CoreOptions options) {
  return new_full(std::make_shared<FullAccess>(std::move(node)), std::move(wallet_folder), kdf,
                  std::move(options));
}

std::shared_ptr<AppCore> AppCore::new_full(std::shared_ptr<FullAccess> access, stdfs::path wallet_folder,
                                           wc::KdfParams kdf, CoreOptions options) {
  return new_with(std::move(access), std::move(wallet_folder), kdf, std::move(options));
}

std::shared_ptr<AppCore> AppCore::new_light(std::shared_ptr<light::LightSource> light,
                                            stdfs::path wallet_folder, wc::KdfParams kdf,
                                            CoreOptions options) {
  return new_with(std::make_shared<LightAccess>(std::move(light)), std::move(wallet_folder), kdf,
                  std::move(options));
}

// With a wallet folder of "data/main/wallet" this gives "data/main"; a bare "wallet" has an empty
// parent, so the folder itself is used and the result is not an empty path.
stdfs::path AppCore::data_folder() const {
  const stdfs::path parent = wallet_folder_.parent_path();
  return parent.empty() ? wallet_folder_ : parent;
}

// ---- status, closing, retrying ----

Result<AppStatus, std::string> AppCore::status() {
  // Held to the end of the call, so the unlocked flag and the backup flag describe the same
  // moment. While the wallet is locked the backup flag is simply false and says nothing about the
  // real backup.
  Guarded<WalletState>::Lock state(state_);
  bool backup = false;
  if (*state) {
    auto b = (*state)->wallet.backup_confirmed();
    // A failed read of the wallet fails the whole status, so an unreadable flag is not shown as an
    // unconfirmed backup.
    if (!b) return fail(b.error().text());
    backup = *b;
  }
  AppStatus s;
  s.network = std::string(common::network::name(network_));
  s.wallet_exists = wc::store::wallet::password_file_exists(wallet_folder_);
  s.unlocked = state->has_value();
  s.backup_confirmed = backup;
  s.preferences = preferences::load(wallet_folder_);
  s.family_available = network_ != common::Network::Mainnet;
  s.mode = std::string(mode_name(mode_));
  // Swaps open on the test networks only.
  s.swaps_live = network_ != common::Network::Mainnet;
  s.market_open = false;
  return s;
}

void AppCore::closed() {
  // Waits for a running create, restore, unlock or change of password to end, so none of them can
  // store its state halfway through the closing.
  MutexLock op(operation_);
  // No miner runs yet in this program, so there is none to stop.
  if (FullNodeControl* full = access_->full(); full && full->helper_running()) {
    full->stop_helper();
    log_.push("Helper node stopped on this computer");
  }
  chat_session_.fetch_add(1);
  std::optional<OpenState> taken;
  {
    Guarded<WalletState>::Lock state(state_);
    // Raised under the state lock, where start_checkup also compares it. A check-up in flight has
    // either stored its result already, and loses it with the state below, or finds a newer number
    // and drops it.
    checkup_generation_.fetch_add(1);
    // A payment left prepared gives its hold on the day's allowance back.
    if (*state) release_prepared(**state);
    // Moving out of an optional leaves it holding a moved-from value, so the reset is what makes
    // the state read as locked. The wallet itself is destroyed after the block, when the state
    // lock is free again and readers aren't kept waiting by the closing database.
    taken = std::move(*state);
    state->reset();
  }
  // The wallet closes its database as it goes; no chat store is open yet.
  taken.reset();
  chat_open_.store(false);
  notices_.clear();
  log_.clear();
  // The sync records go one by one, each under its own lock and with the state lock already
  // released.
  last_error_.with_lock([](std::optional<std::string>& e) { e.reset(); });
  last_sync_.with_lock([](std::optional<LastSync>& s) { s.reset(); });
  catch_up_.with_lock([](CatchUp& c) { c = {}; });
  noted_peers_.with_lock([](std::set<uint64_t>& p) { p.clear(); });
  swaps_checked_.store(false);
}

void AppCore::set_peer_connector(PeerConnector connect) {
  connector_.with_lock([&](PeerConnector& c) { c = std::move(connect); });
}

// Starts a reconnection in the background, at most once in kRetryEverySeconds. True means the
// thread was started, not that a peer was reached.
bool AppCore::try_again() {
  const uint64_t now = options_.monotonic_seconds();
  uint64_t last = last_retry_.load();
  // The stored value is the second of the last try plus one, so that 0 can mean never. A try at
  // second 100 stores 101; the bound is then 101 - 1 + 10 = 110, so a call at 109 is refused and
  // one at 110 goes through.
  if (last != 0) {
    uint64_t bound = 0;
    // A sum past the top of the range is held at the largest value; wrapped round, it would give a
    // small bound and let the retry through at once.
    if (__builtin_add_overflow(last - 1, kRetryEverySeconds, &bound)) bound = UINT64_MAX;
    if (now < bound) return false;
  }
  // Two threads may both pass the test above, but just one can swap the value they both read; the
  // other returns false. The slot is taken before the thread starts, so a failed start uses up the
  // ten seconds too.
  if (!last_retry_.compare_exchange_strong(last, now + 1)) return false;
  ConnectionSettings settings = connection::load_settings(data_folder());
  // The connector is copied out, so its lock is not held while it runs and set_peer_connector can
  // replace it meanwhile.
  PeerConnector connect = connector_.with_lock([](PeerConnector& c) { return c; });
  try {
    // The thread is detached and may outlive the core, so it captures copies and not this. The
    // access isn't used in the body; holding it keeps the chain access alive until the connector
    // has returned.
    std::thread([settings = std::move(settings), connect = std::move(connect), access = access_] {
      pthread_setname_np(pthread_self(), "retry");
      const auto resolved = connection::resolve_nodes(settings.nodes);
      std::vector<SocketAddress> addresses;
      for (const auto& [text, address] : resolved.found) addresses.push_back(address);
      if (connect) connect(addresses);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// ---- activity log and notices ----

std::vector<Notice> AppCore::notices() {
  std::vector<Notice> list = notices_.list();
  return {list.rbegin(), list.rend()};
}

void AppCore::chain_folder_set_aside(const stdfs::path& kept_at) {
  log_.push(
      fmt::format("The chain folder was damaged; it was set aside as {} and the chain is synced again from "
                  "the first block",
                  kept_at.filename().string()));
}

Result<std::vector<LogEntry>, std::string> AppCore::logs() {
  // The state lock is released before the lines are copied, so a close in between can leave the
  // list empty although the call succeeds.
  if (!state_.with_lock([](WalletState& s) { return s.has_value(); })) return fail(std::string(kLocked));
  std::vector<LogEntry> out;
  for (LogLine& l : log_.entries()) out.push_back({l.time, std::move(l.text)});
  return out;
}

// ---- the wallet's life cycle ----

std::shared_ptr<RollbackBackend> AppCore::rollback_backend() {
  // Built on first need and kept for the life of the core, so what the backend has already told is
  // remembered when the wallet is closed and opened again. The factory runs under this lock and
  // must not call back into this method.
  Guarded<std::shared_ptr<RollbackBackend>>::Lock b(backend_);
  if (!*b) *b = std::make_shared<RollbackBackend>(options_.pin_store(wallet_folder_));
  return *b;
}

// Runs before the wallet is stored as the open state, while the caller is still its sole owner, so
// the state lock isn't needed. The notices are gathered first and added in one call at the end.
void AppCore::rollback_report(Wallet& w) {
  std::vector<NoticeRequest> out;
  const auto security = [&](const char* title, const char* body) {
    out.push_back({title, NoticeKind::Security, body});
  };
  switch (wc::safety::rollback_verdict(w)) {
    case wc::RollbackVerdict::OlderCopy:
      log_.push("This wallet's files were older than the last ones used on this computer");
      security(
          "This wallet's files went back to an older copy",
          "The wallet's files on this computer are older than the last ones it used here, so someone may "
          "have put an earlier copy back. To be safe, your safety settings went back to the defaults and "
          "sending waits 24 hours. Your money is untouched. If you put back a copy of the wallet folder "
          "yourself, nothing more is needed. Tallwick never asks for your recovery words.");
      break;
    case wc::RollbackVerdict::RecordMissing:
      log_.push("This computer's record of the wallet's files was missing");
      security(
          "This computer's record of your wallet was removed",
          "This computer keeps a small record of your wallet's latest files, so an older copy can't be put "
          "back unnoticed. That record is gone. To be safe, your safety settings went back to the defaults "
          "and sending waits 24 hours. Your money is untouched.");
      break;
    case wc::RollbackVerdict::Fine:
      break;
  }
  if (wc::safety::no_pin_mode(w))
    log_.push(
        "The computer's keychain didn't answer: rollback protection is on the wallet folder alone this "
        "session");
  const auto backend = rollback_backend();
  // Level 2 means neither a keychain nor a settings folder keeps the record, level 1 that a
  // settings folder does. Other levels need no notice.
  switch (wc::safety::rollback_protection_level(w)) {
    case 2:
      if (backend->tell_off_now())
        security(
            "Rollback protection is off on this computer",
            "This computer has no keychain Tallwick can use and no settings folder to keep its record in, so "
            "an older copy of your wallet's files put back can't be noticed beyond what the wallet folder "
            "itself records.");
      break;
    case 1:
      // Three outcomes: a failed read gives no notice, a stored marker means it was told before,
      // and an absent one leads to the notice. The write's result is ignored on purpose of the
      // notice being shown either way; if it fails, the notice can come again at a later opening.
      if (auto said = backend->read_marker(kWeakerSaid); said && !*said) {
        (void)backend->write_marker(kWeakerSaid, "1");
        security(
            "Rollback protection is weaker on this computer",
            "This computer has no keychain Tallwick can use, so the record that stops an older copy of your "
            "wallet being put back is kept in a settings folder instead. It still catches the wallet folder "
            "being put back, but not a whole copy of your user account.");
      }
      break;
    default:
      break;
  }
  add_notices(std::move(out));
}

void AppCore::report_moved_aside(const Wallet& w) {
  if (w.moved_aside().empty()) return;
  std::string names;
  for (const stdfs::path& p : w.moved_aside()) names += (names.empty() ? "" : ", ") + p.filename().string();
  log_.push(fmt::format("Files of an earlier wallet in this folder were moved aside: {}", names));
  add_notices(
      {{"Files of an earlier wallet were kept aside", NoticeKind::Security,
        fmt::format("The wallet folder already held {} from an earlier wallet. They were not deleted: "
                    "they were renamed beside the new wallet's files, so nothing in them is lost.",
                    names)}});
}

// Encrypts the history files still in plain form, called by unlock until the wallet is marked as
// sealed. Each file ends in one of three ways: done, set aside because it is damaged, or listed as
// a failure. A failure doesn't stop the other files or the unlock.
void AppCore::seal_history(Wallet& w, std::string_view password) {
  std::vector<std::string> failures, set_aside;
  // The key comes from the seed and the network's name, not from the password, so a change of
  // password leaves the sealed history readable.
  const wc::AtRestKey key =
      wc::at_rest::derive_key(wc::Secret<64>(w.keys().seed), common::network::name(network_));
  for (const char* name : {"btc.db", "ltc.db"}) {
    const stdfs::path path = wallet_folder_ / name;
    auto kind = wc::at_rest::file_kind(path);
    if (!kind) {
      failures.push_back(wc::at_rest::describe_error(kind.error()));
      continue;
    }
    if (!*kind) continue;
    auto moved = wc::at_rest::encrypt_history(key, path, false);
    if (moved) continue;
    // A damaged file would fail again at each unlock, so that kind alone is moved out of the way.
    // Other errors may pass, so the file stays where it is for the next attempt.
    if (moved.error().kind != wc::AtRestError::Kind::Damaged) {
      failures.push_back(wc::at_rest::describe_error(moved.error()));
      continue;
    }
    // The number is the Unix time in seconds: at second 1000, btc.db becomes btc.db.damaged-1000.
    // It keeps copies set aside at different times apart.
    const stdfs::path aside = path.string() + ".damaged-" + std::to_string(common::unix_now());
    std::error_code ec;
    stdfs::rename(path, aside, ec);
    if (ec)
      failures.push_back(fmt::format("{}: {}", name, ec.message()));
    else
      set_aside.emplace_back(name);
  }
  std::error_code ignored;
  // This leftover is in neither list, so it would stay as it is beside the sealed files. Its
  // absence is no error, and a failed removal is passed over.
  stdfs::remove(wallet_folder_ / "xmr_scan.json.tmp", ignored);
  for (const char* name : {"sol_history.json", "eth_history.json", "xmr_scan.json"}) {
    auto file = wc::at_rest::file_key(key, wallet_folder_, name);
    if (!file) {
      failures.push_back(file.error().text());
      continue;
    }
    auto sealed = wc::at_rest::seal_plain_files(*file);
    if (sealed) continue;
    if (sealed.error().kind != wc::AtRestError::Kind::Damaged) {
      failures.push_back(wc::at_rest::describe_error(sealed.error()));
      continue;
    }
    if (auto r = wc::at_rest::set_aside_damaged(*file))
      set_aside.emplace_back(name);
    else
      failures.push_back(wc::at_rest::describe_error(r.error()));
  }
  // Files set aside don't count as failures, so the mark can be set while an unencrypted damaged
  // copy remains; the notice below tells the user about it. If the mark can't be written, that
  // becomes a failure itself and the next unlock runs all of this again.
  if (failures.empty()) {
    if (auto r = wc::safety::mark_history_sealed(w, password))
      log_.push("This wallet's history on this computer is now encrypted");
    else
      failures.push_back(r.error().text());
  }
  std::vector<NoticeRequest> out;
  if (!set_aside.empty()) {
    std::string names;
    for (const std::string& n : set_aside) names += (names.empty() ? "" : ", ") + n;
    out.push_back(
        {"Some saved history couldn't be encrypted", NoticeKind::Security,
         names +
             " couldn't be read, so it was moved aside. The copy is kept, unencrypted, beside it in the "
             "wallet folder (its name ends in \".damaged-\" and a number); delete it if you don't need it. "
             "Bitcoin, Litecoin, SOL and Ethereum history is fetched again; XMR payment records in it "
             "can't be."});
  }
  // The log gets a line with the cause of each failure, the notices a single general one.
  if (!failures.empty()) {
    for (const std::string& f : failures)
      log_.push(
          fmt::format("Part of this wallet's history couldn't be encrypted yet ({}); it is tried again at "
                      "the next unlock",
                      f));
    out.push_back(
        {"Your history isn't fully encrypted yet", NoticeKind::Security,
         "Part of this wallet's saved history couldn't be encrypted this time, often because another "
         "program had the file open. Nothing was lost; it is tried again the next time you unlock."});
  }
  add_notices(std::move(out));
}

// Swaps in a fully built state, so a reader sees the old wallet or the new one. The callers hold
// the operation lock, which keeps two openings from replacing each other's state.
void AppCore::store_open_state(OpenState next) {
  std::optional<OpenState> previous;
  Guarded<WalletState>::Lock state(state_);
  previous = std::move(*state);
  *state = std::move(next);
  previous.reset();  // its wallet closes under the lock, as a new one takes its place
}

void AppCore::open_swaps_and_coins() {
  swaps_checked_.store(false);
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return;
  // The swap book and the coin engines are not built yet: the stored records
  // are only read, so that a failure is told as it will be.
  auto records = wc::ledger::read_swap_records((*state)->wallet);
  // A failed read is logged and goes no further, so the wallet still opens.
  if (!records) log_.push("The swap records could not be read; looking for swaps on chain");
}

Result<std::vector<std::string>, std::string> AppCore::create_wallet(std::string_view password) {
  MutexLock op(operation_);
  const auto backend = rollback_backend();
  auto made = wc::session::create_new(wallet_folder_, network_, password, kdf_, backend->store());
  if (!made) return fail(made.error().text());
  Wallet& w = *made;
  rollback_report(w);
  report_moved_aside(w);
  // The phrase moves out of the wallet into the kept secret, its one copy.
  SecretText phrase{std::string(w.new_phrase())};
  // Empties the wallet's own copy once the phrase is in the kept secret. The words for the page
  // must be split off before the secret is moved into the state below.
  w.set_new_phrase(wc::SecretBytes{});
  std::vector<std::string> words = wc::wallet::phrase_words(phrase.str());
  // Must come before the new state is stored. A check-up that read the earlier password file would
  // otherwise find its number still current and attach the old phrase to the new wallet.
  checkup_generation_.fetch_add(1);
  // The values follow the order of OpenState's fields: wallet, kept phrase, quiz positions,
  // check-up, creation time, prepared payment, events. Creating is the one way of opening that
  // sets the creation time.
  OpenState next{
      std::move(w), std::move(phrase), {}, std::nullopt, std::chrono::steady_clock::now(), std::nullopt, {}};
  store_open_state(std::move(next));
  log_.push("New wallet created");
  open_swaps_and_coins();
  return words;
}

Result<void, std::string> AppCore::restore_wallet(std::string_view phrase, std::string_view password) {
  MutexLock op(operation_);
  // The words are checked before anything else, so a mistyped phrase fails without touching the
  // wallet folder.
  auto parsed = wc::wallet::phrase_from_words(phrase);
  if (!parsed) return fail(parsed.error().text());
  const auto backend = rollback_backend();
  auto made = wc::session::restore(wallet_folder_, network_, parsed->str(), password, kdf_, backend->store());
  if (!made) return fail(made.error().text());
  rollback_report(*made);
  report_moved_aside(*made);
  checkup_generation_.fetch_add(1);
  // No phrase is kept: the user has just typed the words, so backup_words and backup_quiz answer
  // that the backup is already confirmed.
  store_open_state(
      OpenState{std::move(*made), std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, {}});
  log_.push("Wallet restored from its recovery words");
  open_swaps_and_coins();
  return {};
}

// What can fail comes before the state is stored, so an error return leaves the open state as it
// was. Sealing is the exception in spirit: its failures are told and the unlock goes on.
Result<void, std::string> AppCore::unlock(std::string_view password) {
  MutexLock op(operation_);
  const auto backend = rollback_backend();
  auto opened = wc::session::open(wallet_folder_, network_, password, backend->store());
  if (!opened) return fail(opened.error().text());
  Wallet& w = *opened;
  rollback_report(w);
  if (!w.history_sealed()) seal_history(w, password);
  auto confirmed = w.backup_confirmed();
  if (!confirmed) return fail(confirmed.error().text());
  // Stays empty for a confirmed backup; the other methods take an empty kept phrase as the sign of
  // that.
  std::optional<SecretText> kept;
  if (!*confirmed) {
    // The second stretch of the password, only while the backup is unconfirmed.
    auto file = wc::store::wallet::open_password_file(wallet_folder_, network_, password);
    if (!file) return fail(file.error().text());
    kept.emplace(file->phrase);
  }
  checkup_generation_.fetch_add(1);
  store_open_state(
      OpenState{std::move(w), std::move(kept), {}, std::nullopt, std::nullopt, std::nullopt, {}});
  log_.push("Wallet opened");
  open_swaps_and_coins();
  return {};
}

Result<void, std::string> AppCore::change_password(std::string_view current, std::string_view new_password) {
  MutexLock op(operation_);
  // The state lock is released at once, so status still answers during the slow key stretching.
  // The wallet can't be closed meanwhile, because closed() waits for the operation lock held here.
  if (!state_.with_lock([](WalletState& s) { return s.has_value(); })) return fail(std::string(kLocked));
  auto r =
      wc::keystore::change_password(wallet_folder_ / "wallet.json", current, new_password, network_, kdf_);
  if (!r) {
    switch (r.error().kind) {
      case wc::KeystoreError::Kind::WrongPassword:
        return fail(std::string(kNotRightPassword));
      case wc::KeystoreError::Kind::Io:
        return fail(
            std::string("The wallet file couldn't be replaced: another program may have it open (a backup or "
                        "sync program). "
                        "Your old password still works; try again in a moment."));
      default:
        return fail(r.error().text());
    }
  }
  log_.push("Password changed");
  add_notices(
      {{"Your password was changed", NoticeKind::Security,
        "Use the new one to unlock this wallet from now on. If you didn't change it, someone has your old "
        "password: move your money to a new wallet with new recovery words."}});
  return {};
}

// ---- recovery words ----

Result<std::vector<std::string>, std::string> AppCore::backup_words() {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  if (!(*state)->kept_phrase) return fail(std::string(kAlreadyConfirmed));
  return wc::wallet::phrase_words((*state)->kept_phrase->str());
}

// Picks fresh positions on each call and replaces the earlier ones, so answers count for the
// latest quiz alone.
Result<std::vector<std::size_t>, std::string> AppCore::backup_quiz() {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  if (!(*state)->kept_phrase) return fail(std::string(kAlreadyConfirmed));
  auto picked = TW_TRY(recovery::pick_positions(wc::wallet::phrase_word_count((*state)->kept_phrase->str()),
                                                options_.random_byte));
  (*state)->quiz_positions = picked;
  return one_based(picked);
}

Result<std::vector<std::size_t>, std::string> AppCore::start_checkup(std::string_view password) {
  // fetch_add returns the old value, so adding one gives this run's own number. With the counter
  // at 4 this run is 5; a cancel, a close, an opening or another start makes it 6, and the
  // comparison below then drops this result.
  const uint64_t generation = checkup_generation_.fetch_add(1) + 1;
  auto file = wc::store::wallet::open_password_file(wallet_folder_, network_, password);
  if (!file) {
    const std::string text = file.error().text();
    return fail(text == wrong_password_text() ? std::string(kNotRightPassword) : text);
  }
  SecretText phrase{file->phrase};
  auto picked =
      TW_TRY(recovery::pick_positions(wc::wallet::phrase_word_count(phrase.str()), options_.random_byte));
  if (options_.after_checkup_read) options_.after_checkup_read();
  // Taken after the slow reading of the password file, so other callers aren't held up by it. The
  // number is compared under this lock, which leaves no gap between the comparison and storing the
  // check-up.
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  if (checkup_generation_.load() != generation) return fail(std::string(kCheckupStopped));
  (*state)->checkup = Checkup{std::move(phrase), picked};
  return one_based(picked);
}

// Covers both stages: the new number stops a check-up still reading the password file, and the
// reset discards one already stored, with its phrase.
void AppCore::cancel_checkup() {
  Guarded<WalletState>::Lock state(state_);
  checkup_generation_.fetch_add(1);
  if (*state) (*state)->checkup.reset();
}

// Only parses the words and gives back their count; nothing is stored and no wallet has to be
// open.
Result<std::size_t, std::string> AppCore::check_recovery_words(std::string_view phrase) {
  auto parsed = wc::wallet::phrase_from_words(phrase);
  if (!parsed) return fail(parsed.error().text());
  return wc::wallet::phrase_word_count(parsed->str());
}

std::vector<std::string> AppCore::recovery_word_list() {
  std::vector<std::string> out;
  out.reserve(2048);
  // 2048 is the size of a BIP39 word list, so the indices 0 to 2047 cover it whole.
  for (uint16_t i = 0; i < 2048; ++i) out.emplace_back(platform::bitcoin::bip39::word(i));
  return out;
}

std::vector<std::string> AppCore::piece_word_list() {
  std::vector<std::string> out;
  for (std::string_view w : platform::bitcoin::slip39::word_list()) out.emplace_back(w);
  return out;
}

Result<bool, std::string> AppCore::confirm_backup(const std::vector<std::string>& answers) {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  OpenState& open = **state;
  // A missing phrase means the backup was confirmed earlier, so a repeated call succeeds whatever
  // the answers are.
  if (!open.kept_phrase) return true;
  // Without a quiz there are no positions, and an empty list of answers would match them in size;
  // the first test keeps that from passing as a confirmation.
  if (open.quiz_positions.empty() || answers.size() != open.quiz_positions.size()) return false;
  if (!wc::wallet::check_quiz_answers(open.kept_phrase->str(), pairs(open.quiz_positions, answers)))
    return false;
  // Recorded in the wallet before the phrase is dropped. If the write fails, the phrase and the
  // quiz are still there for another try.
  if (auto r = open.wallet.confirm_backup(); !r) return fail(r.error().text());
  open.kept_phrase.reset();
  open.quiz_positions.clear();
  return true;
}

Result<bool, std::string> AppCore::finish_checkup(const std::vector<std::string>& answers) {
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  OpenState& open = **state;
  if (!open.checkup) return fail(std::string(kStartCheckupAgain));
  // Missing or wrong answers leave the check-up in place, so the same positions can be answered
  // again.
  if (answers.size() != open.checkup->positions.size()) return false;
  if (!wc::wallet::check_quiz_answers(open.checkup->phrase.str(), pairs(open.checkup->positions, answers)))
    return false;
  // Dropped before the result is recorded, so the phrase leaves the state even when the write
  // fails; the check-up must then be started again.
  open.checkup.reset();
  if (auto r = open.wallet.mark_phrase_checked(); !r) return fail(r.error().text());
  return true;
}

// ---- settings ----

Preferences AppCore::load_preferences() { return preferences::load(wallet_folder_); }

Result<void, std::string> AppCore::set_preferences(const Preferences& p) {
  // Preferences live in the wallet folder, so a wallet must exist there, but it need not be
  // unlocked.
  if (!wc::store::wallet::password_file_exists(wallet_folder_))
    return fail(std::string("Create or restore a wallet first."));
  return preferences::save(wallet_folder_, p);
}

}  // namespace tallwick::app_core
