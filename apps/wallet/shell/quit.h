// Quitting while open swaps need the program running: the quit guard asks
// the user first, the exit request and the window's close are held back
// until the quit is confirmed, and the exit leaves the core closed and
// "closed" written.
//
// Thread contract: on_run_event and on_window_close run on the event loop's
// thread and never block; the question is asked on the quit guard's own
// thread. quit_confirmed is read and set from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.h"

namespace tallwick::shell {

// Open swaps that need the program running: how many, and by when the
// soonest must be acted on.
struct SwapHold {
  uint64_t count = 0;
  std::string time_text;
};

inline constexpr char kQuitTitle[] = "Quit Tallwick?";
inline constexpr char kQuitAnyway[] = "Quit anyway";
inline constexpr char kKeepRunning[] = "Keep running";

// The quit guard's question for a hold.
std::string quit_question(const SwapHold& hold);

// The hold of the core in the managed state; none while no engine holds
// swaps (the core has none yet).
std::optional<SwapHold> swap_hold(platform::webview::App& app);
using HoldSource = std::optional<SwapHold> (*)(platform::webview::App&);

// Set once the user has agreed to quit; never cleared.
bool quit_confirmed();

// The guard's work on the calling thread: with a core and a hold it asks,
// and stops on any answer but "Quit anyway"; then it confirms, closes the
// core and asks for the exit with code 0.
void quit_guard(platform::webview::App& app, HoldSource hold = swap_hold);

// Starts the quit guard on a thread of its own; a thread that cannot be
// started is fatal.
void request_quit(platform::webview::App& app, HoldSource hold = swap_hold);

// The run events: an exit request with a hold and no confirmed quit is
// prevented and the guard asks; the exit closes the core and writes
// "closed".
void on_run_event(platform::webview::App& app, platform::webview::RunEvent& event,
                  HoldSource hold = swap_hold);

// A close of the window "main": held back (and the guard asks) while a hold
// stands, no quit is confirmed and there is no tray; with a tray and a hold
// the window hides and one notification tells that the program runs on.
void on_window_close(platform::webview::App& app, const platform::webview::Window& window,
                     platform::webview::CloseRequest& request, HoldSource hold = swap_hold);

}  // namespace tallwick::shell
