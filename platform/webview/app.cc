/*
 * Runs a GTK application whose windows show pages embedded as GResource data in WebKit views.
 * App::build() checks the display and assets, points the web view's network at a port that refuses
 * connections, registers the page and ipc schemes, and creates the windows; App::run() then shows
 * them and runs the main loop until an exit request is granted. A page calls native code by a POST
 * to the ipc scheme, which becomes a Request for the invoke handler, and its Reply may be answered
 * later. Window and exit calls are passed to the main thread, which alone touches the window map;
 * other threads see only a locked copy of the labels.
 */
#include "platform/webview/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/webview/main_thread.h"
#include "platform/webview/pending.h"

namespace tallwick::platform::webview {

namespace {

// Installed in every page before its own scripts run.
constexpr const char* kInvokeScript = R"js(
window.__tw_invoke = async function (name, args, headers) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer || args instanceof Blob;
  const h = Object.assign({'Content-Type': raw ? 'application/octet-stream' : 'application/json'},
                          headers || {});
  const res = await fetch('ipc://localhost/' + encodeURIComponent(name), {
    method: 'POST', headers: h, body: raw ? args : JSON.stringify(args === undefined ? {} : args)});
  const text = await res.text();
  const value = text.length ? JSON.parse(text) : null;
  if (!res.ok) throw value;
  return value;
};
)js";

