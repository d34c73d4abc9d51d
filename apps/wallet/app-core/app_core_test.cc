// The core's life cycle over a real wallet folder and a real regtest node on
// a chain store in a temporary folder: status, create, the backup words and
// quiz, closing, unlocking, restoring, the password change, the check-up
// and the retry of connections.
#include "apps/wallet/app-core/app_core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;

// Folds both layers of the result into one string, so an error shows its own text and cannot pass
// for a plain "false" in a comparison.
std::string answered(const Result<bool, std::string>& r) { return r ? (*r ? "true" : "false") : r.error(); }

// Turns "zoo" into two blanks, "ZOO" and a tab, to show that confirming ignores case and blanks
// around a word. The cast to unsigned char matters because toupper is undefined for negative char
// values.
std::string upper_with_blanks(const std::string& w) {
  std::string out = "  ";
  for (char c : w) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + "\t";
}

// Two results are nested here: the outer one fails when no wallet is open, the inner one when the
// open wallet refuses an address. Each failure becomes a different string, so a step can tell a
// locked core from a backup that is still unconfirmed.
std::string receive_address(AppCore& core) {
  auto a = core.with_wallet([](wallet_core::store::Wallet& w) { return w.receive_address_string(); });
  if (!a) return "locked";
  if (!*a) return "error: " + a->error().text();
  return **a;
}

std::string status_json(AppCore& core) {
  auto s = core.status();
  return s ? records::reply(*s) : "error: " + s.error();
}

// Compared as exact text inside the status reply, so the order and spelling of the fields count as
// much as their values. A new preference or a changed default has to be entered here too.
constexpr char kDefaultPrefs[] =
    "{\"advanced\":false,\"text_size\":\"normal\",\"notify_received\":true,\"notify_rewards\":false,"
    "\"notify_amounts\":false,\"notify_chat\":true,\"high_contrast\":false,\"theme\":\"system\",\"chosen\":"
    "false}";

// Doubled braces are literal ones for fmt. The preferences go in as an argument, so their own
// braces stay single. The three parameters are what the life cycle changes; the other fields stay
// fixed for a regtest core with default settings.
std::string status_text(bool exists, bool unlocked, bool backup) {
  return fmt::format(
      "{{\"network\":\"regtest\",\"wallet_exists\":{},\"unlocked\":{},\"backup_confirmed\":{},"
      "\"preferences\":{},"
      "\"family_available\":true,\"mode\":\"full\",\"swaps_live\":true,\"market_open\":false}}",
      exists, unlocked, backup, kDefaultPrefs);
}

