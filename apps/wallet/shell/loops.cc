#include "apps/wallet/shell/loops.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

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
