/*
 * Runs two background loops, each doing a round and then sleeping in pause until two seconds pass
 * or stop sets stopping_ under m_. The sync loop hands the core's notices to the application's
 * notifications. The tray loop asks TrayRefresher::round what has changed, and apply puts the
 * change on the tray with one of the pictures drawn at the start.
 */
#include "apps/wallet/shell/loops.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/diag.h"
#include "apps/wallet/shell/crash_log.h"
#include "base/fatal.h"

namespace tallwick::shell {

namespace wv = platform::webview;

// One line that is not paused makes the whole text "running": "A" running and "B" paused give
// "Mining is running: A · B (paused)".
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
  // No list leaves the remembered state alone, so the next real list is compared with the last one
  // that was handed out.
  if (!lines) return std::nullopt;
  // last_lines_ starts without a value, so the first list gives an update even when it is empty.
  if (last_lines_ && *last_lines_ == *lines && last_helper_ == helper) return std::nullopt;
  // Paused lines count as mining here, so the badge, the title and "stop_mining" stay on while
  // every miner is paused.
  TrayUpdate u{tray_status_text(*lines), !lines->empty()};
  if (helper) {
    u.texts.tooltip += " \u00b7 helper node running: keep the app open to keep voting";
    u.texts.status += " \u00b7 Helper node running";
  }
  last_lines_ = *lines;
  last_helper_ = helper;
  return u;
}

wv::RgbaImage tray_picture() {
  // A disc in the page's deep blue with a light "T", drawn at 64 pixels.
  constexpr uint32_t kSize = 64;
  wv::RgbaImage img{kSize, kSize, Bytes(kSize * kSize * 4, 0)};
  const auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    const std::size_t at = (static_cast<std::size_t>(y) * kSize + x) * 4;
    img.pixels[at] = r;
    img.pixels[at + 1] = g;
    img.pixels[at + 2] = b;
    img.pixels[at + 3] = 255;
  };
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      // Doubled coordinates put the centre between pixels 31 and 32 without fractions. The radius
      // is 31 pixels: column 0 has dx -63, and 63 squared is over 62 squared, so the outermost
      // columns and rows stay transparent.
      const int dx = 2 * static_cast<int>(x) - 63, dy = 2 * static_cast<int>(y) - 63;
      if (dx * dx + dy * dy > 62 * 62) continue;
      const bool bar = y >= 16 && y < 24 && x >= 16 && x < 48;
      const bool stem = y >= 24 && y < 50 && x >= 28 && x < 36;
      if (bar || stem) {
        put(x, y, 240, 244, 248);
      } else {
        put(x, y, 18, 52, 86);
      }
    }
  }
  return img;
}

TrayParts tray_parts() {
  wv::RgbaImage plain = tray_picture();
  // The badge is drawn from plain before the next line moves plain away.
  wv::RgbaImage badged = wv::draw_tray_badge(plain);
  return {std::move(plain), std::move(badged)};
}

const wv::RgbaImage& picture_for(const TrayUpdate& update, const TrayParts& parts) {
  return update.mining ? parts.badged : parts.plain;
}

void apply(const TrayUpdate& update, const TrayParts& parts, wv::Tray& tray) {
  tray.set_tooltip(update.texts.tooltip);
  tray.set_icon(picture_for(update, parts));
  tray.set_title(update.mining ? "Mining" : "");
  tray.set_item_text("mining", update.texts.status);
  tray.set_item_enabled("stop_mining", update.mining);
}

void sync_round(app_core::AppCore& core, app_core::diag::Stage& stage, const Notify& notify) {
  stage.enter("sync");
  (void)core.sync_tick();
  // Reached even when the sync step failed, since its result is dropped.
  stage.enter("check_events");
  if (auto found = core.check_events()) {
    for (const app_core::Notice& n : *found) notify(n.title, n.body);
  }
  stage.leave();
}

void Upkeep::start(std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error&) {
    TW_FATAL("failed to spawn thread");
  }
}

bool Upkeep::pause(std::chrono::seconds pause) {
  std::unique_lock lock(m_);
  // The predicate is tested before the first wait, so a stop set during a round is seen without
  // sleeping, and a spurious wake-up does not cut the pause short.
  return !cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void Upkeep::stop() {
  {
    // Setting the flag under the lock keeps a loop from missing the wake-up between its test and
    // its sleep. The lock is released before the joins because pause needs it.
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Upkeep::start_sync_loop(wv::App& app, std::shared_ptr<app_core::AppCore> core) {
  std::shared_ptr<app_core::diag::Stage> stage = app_core::diag::register_thread("sync loop");
  start([this, &app, core = std::move(core), stage = std::move(stage)] {
    pthread_setname_np(pthread_self(), "tallwick-sync");
    const Notify notify = [&app](const std::string& title, const std::string& body) {
      app.notify(title, body);
    };
    // An exception leaving a thread's function would end the process, so a Fatal from a round is
    // caught here and logged.
    try {
      do {
        sync_round(*core, *stage, notify);
      } while (pause(std::chrono::seconds(2)));
    } catch (const Fatal& f) {
      // The loop ends; the program goes on without it.
      crash_log::append(crash_log::panic_text(crash_log::current_thread_name(), f.place()));
    }
  });
}

void Upkeep::start_tray_refresher(wv::App& app, TrayParts parts) {
  start([this, &app, parts = std::move(parts)] {
    pthread_setname_np(pthread_self(), "tallwick-tray");
    TrayRefresher refresher;
    do {
      // No mining engine or helper node runs in the core yet: no lines.
      const std::optional<std::vector<MiningLine>> lines = std::vector<MiningLine>{};
      // round remembers an update as soon as it returns it, so the tray must exist by the first
      // round: the same lines give no second update.
      if (auto update = refresher.round(lines, false)) {
        if (auto tray = app.tray()) apply(*update, parts, *tray);
      }
    } while (pause(std::chrono::seconds(2)));
  });
}

}  // namespace tallwick::shell
