// The dispatcher between the page and everything else: the command name is
// looked up in the fixed table (byte for byte, without allocating); the
// in-place commands are answered on the delivering thread, every other
// command runs as a task of its own on the handler pool.
//
// Thread contract: dispatch may be called from any thread (the window layer
// calls it on the main thread); it never waits for a handler and takes no
// lock but the pool's queue lock. Each call is answered exactly once
// through its responder, from whichever thread finished it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/wallet/app-core/approval.h"
#include "apps/wallet/shell/commands.h"
#include "apps/wallet/shell/frame.h"
#include "base/bytes.h"
#include "platform/webview/request.h"

namespace tallwick::shell {

// Success carries the reply's JSON text, failure the error sentence.
struct Answer {
  bool ok;
  std::string body;
};
using Responder = std::move_only_function<void(Answer)>;

// Worker threads for the command tasks. A task that blocks (its work under
// the timed wrapper) says so, and the pool adds a thread while queued tasks
// wait, so one slow command never holds the others back; never more than
// its bound of threads, so a flood of commands waits in the queue instead
// of taking a thread each. Extra threads end when they find the queue
// empty. The wallet-operation lane (unlock, create, restore) runs one task
// at a time, as the core runs one such operation at a time anyway, so that
// its backlog holds no threads; an urgent task (the lock) goes before
// everything queued.
class HandlerPool {
 public:
  enum class Lane : uint8_t { Any, WalletOperation, Urgent };

  // `threads` always running, at most `threads` + kExtraThreads.
  explicit HandlerPool(std::size_t threads);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { stop(std::chrono::seconds(5)); }

  static constexpr std::size_t kExtraThreads = 12;

  void post(std::move_only_function<void()> task, Lane lane = Lane::Any);

  // The exit's step: drops the queued tasks (their answers never reach a
  // page that is going), lets the running ones finish within `wait` and
  // joins every worker that ended; one still held (by a dialog nobody will
  // answer) is left to the process's end. The number left. Any number of
  // times; later posts are dropped.
  std::size_t stop(std::chrono::milliseconds wait);
  // Blocks the calling task until stop (a command that must never answer
  // while the process lives).
  void park_until_stop();

  // The most threads the pool ever had at once.
  std::size_t peak_threads();

  // Marks the calling worker as blocking for its lifetime.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    HandlerPool* pool_;
  };

 private:
  struct Entry {
    std::move_only_function<void()> task;
    uint64_t seq = 0;
    bool wallet_operation = false;
  };
  void spawn(bool extra);
  void run(uint64_t id, bool extra);
  bool spin_for_task(std::unique_lock<std::mutex>& lock);
  void blocking(int delta);
  std::size_t takeable() const;
  std::optional<Entry> take();
  void reap();

  static constexpr std::chrono::microseconds kSpin{50};

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<Entry> tasks_;
  std::deque<Entry> wallet_ops_;
  bool wallet_op_running_ = false;
  uint64_t next_seq_ = 1;
  std::size_t base_;
  std::size_t threads_ = 0;
  std::size_t peak_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t spinning_ = 0;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  // The queue's length, for the spinning workers to read without the lock.
  std::atomic<std::size_t> queued_{0};
};

// What the handlers reach beyond the request.
class Context : public CoreSource {
 public:
  explicit Context(HandlerPool& pool) : pool_(pool) {}
  HandlerPool& pool() { return pool_; }
  // Turns content protection of a window on or off; false when there is no
  // such window.
  virtual bool set_screen_protected(std::string_view window, bool on) = 0;
  // The approval dialog the confirming commands ask through; none where no
  // window can show one.
  virtual app_core::approval::Prompter* prompter() { return nullptr; }
  // Asks for the program's ordinary exit, after which it starts again with
  // the same arguments and environment; returns at once.
  virtual void restart() {}

 private:
  HandlerPool& pool_;
};

struct Command {
  std::string_view name;
  bool in_place;
  Answer (*body)(Context&, Frame&);
  // The arguments its frame may read (commands.h).
  std::span<const Arg> args;
};

// The table entry of a name, or none; never allocates.
const Command* find_command(std::string_view name);

// True when the name is known (the call is then answered through
// `respond`); false for an unknown name, with nothing taken.
bool dispatch(Context& ctx, std::string_view name, platform::webview::PayloadKind kind, Bytes&& payload,
              std::string window, Responder& respond);

}  // namespace tallwick::shell