// One core is taken through its whole life, and each step leaves state for the later ones: create
// fills the words, the quiz step fills the positions, and the confirming steps use both. Steps
// therefore cannot be reordered or run alone.
TEST(AppCoreLifeCycle, CreateConfirmCloseUnlockAndRestoreTheSameWords) {
  CoreFolder f("life");
  AppCore& core = *f.core;
  std::vector<std::string> words;
  std::vector<std::size_t> quiz;
  std::string first_address;

  // Each step answers a text that the table names.
  struct Step {
    const char* what;
    std::function<std::string()> run;
    // Worked out while the table is built, before any step has run, so it cannot depend on the
    // created words or the quiz. Steps that need those compare inside run and answer a fixed text
    // such as "same".
    std::string want;
  };
  const auto ok = [](const Result<void, std::string>& r) { return r ? std::string("ok") : r.error(); };
  const auto flag = [](const Result<bool, std::string>& r) {
    return r ? std::string(*r ? "true" : "false") : r.error();
  };
  // Reads the quiz positions when it is called, not when it is defined, so it gives useful answers
  // only after the quiz step. The answers come out in the order of the positions asked.
  const auto answers = [&](std::function<std::string(std::size_t)> pick) {
    std::vector<std::string> a;
    for (std::size_t p : quiz) a.push_back(pick(p));
    return a;
  };
  const std::vector<Step> steps = {
      {"status before any wallet", [&] { return status_json(core); }, status_text(false, false, false)},
      {"logs while locked", [&] { return core.logs() ? "entries" : core.logs().error(); }, kLocked},
      {"create",
       [&] {
         auto r = core.create_wallet(kPassword);
         if (!r) return r.error();
         words = *r;
         return std::to_string(words.size());
       },
       "12"},
      {"status after create", [&] { return status_json(core); }, status_text(true, true, false)},
      {"backup words are the created words",
       [&] {
         auto r = core.backup_words();
         return r ? std::string(*r == words ? "same" : "different") : r.error();
       },
       "same"},
      {"receiving waits for the backup", [&] { return receive_address(core); },
       "error: confirm your recovery phrase before receiving money"},
      {"quiz: three distinct positions, ascending, 1-based",
       [&] {
         auto r = core.backup_quiz();
         if (!r) return r.error();
         quiz = *r;
         const bool sorted = std::is_sorted(quiz.begin(), quiz.end());
         const bool distinct = std::set<std::size_t>(quiz.begin(), quiz.end()).size() == quiz.size();
         // Looking at the two ends is enough for the range only because the same step also demands
         // ascending order.
         const bool in_range = quiz.front() >= 1 && quiz.back() <= words.size();
         return fmt::format("{} {} {} {}", quiz.size(), sorted, distinct, in_range);
       },
       "3 true true true"},
      {"confirm with wrong answers",
       [&] {
         // Positions count from 1, so the right word for p is words[p - 1]; words[p] is its
         // neighbour. The remainder keeps the last position in range: with 12 words, p = 12 gives
         // index 0.
         return flag(core.confirm_backup(answers([&](std::size_t p) { return words[p % words.size()]; })));
       },
       "false"},
      {"confirm with too few answers",
       [&] {
         // The answers that remain are right ones, so the refusal comes from their number alone.
         // The quiz still stands after both failed tries, as the next step confirms against the
         // same positions.
         auto a = answers([&](std::size_t p) { return words[p - 1]; });
         a.pop_back();
         return flag(core.confirm_backup(a));
       },
       "false"},
      {"confirm with the right words in capitals with blanks",
       [&] {
         return flag(
             core.confirm_backup(answers([&](std::size_t p) { return upper_with_blanks(words[p - 1]); })));
       },
       "true"},
      {"backup words once confirmed",
       [&] { return core.backup_words() ? "words" : core.backup_words().error(); }, kAlreadyConfirmed},
      {"confirm again answers true without checking", [&] { return flag(core.confirm_backup({})); }, "true"},
      {"status once confirmed", [&] { return status_json(core); }, status_text(true, true, true)},
      {"first receive address",
       [&] {
         first_address = receive_address(core);
         // On a mismatch the text itself is returned, so the failure message shows the wrong
         // address or the error.
         return first_address.rfind("rtlwk1", 0) == 0 ? "an address" : first_address;
       },
       "an address"},
      {"close",
       [&] {
         core.closed();
         return status_json(core);
       },
       status_text(true, false, false)},
      {"close again changes nothing",
       [&] {
         core.closed();
         return fmt::format("{} {}", core.notices().size(),
                            status_json(core) == status_text(true, false, false));
       },
       "0 true"},
      {"unlock with a wrong password", [&] { return ok(core.unlock("not the password")); },
       "wrong password, or the wallet file is damaged"},
      {"still locked", [&] { return core.backup_words() ? "words" : core.backup_words().error(); }, kLocked},
      {"unlock with the right password", [&] { return ok(core.unlock(kPassword)); }, "ok"},
      {"a confirmed backup keeps no words",
       [&] { return core.backup_words() ? "words" : core.backup_words().error(); }, kAlreadyConfirmed},
      {"the log after the unlock",
       [&] {
         // The exact match also shows that neither the create before the close nor the refused
         // password left a line in this log.
         auto l = core.logs();
         if (!l) return l.error();
         std::string out;
         for (const LogEntry& e : *l) out += e.text + ";";
         return out;
       },
       "Wallet opened;"},
      {"create over the existing wallet", [&] { return core.create_wallet(kPassword).error(); },
       "a wallet already exists here; refusing to overwrite it"},
  };
  // Expectations do not stop the loop, so one broken step can make later ones fail as well; the
  // first failure reported is the one to look at.
  for (const Step& s : steps) EXPECT_EQ(s.run(), s.want) << s.what;

  // The same words restored in a second folder give the same first address.
  CoreFolder g("restore");
  std::string phrase;
  for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;
  // A different password is used on purpose: equal addresses then show that they follow from the
  // words and not from the password.
  ASSERT_TRUE(g.core->restore_wallet(phrase, kOtherPassword));
  // Whoever typed the phrase already has it, so a restored wallet counts as backed up and gives
  // out an address without a quiz.
  EXPECT_EQ(g.core->backup_words().error(), kAlreadyConfirmed);
  EXPECT_EQ(receive_address(*g.core), first_address);
}

