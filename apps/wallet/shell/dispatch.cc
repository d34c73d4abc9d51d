/*
 * Finds a page command by name, runs its body and hands the answer to the responder, either on the
 * calling thread or on a pool of worker threads. dispatch looks the name up in a table joined at
 * compile time from kCommands and kBodies; a body reads its arguments from the frame, does its
 * work, mostly through the core, and turns the result into JSON text or an error sentence. The
 * pool keeps two queues under one mutex, general tasks and wallet operations, and adds short-lived
 * threads while its workers sit in blocking work. Once stop has been called, newly posted tasks
 * are dropped.
 */
#include "apps/wallet/shell/dispatch.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/diag.h"
#include "apps/wallet/app-core/records.h"
#include "apps/wallet/app-core/version.h"
#include "apps/wallet/shell/crash_log.h"
#include "apps/wallet/shell/network.h"
#include "base/fatal.h"
#include "components/node/peers/discovery.h"
#include "components/wallet-core/texts/phrase.h"

namespace tallwick::shell {

namespace json = common::json;
using app_core::AppCore;

namespace {

// Set by each worker at the start of its loop; null on other threads, where Blocking and timed
// then leave the pool's counts alone.
thread_local HandlerPool* current_pool = nullptr;

Answer ok(std::string body) { return {true, std::move(body)}; }
Answer err(std::string text) { return {false, std::move(text)}; }
Answer null_reply() { return ok("null"); }

// The reply of command `Name`, of the record type it declares.
template <CommandName Name, class T>
Answer reply(const T& r) {
  static_assert(std::is_same_v<T, ReplyOf<Name>>, "the reply is not of the type the command declares");
  return ok(app_core::records::reply(r));
}
template <CommandName Name, class T>
Answer from(Result<T, std::string>& r) {
  if (!r) return err(std::move(r.error()));
  return reply<Name>(*r);
}

json::Value positions(const std::vector<std::size_t>& list) {
  json::Value a = json::Value::array();
  for (std::size_t p : list) a.push(json::Value::u64(p));
  return a;
}

// The work of a command under the timed wrapper, its worker marked as
// blocking meanwhile.
template <class F>
decltype(auto) timed(Frame& f, F&& work) {
  // The guard lives until the work has returned, so the pool counts this worker as blocked for
  // that whole time and may start another in its place.
  std::optional<HandlerPool::Blocking> blocking;
  if (current_pool) blocking.emplace();
  return app_core::diag::timed(f.name().data(), std::forward<F>(work));
}

// Returns from the enclosing body with the error of the first input that fails, so the order of
// these lines decides which error the page sees. It expands to several statements and cannot stand
// as the body of an unbraced if.
#define TW_INPUT(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return err(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// ---- answered in place ----

Answer app_version(Context&, Frame&) {
  return reply<"app_version">(
      app_core::AppVersion{app_core::kVersion, std::string(common::network::name(network_from_env()))});
}

Answer set_screen_protected(Context& ctx, Frame& f) {
  TW_INPUT(on, f.flag("on"));
  if (!ctx.set_screen_protected(f.window(), on)) return err("window not found");
  return ok("false");
}

Answer seed_nodes(Context&, Frame&) {
  json::Value list = json::Value::array();
  for (std::string& e : node::seed_endpoints(network_from_env()))
    list.push(json::Value::string(std::move(e)));
  return ok(json::dump(list));
}

// Declared in_place, so it runs on the delivering thread and holds up whatever that thread does
// next; the core call has to be quick.
Answer try_again(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  return ok(core->try_again() ? "true" : "false");
}

// ---- tasks ----

Answer restart_app(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  timed(f, [&] {
    core->closed();
    ctx.restart();
    // Never answered: the page's request stays open until the process is
    // gone (the answer given when the pool stops at the exit reaches no
    // page), and the watchdog keeps the command listed until then.
    ctx.pool().park_until_stop();
  });
  return err(kSomethingWrong);
}

Answer status(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->status(); });
  return from<"status">(r);
}

Answer set_utc_offset(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(minutes, f.i32("minutes"));
  timed(f, [&] { core->set_utc_offset(minutes); });
  return null_reply();
}

Answer create_wallet(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(password, f.secret("password"));
  auto r = timed(f, [&] { return core->create_wallet(password.str()); });
  if (!r) return err(std::move(r.error()));
  // The words are not part of this reply, so they are wiped here; backup_words is the command that
  // answers words.
  for (std::string& w : *r) wipe(w);
  return null_reply();
}

