// The program's own upkeep on long-lived threads: the sync loop drives the
// core's sync round and shows the events it finds as desktop notifications;
// the tray refresher keeps the tray's texts in step with mining and the
// helper node.
//
// Thread contract: each loop is a thread of its own, started by Upkeep and
// joined by its stop at the exit, before the window and the core go; the
// loops share only the core (which takes its own locks) and the application
// handle. TrayRefresher belongs to its one thread. Upkeep's start and stop
// run on the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.h"

namespace tallwick::app_core {
class AppCore;
namespace diag {
class Stage;
}
}  // namespace tallwick::app_core

namespace tallwick::shell {

// One mining engine's line as the tray shows it.
struct MiningLine {
  std::string label;
  bool paused = false;
  bool operator==(const MiningLine&) const = default;
};

struct TrayTexts {
  std::string tooltip;
  std::string status;
  bool operator==(const TrayTexts&) const = default;
};

TrayTexts tray_status_text(const std::vector<MiningLine>& lines);

// What one round changes on the tray.
struct TrayUpdate {
  TrayTexts texts;
  bool mining = false;  // the title "Mining" and "Stop mining" enabled
};

class TrayRefresher {
 public:
  // The change to make for these lines (none when a miner was busy and gave
  // no list) and the helper flag; none when both equal the last round's.
  std::optional<TrayUpdate> round(const std::optional<std::vector<MiningLine>>& lines, bool helper);

 private:
  std::optional<std::vector<MiningLine>> last_lines_;
  bool last_helper_ = false;
};

// The tray's two pictures: the plain one, and the same with the status
// badge that it shows while mining.
struct TrayParts {
  platform::webview::RgbaImage plain;
  platform::webview::RgbaImage badged;
};
// The program's own tray picture (it has no window icon to start from).
platform::webview::RgbaImage tray_picture();
TrayParts tray_parts();
// The picture for an update: badged while mining, plain otherwise.
const platform::webview::RgbaImage& picture_for(const TrayUpdate& update, const TrayParts& parts);

// Puts an update on the tray, its picture and its two items; failures are
// the tray's.
void apply(const TrayUpdate& update, const TrayParts& parts, platform::webview::Tray& tray);

using Notify = std::function<void(const std::string& title, const std::string& body)>;

// One round of the sync loop: the core's sync step (its error is the
// core's to keep and show), then the event check, each notice it found
// shown in order; each step entered on the stage first, the stage left at
// the end.
void sync_round(app_core::AppCore& core, app_core::diag::Stage& stage, const Notify& notify);

// The program's upkeep threads: each waits out its pause on a condition
// variable, so that the stop at the exit ends it at once.
class Upkeep {
 public:
  Upkeep() = default;
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;
  ~Upkeep() { stop(); }

  // The sync loop, registered with the watchdog as "sync loop", with 2 s
  // after each round.
  void start_sync_loop(platform::webview::App& app, std::shared_ptr<app_core::AppCore> core);
  // The tray refresher (2 s between rounds), once the tray exists.
  void start_tray_refresher(platform::webview::App& app, TrayParts parts);
  // Sets the stop flag, wakes the loops and joins them; a round under way
  // ends first. Any number of times.
  void stop();

 private:
  // False once stopped; otherwise after `pause`.
  bool pause(std::chrono::seconds pause);
  void start(std::function<void()> body);

  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tallwick::shell
