#include "apps/wallet/shell/loops.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/diag.h"
#include "apps/wallet/shell/crash_log.h"
#include "base/fatal.h"

namespace tallwick::shell {

namespace wv = platform::webview;

TrayTexts tray_status_text(const std::vector<MiningLine>& lines) {
  if (lines.empty()) return {"Tallwick", "Not mining"};
  std::string joined;
  bool running = false;
  for (const MiningLine& l : lines) {
    if (!joined.empty()) joined += " \u00b7 ";
    joined += l.paused ? l.label + " (paused)" : l.label;
    running = running || !l.paused;
  }
  if (running) return {"Tallwick: mining is running (" + joined + ")", "Mining is running: " + joined};
  return {"Tallwick: mining is on, paused (" + joined + ")", "Mining is on, paused: " + joined};
}

std::optional<TrayUpdate> TrayRefresher::round(const std::optional<std::vector<MiningLine>>& lines,
                                               bool helper) {
  if (!lines) return std::nullopt;
  if (last_lines_ && *last_lines_ == *lines && last_helper_ == helper) return std::nullopt;
  TrayUpdate u{tray_status_text(*lines), !lines->empty()};
  if (helper) {
    u.texts.tooltip += " \u00b7 helper node running: keep the app open to keep voting";
    u.texts.status += " \u00b7 Helper node running";
  }
  last_lines_ = *lines;
  last_helper_ = helper;
  return u;
}

void apply(const TrayUpdate& update, wv::Tray& tray) {
  tray.set_tooltip(update.texts.tooltip);
  tray.set_title(update.mining ? "Mining" : "");
  tray.set_item_text("mining", update.texts.status);
  tray.set_item_enabled("stop_mining", update.mining);
}

void sync_round(app_core::AppCore& core, app_core::diag::Stage& stage, const Notify& notify) {
  stage.enter("sync");
  (void)core.sync_tick();
  stage.enter("check_events");
  if (auto found = core.check_events()) {
    for (const app_core::Notice& n : *found) notify(n.title, n.body);
  }
  stage.leave();
}

void start_sync_loop(wv::App& app, std::shared_ptr<app_core::AppCore> core) {
  std::shared_ptr<app_core::diag::Stage> stage = app_core::diag::register_thread("sync loop");
  try {
    std::thread([&app, core = std::move(core), stage = std::move(stage)] {
      pthread_setname_np(pthread_self(), "tallwick-sync");
      const Notify notify = [&app](const std::string& title, const std::string& body) {
        app.notify(title, body);
      };
      try {
        for (;;) {
          sync_round(*core, *stage, notify);
          std::this_thread::sleep_for(std::chrono::seconds(2));
        }
      } catch (const Fatal& f) {
        // The loop ends; the program goes on without it.
        crash_log::append(crash_log::panic_text(crash_log::current_thread_name(), f.place()));
      }
    }).detach();
  } catch (const std::system_error&) {
    TW_FATAL("failed to spawn thread");
  }
}

void start_tray_refresher(wv::App& app) {
  try {
    std::thread([&app] {
      pthread_setname_np(pthread_self(), "tallwick-tray");
      TrayRefresher refresher;
      for (;;) {
        // No mining engine or helper node runs in the core yet: no lines.
        const std::optional<std::vector<MiningLine>> lines = std::vector<MiningLine>{};
        if (auto update = refresher.round(lines, false)) {
          if (auto tray = app.tray()) apply(*update, *tray);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
    }).detach();
  } catch (const std::system_error&) {
    TW_FATAL("failed to spawn thread");
  }
}

}  // namespace tallwick::shell
