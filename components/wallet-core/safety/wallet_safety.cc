/*
 * Loads, checks and saves the wallet's safety state, which is kept in a file. save raises a
 * generation number in it and repeats that number in the wallet's meta table and, when there is a
 * rollback link, in a record outside the wallet; load_safety compares them and resets a state that
 * is behind. Setters that make one edit go through change. SafetySession holds what the calls
 * share: the cached file, the rollback link and the flags set by check_rollback_pin. The second
 * half offers calls through the session the wallet carries.
 */
#include "components/wallet-core/safety/wallet_safety.h"

#include <sys/stat.h>
#include <algorithm>

#include <chrono>

#include "components/common/fs.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/store/batch.h"

namespace tallwick::wallet_core::safety {

namespace {

namespace sat = tallwick::saturating;
namespace fs = std::filesystem;
using K = SafetyError::Kind;

// A reset state that cannot list the ended plans is not written, so that
// no plan comes back on.
WalletResult<SafetyState> reset_state(Wallet& w, const SafetySession& s) {
  // Without an ended_plans callback the reset state gets an empty list. With one, its failure is
  // returned and the caller stops before its save.
  if (!s.ended_plans) return SafetyState::reset({});
  return SafetyState::reset(TW_TRY(s.ended_plans(w)));
}

// Folds the record's finality mark and next swap number in; whether
// anything rose.
bool fold_record(const SafetySession& s, SafetyState& st) {
  if (!s.rollback || !s.rollback->record) return false;
  const Stored& r = *s.rollback->record;
  bool raised = false;
  // Target and source are raised separately: a state of target 12, source 10 and a record of 11
  // and 11 give 12 and 11. A record behind the state changes nothing, so it can't lower a mark.
  if (r.finality) {
    if (!st.finality_mark) {
      st.finality_mark = FinalityMark{r.finality->target, r.finality->source};
      raised = true;
    } else {
      if (r.finality->target > st.finality_mark->target) {
        st.finality_mark->target = r.finality->target;
        raised = true;
      }
      if (r.finality->source > st.finality_mark->source) {
        st.finality_mark->source = r.finality->source;
        raised = true;
      }
    }
  }
  if (r.swap_next > st.swap_next) {
    st.swap_next = r.swap_next;
    raised = true;
  }
  return raised;
}

WalletResult<std::string> folder_id(Wallet& w, const SafetySession& s, const SafetyState& st,
                                    const std::optional<std::string>& old_folder) {
  if (auto f = TW_TRY(w.rollback_folder())) return *f;
  const RollbackLink& link = *s.rollback;
  if (link.record)
    if (auto f = rollback_pin::folder_by_path_tag(*link.record,
                                                  rollback_pin::path_tag(link.ctx, link.wallet_folder)))
      return *f;
  if (st.folder) return *st.folder;
  if (old_folder) return *old_folder;
  ByteArray<16> id{};
  if (!crypto::random_bytes(id.data(), id.size()))
    return fail(WalletError::from(store::KeyError(store::KeyError::Kind::NoRandomness)));
  return hex::encode(id);
}

// Fingerprint by which read_state tells whether its cached copy still matches the file. The change
// time is included because a program can set the modification time back while the change time
// still moves. A failed lstat gives none, whatever the cause.
std::optional<std::array<int64_t, 7>> identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::array<int64_t, 7>{static_cast<int64_t>(st.st_dev),
                                static_cast<int64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size),
                                st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec,
                                st.st_ctim.tv_sec,
                                st.st_ctim.tv_nsec};
}

