// The program the window tests and the benchmark drive: one window with the
// test page and a few commands answered on worker threads.
//   --automation    let WebKitWebDriver attach
//   --data-dir=DIR  keep the web view's storage (and the probe's database) there
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/webview/app.h"
extern "C" {
#include "twtest.h"
}

namespace wv = tallwick::platform::webview;
using nlohmann::json;

namespace {

// A few worker threads, so that replies come from threads other than the
// one that delivered the call.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) {
      std::thread([this] {
        for (;;) {
          std::move_only_function<void()> job;
          {
            std::unique_lock lock(m_);
            // The predicate is also checked before sleeping, so a job posted while all workers
            // were busy, whose notify woke nobody, is still picked up.
            cv_.wait(lock, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      }).detach();
    }
  }
  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
};

constexpr std::size_t kTestMaxBody = 1u << 20;
std::string data_dir;
std::atomic<bool> second_refused{false};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns an open handle that the caller closes, or null. SQLite can hand back a handle even when
// opening fails, so that path closes it as well; closing null does nothing.
sqlite3* open_keyed(const std::string& path, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // SQLCipher does not check the key here. A wrong one shows only when a later statement first
  // reads the file.
  sqlite3_key(db, key.data(), int(key.size()));
  return db;
}

// Opens an encrypted database through our build while WebKit's own SQLite
// is loaded in this process, and tells what each of the two is.
json sqlcipher_probe() {
  json out;
  const std::string path = data_dir + "/probe.db";
  std::filesystem::remove(path);
  sqlite3* db = open_keyed(path, "correct horse");
  out["created"] = db && exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (42);");
  sqlite3_stmt* st = nullptr;
  std::string cipher;
  if (db && sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    cipher = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  out["cipher_version"] = cipher;

  db = open_keyed(path, "wrong");
  // The count has to read the schema from the encrypted file, so it is the first statement that
  // can fail on the wrong key.
  out["wrong_key_refused"] = db && !exec(db, "SELECT count(*) FROM t;");
  sqlite3_close(db);

  db = open_keyed(path, "correct horse");
  int value = -1;
  if (db && sqlite3_prepare_v2(db, "SELECT x FROM t;", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    value = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  out["value"] = value;

  char head[16] = {};
  std::ifstream(path, std::ios::binary).read(head, sizeof head);
  // An unencrypted database starts with this text and a zero byte. Fifteen characters are
  // compared, leaving out the zero. A file that could not be read leaves head all zero and gives
  // false.
  out["plain_header"] = std::string(head, 15) == "SQLite format 3";

  out["ours"] = sqlite3_libversion();
  // Our build must not be visible to the libraries loaded beside it.
  out["ours_exported"] = dlsym(RTLD_DEFAULT, "sqlite3_key") != nullptr;
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the probe does
  // not load it itself. The handle still counts as a reference, which dlclose gives back.
  void* sys = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  out["system_loaded"] = sys != nullptr;
  if (sys) {
    auto version = reinterpret_cast<const char* (*)()>(dlsym(sys, "sqlite3_libversion"));
    out["system"] = version ? version() : "";
    // Two copies of the same version report equal strings, so the function addresses are compared
    // instead.
    out["system_is_ours"] = reinterpret_cast<void*>(version) == reinterpret_cast<void*>(&sqlite3_libversion);
    dlclose(sys);
  }
  size_t webkit_files = 0;
  std::error_code ec;
  // With an error code instead of exceptions, a missing icons directory just gives a count of 0.
  for (auto it = std::filesystem::recursive_directory_iterator(data_dir + "/icons", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++webkit_files;
  }
  out["webkit_icon_files"] = webkit_files;
  return out;
}

std::string json_string_of(size_t n) { return "\"" + std::string(n, 'x') + "\""; }

// Runs on the thread that delivers the call. `name` refers into req, so it is not read once a
// branch has moved req into a job. For an unknown name req is left unmoved, and false tells the
// caller that nothing was answered.
bool handle(Pool& pool, wv::App&, wv::Request&& req) {
  const std::string& name = req.name;
  if (name == "echo") {
    pool.post([r = std::move(req)]() mutable { r.reply.ok(std::string(r.payload_text())); });
  } else if (name == "empty") {
    pool.post([r = std::move(req)]() mutable { r.reply.ok("null"); });
  } else if (name == "fail") {
    pool.post([r = std::move(req)]() mutable { r.reply.error("it failed on purpose"); });
  } else if (name == "drop") {
    // The job only owns the request. When the worker destroys the job, the reply handle goes with
    // it unused, which exercises the dropped reply.
    pool.post([r = std::move(req)]() mutable {});
  } else if (name == "sized") {
    pool.post([r = std::move(req)]() mutable {
      size_t n = json::parse(r.payload_text(), nullptr, false).value("n", size_t{0});
      r.reply.ok(json_string_of(n));
    });
  } else if (name == "upload") {
    pool.post([r = std::move(req)]() mutable {
      json out;
      out["raw"] = r.kind == wv::PayloadKind::Raw;
      out["size"] = r.payload.size();
      size_t sum = 0;
      // Size and sum let the page check the bytes it sent: 1, 2, 255 give size 3 and sum 258.
      for (uint8_t b : r.payload) sum += b;
      out["sum"] = sum;
      out["x_width"] = std::string(r.header("x-width").value_or(""));
      out["x_height"] = std::string(r.header("x-height").value_or(""));
      r.reply.ok(out.dump());
    });
  } else if (name == "twice") {
    pool.post([r = std::move(req)]() mutable {
      const bool first = r.reply.ok(wv::json_string("first"));
      // The first answer uses up the handle, so error() is expected to return false here. The flag
      // becomes true only if the first was accepted and the second refused.
      second_refused = first && !r.reply.error("second answer");
    });
  } else if (name == "twice_refused") {
    req.reply.ok(second_refused ? "true" : "false");
  } else if (name == "window_label") {
    req.reply.ok(wv::json_string(req.window));
  } else if (name == "sqlcipher_probe") {
    pool.post([r = std::move(req)]() mutable { r.reply.ok(sqlcipher_probe().dump()); });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  wv::Config config;
  config.app_id = "org.tallwick.webviewtest";
  config.product = "Webview test";
  config.assets = twtest_get_resource();
  config.assets_prefix = "/twtest";
  config.windows.push_back({"main", "Webview test", "index.html", 640, 480, 320, 240});
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") config.automation = true;
    // The prefix is 11 characters long, so --data-dir=/tmp/a gives /tmp/a. An empty value counts
    // as not given.
    if (a.starts_with("--data-dir=")) data_dir = std::string(a.substr(11));
  }
  if (data_dir.empty()) {
    char tmpl[] = "/tmp/tw-webview-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    data_dir = tmpl;
  }
  config.data_dir = data_dir;
  // Small, so that the tests can pass it.
  config.max_body = kTestMaxBody;
  // The workers run until the process ends, so the pool is never destroyed
  // under them.
  Pool& pool = *new Pool(4);
  auto app = wv::App::build(std::move(config),
                            [&pool](wv::App& a, wv::Request&& r) { return handle(pool, a, std::move(r)); });
  if (!app) {
    std::cerr << "webview test app could not start: " << app.error().text() << "\n";
    return 1;
  }
  return (*app)->run();
}
