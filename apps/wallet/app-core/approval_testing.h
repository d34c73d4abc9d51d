// A scripted approval dialog: each showing takes the next answer of the
// script and moves a fake monotonic clock on by the time the answer took,
// so the gate's pauses are seen without waiting.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "apps/wallet/app-core/approval.h"

namespace tallwick::app_core::approval::testing {

class FakeMonotonic {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(m_);
    return t_;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(m_);
    t_ += d;
  }
  MonotonicNow fn() {
    return [this] { return now(); };
  }

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point t_{std::chrono::hours(1000)};
};

class ScriptedUi final : public ApprovalUi {
 public:
  explicit ScriptedUi(FakeMonotonic* clock = nullptr) : clock_(clock) {}

  // An answer for the next showing; an empty script declines at once.
  void answer(bool approved, std::chrono::milliseconds took) {
    std::lock_guard lock(m_);
    script_.push_back({approved, took});
  }
  void hold_key_for(int polls) {
    std::lock_guard lock(m_);
    held_polls_ = polls;
  }

  bool key_held() override {
    std::lock_guard lock(m_);
    if (held_polls_ < 0) return true;
    if (held_polls_ == 0) return false;
    --held_polls_;
    return true;
  }
  void hold_key_forever() {
    std::lock_guard lock(m_);
    held_polls_ = -1;
  }
  void sleep(std::chrono::milliseconds d) override {
    std::lock_guard lock(m_);
    ++sleeps_;
    if (clock_) clock_->advance(d);
  }
  PromptAnswer ask(const ApprovalRequest& request, bool asked_again) override {
    PromptAnswer a;
    {
      std::lock_guard lock(m_);
      shown_.push_back({request, asked_again});
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
      if (on_show_) on_show_();
    }
    if (clock_) clock_->advance(a.took);
    return a;
  }
  // Run while the question is on screen (under the script's lock: it must
  // not call back into this object).
  void on_show(std::function<void()> f) {
    std::lock_guard lock(m_);
    on_show_ = std::move(f);
  }

  struct Shown {
    ApprovalRequest request;
    bool asked_again = false;
  };
  std::vector<Shown> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }
  int sleeps() {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  FakeMonotonic* clock_;
  std::mutex m_;
  std::deque<PromptAnswer> script_;
  std::vector<Shown> shown_;
  std::function<void()> on_show_;
  int held_polls_ = 0;
  int sleeps_ = 0;
};

}  // namespace tallwick::app_core::approval::testing
