// The dispatcher and the command frame over a real core on a regtest chain
// store: the table of names, the argument-error texts, the missing state,
// the locked sentence, the happy paths and many calls in flight.
#include "apps/wallet/shell/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apps/wallet/app-core/app_core_testing.h"
#include "base/fatal.h"

namespace tallwick::shell {
namespace {

using nlohmann::json;
using platform::webview::PayloadKind;

// The smallest Context the commands can run against: a core handed in by the test, which may be
// null to play the missing state, and one window called "main". It keeps the base's null prompter
// and its restart that does nothing, so no dialog is shown and nothing starts again.
class TestContext final : public Context {
 public:
  // The base keeps only a reference to the pool, so the pool has to outlive the context; the core
  // is shared and stays alive as long as the context does.
  TestContext(HandlerPool& pool, std::shared_ptr<app_core::AppCore> core)
      : Context(pool), core_(std::move(core)) {}
  std::shared_ptr<app_core::AppCore> core() const override { return core_; }
  // Any window but "main" counts as absent and leaves the flag untouched. The false returned here
  // is what the command turns into its "window not found" failure.
  bool set_screen_protected(std::string_view window, bool on) override {
    if (window != "main") return false;
    protected_ = on;
    return true;
  }
  std::atomic<bool> protected_{false};

