// The tray over the application-indicator library, loaded at run time so
// that a desktop without it still runs (without a tray), and desktop
// notifications over the session bus.
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <future>
#include <map>

#include "platform/webview/app.h"
#include "platform/webview/main_thread.h"

namespace tallwick::platform::webview {

namespace {

// Both tray_check() and Indicator::load() try these names in order and stop at the first that
// opens, so the Ayatana build wins where both are installed.
constexpr const char* kIndicatorLibs[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// The library's entry points as pointers. decltype takes each signature from the header, so the
// build needs the header while the program has no link-time dependency on the library.
struct Indicator {
  void* lib = nullptr;
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;

  // True means that all five symbols were found, so create_tray() tests this result once and the
  // pointers are then called without null checks. RTLD_LOCAL keeps the library's symbols out of
  // the global scope. The handle is left open because the pointers lead into the library's code.
  bool load() {
    for (const char* name : kIndicatorLibs) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) return false;
    make = reinterpret_cast<decltype(make)>(dlsym(lib, "app_indicator_new"));
    set_status = reinterpret_cast<decltype(set_status)>(dlsym(lib, "app_indicator_set_status"));
    set_menu = reinterpret_cast<decltype(set_menu)>(dlsym(lib, "app_indicator_set_menu"));
    set_icon = reinterpret_cast<decltype(set_icon)>(dlsym(lib, "app_indicator_set_icon_full"));
    set_title = reinterpret_cast<decltype(set_title)>(dlsym(lib, "app_indicator_set_title"));
    return make && set_status && set_menu && set_icon && set_title;
  }
};

}  // namespace

// Shared between the Tray and the closures it posts to the main thread; each closure holds a
// shared_ptr, so this state outlives a Tray dropped while work is still queued. The mutex guards
// the tooltip alone. The indicator, the items and the icon counter are touched in run_on_main()
// closures, which is why they take no lock.
struct Tray::Impl {
  App* app = nullptr;
  TrayMenuHandler handler;
  Indicator ind;
  AppIndicator* indicator = nullptr;
  // Menu entries by id, without separators. The pointers hold no reference of their own, as the
  // menu owns the widgets. If an id occurs twice, the later entry replaces the earlier one here.
  std::map<std::string, GtkWidget*> items;
  std::string icon_dir;
  unsigned icon_serial = 0;
  mutable std::mutex mutex;
  std::string tooltip;

  ~Impl() {
    // The name stays empty until the temporary folder exists, so a tray that failed before that
    // point has nothing to delete. The error code form keeps remove_all from throwing out of the
    // destructor.
    if (icon_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(icon_dir, ec);
  }

  // The indicator takes pictures as files; each picture gets a new name so
  // that the desktop does not show a cached one.
  void show_icon(const RgbaImage& icon) {
    // The pixbuf reads four bytes per pixel straight from this buffer, so a short one would be
    // read past its end: a 32x32 icon needs 4096 bytes. The size_t cast makes the product wide
    // before it can overflow.
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() < size_t(icon.width) * icon.height * 4)
      return;
    // The pixbuf borrows the pixels and has no destroy function, so the image has to stay alive
    // until the unref below. The row stride is width * 4, or 128 bytes for 32 pixels.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width * 4), nullptr, nullptr);
    // The counter goes up first, so the first file is icon-1.png; the third call writes icon-3.png
    // and then removes icon-1.png.
    std::string path = icon_dir + "/icon-" + std::to_string(++icon_serial) + ".png";
    // The indicator moves to the new file only after a successful save; otherwise it keeps the
    // picture it had.
    if (gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr)) ind.set_icon(indicator, path.c_str(), "");
    g_object_unref(pb);
    // The one before stays, as the desktop may still be reading it.
    if (icon_serial > 2) g_remove((icon_dir + "/icon-" + std::to_string(icon_serial - 2) + ".png").c_str());
  }
};

std::string TrayError::text() const {
  switch (kind) {
    case Kind::NoLibrary:
      return "libayatana-appindicator3 is not installed";
    case Kind::NoWatcher:
      return "this desktop shows no tray icons (no StatusNotifierWatcher)";
    case Kind::NotBuilt:
      return "the tray could not be built: " + detail;
  }
  return {};
}

// Tells in advance whether a tray could be seen, without building one. The library is tried first,
// then the session bus is asked for a tray watcher; a missing bus, a failed call and an unowned
// name all count as NoWatcher.
Result<void, TrayError> App::tray_check() {
  void* lib = nullptr;
  for (const char* name : kIndicatorLibs) {
    lib = dlopen(name, RTLD_LAZY);
    if (lib) break;
  }
  if (!lib) return fail(TrayError{TrayError::Kind::NoLibrary, {}});
  // Opening was only a probe; create_tray() loads the library again for its own use.
  dlclose(lib);
  const TrayError no_watcher{TrayError::Kind::NoWatcher, {}};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return fail(no_watcher);
  // NameHasOwner is answered by the bus daemon itself and does not start the service asked about.
  // The wait is limited to 2000 ms.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return fail(no_watcher);
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  if (!owned) return fail(no_watcher);
  return {};
}