Answer recovery_word_list(Context&, Frame& f) {
  auto words = timed(f, [] { return AppCore::recovery_word_list(); });
  json::Value a = json::Value::array();
  for (std::string& w : words) a.push(json::Value::string(std::move(w)));
  return ok(json::dump(a));
}

Answer check_recovery_words(Context&, Frame& f) {
  TW_INPUT(phrase, f.secret("phrase"));
  // A check that needs no wallet: no core is taken.
  auto r = timed(f, [&]() -> Result<std::size_t, std::string> {
    // A phrase that does not parse answers the parser's own sentence. The count is taken from the
    // parsed form, not from the text as it came.
    auto parsed = wallet_core::wallet::phrase_from_words(phrase.str());
    if (!parsed) return fail(parsed.error().text());
    return wallet_core::wallet::phrase_word_count(parsed->str());
  });
  if (!r) return err(std::move(r.error()));
  return ok(std::to_string(*r));
}

Answer restore_wallet(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(phrase, f.secret("phrase"));
  TW_INPUT(password, f.secret("password"));
  auto r = timed(f, [&] { return core->restore_wallet(phrase.str(), password.str()); });
  if (!r) return err(std::move(r.error()));
  return null_reply();
}

Answer backup_words(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->backup_words(); });
  if (!r) return err(std::move(r.error()));
  json::Value a = json::Value::array();
  for (std::string& w : *r) {
    a.push(json::Value::string(w));
    // Each word is wiped once it is in the array, and the array once it is dumped, so neither
    // outlives the making of the reply.
    wipe(w);
  }
  std::string body = json::dump(a);
  wipe(a);
  return ok(std::move(body));
}

Answer backup_quiz(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->backup_quiz(); });
  if (!r) return err(std::move(r.error()));
  return ok(json::dump(positions(*r)));
}

Answer confirm_backup(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(answers, f.secret_list("answers"));
  auto r = timed(f, [&] {
    std::vector<std::string> plain;
    // Without the reserve a growing vector could leave bytes of short answers behind in its old
    // storage, out of reach of the wipe below.
    plain.reserve(answers.size());
    for (const auto& a : answers) plain.push_back(a.str());
    auto out = core->confirm_backup(plain);
    for (std::string& p : plain) wipe(p);
    return out;
  });
  if (!r) return err(std::move(r.error()));
  return ok(*r ? "true" : "false");
}

Answer unlock(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(password, f.secret("password"));
  auto r = timed(f, [&] { return core->unlock(password.str()); });
  if (!r) return err(std::move(r.error()));
  return null_reply();
}

Answer lock_wallet(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  timed(f, [&] { core->closed(); });
  return null_reply();
}

Answer notices(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto list = timed(f, [&] { return core->notices(); });
  return reply<"notices">(list);
}

Answer mark_notices_read(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  timed(f, [&] { core->mark_notices_read(); });
  return null_reply();
}

Answer logs(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->logs(); });
  return from<"logs">(r);
}

// ---- the wallet's TLWK screens ----

Answer overview(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->overview(); });
  return from<"overview">(r);
}

Answer receive(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->receive(); });
  return from<"receive">(r);
}

Answer check_address(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(address, f.text("address"));
  auto r = timed(f, [&] { return core->check_address(address); });
  return reply<"check_address">(r);
}

Answer prepare_send(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(address, f.text("address"));
  TW_INPUT(amount, f.text("amount"));
  TW_INPUT(fee_per_byte, f.opt_u64("feePerByte"));
  TW_INPUT(coins, f.opt_text_list("coins"));
  auto r = timed(f, [&] { return core->prepare_send(address, amount, fee_per_byte, coins); });
  return from<"prepare_send">(r);
}

Answer confirm_send(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  app_core::approval::Prompter* prompter = ctx.prompter();
  // Checked before the timed work, so with no prompter the core is never asked to send.
  if (!prompter) return err(kSomethingWrong);
  auto r = timed(f, [&] { return core->confirm_send(*prompter); });
  if (!r) return err(std::move(r.error()));
  return ok(json::dump(json::Value::string(std::move(*r))));
}

Answer cancel_send(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  timed(f, [&] { core->cancel_send(); });
  return null_reply();
}