 private:
  std::shared_ptr<app_core::AppCore> core_;
};

// One pool of four standing threads shared by the tests that don't bring their own. It is
// allocated once and never deleted, so its destructor, which may wait up to five seconds for
// workers, doesn't run at program exit.
HandlerPool& pool() {
  static HandlerPool* p = new HandlerPool(4);
  return *p;
}

// One call as the page makes it; its answer, waited for up to 60 s.
std::optional<Answer> call(Context& ctx, std::string_view name, std::string_view payload,
                           PayloadKind kind = PayloadKind::Json, std::string window = "main") {
  // The responder shares ownership of the promise, so an answer that arrives after the 60 s wait
  // was given up still finds a live promise. A second answer to the same call would make set_value
  // throw, as a promise takes one value.
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  Responder respond = [done](Answer a) { done->set_value(std::move(a)); };
  Bytes body(payload.begin(), payload.end());
  // An empty optional means only that the name is unknown; a known command that fails still
  // returns an Answer, with ok false. Callers therefore test the optional first and a->ok after
  // it.
  if (!dispatch(ctx, name, kind, std::move(body), std::move(window), respond)) return std::nullopt;
  // A handler that hangs becomes a failed answer with a text of its own, so the comparison in the
  // test reports it instead of the whole run standing still.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return Answer{false, "no answer"};
  return answer.get();
}

class DispatchTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture's members before it calls SetUp, so folder_ and ctx_ exist
  // before the variable is set. Only what a command reads from the environment while it runs can
  // depend on this value.
  void SetUp() override { setenv("TALLWICK_NETWORK", "regtest", 1); }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run later.
  void TearDown() override { unsetenv("TALLWICK_NETWORK"); }
  // Has to stay declared above ctx_: members are initialised in declaration order, and ctx_ copies
  // folder_.core.
  app_core::testing::CoreFolder folder_{"shell-dispatch"};
  TestContext ctx_{pool(), folder_.core};
};

TEST(CommandTable, NamesMatchWholeAndByteForByte) {
  for (std::string_view known :
       {"app_version", "status", "set_screen_protected", "check_recovery_words", "logs"}) {
    ASSERT_NE(find_command(known), nullptr) << known;
    EXPECT_EQ(find_command(known)->name, known);
  }
  // Near misses on both sides of a real name: one letter short, one too many, another case, a
  // space before or after, and a name longer than the real ones here. A lookup by prefix, or one
  // that trims or folds case, would let some of them through.
  for (std::string_view unknown : {"", "log", "Status", "status ", " status", "statu", "statuss", "overviews",
                                   "a_name_that_is_far_too_long_to_be_one"}) {
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  }
  // The explicit length of 7 keeps the zero byte inside the view. A comparison that stopped at the
  // terminator, as C string functions do, would wrongly take this for "status".
  EXPECT_EQ(find_command(std::string_view("status\0", 7)), nullptr);
  // These three are answered on the calling thread before dispatch returns, while "status" below
  // becomes a pool task. Moving a command from one kind to the other changes which thread runs its
  // body.
  EXPECT_TRUE(find_command("app_version")->in_place);
  EXPECT_TRUE(find_command("set_screen_protected")->in_place);
  EXPECT_TRUE(find_command("try_again")->in_place);
  EXPECT_FALSE(find_command("status")->in_place);
}

// Each entry carries the arguments its command declares, and a frame reads
// no other: an argument read under another key or as another kind is a
// fault of the program, never a quiet miss.
TEST(CommandTable, FramesReadOnlyTheDeclaredArguments) {
  const Command* send = find_command("prepare_send");
  ASSERT_NE(send, nullptr);
  ASSERT_EQ(send->args.size(), 4u);
  EXPECT_EQ(send->args[2].key, "feePerByte");
  EXPECT_EQ(send->args[2].kind, ArgKind::OptU64);
  EXPECT_TRUE(find_command("overview")->args.empty());

  // The amount is present but is a string, and "password" is absent altogether. Read through a
  // frame that declared them, both would be ordinary argument errors; here the declaration is
  // checked as well, so the last two reads must throw Fatal rather than return no value.
  const std::string text = R"({"address":"a","amount":"1","feePerByte":2})";
  struct Read {
    const char* what;
    std::function<bool(Frame&)> read;
    bool declared;
  };
  const Read reads[] = {
      {"a declared text", [](Frame& f) { return f.text("address").has_value(); }, true},
      {"a declared optional number", [](Frame& f) { return f.opt_u64("feePerByte").has_value(); }, true},
      {"a key it does not declare", [](Frame& f) { return f.text("password").has_value(); }, false},
      {"a declared key of another kind", [](Frame& f) { return f.u32("amount").has_value(); }, false},
  };
  for (const Read& r : reads) {
    Bytes payload(text.begin(), text.end());
    // Each read gets a new frame and payload, so nothing an earlier read parsed, or a throw left
    // half done, can affect the next one.
    Frame f(send->name, send->args, PayloadKind::Json, payload);
    if (r.declared) {
      EXPECT_TRUE(r.read(f)) << r.what;
    } else {
      EXPECT_THROW(r.read(f), Fatal) << r.what;
    }
  }
}

TEST_F(DispatchTest, TheWalletScreensAnswerThroughTheTable) {
  const std::string locked = "The wallet is locked. Enter your password to open it.";
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    std::string body;
  };
  // No wallet is opened here, so the rows show the order of checks: a missing limit, the amount
  // "lots" or the coin "zz:1" is told before the locked sentence. A null feePerByte or coins
  // passes as not given, but the string "2" is not converted to a number. An address that fails
  // its check is still a successful reply, with valid false inside the JSON.
  const std::vector<Case> cases = {
      {"overview", "{}", false, locked},
      {"receive", "{}", false, locked},
      {"history", R"({"limit":10})", false, locked},
      {"history", "{}", false,
       "invalid args `limit` for command `history`: command history missing required key limit"},
      {"node_info", "{}", false, locked},
      {"dev_mine", R"({"count":1})", false, locked},
      {"prepare_send", R"({"address":"x","amount":"lots"})", false,
       "Enter the amount as a number, for example 1.5"},
      {"prepare_send", R"({"address":"x","amount":"1","feePerByte":null,"coins":null})", false, locked},
      {"prepare_send", R"({"address":"x","amount":"1","feePerByte":"2"})", false,
       "invalid args `feePerByte` for command `prepare_send`: invalid type: string \"2\", expected u64"},
      {"prepare_send", R"({"address":"x","amount":"1","coins":["zz:1"]})", false,
       "One of the chosen coins was not recognised."},
      {"confirm_send", "{}", false, kSomethingWrong},
      {"cancel_send", "{}", true, "null"},
      {"transaction_details", R"({"txid":"abc"})", false, "That is not a transaction ID."},
      {"raw_transaction", R"({"txid":"abc"})", false, "That is not a transaction ID."},
      {"check_address", R"({"address":"rtlwk1"})", true,
       R"j({"valid":false,"problem":"not a valid Tallwick address (bad characters or checksum)"})j"},
  };
  for (const Case& c : cases) {
    auto a = call(ctx_, c.name, c.payload);
    // This tests the optional, that is, whether the name was in the table. The answer's own
    // success is a->ok, compared on the next line.
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(a->body, c.body) << c.name << " " << c.payload;
  }
}