// The counterpart of the life cycle test: here the close comes before the confirmation, so the
// words must come back from the wallet folder at the unlock.
TEST(AppCoreLifeCycle, UnlockKeepsTheWordsUntilTheBackupIsConfirmed) {
  CoreFolder f("keep");
  auto words = f.core->create_wallet(kPassword);
  ASSERT_TRUE(words);
  f.core->closed();
  ASSERT_TRUE(f.core->unlock(kPassword));
  ASSERT_TRUE(f.core->backup_words());
  EXPECT_EQ(*f.core->backup_words(), *words);
}

TEST(AppCoreLifeCycle, RestoreRefusesABadPhraseWithItsText) {
  CoreFolder f("badphrase");
  // The refused phrases fail in different ways: too few words, a word outside the list, and twelve
  // listed words with a wrong checksum. Ending in "about" makes the checksum right. The good
  // phrase must stay last, because it creates a wallet in the shared folder and the check for no
  // password file would fail after it.
  const struct {
    std::string phrase;
    bool refused;
  } cases[] = {
      {"abandon abandon abandon", true},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon xyzzy", true},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       true},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       false},
  };
  for (const auto& c : cases) {
    auto checked = f.core->check_recovery_words(c.phrase);
    auto restored = f.core->restore_wallet(c.phrase, kPassword);
    EXPECT_EQ(!restored, c.refused) << c.phrase;
    if (c.refused) {
      ASSERT_FALSE(checked);
      // The check and the restore must refuse with the same text, so a user sees one explanation
      // whichever runs first.
      EXPECT_EQ(restored.error(), checked.error()) << c.phrase;
      EXPECT_FALSE(wallet_core::store::wallet::password_file_exists(f.wallet()));
    } else {
      EXPECT_EQ(*checked, 12u);
    }
  }
}

TEST(AppCoreLifeCycle, ChangeOfPassword) {
  CoreFolder f("password");
  EXPECT_EQ(f.core->change_password(kPassword, kOtherPassword).error(), kLocked);
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  EXPECT_EQ(f.core->change_password("wrong password!", kOtherPassword).error(), kNotRightPassword);
  ASSERT_TRUE(f.core->change_password(kPassword, kOtherPassword));
  const auto notices = f.core->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front().title, "Your password was changed");
  EXPECT_EQ(notices.front().kind, NoticeKind::Security);
  // The wallet stayed open; the new password opens it from now on.
  EXPECT_TRUE(f.core->status()->unlocked);
  f.core->closed();
  EXPECT_EQ(f.core->unlock(kPassword).error(), "wrong password, or the wallet file is damaged");
  EXPECT_TRUE(f.core->unlock(kOtherPassword));
}