// Loads the library on the calling thread, then builds the widgets on the main thread while the
// caller waits on the future. The closure borrows locals by reference, which holds because f.get()
// does not return before the closure has set its result. Each way out of the closure must
// therefore set the promise exactly once.
Result<std::shared_ptr<Tray>, TrayError> App::create_tray(TrayConfig config, TrayMenuHandler handler) {
  auto impl = std::make_shared<Tray::Impl>();
  impl->app = this;
  impl->handler = std::move(handler);
  impl->tooltip = config.tooltip;
  if (!impl->ind.load())
    return fail(TrayError{TrayError::Kind::NotBuilt, "the indicator library did not load"});
  std::promise<std::string> done;
  auto f = done.get_future();
  run_on_main([&] {
    char* dir = g_dir_make_tmp("tallwick-tray-XXXXXX", nullptr);
    if (!dir) {
      done.set_value("no folder for the tray icon");
      return;
    }
    impl->icon_dir = dir;
    g_free(dir);
    impl->indicator =
        impl->ind.make(config.id.c_str(), config_.app_id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl->indicator) {
      done.set_value("the tray icon could not be created");
      return;
    }
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : config.menu) {
      // An entry without an id becomes a separator; its text is ignored and it cannot be addressed
      // later.
      if (item.id.empty()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      // The widget owns this copy of the id and frees it with g_free, so the activate callback can
      // read it after the config is gone.
      g_object_set_data_full(G_OBJECT(mi), "tw-id", g_strdup(item.id.c_str()), g_free);
      // The unary plus turns the lambda into the plain function pointer GTK expects. Such a lambda
      // cannot capture, so the state comes in as the user data pointer.
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer p) {
                         auto* t = static_cast<Tray::Impl*>(p);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "tw-id"));
                         if (t->handler) t->handler(*t->app, id);
                       }),
                       impl.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      impl->items[item.id] = mi;
    }
    // GTK 3 widgets start hidden, so the entries have to be shown before the indicator uses the
    // menu.
    gtk_widget_show_all(menu);
    impl->ind.set_menu(impl->indicator, GTK_MENU(menu));
    if (config.icon) impl->show_icon(*config.icon);
    // The status turns active last, so the tray appears with its menu and picture already set.
    impl->ind.set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // An empty string stands for success; the texts set above become the detail of a NotBuilt
    // error.
    done.set_value("");
  });
  std::string problem = f.get();
  if (!problem.empty()) return fail(TrayError{TrayError::Kind::NotBuilt, problem});
  auto tray = std::make_shared<Tray>(impl);
  // The App keeps the newest tray as well as handing it to the caller; tray() reads the same
  // pointer under this lock.
  std::lock_guard lock(tray_mutex_);
  tray_ = tray;
  return tray;
}

std::shared_ptr<Tray> App::tray() const {
  std::lock_guard lock(tray_mutex_);
  return tray_;
}

// Runs on the caller's thread under the mutex, since it changes just the stored text and no GTK
// object.
void Tray::set_tooltip(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->tooltip = std::move(text);
}

std::string Tray::tooltip() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tooltip;
}

void Tray::set_title(std::string text) {
  run_on_main([t = impl_, text = std::move(text)] { t->ind.set_title(t->indicator, text.c_str()); });
}

void Tray::set_icon(const RgbaImage& icon) {
  // The closure takes its own copy of the picture, as the caller's may be gone by the time it
  // runs.
  run_on_main([t = impl_, icon] { t->show_icon(icon); });
}

void Tray::set_item_text(const std::string& id, std::string text) {
  run_on_main([t = impl_, id, text = std::move(text)] {
    // An id that is not in the menu is ignored.
    if (auto it = t->items.find(id); it != t->items.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
}

void Tray::set_item_enabled(const std::string& id, bool enabled) {
  run_on_main([t = impl_, id, enabled] {
    if (auto it = t->items.find(id); it != t->items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void App::notify(const std::string& title, const std::string& body) {
  run_on_main([product = config_.product, title, body] {
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Arguments in the order of Notify: application name, 0 to replace no earlier notification, no
    // icon, title, body, no actions, no hints, and -1 to leave the display time to the server.
    // g_variant_new() consumes both builders.
    GVariant* args = g_variant_new("(susssasa{sv}i)", product.c_str(), 0u, "", title.c_str(), body.c_str(),
                                   &actions, &hints, -1);
    // A new variant is floating; sinking it gives a real reference that travels through
    // g_bus_get() as user data. The callback releases it whether or not a bus was found.
    g_variant_ref_sink(args);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer p) {
          auto* args = static_cast<GVariant*>(p);
          GDBusConnection* bus = g_bus_get_finish(res, nullptr);
          if (bus) {
            // No reply callback is passed, so the result of the notification is dropped and
            // nothing waits for it.
            g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
            g_object_unref(bus);
          }
          g_variant_unref(args);
        },
        args);
  });
}

}  // namespace tallwick::platform::webview