TEST_F(DispatchTest, EachFrameGetsItsReplyOrTheFirstFailingInputsText) {
  struct Case {
    std::string name;
    std::string payload;
    PayloadKind kind;
    bool ok;
    std::string body;
  };
  // One byte over the limit, the smallest size that must be refused.
  const std::string big(kMaxPayload + 1, ' ');
  // The rows share one core and run in order, so they can't be shuffled: try_again expects true
  // and then false for the same call, and the offset of 60 must be set before 100000 is tried.
  // 4294967296 is 2^32 and overflows i32, so it is an invalid value, while 1.5 is an invalid type.
  // The body "not json" does no harm to app_version, which reads no argument.
  const std::vector<Case> cases = {
      {"app_version", "{}", PayloadKind::Json, true, R"({"version":"0.2.4","network":"regtest"})"},
      {"app_version", "not json", PayloadKind::Json, true, R"({"version":"0.2.4","network":"regtest"})"},
      {"set_screen_protected", R"({"on":true})", PayloadKind::Json, true, "false"},
      {"set_screen_protected", R"({"on":false,"extra":1})", PayloadKind::Json, true, "false"},
      {"set_screen_protected", "{}", PayloadKind::Json, false,
       "invalid args `on` for command `set_screen_protected`: command set_screen_protected missing required "
       "key on"},
      {"set_screen_protected", R"({"on":"yes"})", PayloadKind::Json, false,
       "invalid args `on` for command `set_screen_protected`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_screen_protected", R"({"on":null})", PayloadKind::Json, false,
       "invalid args `on` for command `set_screen_protected`: invalid type: null, expected a boolean"},
      {"unlock", "\x01\x02", PayloadKind::Raw, false,
       "invalid args `password` for command `unlock`: command unlock expected a value for key password but "
       "the "
       "IPC call used a bytes payload"},
      {"unlock", R"({"password":5})", PayloadKind::Json, false,
       "invalid args `password` for command `unlock`: invalid type: integer `5`, expected a string"},
      {"set_utc_offset", R"({"minutes":4294967296})", PayloadKind::Json, false,
       "invalid args `minutes` for command `set_utc_offset`: invalid value: integer `4294967296`, expected "
       "i32"},
      {"set_utc_offset", R"({"minutes":1.5})", PayloadKind::Json, false,
       "invalid args `minutes` for command `set_utc_offset`: invalid type: floating point `1.5`, expected "
       "i32"},
      {"set_utc_offset", R"({"minutes":60})", PayloadKind::Json, true, "null"},
      {"set_utc_offset", R"({"minutes":100000})", PayloadKind::Json, true, "null"},
      {"restore_wallet", R"({"password":"x"})", PayloadKind::Json, false,
       "invalid args `phrase` for command `restore_wallet`: command restore_wallet missing required key "
       "phrase"},
      {"confirm_backup", R"({"answers":["a",2]})", PayloadKind::Json, false,
       "invalid args `answers` for command `confirm_backup`: invalid type: integer `2`, expected a string"},
      {"check_recovery_words", R"({"phrase":"abandon abandon"})", PayloadKind::Json, false,
       "a recovery phrase has 12 or 24 words; this one has 2"},
      {"backup_words", "{}", PayloadKind::Json, false,
       "The wallet is locked. Enter your password to open it."},
      {"logs", "{}", PayloadKind::Json, false, "The wallet is locked. Enter your password to open it."},
      {"notices", "{}", PayloadKind::Json, true, "[]"},
      {"lock_wallet", "{}", PayloadKind::Json, true, "null"},
      {"try_again", "{}", PayloadKind::Json, true, "true"},
      {"try_again", "{}", PayloadKind::Json, true, "false"},
  };
  for (const Case& c : cases) {
    auto a = call(ctx_, c.name, c.payload, c.kind);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(a->body, c.body) << c.name << " " << c.payload;
  }
  // A body that is no JSON, or too large, is told for the first key read.
  auto bad = call(ctx_, "unlock", "{\"password\":");
  EXPECT_FALSE(bad->ok);
  // Only the start is compared; what follows the prefix is the detail of the parse failure and is
  // not fixed by this test.
  EXPECT_TRUE(bad->body.starts_with("invalid args `password` for command `unlock`: ")) << bad->body;
  // A repeated key fails the call, even though each value alone would be a valid string; neither
  // the first nor the last one wins.
  auto twice = call(ctx_, "unlock", R"({"password":"a","password":"b"})");
  EXPECT_FALSE(twice->ok);
  EXPECT_TRUE(twice->body.starts_with("invalid args `password` for command `unlock`: ")) << twice->body;
  auto oversized = call(ctx_, "unlock", big);
  EXPECT_EQ(oversized->body, "invalid args `password` for command `unlock`: the payload of " +
                                 std::to_string(big.size()) + " bytes is larger than " +
                                 std::to_string(kMaxPayload) + " bytes");
  EXPECT_EQ(folder_.core->utc_offset(), 60);  // 100000 was ignored
  // The unknown name gives an empty optional, not a failed answer: dispatch returned false and the
  // responder was never called.
  EXPECT_FALSE(call(ctx_, "nosuch", "{}"));
  // The window's name comes from the caller of dispatch and not from the payload, so valid
  // arguments still fail when the window is not one the context has.
  auto other_window = call(ctx_, "set_screen_protected", R"({"on":true})", PayloadKind::Json, "other");
  EXPECT_EQ(other_window->body, "window not found");
}

