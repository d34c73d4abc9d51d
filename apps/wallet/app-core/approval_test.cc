// The approval prompt and gate: the timing of answers, the pauses after
// declines and the one-at-a-time rule, through a scripted dialog on a fake
// monotonic clock.
#include "apps/wallet/app-core/approval.h"

#include <gtest/gtest.h>

#include <string>

#include "apps/wallet/app-core/approval_testing.h"

namespace tallwick::app_core::approval {
namespace {

using std::chrono::milliseconds;
using testing::FakeMonotonic;
using testing::ScriptedUi;

// Flattens the three outcomes into one string, so a table can expect a refusal sentence in the
// same column as approved or declined.
std::string said(const Verdict& v) {
  if (!v) return v.error();
  return *v ? "approved" : "declined";
}

const ApprovalRequest kRequest{"Approve this payment", "Send 1 TLWK to\nx\n\nPayments can't be undone.",
                               "Send"};

TEST(ApprovalPrompt, AnswersAndShowings) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> answers;  // (approved, milliseconds)
    const char* want;
    std::vector<bool> shown_again;
  };
  // Times are judged in whole seconds: 400 ms counts as 0 and brings the second showing, 2900 ms
  // counts as 2 and misses the 3 needed there.
  const Case cases[] = {
      {"approval after 1.5 s is taken at once", {{true, 1500}}, "approved", {false}},
      {"approval after 0.4 s, again after 3.0 s", {{true, 400}, {true, 3000}}, "approved", {false, true}},
      {"approval after 0.4 s, again after 2.9 s", {{true, 400}, {true, 2900}}, "declined", {false, true}},
      {"a quick decline is a decline, no second showing", {{false, 100}}, "declined", {false}},
      {"a decline at the second showing", {{true, 200}, {false, 5000}}, "declined", {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUi ui;
    for (auto [ok, ms] : c.answers) ui.answer(ok, milliseconds(ms));
    EXPECT_EQ(said(prompt(ui, kRequest)), c.want);
    std::vector<bool> again;
    for (const auto& s : ui.shown()) {
      again.push_back(s.asked_again);
      EXPECT_EQ(s.request, kRequest);
    }
    EXPECT_EQ(again, c.shown_again);
    // With no key held, the wait returns before its first sleep.
    EXPECT_EQ(ui.sleeps(), 0);
  }
}

TEST(ApprovalPrompt, AHeldKeyWaitsThenRefusesAfterTwoSeconds) {
  ScriptedUi brief;
  brief.hold_key_for(50);  // released after about 1 s of polling
  brief.answer(true, milliseconds(1200));
  EXPECT_EQ(said(prompt(brief, kRequest)), "approved");
  // The first 50 checks report a held key and each is followed by one 20 ms sleep; the 51st check
  // finds it released.
  EXPECT_EQ(brief.sleeps(), 50);

  ScriptedUi stuck;
  stuck.hold_key_forever();
  EXPECT_EQ(said(prompt(stuck, kRequest)), kKeyHeld);
  // 100 sleeps of 20 ms reach the 2000 ms limit, and the refusal comes before any showing.
  EXPECT_EQ(stuck.sleeps(), 100);
  EXPECT_TRUE(stuck.shown().empty());
}

// One table through the gate over the prompt, the clock moving only by the
// answers' times and the steps' own waits.
TEST(ApprovalGate, PausesAfterDeclinesAndOneAtATime) {
  // The dialog and the gate share this clock, so the time an answer takes also passes for the
  // gate.
  FakeMonotonic clock;
  ScriptedUi ui(&clock);
  UiPrompter prompter(ui);
  ApprovalGate gate(clock.fn());
  struct Step {
    const char* what;
    int wait_ms;                                // before asking
    std::vector<std::pair<bool, int>> answers;  // the dialog's script
    std::string want;
  };
  // The steps build on each other's gate state, so their order matters. The decline in the second
  // step starts the 5 s pause; waits of 4600 and 400 ms use it up exactly, and a request at the
  // very end of a pause is admitted. The next declines give 10 s and 20 s, until the approval sets
  // the count back to zero.
  const std::vector<Step> steps = {
      {"0.4 s is asked again, 3.2 s at the second showing counts",
       0,
       {{true, 400}, {true, 3200}},
       "approved"},
      {"0.4 s, then 2.9 s at the second showing declines", 0, {{true, 400}, {true, 2900}}, "declined"},
      {"the 5-s pause, at once", 0, {}, "Approval paused for 5 seconds after a cancelled request."},
      {"4.6 s later the pause has 0.4 s left: 1 second",
       4600,
       {},
       "Approval paused for 1 second after a cancelled request."},
      {"after the pause the next decline", 400, {{false, 100}}, "declined"},
      {"the next pause is 10 s", 0, {}, "Approval paused for 10 seconds after a cancelled request."},
      {"a third decline after it", 10'000, {{false, 0}}, "declined"},
      {"5 s into the 20-s pause: 15 s left",
       5000,
       {},
       "Approval paused for 15 seconds after a cancelled request."},
      {"an approval after the pause", 15'000, {{true, 1000}}, "approved"},
      {"and the next decline pauses 5 s again", 0, {{false, 0}}, "declined"},
      {"5 s", 0, {}, "Approval paused for 5 seconds after a cancelled request."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.advance(milliseconds(s.wait_ms));
    // Steps that expect a pause script no answer: the gate refuses before the dialog, so a queued
    // one would be left for a later step.
    for (auto [ok, ms] : s.answers) ui.answer(ok, milliseconds(ms));
    EXPECT_EQ(said(gate.ask(prompter, kRequest)), s.want);
  }

  // A second request while the dialog is open is refused at once, and the
  // first goes on to its answer.
  clock.advance(std::chrono::seconds(10));
  std::string inner;
  ui.answer(true, milliseconds(1500));
  // Approves if it is ever called, so a gate that let the second request in would show up as
  // "approved" in inner.
  struct Inner final : Prompter {
    Verdict prompt(const ApprovalRequest&) override { return true; }
  } never_asked;
  // Runs inside the first ask on the same thread, so it also relies on the gate not holding its
  // lock during the prompt. The nested request uses its own prompter because the scripted dialog's
  // lock is held here.
  ui.on_show([&] { inner = said(gate.ask(never_asked, kRequest)); });
  EXPECT_EQ(said(gate.ask(prompter, kRequest)), "approved");
  EXPECT_EQ(inner, kAnotherOpen);
}

TEST(ApprovalGate, TheLongestPauseAndRefusalsThatAreNoDecline) {
  FakeMonotonic clock;
  // Answers without a dialog and without moving the clock, so only the loop's own steps pass time.
  struct Fixed final : Prompter {
    Verdict next = false;
    Verdict prompt(const ApprovalRequest&) override { return next; }
  } p;
  ApprovalGate gate(clock.fn());
  // The pauses run 5, 10, 20, 40, 80 and 160 s; from the seventh decline, i = 6, doubling would
  // give 320 s and the limit of 300 applies.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(said(gate.ask(p, kRequest)), "declined");
    if (i >= 6) {
      EXPECT_EQ(said(gate.ask(p, kRequest)), "Approval paused for 300 seconds after a cancelled request.");
    }
    // Exactly the longest pause, enough to end any of them before the next round.
    clock.advance(std::chrono::seconds(300));
  }
  // A key held down refuses without counting: the next decline still pauses 300 s.
  p.next = fail(std::string(kKeyHeld));
  EXPECT_EQ(said(gate.ask(p, kRequest)), kKeyHeld);
  // Getting the key refusal again, and not a pause sentence, shows that the first one started no
  // pause.
  EXPECT_EQ(said(gate.ask(p, kRequest)), kKeyHeld);
  p.next = false;
  EXPECT_EQ(said(gate.ask(p, kRequest)), "declined");
  // The count of nine survived both refusals; had either reset it, this would read 5 seconds.
  EXPECT_EQ(said(gate.ask(p, kRequest)), "Approval paused for 300 seconds after a cancelled request.");
}

}  // namespace
}  // namespace tallwick::app_core::approval
