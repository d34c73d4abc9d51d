// The application object in this process, under Xvfb and a private session
// bus: run events and the exit, the main-thread dispatch, managed state,
// window close handling, notifications and the tray check.
#include "platform/webview/app.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include "twtest.h"
}

namespace tallwick::platform::webview {
namespace {

// Most tests look the window up by the label "main" or by the title "Webview test", so neither can
// change here alone. The window's values follow the field order of WindowConfig: a default size of
// 400 by 300 and a minimum of 200 by 150.
Config test_config() {
  Config c;
  c.app_id = "org.tallwick.webviewtest";
  c.product = "Webview test";
  c.assets = twtest_get_resource();
  c.assets_prefix = "/twtest";
  c.windows.push_back({"main", "Webview test", "index.html", 400, 300, 200, 150});
  return c;
}

// A failed build records a test failure and gives null, so each caller asserts the pointer before
// using it. The invoke handler knows no command and returns false for all of them.
std::shared_ptr<App> build(CloseHandler on_close = {}) {
  auto app = App::build(
      test_config(), [](App&, Request&&) { return false; }, std::move(on_close));
  EXPECT_TRUE(app.has_value());
  return app ? *app : nullptr;
}

// Ends a run that a test left hanging, so every test is bounded.
void guard(App& app, int seconds) {
  // The timeout sits on the default main context, so it fires only while a loop runs there. The
  // unary plus turns the lambda, which captures nothing, into the plain function pointer GLib
  // takes.
  g_timeout_add_seconds(
      seconds, +[](gpointer) -> gboolean { std::abort(); }, nullptr);
  (void)app;
}

// Code 3 is refused and the loop goes on; code 4 is let through, so the handler sees a second
// request, then the Exit event, and run returns 4.
TEST(App, ExitRequestsMayBePreventedAndTheExitCarriesItsCode) {
  auto app = build();
  ASSERT_TRUE(app);
  guard(*app, 30);
  std::vector<std::string> events;
  // The worker may call exit before run has started its loop, and the test expects that request to
  // be delivered all the same.
  std::thread worker([&] {
    app->exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app->exit(4);
  });
  int code = app->run([&](App& a, RunEvent& e) {
    EXPECT_TRUE(a.on_main_thread());
    if (e.kind == RunEvent::Kind::ExitRequested) {
      // A missing code would show up as -1 in the recorded text, so it cannot be mistaken for 3 or
      // 4.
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
  // Only the dispatched functions append to this vector, and it is read after run has returned and
  // the worker has joined, so it needs no lock.
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread worker([&] {
    EXPECT_FALSE(app->on_main_thread());
    for (int i = 0; i < 100; ++i) {
      // The counter is captured by value because the loop has usually moved on by the time the
      // function runs; the other captures are locals that outlive run.
      app->dispatch([&, i] {
        if (!app->on_main_thread()) all_on_main = false;
        order.push_back(i);
      });
    }
    // The exit is queued behind the hundred pushes, so with the order kept they have all run
    // before the loop is asked to end.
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
  // The second object of the same type is refused and does not replace the first: the state stays
  // the Core holding 7, which the pointer comparison below confirms.
  EXPECT_FALSE(app->manage(std::make_shared<Core>(Core{8})));
  EXPECT_EQ(app->state<Core>(), core);
  EXPECT_EQ(app->state<Held>(), nullptr);
  std::shared_ptr<Core> seen;
  // The join in the same statement makes sure `seen` is written before it is read.
  std::thread([&] { seen = app->state<Core>(); }).join();
  EXPECT_EQ(seen->n, 7);
}

// The first close is prevented and only hides the window, which can still be found by its label.
// The second is let through, the last window goes, and that alone brings on an exit request
// without a code, with run returning 0.
TEST(App, AClosePreventedHidesTheWindowAndALetClosePassesToTheExit) {
  std::atomic<int> closes{0};
  auto app = build([&](App&, const Window& w, CloseRequest& req) {
    EXPECT_EQ(w.label(), "main");
    // The count goes from 0 to 1 on the first close, which takes this branch; on the second it
    // becomes 2 and the request is left as it is.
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
    // A fatal assertion inside the lambda only leaves the lambda. The worker would then end
    // without closing the window, and the guard would end the run.
    ASSERT_TRUE(w);
    w->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // GTK may only be used from the main thread, so the worker hands the look at the window over
    // instead of doing it itself.
    app->dispatch([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Webview test") == 0) {
          // The flag starts false and is set only when a window of this title is found, so true at
          // the end shows both that the window still exists and that it is not visible.
          hidden_but_there = !gtk_widget_get_visible(GTK_WIDGET(l->data));
        }
      }
      // This frees the list alone; the windows in it are not the caller's to release.
      g_list_free(tops);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app->window("main").has_value());
    app->window("main")->close();
  });
  int code = app->run([&](App&, RunEvent& e) {
    events.push_back(e.kind == RunEvent::Kind::ExitRequested ? "requested" : "exit");
    // An exit brought on by closing the last window has no code in either event, unlike one asked
    // for through App::exit.
    EXPECT_FALSE(e.code.has_value());
  });
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(hidden_but_there);
  EXPECT_EQ(events, (std::vector<std::string>{"requested", "exit"}));
  EXPECT_FALSE(app->window("main").has_value());
}

// The window is already there after build, without a call to run, and labels are matched with
// their case.
TEST(App, TheWindowHasItsLabelTitleAndSizes) {
  auto app = build();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->window("main").has_value());
  EXPECT_FALSE(app->window("other").has_value());
  EXPECT_FALSE(app->window("Main").has_value());
  GList* tops = gtk_window_list_toplevels();
  int found = 0;
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (g_strcmp0(gtk_window_get_title(w), "Webview test") != 0) continue;
    ++found;
    int dw = 0, dh = 0, mw = 0, mh = 0;
    gtk_window_get_default_size(w, &dw, &dh);
    gtk_widget_get_size_request(GTK_WIDGET(w), &mw, &mh);
    EXPECT_EQ(dw, 400);
    EXPECT_EQ(dh, 300);
    EXPECT_EQ(mw, 200);
    EXPECT_EQ(mh, 150);
  }
  g_list_free(tops);
  // The size checks sit inside the loop and would be skipped if no window matched; the count
  // proves that they ran, and for exactly one window.
  EXPECT_EQ(found, 1);
}

// The page's existence is checked while building, before any loop runs, and the error names the
// page without the assets prefix. No command is sent, so an empty invoke handler will do.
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

  // GLib calls the handler on the main context of the thread that registers the object, here the
  // main thread. The test's timer reads `got` on the same loop, so no lock is needed.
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
          // The "&s" formats lend pointers into the arguments, which need no freeing but must be
          // copied before the call is answered. The null places skip the actions, the hints and
          // the timeout.
          g_variant_get(args, "(&su&s&s&sasa{sv}i)", &app, &id, &icon, &title, &body, nullptr, nullptr,
                        nullptr);
          static_cast<FakeNotifications*>(self)->got.push_back(std::string(app) + "|" + title + "|" + body);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is asked for, so a caller that finds the name also
    // finds the object behind it.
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
  // The timer looks every 50 ms and asks for the exit once a notification has been recorded, so
  // the run lasts no longer than the delivery needs.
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

// A status-notifier watcher on a connection of its own that records the
// items that register with it.
struct FakeWatcher {
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  // Guards `sender` and `path`, which the main loop writes when an item registers and the worker
  // thread reads in item_property.
  std::mutex m;
  std::string sender, path;

  bool start() {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    // A connection made from the address is separate from the shared one g_bus_get_sync returns,
    // so the watcher has a bus name of its own. The message-bus flag makes GLib say hello to the
    // bus, which is what assigns that name.
    conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!conn) return false;
    info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
            GVariant* args, GDBusMethodInvocation* inv, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* item;
            g_variant_get(args, "(&s)", &item);
            std::lock_guard lock(w->m);
            // The caller's unique bus name and the path it passed together address the item;
            // item_property needs both to reach it.
            w->sender = sender;
            w->path = item;
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
            gpointer) -> GVariant* {
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is requested with a blocking call, so the bus has answered before start returns and
    // the test can check for the watcher without running a loop.
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // A property of the registered item, read from a thread other than the
  // main one (the item answers on the main loop).
  std::string item_property(const char* name) {
    // Both values are copied under the lock, which is released before the bus call. That call can
    // wait up to 2 s for an answer from the main loop, and the registration handler on that loop
    // takes the same lock.
    std::string who, where;
    {
      std::lock_guard lock(m);
      who = sender;
      where = path;
    }
    if (who.empty()) return {};
    GVariant* r =
        g_dbus_connection_call_sync(conn, who.c_str(), where.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // A property that is not a string reads as empty, just like a missing item or a failed call,
    // so callers can simply poll until text appears.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
};

// Bounded at 30 s: with every test running at once the desktop's bus can be slow.
bool eventually(const std::function<bool()>& pred) {
  // The predicate is tried before the first wait, so a condition that already holds costs nothing.
  // The bound is 600 waits of 50 ms; the time the predicate itself takes comes on top.
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(App, TheTrayIsShownOnlyBesideAWatcherAndRegistersWithIt) {
  auto app = build();
  ASSERT_TRUE(app);
  // The limit is longer than in the other tests because the worker may go through two waits of
  // about 30 s each.
  guard(*app, 90);
  // This has to come before the fake watcher starts, since it relies on the session bus having
  // none.
  auto without = App::tray_check();
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind, TrayError::Kind::NoWatcher);
  EXPECT_EQ(without.error().text(), "this desktop shows no tray icons (no StatusNotifierWatcher)");

  FakeWatcher watcher;
  ASSERT_TRUE(watcher.start());
  EXPECT_TRUE(App::tray_check().has_value());

  TrayConfig tc{
      "tallwick", "Tallwick", {{"mining", "Not mining", false}, {"", "", true}, {"quit", "Quit", true}}, {}};
  // The plain picture has 16 by 16 pixels of 4 bytes each, 1024 bytes in all, every one set to
  // 200.
  tc.icon = draw_tray_badge(RgbaImage{16, 16, Bytes(16 * 16 * 4, 200)});
  std::string created, id, status, icon, title;
  // The property reads block until the item answers on the main loop, so they must run on another
  // thread while run keeps that loop going.
  std::thread worker([&] {
    auto tray = app->create_tray(tc, [](App&, const std::string&) {});
    if (!tray) {
      created = tray.error().text();
    } else {
      created = "yes";
      EXPECT_EQ(app->tray(), *tray);
      // The predicate also stores what it read, so `id` keeps the last value even if the wait runs
      // out, and the check after the run reports it.
      eventually([&] { return !(id = watcher.item_property("Id")).empty(); });
      status = watcher.item_property("Status");
      icon = watcher.item_property("IconName");
      (*tray)->set_title("Mining");
      eventually([&] { return (title = watcher.item_property("Title")) == "Mining"; });
      (*tray)->set_tooltip("Tallwick: mining is running (CPU)");
      EXPECT_EQ((*tray)->tooltip(), "Tallwick: mining is running (CPU)");
    }
    // Reached whether or not the tray was created, so a failure ends the run at once and shows in
    // `created`.
    app->exit(0);
  });
  app->run();
  worker.join();
  EXPECT_EQ(created, "yes");
  EXPECT_EQ(id, "tallwick");
  EXPECT_EQ(status, "Active");
  EXPECT_TRUE(icon.ends_with("/icon-1.png")) << icon;
  EXPECT_EQ(title, "Mining");
  // The icon files live only as long as the tray.
  const auto icons = std::filesystem::path(icon).parent_path();
  EXPECT_TRUE(std::filesystem::exists(icons));
  // The worker's own pointer to the tray went with its thread, so dropping the application
  // releases the tray, and the icon directory must go with it.
  app.reset();
  EXPECT_FALSE(std::filesystem::exists(icons)) << icons;
}

}  // namespace
}  // namespace tallwick::platform::webview

namespace tallwick::platform::webview {
namespace {

// Presses keys in the shown window whose title holds `title` (bounded).
void press_in(const std::string& title, const std::string& keys) {
  // The title goes to xdotool as a pattern inside single quotes, so it must hold no quote, and the
  // caller leaves out the question mark. The keys are unquoted on purpose: "Tab Return" becomes
  // two arguments, pressed one after the other.
  const std::string cmd = "id=$(timeout 10 xdotool search --sync --onlyvisible --name '" + title +
                          "' | head -1) && timeout 10 xdotool windowfocus --sync $id && sleep 0.3 && "
                          "timeout 10 xdotool key --delay 100 " +
                          keys;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(App, TheDialogBlocksItsCallerUntilAButtonIsPressed) {
  struct Case {
    std::string keys;
    bool want;
  };
  // Escape and a bare Return both answer false, so the cancel button has the focus at first; Tab
  // moves to the OK button and Return then answers true.
  for (const Case& c : {Case{"Escape", false}, Case{"Return", false}, Case{"Tab Return", true}}) {
    auto app = build();
    ASSERT_TRUE(app);
    guard(*app, 60);
    // Left empty until the dialog returns, so a dialog that never answered is told apart from one
    // that was cancelled.
    std::optional<bool> answer;
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      answer = app->message_dialog(
          {"Quit Tallwick?", "A swap is open.\n\nQuit anyway?", "Quit anyway", "Keep running", "main"});
      app->exit(0);
    });
    // The keys need a thread of their own, because the asker is blocked in the dialog and the main
    // thread is running the loop that serves it.
    std::thread presser([&] { press_in("Quit Tallwick", c.keys); });
    app->run();
    asker.join();
    presser.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.want) << c.keys;
  }
}

}  // namespace
}  // namespace tallwick::platform::webview