TEST(DispatchNoCore, TheVersionNamesTheNetworkOfTheEnvironment) {
  TestContext ctx(pool(), nullptr);
  struct Case {
    const char* env;
    const char* network;
  };
  // Only an exact "mainnet" or "regtest" changes the network. Unset, empty, a capital letter or a
  // stray space all fall back to testnet, so a mistyped value can't select mainnet.
  const std::vector<Case> cases = {{nullptr, "testnet"},    {"mainnet", "mainnet"}, {"regtest", "regtest"},
                                   {"testnet", "testnet"},  {"Regtest", "testnet"}, {" regtest", "testnet"},
                                   {"regtest ", "testnet"}, {"", "testnet"}};
  for (const Case& c : cases) {
    if (c.env) {
      setenv("TALLWICK_NETWORK", c.env, 1);
    } else {
      unsetenv("TALLWICK_NETWORK");
    }
    // app_version runs in place, so the variable is read during this call by the thread that has
    // just set it, and each row sees its own value.
    EXPECT_EQ(call(ctx, "app_version", "{}")->body,
              std::string(R"({"version":"0.2.4","network":")") + c.network + "\"}")
        << (c.env ? c.env : "unset");
  }
  // This test has no fixture whose TearDown would clear the variable, so it does so itself.
  unsetenv("TALLWICK_NETWORK");
}

TEST(DispatchNoCore, TheSeedListIsTheNetworksOwnAndNeedsNoCore) {
  TestContext ctx(pool(), nullptr);
  EXPECT_TRUE(find_command("seed_nodes")->in_place);
  struct Case {
    const char* env;
    std::size_t entries;
  };
  for (const Case& c : {Case{nullptr, 4}, Case{"testnet", 4}, Case{"mainnet", 0}, Case{"regtest", 0}}) {
    if (c.env) {
      setenv("TALLWICK_NETWORK", c.env, 1);
    } else {
      unsetenv("TALLWICK_NETWORK");
    }
    auto a = call(ctx, "seed_nodes", "{}");
    // Has to stop the test here: the body of a failure is a plain sentence, and json::parse would
    // throw on it.
    ASSERT_TRUE(a->ok) << a->body;
    const json list = json::parse(a->body);
    ASSERT_TRUE(list.is_array()) << a->body;
    ASSERT_EQ(list.size(), c.entries) << a->body;
    // For the networks with no seeds the list is empty and this loop checks nothing; the size
    // check above is what covers them.
    for (const json& e : list) EXPECT_TRUE(e.get<std::string>().ends_with(":29333")) << a->body;
  }
  unsetenv("TALLWICK_NETWORK");
}

// A null core makes the commands that need one fail with the missing-state sentence instead of
// crashing. The unlock call also lacks its password, so the text it gets shows which of the two
// checks comes first.
TEST(DispatchNoCore, CommandsThatTakeTheCoreTellTheMissingState) {
  TestContext ctx(pool(), nullptr);
  auto a = call(ctx, "status", "{}");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(
      a->body,
      "state not managed for field `core` on command `status`. You must call `.manage()` before using this "
      "command");
  // The core is read before the arguments.
  EXPECT_EQ(
      call(ctx, "unlock", "{}")->body,
      "state not managed for field `core` on command `unlock`. You must call `.manage()` before using this "
      "command");
  // Commands without the core answer as ever.
  EXPECT_TRUE(call(ctx, "recovery_word_list", "{}")->ok);
  EXPECT_TRUE(call(ctx, "app_version", "{}")->ok);
}

