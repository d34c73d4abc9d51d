// The application object in this process, under Xvfb and a private session
// bus: run events and the exit, the main-thread dispatch, managed state,
// window close handling, notifications and the tray check.
#include "platform/webview/app.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include "twtest.h"
}

namespace tallwick::platform::webview {
namespace {

Config test_config() {
  Config c;
  c.app_id = "org.tallwick.webviewtest";
  c.product = "Webview test";
  c.assets = twtest_get_resource();
  c.assets_prefix = "/twtest";
  c.windows.push_back({"main", "Webview test", "index.html", 400, 300, 200, 150});
  return c;
}

std::shared_ptr<App> build(CloseHandler on_close = {}) {
  auto app = App::build(
      test_config(), [](App&, Request&&) { return false; }, std::move(on_close));
  EXPECT_TRUE(app.has_value());
  return app ? *app : nullptr;
}

// Ends a run that a test left hanging, so every test is bounded.
void guard(App& app, int seconds) {
  g_timeout_add_seconds(
      seconds, +[](gpointer) -> gboolean { std::abort(); }, nullptr);
  (void)app;
}

TEST(App, ExitRequestsMayBePreventedAndTheExitCarriesItsCode) {
  auto app = build();
  ASSERT_TRUE(app);
  guard(*app, 30);
  std::vector<std::string> events;
  std::thread worker([&] {
    app->exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app->exit(4);
  });
  int code = app->run([&](App& a, RunEvent& e) {
    EXPECT_TRUE(a.on_main_thread());
    if (e.kind == RunEvent::Kind::ExitRequested) {
      events.push_back("requested " + std::to_string(e.code.value_or(-1)));
      if (e.code == 3) e.prevent_exit();
    } else {
      events.push_back("exit " + std::to_string(e.code.value_or(-1)));
    }
  });
  worker.join();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(events, (std::vector<std::string>{"requested 3", "requested 4", "exit 4"}));
}

TEST(App, WorkHandedOverRunsOnTheMainThreadInOrder) {
  auto app = build();
  ASSERT_TRUE(app);
  guard(*app, 30);
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread worker([&] {
    EXPECT_FALSE(app->on_main_thread());
    for (int i = 0; i < 100; ++i) {
      app->dispatch([&, i] {
        if (!app->on_main_thread()) all_on_main = false;
        order.push_back(i);
      });
    }
    app->dispatch([&] { app->exit(0); });
  });
  EXPECT_EQ(app->run(), 0);
  worker.join();
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

struct Core {
  int n;
};
struct Held {};

TEST(App, ManagedStateHoldsOneObjectPerTypePlacedOnce) {
  auto app = build();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->state<Core>(), nullptr);
  auto core = std::make_shared<Core>(Core{7});
  EXPECT_TRUE(app->manage(core));
  EXPECT_FALSE(app->manage(std::make_shared<Core>(Core{8})));
  EXPECT_EQ(app->state<Core>(), core);
  EXPECT_EQ(app->state<Held>(), nullptr);
  std::shared_ptr<Core> seen;
  std::thread([&] { seen = app->state<Core>(); }).join();
  EXPECT_EQ(seen->n, 7);
}

TEST(App, AClosePreventedHidesTheWindowAndALetClosePassesToTheExit) {
  std::atomic<int> closes{0};
  auto app = build([&](App&, const Window& w, CloseRequest& req) {
    EXPECT_EQ(w.label(), "main");
    if (++closes == 1) {
      req.prevent_close();
      w.hide();
    }
  });
  ASSERT_TRUE(app);
  guard(*app, 30);
  std::vector<std::string> events;
  bool hidden_but_there = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto w = app->window("main");
    ASSERT_TRUE(w);
    w->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app->dispatch([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Webview test") == 0) {
          hidden_but_there = !gtk_widget_get_visible(GTK_WIDGET(l->data));
        }
      }
      g_list_free(tops);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app->window("main").has_value());
    app->window("main")->close();
  });
  int code = app->run([&](App&, RunEvent& e) {
    events.push_back(e.kind == RunEvent::Kind::ExitRequested ? "requested" : "exit");
    EXPECT_FALSE(e.code.has_value());
  });
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(hidden_but_there);
  EXPECT_EQ(events, (std::vector<std::string>{"requested", "exit"}));
  EXPECT_FALSE(app->window("main").has_value());
}

TEST(App, AWindowThatIsNotThereIsNone) {
  auto app = build();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->window("other").has_value());
  EXPECT_FALSE(app->window("Main").has_value());
}

TEST(App, AMissingPageIsRefusedAtBuild) {
  Config c = test_config();
  c.windows[0].page = "missing.html";
  auto app = App::build(std::move(c), {});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().text(), "the page's assets have no missing.html");
}

// A notification server on the private session bus that records what it got.
struct FakeNotifications {
  std::vector<std::string> got;
  guint owner = 0, object = 0;
  GDBusNodeInfo* info = nullptr;

  void start(GDBusConnection* bus) {
    info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
            GDBusMethodInvocation* inv, gpointer self) {
          const char *app, *icon, *title, *body;
          guint32 id;
          g_variant_get(args, "(&su&s&s&sasa{sv}i)", &app, &id, &icon, &title, &body, nullptr, nullptr,
                        nullptr);
          static_cast<FakeNotifications*>(self)->got.push_back(std::string(app) + "|" + title + "|" + body);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
        },
        nullptr,
        nullptr,
        {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  }
};

TEST(App, NotificationsReachTheDesktopsNotificationService) {
  auto app = build();
  ASSERT_TRUE(app);
  guard(*app, 30);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "the test runs on a private session bus";
  FakeNotifications server;
  server.start(bus);
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app->notify("Tallwick is still running", "Quit it from the tray icon.");
  });
  g_timeout_add(
      50,
      +[](gpointer p) -> gboolean {
        auto* a = static_cast<std::pair<App*, FakeNotifications*>*>(p);
        if (a->second->got.empty()) return G_SOURCE_CONTINUE;
        a->first->exit(0);
        return G_SOURCE_REMOVE;
      },
      new std::pair<App*, FakeNotifications*>(app.get(), &server));
  app->run();
  worker.join();
  EXPECT_EQ(server.got,
            (std::vector<std::string>{"Webview test|Tallwick is still running|Quit it from the tray icon."}));
  g_object_unref(bus);
}

TEST(App, TheTrayNeedsAStatusNotifierWatcher) {
  auto app = build();
  ASSERT_TRUE(app);
  auto without = App::tray_check();
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), "this desktop shows no tray icons (no StatusNotifierWatcher)");

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_TRUE(App::tray_check().has_value());

  TrayConfig tc{
      "tallwick", "Tallwick", {{"mining", "Not mining", false}, {"", "", true}, {"quit", "Quit", true}}, {}};
  RgbaImage icon{16, 16, Bytes(16 * 16 * 4, 200)};
  tc.icon = draw_tray_badge(icon);
  auto tray = app->create_tray(tc, [](App&, const std::string&) {});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(app->tray(), *tray);
  (*tray)->set_tooltip("Tallwick: mining is running (CPU)");
  EXPECT_EQ((*tray)->tooltip(), "Tallwick: mining is running (CPU)");
  g_object_unref(bus);
}

}  // namespace
}  // namespace tallwick::platform::webview
