#include "apps/wallet/shell/shell.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/diag.h"
#include "apps/wallet/app-core/full_access.h"
#include "apps/wallet/app-core/settings.h"
#include "apps/wallet/app-core/updates.h"
#include "apps/wallet/app-core/version.h"
#include "apps/wallet/shell/approval_dialog.h"
#include "apps/wallet/shell/crash_log.h"
#include "apps/wallet/shell/dispatch.h"
#include "apps/wallet/shell/folder_lock.h"
#include "apps/wallet/shell/loops.h"
#include "apps/wallet/shell/network.h"
#include "apps/wallet/shell/quit.h"
#include "apps/wallet/shell/restart.h"
#include "base/fatal.h"
#include "components/common/clock.h"
#include "components/common/fs.h"
#include "components/node/runtime/node_runtime.h"
#include "components/node/services/node.h"
#include "components/wallet-core/keys/pin_store.h"
#include "platform/webview/app.h"
#include "web/page.h"

namespace tallwick::shell {

namespace stdfs = std::filesystem;
namespace wv = platform::webview;
using app_core::AppCore;
using node::runtime::RunningNode;

namespace {

// The built-in node, set once by set-up and kept until the process ends;
// its threads are stopped and joined at the exit.
std::atomic<RunningNode*> running_node{nullptr};
// The sync loop and the tray refresher, joined at the exit before the
// window and the core go.
std::atomic<Upkeep*> upkeep{nullptr};
// The command workers, stopped at the exit before the core is closed, so
// that no queued command opens the wallet again behind the close.
std::atomic<HandlerPool*> handler_pool{nullptr};
// A worker still held then (a dialog nobody will answer) is left to the
// process's end after this.
constexpr std::chrono::seconds kPoolStopWait{5};

// Key stretching of new wallets.
constexpr wallet_core::KdfParams kKdf{65536, 3, 1};

class ShellContext final : public Context {
 public:
  explicit ShellContext(HandlerPool& pool) : Context(pool) {}
  // Once, before the event loop delivers the first command.
  void attach(wv::App* app) {
    dialog_ = std::make_unique<DialogUi>(*app);
    prompter_ = std::make_unique<app_core::approval::UiPrompter>(*dialog_);
    app_.store(app);
  }
  app_core::approval::Prompter* prompter() override { return prompter_.get(); }
  void restart() override {
    ask_restart();
    if (wv::App* app = app_.load()) app->exit(0);
  }
  std::shared_ptr<AppCore> core() const override {
    wv::App* app = app_.load();
    return app ? app->state<AppCore>() : nullptr;
  }
  bool set_screen_protected(std::string_view label, bool on) override {
    wv::App* app = app_.load();
    auto w = app ? app->window(label) : std::nullopt;
    if (!w) return false;
    w->set_content_protected(on);
    return true;
  }