// Walks one wallet from creation to locking and opening again. Each step relies on the state the
// one before it left in the core, so the calls can't be reordered.
TEST_F(DispatchTest, CreateWordsQuizAndConfirmThroughTheCommands) {
  auto status = call(ctx_, "status", "{}");
  ASSERT_TRUE(status->ok) << status->body;
  EXPECT_TRUE(json::parse(status->body).is_object());

  auto list = json::parse(call(ctx_, "recovery_word_list", "{}")->body);
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list.front(), "abandon");
  EXPECT_EQ(list.back(), "zoo");

  auto created = call(ctx_, "create_wallet", json({{"password", app_core::testing::kPassword}}).dump());
  ASSERT_TRUE(created->ok) << created->body;
  EXPECT_EQ(created->body, "null");

  auto words = json::parse(call(ctx_, "backup_words", "{}")->body);
  ASSERT_EQ(words.size(), 12u);
  std::string phrase;
  // Joins the words with single spaces and puts none in front of the first, which gives the phrase
  // in the form check_recovery_words takes.
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  EXPECT_EQ(call(ctx_, "check_recovery_words", json({{"phrase", phrase}}).dump())->body, "12");

  auto quiz = json::parse(call(ctx_, "backup_quiz", "{}")->body);
  ASSERT_EQ(quiz.size(), 3u);
  json wrong = json::array({"zoo", "zoo", "zoo"});
  // A wrong quiz answer is a successful reply of false, not an error. It doesn't use up the quiz
  // either: the positions fetched before it are answered correctly below without asking for new
  // ones.
  EXPECT_EQ(call(ctx_, "confirm_backup", json({{"answers", wrong}}).dump())->body, "false");
  json right = json::array();
  // The quiz gives positions counted from 1, while the array counts from 0: position 12 is
  // words[11]. Without the subtraction the answers would be the neighbouring words.
  for (const auto& p : quiz) right.push_back(words[p.get<size_t>() - 1]);
  EXPECT_EQ(call(ctx_, "confirm_backup", json({{"answers", right}}).dump())->body, "true");
  // Confirming the backup closes access to the words for good as far as this command goes, even
  // though the wallet is still open.
  EXPECT_EQ(call(ctx_, "backup_words", "{}")->body, "Your recovery phrase has already been confirmed.");

  auto logs = call(ctx_, "logs", "{}");
  ASSERT_TRUE(logs->ok) << logs->body;
  EXPECT_NE(logs->body.find("New wallet created"), std::string::npos) << logs->body;

  EXPECT_EQ(call(ctx_, "lock_wallet", "{}")->body, "null");
  EXPECT_EQ(call(ctx_, "logs", "{}")->body, "The wallet is locked. Enter your password to open it.");
  auto wrong_pw = call(ctx_, "unlock", R"({"password":"not it at all"})");
  EXPECT_FALSE(wrong_pw->ok);
  EXPECT_EQ(call(ctx_, "unlock", json({{"password", app_core::testing::kPassword}}).dump())->body, "null");
  EXPECT_EQ(call(ctx_, "mark_notices_read", "{}")->body, "null");
}

TEST_F(DispatchTest, AThousandCallsInFlightAreAllAnswered) {
  constexpr int kCalls = 1000;
  struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0, ok = 0;
  };
  auto tally = std::make_shared<Tally>();  // outlives a test that gave up waiting
  for (int i = 0; i < kCalls; ++i) {
    // For app_version this runs on the test's own thread, inside dispatch. The tally's mutex must
    // therefore not be held during the loop, or the responder would lock it a second time on the
    // same thread; the test takes it only once the loop is over.
    Responder respond = [tally](Answer a) {
      std::lock_guard lock(tally->m);
      ++tally->answered;
      tally->ok += a.ok;
      tally->cv.notify_one();
    };
    // Odd calls go through the pool and even ones are answered in place, 500 of each, so both
    // paths are mixed. The responder is made anew for each call because dispatch may take it.
    ASSERT_TRUE(
        dispatch(ctx_, i % 2 ? "status" : "app_version", PayloadKind::Json, Bytes{}, "main", respond));
  }
  std::unique_lock lock(tally->m);
  // The predicate is tested before the first wait, so answers that came in during the loop are
  // counted even though their notifications found nobody waiting.
  EXPECT_TRUE(tally->cv.wait_for(lock, std::chrono::seconds(60), [&] { return tally->answered == kCalls; }))
      << tally->answered;
  EXPECT_EQ(tally->ok, kCalls);
}

