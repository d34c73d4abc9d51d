// The approval gate: every confirm that moves money or changes trust asks
// here. One approval is open at a time in the whole process; after a decline
// the gate refuses for a while (5 s, doubled per further decline up to
// 300 s) and only an approval resets it.
//
// Thread contract: ask may be called from any thread; it blocks its caller
// while the question is on screen and never holds the gate's lock then.
// prompt keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace tallwick::app_core::approval {

inline constexpr char kAnotherOpen[] =
    "Another approval is already open. Answer that one first, then try again.";
inline constexpr char kKeyHeld[] =
    "This was refused because a key was held down when it would have asked you. Take your hands off the "
    "keyboard and try again.";

// What one approval shows.
struct ApprovalRequest {
  std::string title;
  // Lines separated by a blank line.
  std::string message;
  // The approving button; the other reads "Cancel".
  std::string ok_label;
  bool operator==(const ApprovalRequest&) const = default;
};

// true approved, false declined, or a refusal sentence (not a decline).
using Verdict = Result<bool, std::string>;

// How the gate asks: the shell passes its own with each confirming command.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual Verdict prompt(const ApprovalRequest& request) = 0;
};

struct PromptAnswer {
  bool approved = false;
  // From the showing to the answer; only whole seconds count.
  std::chrono::milliseconds took{0};
};

// The three operations behind the shell's prompter (its native dialog).
class ApprovalUi {
 public:
  virtual ~ApprovalUi() = default;
  virtual bool key_held() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // asked_again: the second showing, which puts the too-quick note first.
  virtual PromptAnswer ask(const ApprovalRequest& request, bool asked_again) = 0;
};

// Guards against a held key and an answer too quick to have been read: an
// approval under 1 s is asked again, and then only one after 3 s or more
// counts.
Verdict prompt(ApprovalUi& ui, const ApprovalRequest& request);

// A Prompter over an ApprovalUi, through prompt.
class UiPrompter final : public Prompter {
 public:
  explicit UiPrompter(ApprovalUi& ui) : ui_(ui) {}
  Verdict prompt(const ApprovalRequest& request) override { return approval::prompt(ui_, request); }

 private:
  ApprovalUi& ui_;
};

// The monotonic clock of the gate's pauses; replaceable for tests.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

class ApprovalGate {
 public:
  explicit ApprovalGate(MonotonicNow now = {},
                        std::chrono::steady_clock::duration base_pause = std::chrono::seconds(5));

  // Calls the prompter exactly once for an admitted request.
  Verdict ask(Prompter& prompter, const ApprovalRequest& request);

 private:
  std::chrono::steady_clock::time_point now() const;

  MonotonicNow now_;
  const std::chrono::steady_clock::duration base_pause_;
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> pause_until_;
  uint32_t declines_ = 0;
  bool open_ = false;
};

}  // namespace tallwick::app_core::approval
