// The quit guard in this process under Xvfb, over a real core: with open
// swaps the exit request and the window's close are held back and the native
// question is asked; only "Quit anyway" ends the run, which then closes the
// core and writes "closed".
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/shell/crash_log.h"
#include "apps/wallet/shell/quit.h"
#include "apps/wallet/shell/xdo_testing.h"
#include "web/page.h"

namespace tallwick::shell {
namespace {

namespace wv = platform::webview;

std::optional<SwapHold> two_open(wv::App&) { return SwapHold{2, "until it finishes"}; }

wv::Config config() {
  wv::Config c;
  c.app_id = "org.tallwick.quittest";
  c.product = "Tallwick";
  c.assets = web::assets();
  c.assets_prefix = std::string(web::kAssetsPrefix);
  c.windows.push_back({"main", "Tallwick", std::string(web::kIndex), 640, 560, 640, 560});
  return c;
}

// Presses keys in the shown window whose title holds `title` (bounded).
bool press_in(const std::string& title, const std::string& keys) {
  return testing::press(testing::shown_window(title), keys, 300);
}

bool gone(const std::string& title) { return testing::gone(title); }

std::vector<std::string> crash_texts(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(" 0.2.4 ") + 7));
  return out;
}

TEST(QuitGuard, WithOpenSwapsOnlyQuitAnywayEndsTheRun) {
  app_core::testing::CoreFolder folder("quit-guard");
  crash_log::set_path(folder.root / crash_log::kFile);
  crash_log::mark_start();
  ASSERT_TRUE(folder.core->create_wallet(app_core::testing::kPassword));
  auto app = wv::App::build(config(), {}, [](wv::App& a, const wv::Window& w, wv::CloseRequest& r) {
    on_window_close(a, w, r, two_open);
  });
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->manage(folder.core));
  g_timeout_add_seconds(
      120, +[](gpointer) -> gboolean { std::abort(); }, nullptr);
  std::vector<std::string> events;
  std::atomic<bool> kept{false}, held{false}, pressed{false};
  std::thread user([&] {
    // An exit request asks; "Keep running" (the default button) keeps it all.
    (*app)->exit(5);
    ASSERT_TRUE(press_in("Quit Tallwick", "Return"));
    ASSERT_TRUE(gone("Quit Tallwick"));
    kept = (*app)->window("main").has_value() && !quit_confirmed() && folder.core->logs().has_value();
    // Closing the window asks again, with no tray to keep it in.
    (*app)->window("main")->close();
    ASSERT_TRUE(press_in("Quit Tallwick", "Escape"));
    ASSERT_TRUE(gone("Quit Tallwick"));
    held = (*app)->window("main").has_value() && !quit_confirmed();
    (*app)->window("main")->close();
    pressed = press_in("Quit Tallwick", "Tab Return");
  });
  const int code = (*app)->run([&](wv::App& a, wv::RunEvent& e) {
    events.push_back(e.kind == wv::RunEvent::Kind::Exit ? "exit" : "requested");
    on_run_event(a, e, two_open);
  });
  user.join();
  EXPECT_TRUE(kept);
  EXPECT_TRUE(held);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(quit_confirmed());
  // The held-back request, then the quit's own, let through, and the exit.
  EXPECT_EQ(events, (std::vector<std::string>{"requested", "requested", "exit"}));
  EXPECT_EQ(folder.core->logs().error(), app_core::kLocked);
  EXPECT_EQ(crash_texts(folder.root / crash_log::kFile), (std::vector<std::string>{"started", "closed"}));
}

TEST(QuitGuard, WithoutOpenSwapsTheQuitAsksNothing) {
  app_core::testing::CoreFolder folder("quit-plain");
  crash_log::set_path(folder.root / crash_log::kFile);
  crash_log::mark_start();
  auto app = wv::App::build(config(), {});
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->manage(folder.core));
  g_timeout_add_seconds(
      60, +[](gpointer) -> gboolean { std::abort(); }, nullptr);
  std::thread([&] { request_quit(**app); }).join();
  const int code = (*app)->run([](wv::App& a, wv::RunEvent& e) { on_run_event(a, e); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(quit_confirmed());
  EXPECT_EQ(crash_texts(folder.root / crash_log::kFile), (std::vector<std::string>{"started", "closed"}));
}

}  // namespace
}  // namespace tallwick::shell