// A flood of wrong unlocks waits in its lane instead of taking a thread
// each, and the lock, sent after all of them, does not wait behind them.
TEST_F(DispatchTest, AFloodOfWrongUnlocksHoldsFewThreadsAndTheLockGoesFirst) {
  ASSERT_TRUE(folder_.core->create_wallet(app_core::testing::kPassword));
  // A pool of its own, because peak_threads covers a pool's whole life and the shared one would
  // bring in the peaks of other tests.
  HandlerPool own(4);
  TestContext ctx(own, folder_.core);
  constexpr int kUnlocks = 2000;
  struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int unlocks = 0;
    // Stays empty until the lock is answered, so a lock that never came back can be told from one
    // that was answered before any unlock, which would be 0.
    std::optional<int> lock_after;  // unlock answers before the lock's
  };
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < kUnlocks; ++i) {
    Responder respond = [tally](Answer) {
      std::lock_guard lock(tally->m);
      ++tally->unlocks;
      tally->cv.notify_all();
    };
    const std::string body = R"({"password":"not the password at all"})";
    ASSERT_TRUE(dispatch(ctx, "unlock", PayloadKind::Json, Bytes(body.begin(), body.end()), "main", respond));
  }
  Responder locked = [tally](Answer a) {
    EXPECT_TRUE(a.ok) << a.body;
    std::lock_guard lock(tally->m);
    tally->lock_after = tally->unlocks;
    tally->cv.notify_all();
  };
  ASSERT_TRUE(dispatch(ctx, "lock_wallet", PayloadKind::Json, Bytes{'{', '}'}, "main", locked));
  std::unique_lock lock(tally->m);
  // Waits for the unlocks alone. If the lock's answer is still missing once they are done, the
  // check after this one fails the test.
  ASSERT_TRUE(tally->cv.wait_for(lock, std::chrono::seconds(120), [&] { return tally->unlocks == kUnlocks; }))
      << tally->unlocks;
  ASSERT_TRUE(tally->lock_after);
  // Queued behind them it would come after all 2,000; each wrong unlock
  // takes a fraction of a millisecond here, so a busy machine's wake-up
  // delay alone lets some dozens finish first.
  EXPECT_LT(*tally->lock_after, kUnlocks / 2) << "the lock waited behind the unlocks";
  // At most 4 + 12 = 16 threads for 2,000 queued unlocks.
  EXPECT_LE(own.peak_threads(), 4 + HandlerPool::kExtraThreads);
  lock.unlock();
  EXPECT_EQ(own.stop(std::chrono::seconds(10)), 0u);
}

// The exit's stop: queued tasks are dropped, running ones finish and every
// worker is joined; a parked task wakes; later posts are dropped.
TEST(HandlerPoolStop, QueuedTasksGoRunningOnesEndAndNothingIsLeft) {
  HandlerPool pool(2);
  std::atomic<int> ran{0};
  std::promise<void> woke;
  // The task below keeps its own copy of the shared future, and get_future may be called only once
  // on a promise.
  auto parked_woke = woke.get_future().share();
  // Both workers busy: one parked until the stop, one until the parked one
  // wakes; everything after them waits in the queue.
  std::atomic<int> started{0};
  pool.post([&] {
    ++started;
    pool.park_until_stop();
    woke.set_value();
  });
  // This wait is not wrapped in Blocking, so the pool isn't told of it. If it were, the pool could
  // add a thread for the queued tasks, and some of the 50 would run before the stop.
  pool.post([&, parked_woke] {
    ++started;
    parked_woke.wait();
    ++ran;
  });
  for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Both blockers must be running before the stop. One still in the queue would be dropped with
  // the rest, and the count of 1 below would no longer hold.
  ASSERT_EQ(started.load(), 2);
  // The stop wakes the parked task, which sets the promise; that frees the second task, which adds
  // its one to ran. Both then end within the wait, so no worker is left.
  EXPECT_EQ(pool.stop(std::chrono::seconds(10)), 0u);
  // The single count comes from the second blocker. Had the stop drained the queue instead of
  // dropping it, this would be 51.
  EXPECT_EQ(ran.load(), 1);
  pool.post([&] { ++ran; });
  // Stopping again is allowed and finds no worker left; the pool's destructor will call stop once
  // more at the end of the test.
  EXPECT_EQ(pool.stop(std::chrono::seconds(1)), 0u);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tallwick::shell