// The state in safety.json: none when there is no file.
SafetyResult<const SafetyState*> read_state(SafetySession& s) {
  // The returned pointer refers into s.cached and lasts until the cache is cleared, which save
  // does, so callers that go on to save copy the state first. Null means no file; a file that
  // can't be read or opened is an error.
  const auto before = identity_of(s.ctx.path);
  if (before && s.cached && s.cached->identity == *before) return &s.cached->state;
  s.cached.reset();
  auto bytes = common::fs::read_all(s.ctx.path, kSafetyFileLimit);
  if (!bytes) {
    if (bytes.error().kind == common::fs::FsError::Kind::NotFound) return nullptr;
    return fail(SafetyError::storage(bytes.error().text()));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  SafetyState st = TW_TRY(open_text(s.ctx, text));
  // A file that changed while it was read is kept under an identity that
  // matches nothing, so that the next read opens it again.
  const auto after = identity_of(s.ctx.path);
  std::array<int64_t, 7> id;
  id.fill(-1);
  if (before && after && *before == *after) id = *after;
  s.cached = SafetySession::Cached{id, std::move(st)};
  return &s.cached->state;
}

// Writes in a fixed order: file, then the wallet's pin, then the rollback record. If it stops
// after the file, the file is at 6 and the pin at 5, which load_safety accepts and repairs; the
// other way round, the file would be behind its pin and be reset. st is changed on the way
// (folder, generation, marks), so the caller ends up with what was written.
WalletResult<void> save(Wallet& w, SafetySession& s, SafetyState& st, bool force) {
  std::optional<std::string> old_folder;
  std::optional<FinalityMark> old_mark;
  if (auto r = read_state(s); r && *r) {
    // Nothing changed since the file was written: nothing to write.
    if (!force && **r == st) return {};
    old_folder = (*r)->folder;
    old_mark = (*r)->finality_mark;
  }

  std::optional<uint64_t> record_generation;
  if (s.rollback) {
    const std::string folder = TW_TRY(folder_id(w, s, st, old_folder));
    TW_TRY(w.insert_meta_if_absent("rollback_folder", as_bytes(folder)));
    st.folder = folder;
    if (s.rollback->record) record_generation = rollback_pin::folder_generation(*s.rollback->record, folder);
  }
  uint64_t pinned = record_generation.value_or(0);
  if (auto pin = TW_TRY(w.meta_value("safety_pin")))
    if (auto g = pin_matches(s.ctx, *pin)) pinned = std::max(pinned, *g);
  fold_record(s, st);
  // One above the highest number known: pin 7, record 9 and state 4 give 10. A state built from
  // scratch by a reset thus still ends up ahead of both. The addition stops at the largest value
  // instead of wrapping to 0, which would look like an old copy.
  st.generation = sat::add(std::max(pinned, st.generation), uint64_t{1});
  // Marks the state as pinned on this install just when the record already held a generation for
  // the folder. A first save therefore leaves pinned_on as it was, and repin_safety makes a second
  // one to set it.
  if (record_generation) st.pinned_on = s.rollback->ctx.install;
  // The finality mark in the old file is a lower bound whatever state the caller passes, so a
  // fresh state that replaces the file keeps it too.
  if (old_mark) {
    if (!st.finality_mark) {
      st.finality_mark = old_mark;
    } else {
      st.finality_mark->target = std::max(st.finality_mark->target, old_mark->target);
      st.finality_mark->source = std::max(st.finality_mark->source, old_mark->source);
    }
  }
  s.cached.reset();
  auto written = write_file(s.ctx, st);
  if (!written) return fail(safety_error(written.error()));
  if (const auto id = identity_of(s.ctx.path)) s.cached = SafetySession::Cached{*id, st};
  TW_TRY(w.put_meta("safety_pin", pin_value(s.ctx, st.generation)));

  if (s.rollback && !s.pin_disabled) {
    RollbackLink& link = *s.rollback;
    Stored update;
    update.generations[*st.folder] = st.generation;
    update.tags[*st.folder] = rollback_pin::path_tag(link.ctx, link.wallet_folder);
    if (st.finality_mark)
      update.finality = wallet_core::FinalityMark{st.finality_mark->target, st.finality_mark->source};
    update.swap_next = st.swap_next;
    update.sealed = w.history_sealed();
    update.install = link.ctx.install;
    if (auto r = rollback_pin::store(link.ctx, update))
      link.record = std::move(*r);
    else
      s.pin_disabled = true;  // the save stands; the record is skipped for this run
  }
  return {};
}

// One load, one change, one save; a refusal of the change saves nothing.
template <class F>
auto change(Wallet& w, SafetySession& s, F&& f) -> decltype(f(std::declval<SafetyState&>())) {
  SafetyState st = TW_TRY(load_safety(w, s));
  auto r = f(st);
  if (!r) return r;
  // The unforced save skips the write when the edit left the state equal to the file, as when an
  // id isn't found. If the save fails, its error is returned in place of the edit's result.
  TW_TRY(save_safety(w, s, st));
  return r;
}

template <class T>
WalletResult<T> wrap(SafetyResult<T> r) {
  if (!r) return fail(safety_error(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// None means no limit, so it is the loosest value: from 1,000 both 1,500 and none loosen, while
// 1,000 or 500 don't. With no limit set, nothing can loosen it further.
bool loosens(const std::optional<uint64_t>& current, const std::optional<uint64_t>& requested) {
  if (!current) return false;
  return !requested || *requested > *current;
}

std::optional<uint64_t> stricter(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Proves the password by opening the password file in the folder of the safety file; the opened
// content is dropped. A missing password is refused without trying the file.
WalletResult<void> check_password(const SafetySession& s, Wallet& w,
                                  std::optional<std::string_view> password) {
  if (!password)
    return fail(
        WalletError::with_text(WalletError::Kind::Keystore, "wrong password, or the wallet file is damaged"));
  TW_TRY(store::wallet::open_password_file(s.ctx.path.parent_path(), w.network(), *password));
  return {};
}

}  // namespace

// The rollback link stays empty until check_rollback_pin fills it. expects_safety_file makes
// load_safety treat an absent file as a loss that calls for a reset, and not as a first start.
SafetySession SafetySession::for_wallet(const Wallet& w, const std::filesystem::path& folder) {
  SafetySession s;
  s.ctx = SafetyContext::make(folder, Secret<64>(w.keys().seed), w.network());
  s.expects_safety_file = w.keystore_v2();
  return s;
}

// Just the text of the SafetyError survives, so code that must tell kinds apart, as load_safety
// does for FileDamaged, checks before this conversion.
WalletError safety_error(const SafetyError& e) {
  return WalletError::with_text(WalletError::Kind::Safety, e.text());
}

WalletResult<void> write_first_file(Wallet& w, SafetySession& s) {
  // A damaged file is kept aside, never deleted.
  if (auto r = read_file(s.ctx); !r && r.error().kind == K::FileDamaged)
    if (auto moved = common::fs::set_aside(s.ctx.path, "damaged", unix_now()); !moved)
      return fail(safety_error(SafetyError::storage(moved.error().text())));
  // The save is forced, since a file already equal to the default state would otherwise be left
  // without a new generation and pin.
  SafetyState fresh;
  return save(w, s, fresh, true);
}

// Needs the context alone, not a Wallet, and so writes no pin. A readable file is left as it is;
// the returned path tells the caller where a damaged one was moved.
WalletResult<std::optional<fs::path>> prepare_create_file(const SafetyContext& ctx, uint64_t now) {
  std::optional<fs::path> moved;
  auto read = read_file(ctx);
  if (!read && read.error().kind == K::FileDamaged) {
    // Another seed's or a damaged file still holds someone's settings.
    auto aside = common::fs::set_aside(ctx.path, "damaged", now);
    if (!aside) return fail(safety_error(SafetyError::storage(aside.error().text())));
    moved = *aside;
    read = read_file(ctx);
  }
  if (!read) return fail(safety_error(read.error()));
  if (!*read)
    if (auto written = write_file(ctx, SafetyState()); !written) return fail(safety_error(written.error()));
  return moved;
}

// Sets up the session's rollback link and decides whether the state must be reset. Loads made
// before it don't compare against the record, since pin_active is set here. Without a context the
// session goes on with no link and the verdict stays Fine.
WalletResult<RollbackVerdict> check_rollback_pin(Wallet& w, SafetySession& s, std::optional<PinContext> ctx,
                                                 const LoadedPin& loaded, const fs::path& folder,
                                                 bool creating, bool upgraded_now) {
  using V = RollbackVerdict;
  s.verdict = V::Fine;
  if (!ctx) {
    s.pin_disabled = true;
    s.rollback.reset();
    return V::Fine;
  }
  const bool present = loaded.kind == LoadedPin::Kind::Present;
  RollbackLink link{*ctx, present ? std::optional<Stored>(loaded.record) : std::nullopt, folder};
  if (creating) {
    // With pin_active off, the load below doesn't compare against a generation that the record may
    // already hold for this folder. The forced save then goes above that number.
    s.pin_active = false;
    s.rollback = std::move(link);
    SafetyState st = TW_TRY(load_safety(w, s));
    TW_TRY(save(w, s, st, true));  // writes the first record
    s.pin_active = true;
    return V::Fine;
  }

  // Collected before load_safety runs, because that may rewrite the file and the verdict must
  // judge what was found on disk.
  SafetyFacts facts;
  if (auto read = read_state(s); read && *read) {
    facts.readable = true;
    facts.folder = (*read)->folder;
    facts.generation = (*read)->generation;
    facts.pinned_on = (*read)->pinned_on.value_or("");
  }
  const auto meta_folder = TW_TRY(w.rollback_folder());
  const V verdict = rollback_pin::verdict(*ctx, loaded, upgraded_now, facts, meta_folder);
  s.verdict = verdict;
  // A verdict other than Fine makes the next load_safety reset the state, even if its generation
  // would pass. The flag works once: load_safety clears it as it reads it.
  s.reset_requested = verdict != V::Fine;
  s.pin_active = true;
  s.rollback = std::move(link);

  SafetyState st = TW_TRY(load_safety(w, s));
  s.reset_requested = false;
  // A missing record, or a state not pinned on this install, needs a save now. That save puts the
  // folder's generation in the record, and repin_safety then finds it and marks the state with
  // this install.
  if (!present || !st.pinned_on || *st.pinned_on != ctx->install) TW_TRY(save(w, s, st, true));
  TW_TRY(repin_safety(w, s));
  return verdict;
}

// Gives at most one line on what happened to the files and one on the protection in force. The
// missing link is tested first because check_rollback_pin sets pin_disabled in that case as well.
std::vector<std::string> rollback_notices(const SafetySession& s) {
  std::vector<std::string> out;
  if (s.verdict == RollbackVerdict::OlderCopy)
    out.emplace_back("This wallet's files went back to an older copy");
  if (s.verdict == RollbackVerdict::RecordMissing)
    out.emplace_back("This computer's record of your wallet was removed");
  if (!s.rollback)
    out.emplace_back("Rollback protection is off on this computer");
  else if (s.pin_disabled)
    out.emplace_back(
        "The computer's keychain didn't answer: rollback protection is on the wallet folder alone this "
        "session");
  return out;
}

// Returns a state that passed the generation check, or a new or reset one that has already been
// saved. The caller can therefore edit the result and save it again without a further check.
WalletResult<SafetyState> load_safety(Wallet& w, SafetySession& s) {
  auto read = read_state(s);
  std::optional<SafetyState> rolled_back;
  if (!read) {
    // A storage error is returned as it is, so that a passing read failure doesn't wipe the
    // settings; damage falls through to the reset.
    if (read.error().kind != K::FileDamaged) return fail(safety_error(read.error()));
  } else if (!*read) {
    // An absent file is a first start unless the keystore or the safety_file entry says there was
    // one. In that case the reset state is used, so deleting the file doesn't bring back plain
    // defaults.
    const bool had_file = TW_TRY(w.meta_value("safety_file")).has_value();
    SafetyState st = s.expects_safety_file || had_file ? TW_TRY(reset_state(w, s)) : SafetyState();
    s.reset_requested = false;
    TW_TRY(save(w, s, st, true));
    // Noted after the save: written first, a failed save would make the next load take a first
    // start for a lost file.
    TW_TRY(w.insert_meta_if_absent("safety_file", Bytes{0x01}));
    return st;
  } else {
    // Copied because the saves below clear the cache that the pointer refers to.
    SafetyState st = **read;
    const auto pin = TW_TRY(w.meta_value("safety_pin"));
    const std::optional<uint64_t> pin_generation = pin ? pin_matches(s.ctx, *pin) : std::nullopt;
    std::optional<uint64_t> floor = pin_generation;
    if (s.pin_active) {
      std::optional<uint64_t> recorded;
      if (st.folder && s.rollback && s.rollback->record)
        recorded = rollback_pin::folder_generation(*s.rollback->record, *st.folder);
      if (recorded) floor = std::max(floor.value_or(0), *recorded);
    }
    const bool requested = std::exchange(s.reset_requested, false);
    // With pin 5 and record 7, a file at 6 is reset and one at 7 or 8 passes. With neither number
    // to compare, the file passes at generation 0 alone, since save numbers from 1 up.
    const bool reset = requested || (floor ? st.generation < *floor : st.generation != 0);
    if (!reset) {
      // A file ahead of its pin is what an interrupted save leaves; the pin is brought level here.
      if (pin_generation != st.generation) TW_TRY(w.put_meta("safety_pin", pin_value(s.ctx, st.generation)));
      if (fold_record(s, st)) TW_TRY(save(w, s, st, true));
      return st;
    }
    rolled_back = std::move(st);
  }
  // Damaged, rolled back or missing its pin: the reset state, paused, with
  // what the old copy must not lose.
  s.reset_requested = false;
  SafetyState st = TW_TRY(reset_state(w, s));
  // A damaged file has nothing to merge. The forced save then numbers the state above the pins, so
  // the next load accepts it.
  if (rolled_back) st.merge(std::move(*rolled_back));
  TW_TRY(save(w, s, st, true));
  return st;
}

WalletResult<void> save_safety(Wallet& w, SafetySession& s, SafetyState& state) {
  return save(w, s, state, false);
}

// Makes the second save that sets pinned_on, once the record holds this folder's generation. It
// does nothing without a record or a readable file, or when the state already carries this
// install, so calling it again costs no write.
WalletResult<void> repin_safety(Wallet& w, SafetySession& s) {
  if (!s.rollback || s.pin_disabled || !s.rollback->record) return {};
  auto read = read_state(s);
  if (!read || !*read) return {};
  SafetyState st = **read;
  if (!st.folder || (st.pinned_on && *st.pinned_on == s.rollback->ctx.install) ||
      !rollback_pin::folder_generation(*s.rollback->record, *st.folder))
    return {};
  return save(w, s, st, true);
}

// catch_up works on a copy that isn't saved: readers see the state as of `now` and the file isn't
// rewritten for it.
WalletResult<SafetyState> safety_state(Wallet& w, SafetySession& s, uint64_t now) {
  SafetyState st = TW_TRY(load_safety(w, s));
  st.catch_up(now);
  return st;
}

WalletResult<bool> price_feed_on(Wallet& w, SafetySession& s, uint64_t now) {
  return !TW_TRY(safety_state(w, s, now)).usd.feed_off;
}

WalletResult<std::optional<uint64_t>> usd_left_today(Wallet& w, SafetySession& s, uint64_t history_value,
                                                     uint64_t now) {
  const SafetyState st = TW_TRY(safety_state(w, s, now));
  // None tells the caller there is no limit, which differs from 0, a limit that is used up. The
  // subtraction stops at 0 when more than the limit is spent: 1,000 less 1,200 gives 0.
  if (!st.usd.settings.daily_limit) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sat::sub(*st.usd.settings.daily_limit, st.usd_used(now, history_value)));
}

WalletResult<std::optional<uint64_t>> chat_generation(Wallet& w, SafetySession& s) {
  return TW_TRY(load_safety(w, s)).chat_generation;
}

WalletResult<std::optional<FamilyRecord>> family_record(Wallet& w, SafetySession& s) {
  return TW_TRY(load_safety(w, s)).family;
}

WalletResult<uint64_t> record_usd_spend(Wallet& w, SafetySession& s, CoinPayment p, uint64_t now) {
  p.value.reset();  // the price is always used
  return change(w, s, [&](SafetyState& st) { return wrap(st.admit_usd_send(p, now)); });
}

WalletResult<UsdScheduledSend> add_scheduled_send(Wallet& w, SafetySession& s, CoinPayment p, uint64_t now) {
  // A value given by the caller would be used as it is, so it is dropped and the state prices the
  // coins itself.
  p.value.reset();
  return change(w, s, [&](SafetyState& st) { return wrap(st.schedule_usd_send(p, now)); });
}

WalletResult<void> release_usd_spend(Wallet& w, SafetySession& s, uint64_t id) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    std::erase_if(st.usd.spends, [&](const UsdSpend& x) { return x.id == id; });
    return {};
  });
}

