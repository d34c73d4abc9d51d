/*
 * Turns an exit request or a window close into a question when swaps are open. The event handlers
 * only hold the event back and start quit_guard on another thread. Once the user agrees, the guard
 * sets confirmed, closes the core and calls exit, whose own exit request on_run_event then lets
 * through.
 */
#include "apps/wallet/shell/quit.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/shell/shell.h"
#include "base/fatal.h"

namespace tallwick::shell {

namespace wv = platform::webview;
using app_core::AppCore;

namespace {

// Atomic because the guard's thread sets it while the event loop reads it.
std::atomic<bool> confirmed{false};
std::atomic<bool> still_running_noted{false};

}  // namespace

std::string quit_question(const SwapHold& hold) {
  std::string count = hold.count == 1 ? "A swap is open" : std::to_string(hold.count) + " swaps are open";
  std::string when = hold.time_text;
  // "about noon" becomes "until about noon", while "until it finishes" is kept as it is.
  if (when.starts_with("about") || when.starts_with("in")) when = "until " + when;
  return count + ". Tallwick must be running to finish it, " + when +
         ". If it isn't running then, you can lose the coins you locked.\n\nQuit anyway?";
}

std::optional<SwapHold> swap_hold(wv::App&) { return std::nullopt; }

bool quit_confirmed() { return confirmed.load(); }

void quit_guard(wv::App& app, HoldSource hold) {
  // Without a core there is nothing to ask about or close, and the exit goes straight on.
  if (app.state<AppCore>()) {
    if (auto h = hold(app)) {
      const bool quit =
          app.message_dialog({kQuitTitle, quit_question(*h), kQuitAnyway, kKeepRunning, "main"});
      if (!quit) return;
    }
  }
  // Must come before exit: with a hold still standing, on_run_event would otherwise prevent that
  // request and ask again.
  confirmed.exchange(true);
  if (auto core = app.state<AppCore>()) core->closed();
  app.exit(0);
}

void request_quit(wv::App& app, HoldSource hold) {
  try {
    std::thread([&app, hold] { quit_guard(app, hold); }).detach();
  } catch (const std::system_error&) {
    TW_FATAL("failed to spawn thread");
  }
}

void on_run_event(wv::App& app, wv::RunEvent& event, HoldSource hold) {
  if (event.kind == wv::RunEvent::Kind::ExitRequested) {
    if (app.state<AppCore>() && !quit_confirmed() && hold(app)) {
      event.prevent_exit();
      request_quit(app, hold);
    }
  } else if (event.kind == wv::RunEvent::Kind::Exit) {
    on_exit(app.state<AppCore>());
  }
}

void on_window_close(wv::App& app, const wv::Window& window, wv::CloseRequest& request, HoldSource hold) {
  if (window.label() != "main" || !app.state<AppCore>()) return;
  const auto h = hold(app);
  // Without a hold the window closes and the exit begins (keeping the
  // program in the tray is a setting of the Bitcoin side, off without it).
  if (!h) return;
  if (!app.tray()) {
    if (!quit_confirmed()) {
      request.prevent_close();
      request_quit(app, hold);
    }
    return;
  }
  request.prevent_close();
  // Hiding happens at each such close, but exchange lets only the first one in the process show
  // the notification.
  window.hide();
  // No mining engine runs yet, so the note is the one about the swap.
  if (still_running_noted.exchange(true)) return;
  app.notify("Tallwick is still running", "Tallwick keeps running in the tray to finish your swap (" +
                                              h->time_text + "). Quit it from the tray icon.");
}

}  // namespace tallwick::shell
