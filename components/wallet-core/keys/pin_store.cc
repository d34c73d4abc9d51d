#include "components/wallet-core/keys/pin_store.h"

#include <libsecret/secret.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "components/common/fs.h"
#include "components/common/utf8.h"

namespace tallwick::wallet_core {

namespace {

namespace stdfs = std::filesystem;

PinStoreError failed(std::string d) { return PinStoreError{PinStoreError::Kind::Failed, std::move(d)}; }

const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr char kService[] = "Tallwick";

// What one keychain call gives back to the waiting caller.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool found = false;
  std::string value;
  std::optional<std::string> error;
};

// The keychain threads of the process, each joined once it has ended (at
// the next call, or by the exit's finish_keychain_calls).
struct Calls {
  std::mutex m;
  std::condition_variable cv;
  uint64_t next = 0;
  std::map<uint64_t, std::thread> running;
  std::vector<uint64_t> ended;

  // Under m; an ended thread has let go of m for good.
  void reap() {
    for (uint64_t id : ended) {
      auto it = running.find(id);
      if (it == running.end()) continue;
      it->second.join();
      running.erase(it);
    }
    ended.clear();
  }
};

Calls& calls() {
  static auto* c = new Calls;  // a call still running at the exit may outlive main
  return *c;
}

// Runs `call` on a new "keychain" thread and waits at most `wait`. A call
// that outlives the wait runs on and its answer is dropped; the busy flag
// stays set until it ends.
template <class Call>
std::shared_ptr<Answer> on_keychain_thread(const std::shared_ptr<std::atomic<bool>>& busy,
                                           std::chrono::milliseconds wait, Call call) {
  if (busy->exchange(true)) return nullptr;
  auto answer = std::make_shared<Answer>();
  try {
    Calls& c = calls();
    std::lock_guard lock(c.m);
    c.reap();
    const uint64_t id = c.next++;
    c.running.emplace(id, std::thread([busy, answer, call, id]() mutable {
                        pthread_setname_np(pthread_self(), "keychain");
                        call(*answer);
                        // Free before the caller wakes, so its next call is not refused as busy.
                        busy->store(false);
                        {
                          std::lock_guard lock(answer->m);
                          answer->done = true;
                        }
                        answer->cv.notify_all();
                        Calls& c = calls();
                        std::lock_guard lock(c.m);
                        c.ended.push_back(id);
                        c.cv.notify_all();
                      }));
  } catch (const std::system_error&) {
    busy->store(false);
    answer->done = true;
    answer->error = "could not start the keychain thread";
    return answer;
  }
  std::unique_lock lock(answer->m);
  if (!answer->cv.wait_for(lock, wait, [&] { return answer->done; })) return nullptr;
  return answer;
}

// Whether a session bus is there to ask: the address given, or the user's
// bus in the runtime folder. Without either GLib would launch a bus of its
// own, and the keyring daemon on it.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/') return false;
  struct stat st {};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Why the keychain cannot serve without asking the user anything, or
// nothing when it can. Reaching a locked collection, or storing where there
// is no default one, makes the Secret Service raise a password prompt of its
// own over the window (a new keyring's "choose password" over the recovery
// words): such a keychain counts as none.
std::optional<std::string> cannot_serve() {
  if (!session_bus_present()) return "no session bus";
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  std::optional<std::string> why;
  SecretCollection* c = nullptr;
  if (service)
    c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                         &err);
  if (err) {
    why = err->message;
    g_error_free(err);
  } else if (!c) {
    why = "the keychain has no default collection";
  } else if (secret_collection_get_locked(c)) {
    why = "the keychain's default collection is locked";
  }
  if (c) g_object_unref(c);
  if (service) g_object_unref(service);
  return why;
}

PinStoreError no_answer() { return PinStoreError{PinStoreError::Kind::NoAnswer, ""}; }

bool name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Component-wise prefix test; equal paths begin with each other.
bool begins_with(const stdfs::path& a, const stdfs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++ai, ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

bool nested(const stdfs::path& a, const stdfs::path& b) { return begins_with(a, b) || begins_with(b, a); }

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// The folder, made where it is missing, takes new files.
bool writable_folder(const stdfs::path& p) {
  return common::fs::create_private_dir(p) && ::access(p.c_str(), W_OK) == 0;
}

}  // namespace

std::string PinStoreError::text() const {
  if (kind == Kind::NoAnswer) return "the keychain didn't answer";
  return detail;
}

KeychainStore::KeychainStore(std::chrono::milliseconds wait)
    : wait_(wait), busy_(std::make_shared<std::atomic<bool>>(false)) {}

Result<std::optional<std::string>, PinStoreError> KeychainStore::read(std::string_view name) {
  auto a = on_keychain_thread(busy_, wait_, [user = std::string(name)](Answer& out) {
    if ((out.error = cannot_serve())) return;
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", kService, "username",
                                            user.c_str(), nullptr);
    if (err) {
      out.error = err->message;
      g_error_free(err);
    } else if (pw) {
      out.found = true;
      out.value = pw;
    }
    if (pw) secret_password_free(pw);
  });
  if (!a) return fail(no_answer());
  if (a->error) return fail(failed(*a->error));
  if (!a->found) return std::optional<std::string>{};
  return std::optional<std::string>(a->value);
}

