// Work handed to the GTK main thread from any thread.
#pragma once

#include <functional>

namespace tallwick::platform::webview {

void set_main_thread();
bool is_main_thread();
// Runs `fn` at once when called on the main thread, else queues it there.
void run_on_main(std::function<void()> fn);
// Always queues `fn` on the main thread, to run after the current event.
void post_to_main(std::function<void()> fn);

}  // namespace tallwick::platform::webview