Answer history(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(limit, f.u32("limit"));
  auto r = timed(f, [&] { return core->history(limit); });
  return from<"history">(r);
}

Answer transaction_details(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(txid, f.text("txid"));
  auto r = timed(f, [&] { return core->transaction_details(txid); });
  return from<"transaction_details">(r);
}

Answer raw_transaction(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(txid, f.text("txid"));
  auto r = timed(f, [&] { return core->raw_transaction(txid); });
  return from<"raw_transaction">(r);
}

Answer node_info(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  auto r = timed(f, [&] { return core->node_info(); });
  return from<"node_info">(r);
}

Answer dev_mine(Context& ctx, Frame& f) {
  TW_INPUT(core, f.core(ctx));
  TW_INPUT(count, f.u32("count"));
  auto r = timed(f, [&] { return core->dev_mine(count); });
  if (!r) return err(std::move(r.error()));
  return ok(std::to_string(*r));
}

// Each declared command's body.
struct Body {
  std::string_view name;
  Answer (*body)(Context&, Frame&);
};
constexpr Body kBodies[] = {
    {"logs", logs},
    {"status", status},
    {"unlock", unlock},
    {"history", history},
    {"notices", notices},
    {"receive", receive},
    {"dev_mine", dev_mine},
    {"overview", overview},
    {"node_info", node_info},
    {"try_again", try_again},
    {"seed_nodes", seed_nodes},
    {"app_version", app_version},
    {"backup_quiz", backup_quiz},
    {"restart_app", restart_app},
    {"cancel_send", cancel_send},
    {"lock_wallet", lock_wallet},
    {"backup_words", backup_words},
    {"confirm_send", confirm_send},
    {"prepare_send", prepare_send},
    {"check_address", check_address},
    {"create_wallet", create_wallet},
    {"confirm_backup", confirm_backup},
    {"restore_wallet", restore_wallet},
    {"set_utc_offset", set_utc_offset},
    {"raw_transaction", raw_transaction},
    {"mark_notices_read", mark_notices_read},
    {"recovery_word_list", recovery_word_list},
    {"transaction_details", transaction_details},
    {"check_recovery_words", check_recovery_words},
    {"set_screen_protected", set_screen_protected},
};

template <class D>
constexpr Command entry(const D& d) {
  for (const Body& b : kBodies) {
    if (b.name == d.name) return Command{d.name, d.runs == Runs::InPlace, b.body, d.args};
  }
  // Not a constant expression: a declared command without a body fails the build.
  throw "a declared command has no body";
}

// The table: the declared commands in their order, each with its body.
constexpr auto kTable = std::apply([](const auto&... d) { return std::array{entry(d)...}; }, kCommands);
// Each declared name found a body above and names_distinct holds, so equal counts leave no body
// over.
static_assert(std::size(kBodies) == kTable.size(), "a body of no declared command");

// find_command stops at the first longer name, so a table out of order would hide the commands
// behind that name.
constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].name.size() > kTable[i].name.size()) return false;
  }
  return true;
}
static_assert(sorted_by_length());

// find_command answers the first match, so a second command of the same name could never be
// reached.
constexpr bool names_distinct() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    for (std::size_t j = i + 1; j < kTable.size(); ++j) {
      if (kTable[i].name == kTable[j].name) return false;
    }
  }
  return true;
}
static_assert(names_distinct());

// The wallet operations run one at a time in the core; queued in their own
// lane they hold no threads while they wait. The lock never waits behind
// them.
HandlerPool::Lane lane_of(std::string_view name) {
  if (name == "lock_wallet") return HandlerPool::Lane::Urgent;
  if (name == "unlock" || name == "create_wallet" || name == "restore_wallet")
    return HandlerPool::Lane::WalletOperation;
  return HandlerPool::Lane::Any;
}

// Any failure outside the work's own results.
Answer run_guarded(const Command& c, Context& ctx, Frame& f) {
  try {
    return c.body(ctx, f);
  } catch (const Fatal& fatal) {
    // The program goes on; the failure is kept for whoever reads crash.log.
    crash_log::append(crash_log::panic_text(crash_log::current_thread_name(), fatal.place()));
    return err(kSomethingWrong);
  } catch (...) {
    return err(kSomethingWrong);
  }
}

}  // namespace

