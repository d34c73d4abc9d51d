// The desktop application shell over GTK 3 and WebKitGTK: windows showing the
// embedded page, the command channel from the page, managed state, run
// events, a main-thread dispatch, native dialogs, notifications and the tray.
//
// The page is served from the scheme "app" ("app://localhost/<path>") out of
// the embedded GResource, every response carrying the content security
// policy. Commands travel as one POST each to "ipc://localhost/<name>"; the
// body is the JSON argument object ("Content-Type: application/json") or raw
// bytes (anything else). A success answers 200 with the reply's JSON text, a
// failure 400 with the error as one JSON string. The page script gets
// `window.__tw_invoke(name, args, headers)`, a promise of the parsed reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/webview/badge.h"
#include "platform/webview/request.h"

struct _GResource;

namespace tallwick::platform::webview {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kPageOrigin = "app://localhost";
// Everything from the page's own origin, inline styles and data pictures
// besides, and no connection but the command channel.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page = "index.html";  // path inside the assets
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct Config {
  std::string app_id;
  std::string product;
  _GResource* assets = nullptr;  // from tw_webview_assets
  std::string assets_prefix;     // "/<c-name>"
  std::vector<WindowConfig> windows;
  // Lets WebKitWebDriver attach; only the test programs set it.
  bool automation = false;
  // Where the web view keeps its own storage; empty for none kept on disk.
  std::string data_dir;
  // The largest command body taken; a larger one is refused before it is
  // read.
  std::size_t max_body = 64u << 20;
};

// The text of the refusal of a body over the limit.
std::string body_too_large_text(std::size_t max_body);

class App;

// A window by its label; every operation may be called from any thread and
// runs on the main thread. Operations on a window that is gone do nothing.
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  // X11 and Wayland offer no exclusion from screen capture; the wish is kept
  // so a platform that has it can apply it.
  void set_content_protected(bool on) const;
  void close() const;

 private:
  App* app_;
  std::string label_;
};

class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind : uint8_t { ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;  // ExitRequested from App::exit carries its code
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

struct MessageDialog {
  std::string title;
  std::string text;
  std::string ok_label;
  std::string cancel_label;  // empty: the dialog has the one button
  std::string parent;        // window label; none when no such window
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> menu;
  std::optional<RgbaImage> icon;
};

class Tray;

// Answers the command named in the request: true when the name is known (the
// request then belongs to the handler), false for an unknown name, which the
// shell answers "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Request&&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using CloseHandler = std::function<void(App&, const Window&, CloseRequest&)>;
using TrayMenuHandler = std::function<void(App&, const std::string& id)>;

struct AppError {
  enum class Kind : uint8_t { NoDisplay, Assets, NoNetworkGuard };
  Kind kind;
  std::string detail;
  std::string text() const;
};

struct TrayError {
  enum class Kind : uint8_t { NoLibrary, NoWatcher, NotBuilt };
  Kind kind;
  std::string detail;  // what failed, for NotBuilt
  std::string text() const;
};

class App {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  static Result<std::shared_ptr<App>, AppError> build(Config config, InvokeHandler invoke,
                                                      CloseHandler on_close = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows the windows and runs the event loop until the exit; returns the
  // exit code. Main thread only.
  int run(RunEventHandler on_event = {});
  // Asks for the exit (an exit request that the run-event handler may
  // prevent). Any thread.
  void exit(int code);
  // Turns each of these signals into an ordinary exit request with code 0
  // on the main loop, so that the run-event handler and its rules see a
  // logout, a shutdown or a closed terminal like any other exit. Main
  // thread, before run.
  void exit_on_signals(std::initializer_list<int> signals);
  // Runs `fn` on the main thread, later; any thread.
  void dispatch(std::function<void()> fn);
  bool on_main_thread() const;

  std::optional<Window> window(std::string_view label);

  // Managed state: one shared object per type, placed once.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The native OK/Cancel dialog of the warning kind; blocks the calling
  // thread until answered and says whether OK was pressed.
  bool message_dialog(const MessageDialog& dialog);
  // A desktop notification; failures are ignored.
  void notify(const std::string& title, const std::string& body);

  // Whether the desktop can show a tray icon: the indicator library loads and
  // a status-notifier watcher is on the session bus.
  static Result<void, TrayError> tray_check();
  Result<std::shared_ptr<Tray>, TrayError> create_tray(TrayConfig config, TrayMenuHandler handler);
  std::shared_ptr<Tray> tray() const;

  const Config& config() const { return config_; }

  struct Impl;

 private:
  App(Config config, InvokeHandler invoke, CloseHandler on_close);
  friend class Window;
  friend class Tray;
  Config config_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  mutable std::mutex tray_mutex_;
  std::shared_ptr<Tray> tray_;
};

// The tray icon and its menu; every operation may be called from any thread.
class Tray {
 public:
  void set_tooltip(std::string text);
  void set_title(std::string text);
  void set_icon(const RgbaImage& icon);
  void set_item_text(const std::string& id, std::string text);
  void set_item_enabled(const std::string& id, bool enabled);
  std::string tooltip() const;

  struct Impl;
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::webview