Result<void, PinStoreError> KeychainStore::write(std::string_view name, std::string_view text) {
  auto a =
      on_keychain_thread(busy_, wait_, [user = std::string(name), value = std::string(text)](Answer& out) {
        if ((out.error = cannot_serve())) return;
        GError* err = nullptr;
        std::string label = "Tallwick " + user;
        gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                       nullptr, &err, "service", kService, "username", user.c_str(), nullptr);
        if (err) {
          out.error = err->message;
          g_error_free(err);
        } else if (!ok) {
          out.error = "the keychain refused the item";
        }
      });
  if (!a) return fail(no_answer());
  if (a->error) return fail(failed(*a->error));
  return {};
}

Result<std::optional<std::string>, PinStoreError> FolderStore::read(std::string_view name) {
  if (!name_ok(name)) return fail(failed("bad account name"));
  auto bytes = common::fs::read_all(folder_ / (std::string(name) + ".pin"), rollback_pin::kMaxEntryBytes);
  if (!bytes) {
    using K = common::fs::FsError::Kind;
    if (bytes.error().kind == K::NotFound || bytes.error().kind == K::TooLarge)
      return std::optional<std::string>{};
    return fail(failed(bytes.error().text()));
  }
  if (!common::utf8::valid(*bytes)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

Result<void, PinStoreError> FolderStore::write(std::string_view name, std::string_view text) {
  if (!name_ok(name)) return fail(failed("bad account name"));
  auto dir = common::fs::create_private_dir(folder_);
  if (!dir) return fail(failed(dir.error().text()));
  auto r = common::fs::write_replace(folder_ / (std::string(name) + ".pin"), as_bytes(text));
  if (!r) return fail(failed(r.error().text()));
  return {};
}

Result<std::optional<std::string>, PinStoreError> NoStore::read(std::string_view) {
  return fail(failed("no keychain, and no settings folder apart from the wallet's"));
}

Result<void, PinStoreError> NoStore::write(std::string_view, std::string_view) {
  return fail(failed("no keychain, and no settings folder apart from the wallet's"));
}

std::size_t finish_keychain_calls(std::chrono::milliseconds wait) {
  Calls& c = calls();
  std::unique_lock lock(c.m);
  c.cv.wait_for(lock, wait, [&] { return c.ended.size() == c.running.size(); });
  c.reap();
  return c.running.size();
}

namespace rollback_pin {

std::optional<stdfs::path> settings_folder(const stdfs::path& wallet_folder) {
  std::optional<stdfs::path> base;
  if (auto x = absolute_env("XDG_CONFIG_HOME"))
    base = stdfs::path(*x);
  else if (auto h = absolute_env("HOME"))
    base = stdfs::path(*h) / ".config";
  const stdfs::path wallet = wallet_folder.lexically_normal();
  if (base) {
    stdfs::path pins = (*base / "tallwick" / "pins").lexically_normal();
    if (!nested(pins, wallet)) return pins;
  }
  stdfs::path trimmed = wallet;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed) return std::nullopt;
  std::string own = trimmed.filename().string();
  stdfs::path beside = trimmed.parent_path() / ((own.empty() ? std::string("tallwick") : own) + "-pins");
  if (nested(beside, wallet)) return std::nullopt;
  return beside;
}

std::shared_ptr<PinStore> open_store(const stdfs::path& wallet_folder, std::shared_ptr<PinStore> keychain) {
  auto folder_path = settings_folder(wallet_folder);
  std::shared_ptr<FolderStore> folder = folder_path ? std::make_shared<FolderStore>(*folder_path) : nullptr;
  auto folder_entry = [&](std::string_view name) -> std::optional<std::string> {
    if (!folder) return std::nullopt;
    auto r = folder->read(name);
    return r ? *r : std::nullopt;
  };
  auto install = keychain->read("install");
  std::vector<std::string> others;
  if (install) {
    if (auto id = folder_entry("install")) others.push_back(*id);
    if (folder && *install) (void)folder->write("install-keychain", **install);
    return std::make_shared<PinStoreHandle>(keychain, std::move(others));
  }
  if (install.error().kind == PinStoreError::Kind::Failed) {
    // A folder that cannot be written is no settings folder either.
    if (!folder || !writable_folder(*folder_path)) return std::make_shared<NoStore>();
    if (auto id = folder_entry("install-keychain")) others.push_back(*id);
    return std::make_shared<PinStoreHandle>(folder, std::move(others));
  }
  if (auto id = folder_entry("install")) others.push_back(*id);
  return std::make_shared<PinStoreHandle>(keychain, std::move(others));
}

}  // namespace rollback_pin
}  // namespace tallwick::wallet_core