// A count of 0 becomes 1, since tasks would otherwise have no lasting worker. The workers started
// here wait for the lock until the constructor lets go of it.
HandlerPool::HandlerPool(std::size_t threads) : base_(threads ? threads : 1) {
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < base_; ++i) spawn(false);
}

// Called with m_ held. The new thread has to take the same lock before it can do any work or end,
// so the ++threads_ below comes before its own --threads_.
void HandlerPool::spawn(bool extra) {
  reap();
  const uint64_t id = next_id_++;
  try {
    workers_.emplace(id, std::thread([this, id, extra] { run(id, extra); }));
  } catch (const std::system_error&) {
    // The queue waits for a worker that is there.
    return;
  }
  ++threads_;
  peak_ = std::max(peak_, threads_);
}

// Joins the workers that ended; each has let go of the lock for good.
void HandlerPool::reap() {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();
    workers_.erase(it);
  }
  finished_.clear();
}

// Counts what could start now, not what is queued: with 2 tasks and 3 wallet operations it is 3
// while no operation runs and 2 while one does.
std::size_t HandlerPool::takeable() const {
  return tasks_.size() + (!wallet_op_running_ && !wallet_ops_.empty() ? 1 : 0);
}

// Called with m_ held. The older of the two queue heads goes first: a task numbered 5 waits behind
// an operation numbered 3, unless an operation is running, when that queue is passed over. Marking
// the operation as running under the same lock keeps a second worker from taking another.
std::optional<HandlerPool::Entry> HandlerPool::take() {
  const bool op_ready = !wallet_op_running_ && !wallet_ops_.empty();
  std::deque<Entry>* from = nullptr;
  if (!tasks_.empty() && (!op_ready || tasks_.front().seq < wallet_ops_.front().seq)) {
    from = &tasks_;
  } else if (op_ready) {
    from = &wallet_ops_;
    wallet_op_running_ = true;
  } else {
    return std::nullopt;
  }
  Entry e = std::move(from->front());
  from->pop_front();
  // Relaxed is enough: queued_ is a hint for the spinning workers, which check takeable() under
  // the lock before they act on it.
  queued_.store(takeable(), std::memory_order_relaxed);
  return e;
}

void HandlerPool::run(uint64_t id, bool extra) {
  current_pool = this;
  pthread_setname_np(pthread_self(), "tallwick-cmd");
  std::unique_lock lock(m_);
  while (!stopping_) {
    std::optional<Entry> e = take();
    if (!e) {
      // An extra worker leaves as soon as it finds nothing to take, so the pool shrinks back to
      // its base threads; a base worker spins first and then sleeps.
      if (extra) break;
      if (spin_for_task(lock)) continue;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || takeable() > 0; });
      --idle_;
      continue;
    }
    lock.unlock();
    e->task();
    // Destroys the task and what it captured before the lock is retaken, so no destructor of a
    // finished task runs with m_ held.
    e->task = nullptr;
    lock.lock();
    if (e->wallet_operation) {
      // No wake-up is needed: this worker goes round the loop and looks for the next operation
      // itself.
      wallet_op_running_ = false;
      queued_.store(takeable(), std::memory_order_release);
    }
  }
  --threads_;
  finished_.push_back(id);
  ended_.notify_all();
}

// A command often follows the last one within microseconds (the page awaits
// one reply and sends the next); a worker that looks for a while before it
// sleeps takes it without the wake-up, which costs more than the work.
bool HandlerPool::spin_for_task(std::unique_lock<std::mutex>& lock) {
  // Raised before the lock is let go, so a post that comes in between already counts this worker
  // as looking.
  ++spinning_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  bool seen = false;
  for (int i = 0; !seen; ++i) {
    seen = queued_.load(std::memory_order_acquire) > 0;
    // The clock is read once in 64 rounds, at i = 63, 127 and so on, which keeps the loop cheap.
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    __builtin_ia32_pause();
  }
  lock.lock();
  --spinning_;
  // Seeing a count above 0 is no claim on a task: another worker may have taken it by now, so the
  // answer comes from the queues under the lock. False sends the caller to sleep on cv_.
  return !stopping_ && takeable() > 0;
}

