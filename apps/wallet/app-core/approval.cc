/*
 * Turns an answered dialog into a verdict and limits how soon the next one may be asked. The gate
 * checks its state and marks itself open under the lock, releases the lock while the prompter
 * runs, then takes it again to record the outcome. Approvals clear the pause, declines lengthen
 * it, and refusals pass through without touching it.
 */
#include "apps/wallet/app-core/approval.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tallwick::app_core::approval {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kKeyPoll{20};
constexpr milliseconds kKeyWaitLimit{2000};
constexpr seconds kMaxPause{300};

// Truncates, so 999 ms counts as 0 and 2999 ms as 2.
int64_t whole_seconds(milliseconds d) { return std::chrono::duration_cast<seconds>(d).count(); }

// Waits out a held key for up to 2 s; false when it is still held.
bool key_released(ApprovalUi& ui) {
  if (!ui.key_held()) return true;
  milliseconds waited{0};
  for (;;) {
    ui.sleep(kKeyPoll);
    waited += kKeyPoll;
    if (!ui.key_held()) return true;
    // Tested after the key, so a release seen on the 100th poll still passes.
    if (waited >= kKeyWaitLimit) return false;
  }
}

}  // namespace

Verdict prompt(ApprovalUi& ui, const ApprovalRequest& request) {
  if (!key_released(ui)) return fail(std::string(kKeyHeld));
  const PromptAnswer first = ui.ask(request, false);
  if (!first.approved) return false;
  if (whole_seconds(first.took) >= 1) return true;
  if (!key_released(ui)) return fail(std::string(kKeyHeld));
  const PromptAnswer second = ui.ask(request, true);
  return second.approved && whole_seconds(second.took) >= 3;
}

ApprovalGate::ApprovalGate(MonotonicNow now, std::chrono::steady_clock::duration base_pause)
    : now_(std::move(now)), base_pause_(base_pause) {}

std::chrono::steady_clock::time_point ApprovalGate::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

Verdict ApprovalGate::ask(Prompter& prompter, const ApprovalRequest& request) {
  {
    std::lock_guard lock(m_);
    if (open_) return fail(std::string(kAnotherOpen));
    if (pause_until_) {
      const auto t = now();
      if (*pause_until_ > t) {
        const auto left = *pause_until_ - t;
        auto n = std::chrono::duration_cast<seconds>(left).count();
        // Rounds up, so 0.4 s left reads as 1 second, not 0.
        if (seconds(n) < left) ++n;
        return fail(
            fmt::format("Approval paused for {} second{} after a cancelled request.", n, n == 1 ? "" : "s"));
      }
    }
    open_ = true;
  }
  Verdict v = prompter.prompt(request);
  std::lock_guard lock(m_);
  open_ = false;
  if (!v) return v;
  if (*v) {
    declines_ = 0;
    pause_until_.reset();
  } else {
    if (declines_ < std::numeric_limits<uint32_t>::max()) ++declines_;
    // The bounded shift keeps the product from overflowing with the default base; there the
    // seventh decline gives 5 s * 64 = 320 s, cut to 300.
    const uint32_t k = std::min<uint32_t>(declines_ - 1, 16);
    auto pause = base_pause_ * (int64_t{1} << k);
    if (pause > kMaxPause) pause = kMaxPause;
    // Reads the clock again, so the pause runs from the answer, not from the showing.
    pause_until_ = now() + pause;
  }
  return v;
}

}  // namespace tallwick::app_core::approval