 private:
  std::atomic<wv::App*> app_{nullptr};
  std::unique_ptr<DialogUi> dialog_;
  std::unique_ptr<app_core::approval::UiPrompter> prompter_;
};

void show_main_window(wv::App& app) {
  if (auto w = app.window("main")) {
    w->show();
    w->unminimize();
    w->set_focus();
  }
}

void on_tray_menu(wv::App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    request_quit(app);
  }
}

Result<void, std::string> build_tray(wv::App& app, const TrayParts& parts) {
  wv::TrayConfig tray;
  tray.id = "tallwick";
  tray.tooltip = "Tallwick";
  tray.icon = parts.plain;
  tray.menu = {{"mining", "Not mining", false},
               {"stop_mining", "Stop mining", false},
               {"", "", true},
               {"open", "Open Tallwick", true},
               {"quit", "Quit Tallwick", true}};
  auto made = app.create_tray(std::move(tray), on_tray_menu);
  if (!made) return fail(made.error().text());
  return {};
}

// A log's name that holds a link or anything but a regular file is moved
// aside as damaged, and a new log starts: never written through, never
// waited on.
void set_aside_told(const stdfs::path& log, const std::optional<stdfs::path>& aside) {
  if (aside)
    std::cerr << log.filename().string() << " was not a plain file; it was moved aside to " << aside->string()
              << " and a new one started\n";
}

// Start-up once the window layer is built and the data folder is locked,
// before the page loads.
Result<void, std::string> setup(wv::App& app, common::Network network, const stdfs::path& folder) {
  crash_log::set_path(folder / crash_log::kFile);
  set_aside_told(folder / crash_log::kFile, crash_log::mark_start());
  const stdfs::path diag_log = folder / "diag.log";
  if (common::fs::damaged_log(diag_log)) {
    auto moved = common::fs::set_aside(diag_log, "damaged", common::unix_now());
    set_aside_told(diag_log, moved ? std::optional<stdfs::path>(*moved) : std::nullopt);
  }
  app_core::diag::start(folder);
  const app_core::ConnectionSettings connection = app_core::connection::load_settings(folder);
  // Light mode with its client joins here.
  node::runtime::StartOptions options;
  options.version = app_core::kVersion;
  options.accept_connections = connection.accept_connections;
  options.upnp_off = connection.upnp_off;
  options.count_in_stats = connection.count_in_stats;
  if (const char* c = std::getenv("TALLWICK_CONNECT")) options.connect = c;
  auto started = TW_TRY(node::runtime::start_node(folder, network, options, std::cerr));
  // The node-name watchers join here once connection.json's names are watched.
  RunningNode* running = started.release();
  running_node.store(running);
  std::weak_ptr<node::Connections> net = running->net();
  auto access = std::make_shared<app_core::FullAccess>(running->node());
  access->set_peer_snapshot([net] {
    std::vector<app_core::PeerLine> out;
    auto n = net.lock();
    if (!n) return out;
    for (const node::PeerInfo& p : n->peer_snapshot())
      out.push_back(
          {p.id, p.addr.to_string(), p.inbound, p.client, p.start_height, hex::encode(p.static_key)});
    return out;
  });
  auto core = AppCore::new_full(access, folder / "wallet", kKdf);
  if (const auto& damaged = running->damaged_chain()) core->chain_folder_set_aside(*damaged);
  core->set_peer_connector([net](const std::vector<app_core::SocketAddress>& addresses) {
    auto n = net.lock();
    if (!n) return;
    for (const app_core::SocketAddress& a : addresses) {
      ByteArray<16> ip;
      std::copy(a.ip.begin(), a.ip.end(), ip.begin());
      const wire::SocketAddr to = a.v6 ? wire::SocketAddr::v6(ip, a.port)
                                       : wire::SocketAddr::v4({ip[0], ip[1], ip[2], ip[3]}, a.port);
      (void)n->connect_to(to);
    }
  });
  app.manage<AppCore>(core);
  auto* loops = new Upkeep;
  upkeep.store(loops);
  loops->start_sync_loop(app, core);

  auto tray = wv::App::tray_check();
  if (!tray) {
    std::cerr << "no tray icon: " << tray.error().text() << "; closing the window quits\n";
  } else {
    TrayParts parts = tray_parts();
    TW_TRY(build_tray(app, parts));
    loops->start_tray_refresher(app, std::move(parts));
  }
  return {};
}

// What the start does when another process holds the folder: it says so in
// a dialog (and on standard error) and writes nothing.
int already_running(wv::App& app, const stdfs::path& folder) {
  const std::string text = already_running_text(folder);
  std::cerr << text << "\n";
  (void)app.message_dialog({kAlreadyRunningTitle, text, "OK", "", ""});
  return 1;
}

struct Flags {
  bool automation = false;
};

// The window layer's configuration, built on a thread with a large stack.
bool build_config(wv::Config& out, const Flags& flags) {
  struct Job {
    wv::Config* out;
    const Flags* flags;
  } job{&out, &flags};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        wv::Config& c = *j->out;
        c.app_id = kAppId;
        c.product = kProduct;
        c.assets = web::assets();
        c.assets_prefix = std::string(web::kAssetsPrefix);
        c.windows.push_back({"main", kProduct, std::string(web::kIndex), 960, 720, 640, 560});
        c.automation = j->flags->automation;
        c.max_body = kMaxPayload;
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  return pthread_join(t, nullptr) == 0;
}

}  // namespace

