/*
 * Puts an approval request on screen as a native dialog and reports the answer with the time it
 * took, which lets the caller judge whether it came too quickly.
 */
#include "apps/wallet/shell/approval_dialog.h"

#include <chrono>
#include <thread>

namespace tallwick::shell {

namespace approval = app_core::approval;

std::string approval_text(const approval::ApprovalRequest& request, bool too_quick) {
  if (!too_quick) return request.message;
  return std::string(kTooQuickNote) + "\n\n" + request.message;
}

approval::PromptAnswer approval_dialog(platform::webview::App& app, const approval::ApprovalRequest& request,
                                       bool too_quick) {
  const platform::webview::MessageDialog dialog{request.title, approval_text(request, too_quick),
                                                request.ok_label, "Cancel", "main"};
  // The steady clock is unaffected by changes to the system time. It is read before the dialog
  // opens, so the measured time includes the showing itself.
  const auto shown = std::chrono::steady_clock::now();
  const bool approved = app.message_dialog(dialog);
  return {approved,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown)};
}

void DialogUi::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace tallwick::shell