// Undoes take_scheduled_send: the caller hands back the scheduled send and the spend id it got
// from there.
WalletResult<void> restore_usd_spend(Wallet& w, SafetySession& s, UsdScheduledSend saved, uint64_t id) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    st.restore_usd_scheduled_send(std::move(saved), id);
    return {};
  });
}

WalletResult<void> cancel_usd_scheduled(Wallet& w, SafetySession& s, uint64_t id) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    TW_TRY(wrap(st.take_usd_scheduled(id)));
    return {};
  });
}

WalletResult<void> release_spend(Wallet& w, SafetySession& s, uint64_t id,
                                 std::optional<ScheduledSend> saved) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    // With a saved entry the restore gets both it and the spend id; without one, the spend alone
    // is removed.
    if (saved)
      st.restore_scheduled_send(std::move(*saved), id);
    else
      std::erase_if(st.spends, [&](const Spend& x) { return x.id == id; });
    return {};
  });
}

WalletResult<void> cancel_scheduled(Wallet& w, SafetySession& s, uint64_t id) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    auto it = std::find_if(st.scheduled.begin(), st.scheduled.end(),
                           [&](const ScheduledSend& x) { return x.id == id; });
    if (it == st.scheduled.end()) return fail(safety_error(SafetyError(K::ScheduledNotFound)));
    st.scheduled.erase(it);
    return {};
  });
}