// Matches by suffix and with case, so "x.JS" gets the fallback type. No listed suffix ends in
// another one, so the order of the table does not matter. A new kind of asset needs an entry here,
// because finish() sends nosniff and the engine will not guess the type.
const char* mime_of(std::string_view path) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},  {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Both schemes answer through here, so each response carries the content security policy. The body
// stays the caller's: the stream takes its own reference, and the caller drops its own afterwards.
void finish(WebKitURISchemeRequest* req, guint status, const char* content_type, GBytes* body,
            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_status(res, status, nullptr);
  webkit_uri_scheme_response_set_content_type(res, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", content_type);
  for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

// g_bytes_new() copies the text, so the string need not outlive the call. The type is JSON for
// every caller, which is why messages go through json_string() first.
void finish_text(WebKitURISchemeRequest* req, guint status, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish(req, status, "application/json", body, extra);
  g_bytes_unref(body);
}

// The page and the ipc scheme are different origins, so without the allow header the page's script
// could not read the reply, not even an error.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}, {"Vary", "Origin"}};
}

// The body, or none once it passes `max` bytes: the reading stops there, so
// an oversized body never takes more than the limit's memory or time.
std::optional<Bytes> read_at_most(GInputStream* in, std::size_t max) {
  Bytes out;
  // A request without a body stream counts as an empty body, not as a refusal.
  if (!in) return out;
  uint8_t buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    // out never exceeds max, so the subtraction cannot wrap. With max 10 and 8 bytes held, a read
    // of 3 is refused and a read of 2 still fits.
    if (static_cast<std::size_t>(n) > max - out.size()) return std::nullopt;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A loopback port that is bound but never listens, so that every connection
// to it is refused, and no other program can take it while it is held.
struct RefusingPort {
  int fd = -1;
  int port = 0;
  // sin_port is left at 0, so the kernel picks a free port and getsockname() tells which one. If
  // any step fails, port stays 0, and App::build() gives up on that.
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice and free the port while the other object still
  // counts on it.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
};

}  // namespace

namespace detail {

// A call whose Reply was dropped unanswered still gets an error here, so the page's promise does
// not hang. After answer() has run, request is null and nothing more is sent.
Pending::~Pending() {
  if (request) answer(400, json_string(kDroppedReply));
}

// Takes the request out first, so it is answered once, and needs it non-null. The closure captures
// only the request and the text, not this object, which may be gone when it runs. The reference
// taken in serve_command() is dropped after the response is sent.
void Pending::answer(unsigned status, std::string body) {
  WebKitURISchemeRequest* req = std::exchange(request, nullptr);
  run_on_main([req, status, body = std::move(body)] {
    finish_text(req, status, body, cors_headers());
    g_object_unref(req);
  });
}

}  // namespace detail

// Moving p_ out makes the first answer final: a later ok() or error() on this Reply returns false.
// The text is sent unchanged, so it must be valid JSON or empty, which the page's script reads as
// null.
bool Reply::ok(std::string json) {
  auto p = std::move(p_);
  if (!p) return false;
  p->answer(200, std::move(json));
  return true;
}

// Status 400 makes the page's __tw_invoke throw, and the thrown value is this text, encoded as a
// JSON string.
bool Reply::error(std::string_view text) {
  auto p = std::move(p_);
  if (!p) return false;
  p->answer(400, json_string(text));
  return true;
}

std::string body_too_large_text(std::size_t max_body) {
  return "the command's body is larger than " + std::to_string(max_body) + " bytes";
}

std::string AppError::text() const {
  switch (kind) {
    case Kind::NoDisplay:
      return "no display to show the window on";
    case Kind::Assets:
      return "the page's assets have no " + detail;
    case Kind::NoNetworkGuard:
      return "the web view's network cannot be closed off";
  }
  return {};
}

// The pointers are borrowed: GTK owns the window and the window holds the view. on_destroy()
// removes the entry when the window goes, so no entry keeps a dead pointer.
struct WindowEntry {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool content_protected = false;
};

// Holds the state behind App and the callbacks for GTK, WebKit and signals. Those callbacks
// receive a raw Impl pointer as user data, so this object must outlive whatever can still call
// them.
struct App::Impl {
  App* app = nullptr;
  InvokeHandler invoke;
  CloseHandler on_close;
  RunEventHandler on_event;
  WebKitWebContext* context = nullptr;
  // Every network load of the web view goes to this proxy and is refused:
  // the page's own content comes over the app and ipc schemes only.
  RefusingPort no_network;
  // Set only while run() is active; request_exit() tests it because an exit may be asked for
  // earlier.
  GMainLoop* loop = nullptr;
  std::vector<guint> signal_sources;
  std::map<std::string, WindowEntry, std::less<>> windows;  // main thread only
  bool quitting = false;
  // The labels of the open windows, readable from any thread without waiting
  // on the main loop (which may not run yet, or no more).
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  // Must follow each change to the window map, or App::window() would answer from stale labels. It
  // reads the map, so it belongs on the main thread; the mutex guards only the copy.
  void set_labels() {
    std::lock_guard lock(labels_mutex);
    labels.clear();
    for (const auto& [label, w] : windows) labels.insert(label);
  }
  int exit_code = 0;

  // An empty result means the view is not one of ours, and serve_command() refuses such a call. A
  // window therefore needs a non-empty label for its commands to be taken.
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w.view == view) return label;
    }
    return {};
  }

  // Asks first, then commits: the ExitRequested handler may set prevented, which leaves everything
  // as it was, so a later request asks again. No code means that no window is left, and the
  // process result is then 0.
  void request_exit(std::optional<int> code) {
    if (quitting) return;
    RunEvent ev{RunEvent::Kind::ExitRequested, code};
    if (on_event) on_event(*app, ev);
    if (ev.prevented) return;
    // Set before the Exit event, so an exit requested from within that handler returns at once
    // instead of starting over.
    quitting = true;
    exit_code = code.value_or(0);
    RunEvent done{RunEvent::Kind::Exit, code};
    if (on_event) on_event(*app, done);
    if (loop) g_main_loop_quit(loop);
  }

  // The path is only a key into the embedded resources: "/" becomes "/index.html", and the prefix
  // goes in front. An unknown path gets a 404, with no fallback to the start page.
  void serve_page(WebKitURISchemeRequest* req) {
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = "/index.html";
    std::string key = app->config_.assets_prefix + path;
    GBytes* data = app->config_.assets ? g_resource_lookup_data(app->config_.assets, key.c_str(),
                                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                                       : nullptr;
    if (!data) {
      finish_text(req, 404, json_string("not found"));
      return;
    }
    finish(req, 200, mime_of(path), data);
    g_bytes_unref(data);
  }

  // The checks run in a fixed order: caller, preflight, method, body size, and only then the
  // handler. A present Origin also proves that the header block exists, which the code further
  // down relies on.
  void serve_command(WebKitURISchemeRequest* req) {
    const char* m = webkit_uri_scheme_request_get_http_method(req);
    const std::string method = m ? m : "";
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    std::string label = label_of(webkit_uri_scheme_request_get_web_view(req));
    // Only our own page in our own windows may call.
    if (label.empty() || !origin || std::string_view(origin) != kPageOrigin) {
      finish_text(req, 403, json_string("calls are taken only from the application's page"));
      return;
    }
    // A JSON or binary content type makes the engine ask before it posts from another origin. The
    // requested header names are echoed back, so the page may send headers of its own choice.
    if (method == "OPTIONS") {
      auto extra = cors_headers();
      extra.emplace_back("Access-Control-Allow-Methods", "POST");
      const char* asked = soup_message_headers_get_one(in, "Access-Control-Request-Headers");
      if (asked) extra.emplace_back("Access-Control-Allow-Headers", asked);
      finish_text(req, 204, "", extra);
      return;
    }
    if (method != "POST") {
      finish_text(req, 405, json_string("commands are sent with POST"), cors_headers());
      return;
    }
    Request call;
    const char* path = webkit_uri_scheme_request_get_path(req);
    if (path && *path == '/') ++path;
    // The page's script escapes the name, so "/save%20all" arrives here as "save all" once the
    // slash is skipped. An invalid escape yields null and becomes an empty name.
    char* name = g_uri_unescape_string(path ? path : "", nullptr);
    call.name = name ? name : "";
    g_free(name);
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      Header h{k, v};
      // Header names have no case, so they are stored in lower case and handlers see one spelling.
      for (char& c : h.name) c = g_ascii_tolower(c);
      call.headers.push_back(std::move(h));
    }
    auto type = call.header("content-type");
    // A prefix test, so "application/json; charset=utf-8" also counts as JSON. A call without a
    // content type is raw.
    call.kind = type && type->starts_with("application/json") ? PayloadKind::Json : PayloadKind::Raw;
    const std::size_t max = app->config_.max_body;
    const goffset declared = in ? soup_message_headers_get_content_length(in) : 0;
    std::optional<Bytes> body;
    // A declared length over the limit is refused without reading anything. The declaration may be
    // missing or wrong, so read_at_most() still counts the real bytes; either refusal leaves body
    // empty and ends in the 413 below.
    if (declared < 0 || static_cast<std::uint64_t>(declared) <= max) {
      body = read_at_most(webkit_uri_scheme_request_get_http_body(req), max);
    }
    if (!body) {
      finish_text(req, 413, json_string(body_too_large_text(max)), cors_headers());
      return;
    }
    call.payload = std::move(*body);
    call.window = std::move(label);
    auto pending = std::make_shared<detail::Pending>();
    // The handler may answer long after this function returns, so Pending holds its own reference
    // to the request until then.
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
    call.reply = Reply(std::move(pending));
    // Built before the call, because call may be moved from by the time the text is needed.
    const std::string unknown = "Command " + call.name + " not found";
    // If the handler declines and has left the Reply in place, the page learns that the command is
    // unknown. If it took the Reply, error() finds nothing to answer and does nothing.
    if (!invoke || !invoke(*app, std::move(call))) call.reply.error(unknown);
  }

  // Creates the window but leaves it hidden until run() shows it. Loading begins at once, so the
  // invoke script, the policy handler and the map entry must be in place before the last line.
  // Labels have to differ, since they key the map.
  void add_window(const WindowConfig& wc) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // These properties can be given only at construction. The cast matters because the arguments
    // are variadic and GObject reads a gboolean there.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm, "is-controlled-by-automation",
                                              gboolean(app->config_.automation), nullptr));
    g_object_unref(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_policy), this);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
    // GTK never gives a widget less than it asks for, so this is the
    // window's smallest size.
    gtk_widget_set_size_request(win, wc.min_width > 0 ? wc.min_width : -1,
                                wc.min_height > 0 ? wc.min_height : -1);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    // The window owns this copy of its label and frees it with itself; on_delete() and
    // on_destroy() read it to learn which window they were called for.
    g_object_set_data_full(G_OBJECT(win), "tw-label", g_strdup(wc.label.c_str()), g_free);
    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    windows[wc.label] = WindowEntry{win, view, false};
    set_labels();
    std::string uri = std::string(kPageOrigin) + "/" + wc.page;
    webkit_web_view_load_uri(view, uri.c_str());
  }

  // Returning TRUE says the decision was made here, while other kinds of decision go to WebKit's
  // default. A request for a new window is refused even for our own page. The slash after the
  // origin keeps a longer host name that begins with the same text from matching.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // The windows show the embedded page and nothing else.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        u.starts_with(std::string(kPageOrigin) + "/")) {
      webkit_policy_decision_use(d);
    } else {
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }

  // Returning TRUE keeps the window open. Otherwise GTK goes on to destroy it, which leads to
  // on_destroy().
  static gboolean on_delete(GtkWidget* win, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    CloseRequest req;
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tw-label"));
    if (impl->on_close) impl->on_close(*impl->app, Window(impl->app, label), req);
    return req.prevented();
  }

  // Losing the last window asks for an exit without a code. If the handler prevents that, the loop
  // goes on with no windows.
  static void on_destroy(GtkWidget* win, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tw-label"));
    impl->windows.erase(std::string(label));
    impl->set_labels();
    if (impl->windows.empty()) impl->request_exit(std::nullopt);
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), self);
  }

  // Automation drives an existing window instead of opening one: the first in label order, or null
  // when none is open.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    return impl->windows.empty() ? nullptr : impl->windows.begin()->second.view;
  }
};

