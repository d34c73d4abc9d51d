/*
 * Hands closures to the GLib main loop and tells whether the caller is on the recorded thread.
 * Until set_main_thread has run on that thread, run_on_main queues everything.
 */
#include "platform/webview/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tallwick::platform::webview {

namespace {

std::atomic<std::thread::id> g_main_id{};

gboolean run_once(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

void set_main_thread() { g_main_id = std::this_thread::get_id(); }

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
  // The source owns the heap copy; GLib calls drop when it removes the source.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
}

}  // namespace tallwick::platform::webview