WalletResult<std::pair<UsdScheduledSend, uint64_t>> take_scheduled_send(Wallet& w, SafetySession& s,
                                                                        uint64_t id, const CoinPayment& p,
                                                                        uint64_t now) {
  // A refusal, such as too early or over the limit, saves nothing, so the scheduled send stays in
  // the list.
  return change(w, s, [&](SafetyState& st) { return wrap(st.admit_usd_scheduled_send(id, p, now)); });
}

WalletResult<void> record_price(Wallet& w, SafetySession& s, std::string_view asset, uint64_t per_coin,
                                uint64_t now) {
  // USDC below a dollar or barely above it is recorded as exactly $1: 950,000 and 1,000,001 become
  // 1,000,000, while 1,000,002 is kept.
  if (asset == "USDC" && per_coin <= 1'000'001) per_coin = 1'000'000;
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    st.record_price(asset, per_coin, now);
    return {};
  });
}

WalletResult<void> mark_price_disputed(Wallet& w, SafetySession& s, std::string_view asset) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    auto it = std::find_if(st.usd.latest.begin(), st.usd.latest.end(),
                           [&](const PriceMark& m) { return m.asset == asset; });
    // The flag doubles the rate that counts toward the limits. A ticker without a mark is passed
    // over without an error.
    if (it != st.usd.latest.end()) it->disputed = true;
    return {};
  });
}