Result<stdfs::path, std::string> data_folder(common::Network network) {
  stdfs::path root;
  if (const char* dir = std::getenv("TALLWICK_DATA_DIR")) {
    root = dir;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = stdfs::path(xdg) / kAppId;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = stdfs::path(home) / ".local" / "share" / kAppId;
  } else {
    return fail(std::string("the application-data folder cannot be found"));
  }
  return root / std::string(common::network::name(network));
}

void on_exit(const std::shared_ptr<AppCore>& core) {
  // The loops first: they reach the window and the core.
  if (Upkeep* u = upkeep.load()) u->stop();
  if (HandlerPool* p = handler_pool.load()) p->stop(kPoolStopWait);
  if (core) core->closed();
  // A keychain call that outlived its wait (a slow desktop bus) ends here.
  (void)wallet_core::finish_keychain_calls(kPoolStopWait);
  // The node's threads end before the marker, the address book saved.
  if (RunningNode* n = running_node.load()) n->stop();
  app_core::diag::stop();
  crash_log::append(crash_log::kClosed);
}

int main(int argc, char** argv) {
  // A core file would hold the seed, keys and password in the clear.
  const struct rlimit no_core { 0, 0 };
  setrlimit(RLIMIT_CORE, &no_core);
  crash_log::install_hooks();

  // A typo must not start another network than the one meant.
  const std::optional<common::Network> network = chosen_network();
  if (!network) {
    std::cerr << kUnknownNetwork << "\n";
    return 2;
  }

  Flags flags;
  for (int i = 1; i < argc; ++i) {
    // Lets WebKitWebDriver attach; nothing else changes with it.
    if (std::string_view(argv[i]) == "--automation") flags.automation = true;
  }
  wv::Config config;
  if (!build_config(config, flags)) return 101;

  // The data folder and its lock come before any log is written in it.
  auto found = data_folder(*network);
  if (!found) {
    std::cerr << "Tallwick could not start: " << found.error() << "\n";
    return 1;
  }
  const stdfs::path folder = *found;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) {
    std::cerr << "Tallwick could not start: the data folder " << folder.string()
              << " cannot be created: " << ec.message() << "\n";
    return 1;
  }
  auto locked = lock_data_folder(folder);
  if (!locked) {
    std::cerr << "Tallwick could not start: " << locked.error() << "\n";
    return 1;
  }

  if (auto updater = app_core::updates::updater_config(*network); !updater) {
    std::cerr << updater.error() << "\n";
  }

  // Neither is ever destroyed: a worker held past the exit's wait may still
  // reach both.
  auto* pool = new HandlerPool(std::max(4u, std::thread::hardware_concurrency()));
  handler_pool.store(pool);
  auto* ctx = new ShellContext(*pool);
  auto app = wv::App::build(
      std::move(config),
      [ctx](wv::App&, wv::Request&& r) {
        if (!find_command(r.name)) return false;
        Responder respond = [reply = std::move(r.reply)](Answer a) mutable {
          if (a.ok) {
            reply.ok(std::move(a.body));
          } else {
            reply.error(a.body);
          }
        };
        return dispatch(*ctx, r.name, r.kind, std::move(r.payload), std::move(r.window), respond);
      },
      [](wv::App& a, const wv::Window& w, wv::CloseRequest& req) { on_window_close(a, w, req); });
  if (!app) {
    std::cerr << "Tallwick could not start: " << app.error().text() << "\n";
    return 1;
  }
  ctx->attach(app->get());
  if (*locked == FolderLock::Busy) return already_running(**app, folder);
  try {
    if (auto ok = setup(**app, *network, folder); !ok) {
      std::cerr << "Tallwick could not start: " << ok.error() << "\n";
      return 1;
    }
  } catch (const Fatal& f) {
    crash_log::append(crash_log::panic_text("main", f.place()));
    std::cerr << "Tallwick could not start: " << f.message() << "\n";
    return 1;
  }
  // A logout, a shutdown or a closed terminal ends the run as a quit does.
  (*app)->exit_on_signals({SIGTERM, SIGINT, SIGHUP});
  const int code = (*app)->run([](wv::App& a, wv::RunEvent& e) { on_run_event(a, e); });
  if (restart_asked()) {
    if (std::string why; !relaunch_after_exit(argv, why))
      std::cerr << "Tallwick could not start again: " << why << "\n";
  }
  return code;
}

}  // namespace tallwick::shell