TEST(AppCoreRecoveryWords, CheckupAndWordLists) {
  CoreFolder f("checkup");
  EXPECT_EQ(f.core->start_checkup(kPassword).error(), "no wallet exists in this folder yet");
  auto words = f.core->create_wallet(kPassword);
  ASSERT_TRUE(words);
  // With a wallet open but no check-up started there is nothing to compare with, so the answer is
  // an error and not "false".
  EXPECT_EQ(f.core->finish_checkup({"a", "b", "c"}).error(), kStartCheckupAgain);
  EXPECT_EQ(f.core->start_checkup("wrong password!").error(), kNotRightPassword);
  auto positions = f.core->start_checkup(kPassword);
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->size(), 3u);
  std::vector<std::string> right, wrong;
  for (std::size_t p : *positions) right.push_back((*words)[p - 1]);
  wrong = right;
  // Swaps in another word of the list, and "abandon" if the right one is already "zoo", so the
  // answer is sure to differ.
  wrong[1] = wrong[1] == "zoo" ? "abandon" : "zoo";
  EXPECT_EQ(answered(f.core->finish_checkup(wrong)), "false");
  // A failed try does not use up the check-up: after a wrong word and a short answer, the right
  // words still pass against the same positions. Success ends it, so the same words given again
  // need a new start.
  EXPECT_EQ(answered(f.core->finish_checkup({right[0]})), "false");
  EXPECT_EQ(answered(f.core->finish_checkup(right)), "true");
  EXPECT_EQ(f.core->finish_checkup(right).error(), kStartCheckupAgain);
  // The outer result says whether the wallet was open, the inner one whether the record could be
  // read; the optional holds a value once a check-up has passed.
  EXPECT_TRUE(
      *f.core->with_wallet([](wallet_core::store::Wallet& w) { return w.phrase_checked()->has_value(); }));
  // Cancelling while locked changes nothing and never fails.
  f.core->closed();
  f.core->cancel_checkup();
  // The lock is reported ahead of the absent check-up; an open wallet would answer
  // kStartCheckupAgain here.
  EXPECT_EQ(f.core->finish_checkup(right).error(), kLocked);

  const auto list = AppCore::recovery_word_list();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list.front(), "abandon");
  EXPECT_EQ(list.back(), "zoo");
  EXPECT_EQ(AppCore::piece_word_list().size(), 1024u);
}

TEST(AppCoreRecoveryWords, QuizRefusesWhenTheRandomSourceFails) {
  CoreOptions o;
  // Creating the wallet still succeeds with this source failing, so only the quiz is put to the
  // test.
  o.random_byte = []() -> Result<uint8_t, std::string> { return fail(std::string("no randomness here")); };
  CoreFolder f("random", o);
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  EXPECT_EQ(f.core->backup_quiz().error(), "no randomness here");
  // A quiz that could not be drawn must not count as one with no questions, or an empty list of
  // answers would confirm the backup.
  EXPECT_EQ(answered(f.core->confirm_backup({})), "false");
}

TEST(AppCoreNotices, KeptOldestFirstAnsweredNewestFirstAndIdsNeverReused) {
  CoreFolder f("notices");
  AppCore& core = *f.core;
  // Three more than are kept: ids 1 to 3 drop out, leaving 103 at the front down to 4 at the back.
  for (int i = 1; i <= 103; ++i) core.add_notices({{"n" + std::to_string(i), NoticeKind::Received, "body"}});
  auto list = core.notices();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().id, 103u);
  EXPECT_EQ(list.back().id, 4u);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i - 1].id, list[i].id + 1);

  // A batch larger than the list is still stamped and returned in full, but only its newest 100
  // stay. Of 120, indexes 0 to 19 drop out, so the oldest one kept is stamped[20].
  std::vector<NoticeRequest> batch(120, NoticeRequest{"batch", NoticeKind::Chat, "b"});
  const auto stamped = core.add_notices(batch);
  ASSERT_EQ(stamped.size(), 120u);
  EXPECT_TRUE(std::all_of(stamped.begin(), stamped.end(),
                          [&](const Notice& n) { return n.time == stamped[0].time; }));
  list = core.notices();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().id, stamped.back().id);
  EXPECT_EQ(list.back().id, stamped[20].id);

  // Marking touches the notices present at that moment; one added later starts unread.
  core.mark_notices_read();
  core.add_notices({{"after", NoticeKind::Swap, ""}});
  list = core.notices();
  EXPECT_FALSE(list.front().read);
  EXPECT_TRUE(list[1].read);

  const uint64_t last = list.front().id;
  core.closed();
  EXPECT_TRUE(core.notices().empty());
  // Closing empties the list but not the counter, so an id seen before the close cannot come to
  // mean another notice.
  EXPECT_EQ(core.add_notices({{"next", NoticeKind::Update, ""}}).front().id, last + 1);
}

TEST(AppCoreActivityLog, KeepsTheNewest500) {
  LogRing ring;
  for (int i = 0; i < 501; ++i) ring.push("line " + std::to_string(i));
  const auto lines = ring.entries();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().text, "line 1");
  EXPECT_EQ(lines.back().text, "line 500");
  ring.clear();
  EXPECT_TRUE(ring.entries().empty());
}