WalletResult<void> cancel_usd_safety_change(Wallet& w, SafetySession& s) {
  return change(w, s, [](SafetyState& st) -> WalletResult<void> {
    st.usd.pending.reset();
    return {};
  });
}

WalletResult<void> cancel_safety_change(Wallet& w, SafetySession& s) {
  return change(w, s, [](SafetyState& st) -> WalletResult<void> {
    st.pending.reset();
    return {};
  });
}

// Tightening takes effect at once and loosening waits a day. From daily 1,000 and large 200, a
// request for 2,000 and 100 gives 1,000 and 100 now, with 2,000 and 100 pending. The password is
// checked before anything is changed, and is needed for loosening alone.
WalletResult<std::pair<bool, std::optional<uint64_t>>> change_usd_safety(
    Wallet& w, SafetySession& s, std::optional<uint64_t> daily, std::optional<uint64_t> large,
    std::optional<std::string_view> password, uint64_t now) {
  SafetyState st = TW_TRY(load_safety(w, s));
  const UsdSettings current = st.usd.settings;
  const bool loosened = loosens(current.daily_limit, daily) || loosens(current.large_send, large);
  if (loosened) TW_TRY(check_password(s, w, password));
  st.catch_up(now);
  st.usd.settings.daily_limit = stricter(st.usd.settings.daily_limit, daily);
  st.usd.settings.large_send = stricter(st.usd.settings.large_send, large);
  std::optional<uint64_t> at;
  if (loosened) {
    // Counted from the later of the two clocks, so setting the wall clock back doesn't shorten the
    // wait.
    at = sat::add(std::max(now, st.chain_time), kDay);
    st.usd.pending = UsdPendingChange{{daily, large}, *at};
  } else {
    // A request that loosens nothing also cancels a loosening still waiting; otherwise the old one
    // would undo it later.
    st.usd.pending.reset();
  }
  TW_TRY(save_safety(w, s, st));
  return std::pair{loosened, at};
}