void HandlerPool::post(std::move_only_function<void()> task, Lane lane) {
  std::lock_guard lock(m_);
  // Dropped: its answer would reach no page.
  if (stopping_) return;
  // An urgent task gets number 0 and goes to the front, so take prefers it to a wallet operation
  // with a higher number. Of two urgent tasks still queued, the later one runs first.
  Entry e{std::move(task), lane == Lane::Urgent ? 0 : next_seq_++, lane == Lane::WalletOperation};
  if (lane == Lane::Urgent) {
    tasks_.push_front(std::move(e));
  } else if (lane == Lane::WalletOperation) {
    wallet_ops_.push_back(std::move(e));
  } else {
    tasks_.push_back(std::move(e));
  }
  const std::size_t ready = takeable();
  queued_.store(ready, std::memory_order_release);
  // A wallet operation behind the running one waits without a thread; a
  // spinning worker takes a task itself, rechecking the queue under this
  // lock before it sleeps, so no task is left behind.
  if (ready == 0 || spinning_ >= ready) return;
  // A sleeping worker is woken before a thread is started. With base_ at 4, 4 threads and 1 of
  // them blocked, 3 are left to run tasks, so an extra one is started; with none blocked the task
  // waits for a worker to finish.
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_ - blocked_ < base_ && threads_ < base_ + kExtraThreads) {
    spawn(true);
  }
}

void HandlerPool::blocking(int delta) {
  std::lock_guard lock(m_);
  blocked_ = static_cast<std::size_t>(static_cast<long>(blocked_) + delta);
  // Queued tasks move on to a new thread while this one blocks.
  if (delta > 0 && !stopping_ && takeable() > 0 && idle_ == 0 && threads_ < base_ + kExtraThreads)
    spawn(true);
}

// Running tasks are not interrupted: they get up to `wait` to finish, and the answer is how many
// workers had not ended by then.
std::size_t HandlerPool::stop(std::chrono::milliseconds wait) {
  std::deque<Entry> dropped, dropped_ops;
  std::unique_lock lock(m_);
  stopping_ = true;
  dropped.swap(tasks_);
  dropped_ops.swap(wallet_ops_);
  queued_.store(0, std::memory_order_release);
  cv_.notify_all();
  ended_.notify_all();
  // The dropped answers go without the lock held.
  lock.unlock();
  dropped.clear();
  dropped_ops.clear();
  lock.lock();
  ended_.wait_for(lock, wait, [this] { return threads_ == 0; });
  reap();
  const std::size_t left = threads_;
  // A detached worker takes m_ once more when its task returns, so the pool has to outlive it.
  for (auto& [id, t] : workers_) t.detach();
  workers_.clear();
  return left;
}

void HandlerPool::park_until_stop() {
  std::unique_lock lock(m_);
  // Waits on ended_ and not on cv_, so the notify_one for a new task is not spent on a parked
  // worker.
  ended_.wait(lock, [this] { return stopping_; });
}

std::size_t HandlerPool::peak_threads() {
  std::lock_guard lock(m_);
  return peak_;
}

HandlerPool::Blocking::Blocking() : pool_(current_pool) {
  if (pool_) pool_->blocking(1);
}

HandlerPool::Blocking::~Blocking() {
  if (pool_) pool_->blocking(-1);
}

const Command* find_command(std::string_view name) {
  if (name.size() < 4 || name.size() > 26) return nullptr;
  for (const Command& c : kTable) {
    // For an unknown name of six letters the loop passes "logs", compares "status" and "unlock",
    // and stops at "history".
    if (c.name.size() > name.size()) break;
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// False means an unknown name: respond has not been called and nothing has been moved from. True
// means the command was found, whatever its answer.
bool dispatch(Context& ctx, std::string_view name, platform::webview::PayloadKind kind, Bytes&& payload,
              std::string window, Responder& respond) {
  const Command* c = find_command(name);
  if (!c) return false;
  if (c->in_place) {
    Frame f(c->name, c->args, kind, payload, window);
    respond(run_guarded(*c, ctx, f));
    return true;
  }
  // c points into the static table, but ctx is held by reference and must outlive the queued task.
  // The frame is built inside the task, from the payload and window the task owns.
  ctx.pool().post(
      [c, &ctx, kind, payload = std::move(payload), window = std::move(window),
       respond = std::move(respond)]() mutable {
        Frame f(c->name, c->args, kind, payload, window);
        Answer a = run_guarded(*c, ctx, f);
        respond(std::move(a));
      },
      lane_of(c->name));
  return true;
}

}  // namespace tallwick::shell