App::App(Config config, InvokeHandler invoke, CloseHandler on_close)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
  impl_->invoke = std::move(invoke);
  impl_->on_close = std::move(on_close);
}

// The signal callbacks hold a raw pointer to impl_, so they must be gone before it is freed.
App::~App() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
}

// Call it on the thread that will run the loop, since that thread is recorded as the main one. The
// display, the assets and the refusing port are checked before any web view exists, so a failure
// leaves no window behind.
Result<std::shared_ptr<App>, AppError> App::build(Config config, InvokeHandler invoke,
                                                  CloseHandler on_close) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(AppError{AppError::Kind::NoDisplay, {}});
  set_main_thread();
  for (const WindowConfig& wc : config.windows) {
    std::string key = config.assets_prefix + "/" + wc.page;
    // Each window's start page must exist up front, so a missing one is reported as an error
    // rather than shown as a 404 in the window. Without windows a null resource is accepted.
    if (!config.assets || !g_resource_get_info(config.assets, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                               nullptr, nullptr, nullptr)) {
      return fail(AppError{AppError::Kind::Assets, wc.page});
    }
  }
  std::shared_ptr<App> app(new App(std::move(config), std::move(invoke), std::move(on_close)));
  Impl& impl = *app->impl_;
  // config has been moved from by now; what follows must read the copy inside the app.
  const Config& c = app->config_;
  if (impl.no_network.port == 0) return fail(AppError{AppError::Kind::NoNetworkGuard, {}});
  // With no data directory, the web view's storage lives in memory and ends with the process.
  WebKitWebsiteDataManager* data =
      c.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", c.data_dir.c_str(), "base-cache-directory",
                                            c.data_dir.c_str(), nullptr);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(impl.no_network.port);
  WebKitNetworkProxySettings* proxies = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  // Set before the context is created, so no view can load anything without the proxy. The null
  // passed above means that no hosts are exempt from it.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies);
  webkit_network_proxy_settings_free(proxies);
  impl.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!c.data_dir.empty()) {
    std::string icons = c.data_dir + "/icons";
    webkit_web_context_set_favicon_database_directory(impl.context, icons.c_str());
  }
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl.context);
  // Secure gives the page the features that engines reserve for secure origins. CORS-enabled lets
  // its script fetch the ipc scheme from the page's own origin.
  for (std::string_view s : {kPageScheme, kIpcScheme}) {
    std::string scheme(s);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(
      impl.context, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_page(r); }, &impl,
      nullptr);
  webkit_web_context_register_uri_scheme(
      impl.context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_command(r); }, &impl,
      nullptr);
  if (c.automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(&Impl::on_automation), &impl);
  }
  // Comes last because adding a window starts its load, which needs both schemes registered.
  for (const WindowConfig& wc : c.windows) impl.add_window(wc);
  return app;
}

