// The native question through which the core's approval gate asks the user:
// the shell's side of the prompt (no held-key detection on this desktop, a
// plain sleep, and the OK/Cancel dialog on the window "main").
//
// Thread contract: ask blocks its caller (a command's worker) until the
// dialog is answered; never call it on the event loop's thread.
#pragma once

#include <string>

#include "apps/wallet/app-core/approval.h"
#include "platform/webview/app.h"

namespace tallwick::shell {

inline constexpr char kTooQuickNote[] =
    "That was answered too quickly to have been read. Read it, then answer again: an answer in the next 3 "
    "seconds isn't taken.";

// What the dialog says: the message, with the too-quick note first when it
// is asked again.
std::string approval_text(const app_core::approval::ApprovalRequest& request, bool too_quick);

// Shows the dialog and waits: whether the approving button was pressed and
// how long the answer took from the showing.
app_core::approval::PromptAnswer approval_dialog(platform::webview::App& app,
                                                 const app_core::approval::ApprovalRequest& request,
                                                 bool too_quick);

class DialogUi final : public app_core::approval::ApprovalUi {
 public:
  explicit DialogUi(platform::webview::App& app) : app_(app) {}
  bool key_held() override { return false; }
  void sleep(std::chrono::milliseconds d) override;
  app_core::approval::PromptAnswer ask(const app_core::approval::ApprovalRequest& request,
                                       bool asked_again) override {
    return approval_dialog(app_, request, asked_again);
  }

 private:
  platform::webview::App& app_;
};

}  // namespace tallwick::shell