TEST(AppCoreSettings, PreferencesNeedAWallet) {
  CoreFolder f("prefs");
  Preferences p;
  p.theme = Theme::Dark;
  EXPECT_EQ(f.core->set_preferences(p).error(), "Create or restore a wallet first.");
  // The refusal must come before any write, so that no settings file appears in a folder without a
  // wallet.
  EXPECT_FALSE(stdfs::exists(f.wallet() / kPreferencesFile));
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  ASSERT_TRUE(f.core->set_preferences(p));
  EXPECT_EQ(f.core->status()->preferences, p);
  EXPECT_EQ(f.core->load_preferences(), p);
}

TEST(AppCoreStatus, NetworksAnswerTheirGates) {
  const struct {
    common::Network network;
    const char* name;
    bool test_network;
  } cases[] = {
      {common::Network::Mainnet, "mainnet", false},
      {common::Network::Testnet, "testnet", true},
      {common::Network::Regtest, "regtest", true},
  };
  for (const auto& c : cases) {
    const stdfs::path root = fresh_dir("networks");
    auto core = AppCore::new_full(disk_node(root / "chain", c.network), root / "wallet", kFastKdf,
                                  folder_pins(root / "pins"));
    auto s = core->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->network, c.name);
    EXPECT_EQ(s->family_available, c.test_network) << c.name;
    EXPECT_EQ(s->swaps_live, c.test_network) << c.name;
    EXPECT_FALSE(s->market_open);
    EXPECT_FALSE(s->wallet_exists);
    EXPECT_EQ(core->updates().config().error(), kUpdatesOff) << c.name;
    // The core is let go before its folder is deleted, and the next network then starts from a
    // fresh one.
    core.reset();
    stdfs::remove_all(root);
  }
}

TEST(AppCoreRetry, ThrottledOnTheMonotonicClockAndResolvesTheConfiguredNodes) {
  std::atomic<uint64_t> now{1000};
  CoreOptions o;
  // The test sets this clock by hand, so ten seconds pass without waiting. It is atomic because
  // the core may read it from another thread.
  o.monotonic_seconds = [&] { return now.load(); };
  CoreFolder f("retry", o);
  // The second entry repeats the first with a leading blank. The connector must get two addresses,
  // in the order of the settings: blanks are trimmed and duplicates dropped.
  ASSERT_TRUE(connection::save_settings(
      {Mode::Full, {"127.0.0.1:39333", " 127.0.0.1:39333", "[::1]:4"}, true, false, true}, f.root));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<SocketAddress>> rounds;
  f.core->set_peer_connector([&](const std::vector<SocketAddress>& a) {
    std::lock_guard l(m);
    rounds.push_back(a);
    cv.notify_all();
  });
  const auto wait_rounds = [&](std::size_t n) {
    std::unique_lock l(m);
    // The predicate looks at the count itself, so a round that arrived before the wait began is
    // not missed. The 20 seconds only bound a failing run.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return rounds.size() >= n; });
  };
  const struct {
    uint64_t at;
    bool started;
  } calls[] = {{1000, true}, {1005, false}, {1009, false}, {1010, true}, {1010, false}, {1020, true}};
  // A start is allowed 10 seconds after the last one that ran: 1009 is too early, 1010 is just
  // enough. Refused tries do not push the limit back, or the one at 1009 would block 1010. The
  // second call at 1010 is measured from the first and refused.
  std::size_t started = 0;
  for (const auto& c : calls) {
    now = c.at;
    EXPECT_EQ(f.core->try_again(), c.started) << c.at;
    if (c.started) {
      // Waiting for the connector after each start keeps the recorded rounds in step with the
      // calls.
      ASSERT_TRUE(wait_rounds(++started));
    }
  }
  std::lock_guard l(m);
  ASSERT_EQ(rounds.size(), 3u);
  ASSERT_EQ(rounds[0].size(), 2u);
  EXPECT_EQ(rounds[0][0].text(), "127.0.0.1:39333");
  EXPECT_EQ(rounds[0][1].text(), "[::1]:4");
}

}  // namespace
}  // namespace tallwick::app_core