// Same rules as change_usd_safety, for the settings outside the dollar bucket. The time is
// returned even when nothing is pending, so the caller must look at the bool first.
WalletResult<std::pair<bool, uint64_t>> change_own_safety(Wallet& w, SafetySession& s,
                                                          const SafetySettings& requested,
                                                          std::optional<std::string_view> password,
                                                          uint64_t now) {
  SafetyState st = TW_TRY(load_safety(w, s));
  const SafetySettings current = st.settings;
  const bool loosened = loosens(current.daily_limit, requested.daily_limit) ||
                        loosens(current.large_send, requested.large_send);
  if (loosened) TW_TRY(check_password(s, w, password));
  st.catch_up(now);
  st.settings.daily_limit = stricter(st.settings.daily_limit, requested.daily_limit);
  st.settings.large_send = stricter(st.settings.large_send, requested.large_send);
  const uint64_t at = sat::add(std::max(now, st.chain_time), kDay);
  if (loosened)
    st.pending = PendingChange{requested, at};
  else
    st.pending.reset();
  TW_TRY(save_safety(w, s, st));
  return std::pair{loosened, at};
}

WalletResult<std::pair<bool, std::optional<uint64_t>>> set_price_feed(
    Wallet& w, SafetySession& s, bool on, std::optional<std::string_view> password, uint64_t now) {
  if (!on) TW_TRY(check_password(s, w, password));
  SafetyState st = TW_TRY(load_safety(w, s));
  st.catch_up(now);
  std::pair<bool, std::optional<uint64_t>> out{false, std::nullopt};
  if (on) {
    // On takes effect at once and cancels a waiting switch-off, whereas off waits a day.
    st.usd.feed_off = false;
    st.usd.feed_off_at.reset();
  } else if (!st.usd.feed_off) {
    // Asking again keeps the first time, so repeats don't push it back.
    if (!st.usd.feed_off_at) st.usd.feed_off_at = sat::add(std::max(now, st.chain_time), kDay);
    out = {true, st.usd.feed_off_at};
  }
  TW_TRY(save_safety(w, s, st));
  return out;
}

WalletResult<void> note_usd_paid(Wallet& w, SafetySession& s, uint64_t id) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    auto it = std::find_if(st.usd.spends.begin(), st.usd.spends.end(),
                           [&](const UsdSpend& x) { return x.id == id; });
    if (it != st.usd.spends.end()) {
      // Takes the destination and time from the spend, not the present time. Once a day has gone
      // by, the entry can make a payment count as one to a known address.
      st.usd.paid.push_back({it->to, it->time});
      if (st.usd.paid.size() > kMaxPaid) st.usd.paid.erase(st.usd.paid.begin(), st.usd.paid.end() - kMaxPaid);
    }
    return {};
  });
}

WalletResult<void> mark_piece_given(Wallet& w, SafetySession& s, std::size_t index, bool given) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    if (!st.family || index >= st.family->holders.size())
      return fail(WalletError::with_text(WalletError::Kind::Family, "no such piece"));
    st.family->holders[index].given = given;
    return {};
  });
}

WalletResult<void> set_chat_generation(Wallet& w, SafetySession& s, uint64_t n) {
  return change(w, s, [&](SafetyState& st) -> WalletResult<void> {
    st.chat_generation = n;
    return {};
  });
}