// Blocks until an exit is granted, destroys the remaining windows and returns the exit code.
int App::run(RunEventHandler on_event) {
  impl_->on_event = std::move(on_event);
  for (auto& [label, w] : impl_->windows) gtk_widget_show_all(w.window);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // With no windows on_destroy() never fires, so the exit request is made here; a handler may
  // prevent it and keep the application running without a window.
  if (impl_->windows.empty()) impl_->request_exit(std::nullopt);
  // Quitting a loop that is not yet running has no lasting effect, so an exit granted before this
  // point must skip the run, or it would never return.
  if (!impl_->quitting) g_main_loop_run(impl_->loop);
  g_main_loop_unref(std::exchange(impl_->loop, nullptr));
  // The windows go with the loop; their destruction is no exit request.
  auto windows = std::move(impl_->windows);
  impl_->set_labels();
  for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
  return impl_->exit_code;
}

// The handler can still prevent this exit, so returning from here does not mean that the
// application will end.
void App::exit(int code) {
  run_on_main([this, code] { impl_->request_exit(code); });
}

// GLib delivers these from the main loop and not inside the signal handler, so request_exit() may
// run ordinary code. The source stays installed, so after a prevented exit the next signal asks
// again.
void App::exit_on_signals(std::initializer_list<int> signals) {
  for (int sig : signals) {
    const guint id = g_unix_signal_add(
        sig,
        +[](gpointer p) -> gboolean {
          static_cast<App::Impl*>(p)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
    if (id) impl_->signal_sources.push_back(id);
  }
}

void App::dispatch(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool App::on_main_thread() const { return is_main_thread(); }

// The result is a handle made of the app pointer and the label. The window may close right
// afterwards, and the handle's calls then do nothing.
std::optional<Window> App::window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.contains(label)) return std::nullopt;
  return Window(this, std::string(label));
}

namespace {

// A label with no open window is skipped silently, because the window can close between the call
// and its turn on the main thread.
template <class F>
void on_window(App::Impl& impl, const std::string& label, F f) {
  auto it = impl.windows.find(label);
  if (it != impl.windows.end()) f(it->second);
}

}  // namespace

// The closure copies the app pointer and the label, since it may run after this handle is gone.
// The methods below work the same way.
void Window::show() const {
  run_on_main([app = app_, l = label_] {
    on_window(*app->impl_, l, [](WindowEntry& w) { gtk_widget_show(w.window); });
  });
}
void Window::hide() const {
  run_on_main([app = app_, l = label_] {
    on_window(*app->impl_, l, [](WindowEntry& w) { gtk_widget_hide(w.window); });
  });
}
void Window::unminimize() const {
  run_on_main([app = app_, l = label_] {
    on_window(*app->impl_, l, [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  });
}
void Window::set_focus() const {
  run_on_main([app = app_, l = label_] {
    on_window(*app->impl_, l, [](WindowEntry& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  });
}
void Window::set_content_protected(bool on) const {
  run_on_main([app = app_, l = label_, on] {
    on_window(*app->impl_, l, [on](WindowEntry& w) { w.content_protected = on; });
  });
}
// Acts like the user's close button: the delete-event fires, so the close handler can still
// prevent it.
void Window::close() const {
  run_on_main([app = app_, l = label_] {
    on_window(*app->impl_, l, [](WindowEntry& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  });
}

// True only when the ok button was pressed; cancelling or closing the dialog gives false. Off the
// main thread the caller blocks until the user answers.
bool App::message_dialog(const MessageDialog& d) {
  auto build = [this, &d] {
    GtkWindow* parent = nullptr;
    if (auto it = impl_->windows.find(d.parent); it != impl_->windows.end())
      parent = GTK_WINDOW(it->second.window);
    // The text goes in as an argument to "%s", so percent signs in it are shown and not read as a
    // format.
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                            "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    if (!d.cancel_label.empty())
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
    return dlg;
  };
  // Waiting on the future here would deadlock, because this is the thread that has to deliver the
  // response. gtk_dialog_run() keeps handling events in a nested loop instead.
  if (is_main_thread()) {
    GtkWidget* dlg = build();
    const bool ok = gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dlg);
    return ok;
  }
  auto answer = std::make_shared<std::promise<bool>>();
  auto f = answer->get_future();
  // Capturing build by reference, and d through it, holds because the caller stays in f.get()
  // until a response arrives, which cannot happen before the dialog is built.
  run_on_main([&build, answer] {
    GtkWidget* dlg = build();
    // The signal handler needs its own share of the promise; the closure's destroy notification
    // deletes it when the handler goes away with the dialog.
    auto* keep = new std::shared_ptr<std::promise<bool>>(answer);
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* dl, gint response, gpointer p) {
          (*static_cast<std::shared_ptr<std::promise<bool>>*>(p))->set_value(response == GTK_RESPONSE_ACCEPT);
          gtk_widget_destroy(GTK_WIDGET(dl));
        }),
        keep, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(p); },
        GConnectFlags(0));
    gtk_widget_show_all(dlg);
  });
  return f.get();
}

}  // namespace tallwick::platform::webview