WalletResult<void> raise_swap_next(Wallet& w, SafetySession& s, uint32_t n) {
  // meta swap_next is the first number not yet used: n is used, so it
  // becomes at least n + 1 and never goes down (four bytes little-endian).
  const auto stored = TW_TRY(w.meta_value("swap_next"));
  uint32_t current = 0;
  if (stored && stored->size() == 4)
    for (int i = 0; i < 4; ++i) current |= uint32_t{(*stored)[i]} << (8 * i);
  const uint32_t next = sat::add(n, uint32_t{1});
  if (!stored || stored->size() != 4 || next > current) {
    Bytes le(4);
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(next >> (8 * i));
    // The meta number goes up before the state is loaded and saved, so a failure there still
    // leaves n marked as used.
    TW_TRY(w.put_meta("swap_next", le));
  }
  SafetyState st = TW_TRY(load_safety(w, s));
  // With swap_next at 6, n = 5 is already covered and the state isn't saved; at 5, it becomes 6.
  if (n < st.swap_next) return {};
  st.swap_next = sat::add(n, uint32_t{1});
  return save_safety(w, s, st);
}

}  // namespace tallwick::wallet_core::safety

namespace tallwick::wallet_core::safety {

// ---- through the session the wallet carries ----

WalletError no_safety_file() {
  return safety_error(SafetyError::storage("this wallet was opened without its folder"));
}

WalletResult<SafetyState> load_safety(Wallet& w) {
  if (!w.safety_session()) return fail(no_safety_file());
  return load_safety(w, *w.safety_session());
}

WalletResult<void> save_safety(Wallet& w, SafetyState& state) {
  if (!w.safety_session()) return fail(no_safety_file());
  return save_safety(w, *w.safety_session(), state);
}

// The next load_safety resets a file whose generation is below the number given here, so it must
// not exceed that of the file on disk.
WalletResult<void> store_safety_pin(Wallet& w, uint64_t generation) {
  if (!w.safety_session()) return fail(no_safety_file());
  return w.put_meta("safety_pin", pin_value(w.safety_session()->ctx, generation));
}

// ---- the claims list ----

WalletResult<void> refresh_claims(Wallet& w) {
  const SafetyState st = TW_TRY(load_safety(w));
  std::vector<store::ClaimEntry> out;
  for (const std::string& code : st.claims) {
    // A code that doesn't decode is skipped but stays in the saved state. set_claims then gets the
    // list built from the remaining codes.
    auto claim = store::inheritance::decode_claim_code(code, w.params());
    if (!claim) continue;
    // Such a code can never be spent by this wallet; leaving it out keeps the wallet openable.
    auto lock = store::wallet::claim_lock(w.keys(), *claim);
    if (!lock) continue;
    out.push_back(store::ClaimEntry{*claim, *lock});
  }
  w.set_claims(std::move(out));
  return {};
}

WalletResult<void> remember_claim_code(Wallet& w, const store::Claim& claim) {
  SafetyState st = TW_TRY(load_safety(w));
  st.claims.push_back(TW_TRY(store::inheritance::encode_claim_code(claim, w.params())));
  return save_safety(w, st);
}

// The order counts: the claim is checked before it is saved, the list is rebuilt from the saved
// state, and addresses are repaired once the wallet has the new list. claims_lost goes last, so a
// failure on the way leaves that entry in place.
WalletResult<void> add_claim_code(Wallet& w, std::string_view code) {
  const store::Claim claim = TW_TRY(store::inheritance::decode_claim_code(code, w.params()));
  TW_TRY(store::wallet::claim_lock(w.keys(), claim));  // a claim this wallet can never spend is refused here
  TW_TRY(remember_claim_code(w, claim));
  TW_TRY(refresh_claims(w));
  TW_TRY(store::in_batch(w.db(), store::Batch::Start::Immediate, [&] { return w.repair_addresses(); }));
  return w.delete_meta("claims_lost");
}

// ---- family backups ----

WalletResult<std::vector<std::string>> make_family_pieces(Wallet& w, std::string_view phrase,
                                                          uint8_t threshold, uint8_t count,
                                                          std::span<const std::string> names,
                                                          std::string_view folder) {
  const family::MadePages made =
      TW_TRY(family::make_wallet_pages(w.keys(), phrase, threshold, count, names, folder, unix_now()));
  // The inner function catches what TW_TRY returns, so a failed load or save comes back here and
  // the page files already written are removed. Otherwise pages would exist that no record names.
  auto stored = [&]() -> WalletResult<void> {
    SafetyState st = TW_TRY(load_safety(w));
    FamilyRecord record =
        family::new_record(threshold, count, made.created_at, made.names, st.family, made.paths);
    return save_family_record(w, std::move(record), st);
  }();
  if (!stored) {
    family::remove_files(made.paths);
    return fail(std::move(stored).error());
  }
  return made.paths;
}

WalletResult<void> save_family_record(Wallet& w, FamilyRecord record, SafetyState& state) {
  state.family = std::move(record);
  return save_safety(w, state);
}

WalletResult<std::optional<FamilyRecord>> family_record(Wallet& w) {
  if (!w.safety_session()) return fail(no_safety_file());
  return family_record(w, *w.safety_session());
}

WalletResult<void> mark_piece_given(Wallet& w, std::size_t index, bool given) {
  if (!w.safety_session()) return fail(no_safety_file());
  return mark_piece_given(w, *w.safety_session(), index, given);
}

WalletResult<std::size_t> delete_family_pages(Wallet& w) {
  SafetyState st = TW_TRY(load_safety(w));
  if (!st.family) return std::size_t{0};
  // Works on the record in the loaded copy, and the save follows the deletion: if the save fails,
  // pages may be gone though an error is returned.
  const std::size_t deleted = family::delete_pages(*st.family);
  TW_TRY(save_safety(w, st));
  return deleted;
}

// ---- the rollback record ----

WalletResult<void> mark_history_sealed(Wallet& w, std::string_view password) {
  if (w.history_sealed()) return {};
  // The keystore is upgraded first, and the flag is set just when that works; a failure ends here
  // with nothing marked.
  if (auto r = keystore::upgrade_if_old(w.folder() / "wallet.json", password, w.network()); !r)
    return fail(WalletError::with_text(WalletError::Kind::Keystore, r.error().text()));
  w.set_history_sealed();
  SafetySession* s = w.safety_session();
  if (s && s->rollback && !s->pin_disabled) {
    auto& link = *s->rollback;
    Stored update;
    update.sealed = true;
    update.install = link.ctx.install;
    // A failed pin write is not the caller's failure: the wallet goes on
    // without a pin, and rollback_notices says so.
    if (auto r = rollback_pin::store(link.ctx, update))
      link.record = *r;
    else
      s->pin_disabled = true;
  }
  return {};
}

const std::optional<Stored>& pin_record(const Wallet& w) {
  // Static so that the reference stays valid for wallets without a link. Otherwise it refers into
  // the session, where save and mark_history_sealed replace the content.
  static const std::optional<Stored> none;
  const SafetySession* s = w.safety_session();
  return s && s->rollback ? s->rollback->record : none;
}

bool no_pin_mode(const Wallet& w) { return w.safety_session() && w.safety_session()->pin_disabled; }

RollbackVerdict rollback_verdict(const Wallet& w) {
  return w.safety_session() ? w.safety_session()->verdict : RollbackVerdict::Fine;
}

uint8_t rollback_protection_level(const Wallet& w) {
  const SafetySession* s = w.safety_session();
  if (!s || !s->rollback) return 2;
  return s->rollback->ctx.store->kind();
}

bool restore_confirmed_here(Wallet& w) {
  auto& cached = w.restore_confirmed_cache();
  if (cached) return *cached;
  const SafetySession* s = w.safety_session();
  // This answer isn't cached, so the question is asked again once a link is there. After a real
  // query the answer is cached, and a failed query is cached as no.
  if (!s || !s->rollback || s->pin_disabled) return false;
  auto match = rollback_pin::groups_match(s->rollback->ctx);
  cached = match && *match;
  return *cached;
}

void note_restore_confirmed(Wallet& w) {
  // Set first, so this run counts as confirmed even if the record can't be written; that failure
  // is ignored.
  w.restore_confirmed_cache() = true;
  const SafetySession* s = w.safety_session();
  if (s && s->rollback && !s->pin_disabled) (void)rollback_pin::write_groups(s->rollback->ctx);
}

std::vector<std::string> rollback_notices(const Wallet& w) {
  return w.safety_session() ? rollback_notices(*w.safety_session()) : std::vector<std::string>{};
}

// Raises the marks in the caller's state by the same rule as fold_record, but saves nothing; true
// tells the caller that something rose.
bool rollback_pin_snapshot(const Wallet& w, SafetyMarks& state) {
  if (!pin_record(w)) return false;
  const Stored pin = *pin_record(w);
  bool changed = false;
  if (pin.finality) {
    if (!state.finality_mark) {
      state.finality_mark = pin.finality;
      changed = true;
    } else {
      if (state.finality_mark->target < pin.finality->target) {
        state.finality_mark->target = pin.finality->target;
        changed = true;
      }
      if (state.finality_mark->source < pin.finality->source) {
        state.finality_mark->source = pin.finality->source;
        changed = true;
      }
    }
  }
  if (state.swap_next < pin.swap_next) {
    state.swap_next = pin.swap_next;
    changed = true;
  }
  return changed;
}

}  // namespace tallwick::wallet_core::safety
